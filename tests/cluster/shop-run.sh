#!/usr/bin/env bash
# The example shop from end to end under the cluster stand-in: the real morlisk program, the
# real agent and recording proxies, Debian's Postgres and Redis, Prism from npm.
#
#   tests/cluster/shop-run.sh path/to/morlisk
#
# Runs the flows that the stand-in can serve (Kafka has no server here) through morlisk up,
# status, test (twice: the second reuses the environment), a scenario changed to expect a wrong
# value, a service that crashes at start, an interrupt during a run, and morlisk down; then
# checks that nothing of the stand-in is left. Prints the wall times at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
morlisk=$(realpath "${1:?usage: shop-run.sh path/to/morlisk}")
flow=catalog

if [ "$(id -u)" -ne 0 ] || ! ip netns list >/dev/null 2>&1; then
  echo "shop-run: skipped: the cluster stand-in needs root and ip netns"
  exit 0
fi

work=$(mktemp -d /tmp/morlisk-shop-run-XXXXXX)
export MORLISK_STANDIN=$work/state HOME=$work/home XDG_CACHE_HOME=$work/home/.cache
export MORLISK_STANDIN_OWNER=$$
export PATH=$here/bin:/usr/sbin:/usr/bin:/sbin:/bin
unset KUBECONFIG
mkdir -p "$HOME"

finish() {
  local status=$?
  "$here/standin.py" cleanup >/dev/null 2>&1 || true
  if [ $status -ne 0 ]; then
    echo "shop-run: FAILED (the last output is in $work/last.log)"
    tail -n 60 "$work/last.log" 2>/dev/null || true
  else
    rm -rf "$work"
  fi
  exit $status
}
trap finish EXIT
trap 'exit 130' INT TERM

fail() {
  echo "shop-run: $*" >&2
  exit 1
}

# A copy of the workspace for each variant, so that the source tree stays as it is.
workspace() {
  local name=$1
  rm -rf "$work/$name"
  cp -r "$repo/examples/shop" "$work/$name"
  rm -rf "$work/$name/.morlisk"
  echo "$work/$name"
}

# Runs morlisk in a workspace copy; the output goes to last.log; answers the exit status.
run() {
  local dir=$1
  shift
  local status=0
  (cd "$dir" && "$morlisk" "$@") >"$work/last.log" 2>&1 || status=$?
  return $status
}

expect() {
  grep -qF -- "$1" "$work/last.log" || fail "expected \"$1\" in the output of: $2"
}

seconds() {
  date +%s.%N
}

elapsed() {
  echo "$1 $2" | awk '{printf "%.1f", $2 - $1}'
}

# What the stand-in spent on its own parts: the cluster's node, each pod's network (one after the
# other, in the node) and each container's file system (side by side, so the longest counts).
standin_share() {
  local cluster=$1
  awk -v cluster="$cluster" '
    FILENAME ~ /network.seconds$/ { net += $1 }
    FILENAME ~ /setup.seconds$/ { if ($1 > setup) setup = $1 }
    END { printf "%.1f", cluster + net + setup }' \
    $(find "$MORLISK_STANDIN/clusters" -name 'network.seconds' -o -name 'setup.seconds')
}

shop=$(workspace shop)

# 1. up, status
t0=$(seconds)
run "$shop" up --flow $flow --local all || fail "morlisk up failed"
up_time=$(elapsed "$t0" "$(seconds)")
expect "OK flow '$flow' is up" "morlisk up"
cluster_time=$(sed -n 's/^time: .*cluster \([0-9.]*\)s.*/\1/p' "$work/last.log" | tail -n 1)
share=$(standin_share "${cluster_time:-0}")
run "$shop" status || fail "morlisk status failed"
expect "deployment.apps/storefront" "morlisk status"
expect "deployment.apps/morlisk-agent" "morlisk status"

# 2. test, with reports and the run history; a second test reuses the environment
t0=$(seconds)
run "$shop" test --flow $flow --local all --junit "$work/junit.xml" --report "$work/report.html" ||
  fail "morlisk test failed"
test_time=$(elapsed "$t0" "$(seconds)")
grep -qE '^[0-9]+ scenario\(s\): [0-9]+ passed, 0 failed$' "$work/last.log" ||
  fail "morlisk test did not pass every scenario"
[ -s "$work/junit.xml" ] || fail "no JUnit file"
[ -s "$work/report.html" ] || fail "no HTML report"
[ -n "$(find "$shop/.morlisk" -path '*runs*' -type f 2>/dev/null | head -n 1)" ] ||
  fail "no run in the history"
cp "$work/last.log" "$work/first-test.log"
pods() {
  run "$shop" status || fail "morlisk status failed"
  grep -o '^pod/[^ ]*' "$work/last.log" | sort
}
before=$(pods)
[ -n "$before" ] || fail "morlisk status showed no pods"
t0=$(seconds)
run "$shop" test --flow $flow --local all || fail "the second morlisk test failed"
again_time=$(elapsed "$t0" "$(seconds)")
expect "reusing kind cluster 'shop'" "the second morlisk test"
[ "$(pods)" = "$before" ] || fail "the second morlisk test did not reuse the pods of the first"

# 3. a scenario that expects a wrong value fails with the runner's explanation and status 1
wrong=$(workspace wrong)
sed -i 's/^  | p-1 | 12.5  |/  | p-1 | 99.5  |/' "$wrong/flows/catalog/products.corvinth"
grep -q '| p-1 | 99.5' "$wrong/flows/catalog/products.corvinth" || fail "the scenario was not changed"
status=0
run "$wrong" test --flow $flow --local all || status=$?
[ $status -eq 1 ] || fail "a wrong value gave exit status $status, not 1"
grep -qE '^[0-9]+ scenario\(s\): [0-9]+ passed, 1 failed$' "$work/last.log" ||
  fail "the wrong value did not fail exactly one scenario"
expect "99.5" "the failing scenario's explanation"

# 4. a service that crashes at start: the rollout diagnosis with its log tail
crash=$(workspace crash)
sed -i 's/CACHE_TTL: 10m/CACHE_TTL: soon/' "$crash/services/catalog/morlisk.yaml"
status=0
run "$crash" up --flow $flow --local all || status=$?
[ $status -ne 0 ] || fail "a crashing service did not fail the rollout"
expect "catalog is not ready: it ended with exit code 1" "the crashing rollout"
expect "--- end of its log ---" "the crashing rollout"
expect "CACHE_TTL is not a duration" "the crashing rollout's log tail"

# 5. an interrupt during the run ends with 130 and leaves nothing of the run behind
(cd "$shop" && exec "$morlisk" test --flow $flow --local all) >"$work/last.log" 2>&1 &
pid=$!
for _ in $(seq 600); do
  grep -q "port-forward" "$MORLISK_STANDIN/calls.log" 2>/dev/null && break
  sleep 0.1
done
kill -INT $pid
status=0
wait $pid || status=$?
[ $status -eq 130 ] || fail "an interrupt gave exit status $status, not 130"
sleep 0.5
for p in $(cat "$MORLISK_STANDIN/forwards.list" 2>/dev/null); do
  if kill -0 "$p" 2>/dev/null; then fail "a port-forward ($p) outlived the interrupted run"; fi
done

# 6. down: no process, namespace or mount of the stand-in is left
run "$shop" down || fail "morlisk down failed"
left=$(ip netns list | grep -c "^sti$(python3 -c "
import hashlib, os
print(hashlib.sha256(os.path.realpath('$MORLISK_STANDIN').encode()).hexdigest()[:6])")" || true)
[ "$left" -eq 0 ] || fail "$left network namespaces are left after morlisk down"
if grep -q "standin-pod" /proc/mounts; then fail "a pod's mount is left after morlisk down"; fi

echo "shop-run: flow $flow: up ${up_time}s, test ${test_time}s, a second test ${again_time}s;" \
  "the stand-in's own start-up ${share}s of the first up"
