# wrk_run name url: one wrk run with $threads threads and 64 keep-alive connections for $secs
# seconds, printed as one line "name|requests/s|p50 ms|p99 ms|problems". Sourced by the
# benchmarks that set those two variables.
wrk_run() {
  local out
  out=$(wrk -t"$threads" -c64 -d"${secs}s" --latency "$2")
  python3 - "$1" "$out" <<'PY'
import re, sys
name, out = sys.argv[1], sys.argv[2]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
def lat(p):
    v, unit = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)\s*$" % p, out, re.M).groups()
    return float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
problems = "; ".join(m.group(0) for m in re.finditer(r"Non-2xx or 3xx responses: \d+|Socket errors: .*", out))
print("%s|%.0f|%.3f|%.3f|%s" % (name, rps, lat(50), lat(99), problems))
PY
}
