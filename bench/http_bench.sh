#!/usr/bin/env bash
# Loads the facility's HTTP server and Debian's nginx with wrk, side by side in one run: both
# serve the same 1 KB body on loopback with the same number of threads (I/O threads for ours,
# worker processes for nginx), 64 keep-alive connections. Prints requests per second and the
# p50 and p99 latency of each, and the ratio of ours to nginx. A benchmark, not a test.
#
# Usage: bench/http_bench.sh [seconds per run] [threads]   (defaults: 10 and 4)
set -euo pipefail

cd "$(dirname "$0")/.."
secs=${1:-10}
threads=${2:-4}
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "http_bench: $tool is missing (scripts/setup)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORLISK_BENCH=ON >/dev/null
cmake --build build/bench --target http_serve >/dev/null

source bench/servers.sh
ours_port=$(free_port)
nginx_port=$(free_port)

build/bench/bench/http_serve "$ours_port" "$threads" "$work/1k" > "$work/ours.log" &
pids+=($!)

mkdir -p "$work/nginx"
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /1k { default_type text/plain; alias $work/1k; }
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work" &
pids+=($!)

fetch() {
  python3 - "$1" <<'PY'
import sys, time, urllib.request
for _ in range(100):
    try:
        sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())
        break
    except OSError:
        time.sleep(0.1)
PY
}
# Both must serve exactly the same bytes.
cmp <(fetch "http://127.0.0.1:$ours_port/1k") "$work/1k" || { cat "$work/ours.log" >&2; exit 1; }
cmp <(fetch "http://127.0.0.1:$nginx_port/1k") "$work/1k"

source bench/wrk_run.sh

echo "wrk: $threads threads, 64 keep-alive connections, ${secs}s per run; each server $threads threads"
results=()
for round in 1 2; do
  results+=("$(wrk_run "morlisk /1k" "http://127.0.0.1:$ours_port/1k")")
  results+=("$(wrk_run "nginx /1k" "http://127.0.0.1:$nginx_port/1k")")
done
results+=("$(wrk_run "morlisk /1k-worker" "http://127.0.0.1:$ours_port/1k-worker")")
printf "%s\n" "${results[@]}" | python3 -c '
import sys
rows = [l.rstrip("\n").split("|") for l in sys.stdin if l.strip()]
print("%-20s %12s %10s %10s  %s" % ("server", "requests/s", "p50 ms", "p99 ms", ""))
best = {}
for name, rps, p50, p99, problems in rows:
    print("%-20s %12s %10s %10s  %s" % (name, rps, p50, p99, problems))
    best[name] = max(best.get(name, 0.0), float(rps))
print("best runs: morlisk %.0f, nginx %.0f requests/s; ratio %.2f"
      % (best["morlisk /1k"], best["nginx /1k"], best["morlisk /1k"] / best["nginx /1k"]))
'
