#!/usr/bin/env bash
# The recording proxy beside Debian's nginx as the same reverse proxy, in one run with wrk: an
# nginx serves 1 KB and 100 KB files (the direct path); a second nginx and the recording proxy
# (recording every exchange) stand in front of it. 64 keep-alive connections. Prints requests
# per second, p50 and p99 latency, and the latency each proxy adds to the direct path. Both
# proxies keep their connections to the service alive (nginx through an upstream keepalive pool,
# the recording proxy one for each caller's connection). A benchmark, not a test: run it by hand.
#
# Usage: bench/proxy_bench.sh [morlisk-agent binary] [seconds per run] [threads]
#   defaults: build/release/agent/morlisk-agent, 10 s, 4 threads
set -euo pipefail

cd "$(dirname "$0")/.."
agent=$(realpath "${1:-build/release/agent/morlisk-agent}")
secs=${2:-10}
threads=${3:-4}
for tool in wrk python3 curl; do
  command -v "$tool" >/dev/null || { echo "proxy_bench: $tool is missing (scripts/setup)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "proxy_bench: nginx is missing (scripts/setup)" >&2; exit 1; }
[ -x "$agent" ] || { echo "proxy_bench: no morlisk-agent at $agent; build it first" >&2; exit 1; }

source bench/servers.sh
python3 -c "import sys; sys.stdout.write(('morlisk bench ' * 8000)[:102400])" > "$work/100k"
direct_port=$(free_port)
nginx_port=$(free_port)
ours_port=$(free_port)
admin_port=$(free_port)

nginx_conf() {  # name server-block
  mkdir -p "$work/$1"
  cat > "$work/$1.conf" <<CONF
daemon off;
worker_processes $threads;
pid $work/$1.pid;
error_log $work/$1-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  client_body_temp_path $work/$1;
  proxy_temp_path $work/$1;
  fastcgi_temp_path $work/$1;
  uwsgi_temp_path $work/$1;
  scgi_temp_path $work/$1;
  $2
}
CONF
  "$nginx_bin" -c "$work/$1.conf" -p "$work" &
  pids+=($!)
}
nginx_conf service "server { listen 127.0.0.1:$direct_port;
    location = /1k { default_type text/plain; alias $work/1k; }
    location = /100k { default_type text/plain; alias $work/100k; } }"
nginx_conf front "upstream service { server 127.0.0.1:$direct_port; keepalive 64; }
  server { listen 127.0.0.1:$nginx_port;
    location / { proxy_pass http://service; proxy_http_version 1.1;
      proxy_set_header Connection \"\"; } }"
MORLISK_AGENT_TOKEN=bench LISTEN="127.0.0.1:$ours_port" ADMIN="127.0.0.1:$admin_port" \
  TARGET="http://127.0.0.1:$direct_port" RECORD="" TCP="" "$agent" proxy > "$work/ours.log" 2>&1 &
pids+=($!)

fetch() {
  for _ in $(seq 100); do curl -sf "$1" && return 0; sleep 0.1; done
  return 1
}
for size in 1k 100k; do
  for port in "$direct_port" "$nginx_port" "$ours_port"; do
    cmp <(fetch "http://127.0.0.1:$port/$size") "$work/$size" ||
      { echo "proxy_bench: port $port does not serve /$size" >&2; cat "$work/ours.log" >&2; exit 1; }
  done
done

source bench/wrk_run.sh

echo "wrk: $threads threads, 64 keep-alive connections, ${secs}s per run; nginx $threads workers"
results=()
for size in 1k 100k; do
  results+=("$(wrk_run "direct $size" "http://127.0.0.1:$direct_port/$size")")
  results+=("$(wrk_run "nginx $size" "http://127.0.0.1:$nginx_port/$size")")
  results+=("$(wrk_run "recording $size" "http://127.0.0.1:$ours_port/$size")")
done
seen=$(curl -s -H "Authorization: Bearer bench" "http://127.0.0.1:$admin_port/seen")
printf "%s\n" "${results[@]}" | python3 -c '
import sys
rows = {}
order = []
for line in sys.stdin:
    if not line.strip(): continue
    name, rps, p50, p99, problems = line.rstrip("\n").split("|")
    rows[name] = (float(rps), float(p50), float(p99), problems)
    order.append(name)
print("%-16s %12s %9s %9s %12s %12s  %s" % ("path", "requests/s", "p50 ms", "p99 ms", "+p50 ms", "+p99 ms", ""))
for name in order:
    rps, p50, p99, problems = rows[name]
    size = name.split()[1]
    d = rows["direct " + size]
    added = ("%12.3f %12.3f" % (p50 - d[1], p99 - d[2])) if not name.startswith("direct") else "%12s %12s" % ("", "")
    print("%-16s %12.0f %9.3f %9.3f %s  %s" % (name, rps, p50, p99, added, problems))
for size in ("1k", "100k"):
    print("%s: recording proxy / nginx = %.2f of its requests per second"
          % (size, rows["recording " + size][0] / rows["nginx " + size][0]))
'
echo "exchanges the recording proxy saw: $seen"
