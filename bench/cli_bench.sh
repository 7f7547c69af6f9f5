#!/usr/bin/env bash
# Times `morlisk check` and `morlisk validate` on a generated large workspace (by default 200
# services with OpenAPI, Avro and AsyncAPI contracts, 5,000 scenario files over 50 flows) with
# hyperfine, and measures the peak memory of each with /usr/bin/time. A benchmark, not a test:
# run it by hand.
#
# Usage: bench/cli_bench.sh [morlisk binary] [runs] [services] [scenario files]
#   defaults: build/release/src/cli/morlisk, 10 runs, 200 services, 5,000 files (over 50 flows)
set -euo pipefail

cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/src/cli/morlisk}")
runs=${2:-10}
services=${3:-200}
files=${4:-5000}
for tool in hyperfine python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "cli_bench: $tool is missing (scripts/setup)" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "cli_bench: no morlisk at $bin; build it first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 bench/gen_workspace.py "$work" "$services" "$files"

ws="$work/morlisk-workspace.yaml"
echo "cli_bench: $(find "$work/services" -name morlisk.yaml | wc -l) services," \
     "$(find "$work/flows" -name '*.corvinth' | wc -l) scenario files in $work"

# Timings of a workspace with errors would measure the error path: both commands must pass on
# it, and check must report neither errors nor warnings, before anything is timed.
if ! said=$("$bin" check -w "$ws" 2>&1); then
  printf '%s\n' "$said" | tail -n 20 >&2
  echo "cli_bench: check fails on the generated workspace; nothing timed" >&2
  exit 1
fi
summary=$(printf '%s\n' "$said" | tail -n 1)
echo "cli_bench: check says: $summary"
if ! grep -q ' 0 error(s), 0 warning(s)$' <<<"$summary"; then
  printf '%s\n' "$said" | head -n 20 >&2
  echo "cli_bench: check reports problems in the generated workspace; nothing timed" >&2
  exit 1
fi
if ! said=$("$bin" validate -w "$ws" 2>&1); then
  printf '%s\n' "$said" | tail -n 20 >&2
  echo "cli_bench: validate fails on the generated workspace; nothing timed" >&2
  exit 1
fi
echo "cli_bench: validate says: $(printf '%s\n' "$said" | tail -n 1)"

cd "$work"
hyperfine --warmup 1 --runs "$runs" \
  "$bin check -w $ws" \
  "$bin validate -w $ws"

for cmd in check validate; do
  peak=$({ /usr/bin/time -v "$bin" "$cmd" -w "$ws" 2>&1 >/dev/null || true; } |
         awk -F': ' '/Maximum resident set size/ {print $2}')
  echo "cli_bench: peak memory of $cmd: $((peak / 1024)) MiB ($peak KiB)"
done
