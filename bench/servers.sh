# The setting of the benchmarks that start servers on loopback, sourced by them: a folder of
# their own in $work (removed at the end, with every process whose pid is added to pids), the
# 1 KB body in $work/1k, and free_port for a port nothing listens on.
work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as an unprivileged user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 -c "import sys; sys.stdout.write(('morlisk bench ' * 80)[:1024])" > "$work/1k"
free_port() {
  python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])"
}
