#!/usr/bin/env bash
# Slow readers on many addresses against a normal client: N readers (default
# 200), each from its own loopback address (127.0.1.X ...), ask for a 64 MiB
# variable as .dat and take it at RATE bytes/s (default 32 KiB/s, never
# pausing: what --stall is not meant to cut) for SECONDS (default 30), while a normal client from 127.0.2.1 asks
# the file's .dds and a small .dat subset, one at a time, every 50 ms with a
# 10 s time-out. Reported for each server: the normal client's requests,
# time-outs, failures and latency percentiles, and how many readers were
# answered and receiving or refused with 503. With ZEZAVU_BASELINE, another
# zezavu, the same against it in the same run, and the ratios.
# The servers run with the options of a production server (printed); set
# SLOW_READERS_SERVE_OPTS to replace them.
# Usage: [ZEZAVU_BASELINE=path/to/zezavu] bench/slow_readers.sh [BUILD_DIR] [READERS] [RATE] [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${ZEZAVU_BUILD_DIR:-$top/build}}
readers=${2:-200}
rate=${3:-32768}
seconds=${4:-30}
zezavu=$build/tools/zezavu
driver=$build/bench/slow_readers
baseline=${ZEZAVU_BASELINE:-}
py=/usr/bin/python3
for f in "$zezavu" "$driver" ${baseline:+"$baseline"}; do
  [ -x "$f" ] || { echo "slow_readers: $f is not built (configure with -DZEZAVU_BUILD_BENCH=ON)" >&2; exit 1; }
done
command -v ncgen >/dev/null || { echo "slow_readers: ncgen is not installed (netcdf-bin)" >&2; exit 1; }
# One descriptor per reader, and the server's as many again.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d /tmp/zezavu_slow_readers.XXXXXX)
pids=()
cleanup() {
  # TERM first, which `timeout` passes on to the driver, then KILL.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 100); do curl -s -o /dev/null "$1" && return; sleep 0.1; done; echo "not up: $1" >&2; exit 1; }

# A classic file: v, 16 Mi Float32 values (64 MiB), and its coordinate.
mkdir -p "$work/data"
cat >"$work/slow.cdl" <<'CDL'
netcdf slow {
dimensions: y = 4096 ; x = 4096 ;
variables:
  float v(y, x) ; v:units = "K" ; v:long_name = "64 MiB of values" ;
  float x(x) ; x:units = "m" ;
}
CDL
ncgen -k 64-bit-offset -o "$work/data/slow.nc" "$work/slow.cdl"

opts=(${SLOW_READERS_SERVE_OPTS:---no-demo --bind 127.0.0.1 --threads 16 --io-threads 2 --deadline 60 --stall 15 --keep-alive 15 --max-age 300 --drain 30})
echo "server options: ${opts[*]} --port PORT $work/data"
echo "load: $readers readers at $rate B/s for $seconds s; normal client: /slow.nc.dds and /slow.nc.dat?v[0][0:1023] every 50 ms, 10 s time-out"

run() {  # label binary
  local port pid
  port=$(free_port)
  "$2" serve "${opts[@]}" --port "$port" "$work/data" 2>"$work/$1.log" &
  pid=$!
  pids+=("$pid")
  wait_up "http://127.0.0.1:$port/slow.nc.dds"
  echo "== $1: $2 (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  # Bounded: the driver stops itself after SECONDS; the time-out is a guard.
  timeout $((seconds + 60)) "$driver" --port "$port" --readers "$readers" --rate "$rate" --seconds "$seconds" \
    --slow '/slow.nc.dat?v' --small '/slow.nc.dds,/slow.nc.dat?v%5B0%5D%5B0:1023%5D' >"$work/$1.out" &
  pids+=($!)
  wait $! || { echo "slow_readers: the driver failed" >&2; exit 1; }
  cat "$work/$1.out"
  # A stop lets the responses in flight finish; the readers are gone by
  # now, but a server that does not notice is stopped for good after 5 s.
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
run this "$zezavu"
[ -n "$baseline" ] && run baseline "$baseline"

$py - "$work" ${baseline:+baseline} <<'PY'
import sys
work, names = sys.argv[1], ["this"] + sys.argv[2:]
import re
res = {}
# The server's own account of the readers' requests, from its access log: a
# reader sees a response cut short only when it reaches the cut, which at
# 32 KB/s may be long after the run.
logline = re.compile(r'^(\S+) \S+ \S+ \[[^]]*\] "GET /slow\.nc\.dat\?v HTTP/1\.1" (\d+) (\d+) (\S+) (\w+)$')
for n in names:
    line = [l for l in open(f"{work}/{n}.out") if l.startswith("result ")][-1]
    r = {k: float(v) for k, v in (kv.split("=") for kv in line.split()[1:])}
    cut = [m for m in map(logline.match, open(f"{work}/{n}.log", errors="replace")) if m and m[5] == "cut"]
    r["log_cut"] = len(cut)
    r["log_cut_mib"] = sum(int(m[3]) for m in cut) / len(cut) / 2**20 if cut else 0
    r["log_cut_s"] = sum(float(m[4]) for m in cut) / len(cut) if cut else 0
    res[n] = r
rows = [("normal: requests", "requests"), ("normal: time-outs", "timeouts"), ("normal: failures", "failures"),
        ("normal: p50 ms", "p50_ms"), ("normal: p90 ms", "p90_ms"), ("normal: p99 ms", "p99_ms"),
        ("normal: max ms", "max_ms"), ("readers answered 200", "answered"),
        ("readers receiving at the end", "answered_end"), ("readers refused 503", "refused_readers"),
        ("readers still waiting at the end", "waiting"), ("readers: s to the answer, median", "answer_p50_s"),
        ("readers: s to the answer, max", "answer_max_s"), ("MiB received by the readers", "received_mib"),
        ("reader responses the server cut (its log)", "log_cut"), ("  MiB sent when cut, mean", "log_cut_mib"),
        ("  s when cut, mean", "log_cut_s")]
print()
print("| | " + " | ".join(names) + (" | this / baseline |" if len(names) > 1 else " |"))
print("|---" * (len(names) + 1 + (len(names) > 1)) + "|")
for label, key in rows:
    vals = [res[n][key] for n in names]
    cells = [f"{v:,.0f}" if key in ("requests", "timeouts", "failures") or not key.endswith(("_ms", "_mib", "_s"))
             else f"{v:,.2f}" if key.endswith("_s") else f"{v:,.1f}" for v in vals]
    ratio = ""
    if len(names) > 1:
        ratio = f" | {vals[0] / vals[1]:.2f}" if vals[1] else " | -"
    print(f"| {label} | " + " | ".join(cells) + ratio + " |")
PY
