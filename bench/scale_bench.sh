#!/usr/bin/env bash
# How `validate` and `check` grow with the workspace: validate on 1,000 and on 8,000 generated
# services (hyperfine, the ratio of the means), and the peak memory of check on 30,000 scenario
# files against the size of their text (/usr/bin/time). A benchmark, not a test: run it by hand.
#
# Usage: bench/scale_bench.sh [morlisk binary] [runs]
#   defaults: build/release/src/cli/morlisk, 5 runs
set -euo pipefail

cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/src/cli/morlisk}")
runs=${2:-5}
for tool in hyperfine python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "scale_bench: $tool is missing (scripts/setup)" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "scale_bench: no morlisk at $bin; build it first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mean() {  # command: the mean time in seconds of `runs` runs
  hyperfine --warmup 1 --runs "$runs" --export-json "$work/h.json" "$1" >/dev/null 2>&1
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$work/h.json"
}

declare -A took
for n in 1000 8000; do
  python3 bench/gen_workspace.py "$work/s$n" "$n" 50
  ws="$work/s$n/morlisk-workspace.yaml"
  "$bin" validate -w "$ws" >/dev/null 2>&1 ||
    { "$bin" validate -w "$ws" 2>&1 | tail -n 5 >&2; echo "scale_bench: validate fails" >&2; exit 1; }
  took[$n]=$(mean "$bin validate -w $ws")
  echo "scale_bench: validate on $n services: ${took[$n]} s"
done
python3 -c 'import sys; print("scale_bench: validate 8,000 / 1,000 services: %.2fx (target under 8x)" % (float(sys.argv[2]) / float(sys.argv[1])))' "${took[1000]}" "${took[8000]}"

python3 bench/gen_workspace.py "$work/f" 200 30000
ws="$work/f/morlisk-workspace.yaml"
text=$(find "$work/f/flows" -name '*.corvinth' -printf '%s\n' | awk '{s += $1} END {print s}')
peak=$({ /usr/bin/time -v "$bin" check -w "$ws" 2>&1 >/dev/null || true; } |
       awk -F': ' '/Maximum resident set size/ {print $2}')
# What check holds before it reads a scenario: the same workspace with a single file.
python3 bench/gen_workspace.py "$work/one" 200 1
base=$({ /usr/bin/time -v "$bin" check -w "$work/one/morlisk-workspace.yaml" 2>&1 >/dev/null || true; } |
       awk -F': ' '/Maximum resident set size/ {print $2}')
python3 - "$text" "$peak" "$base" <<'PY'
import sys
text, peak, base = int(sys.argv[1]), int(sys.argv[2]) * 1024, int(sys.argv[3]) * 1024
print("scale_bench: check on 30,000 files: scenario text %.1f MiB, peak %.1f MiB (%.1f MiB with one file)"
      % (text / 2**20, peak / 2**20, base / 2**20))
print("scale_bench: peak / text %.2fx; growth over one file / text %.2fx (target at most 5x)"
      % (peak / text, (peak - base) / text))
PY
