#!/usr/bin/env bash
# The HTTP server holding on, in one run:
#   idle:      10,000 idle keep-alive connections open; a normal client (wrk,
#              32 keep-alive connections) beside them: requests per second,
#              p50 and p99; the server's resident memory with them open;
#   slowloris: 1,000 connections sending their heads a byte every 2 s (and
#              reconnecting when dropped); the normal client beside them;
#   large:     GET of a 1 GiB Float32 variable of a 64-bit offset netCDF file,
#              once and then 8 at once: MB/s and the server's peak resident
#              memory above its idle size.
# With ZEZAVU_BASELINE=path/to/another/zezavu, the normal client alone and the
# single large GET are also measured against that server, in the same run.
# Usage: bench/http_hold_bench.sh [BUILD_DIR] [SECONDS]   (wrk from Debian)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${ZEZAVU_BUILD_DIR:-$top/build}}
seconds=${2:-10}
zezavu=$build/tools/zezavu
py=/usr/bin/python3
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/zezavu_hold_bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
wrk_line() {
  awk '/^Requests\/sec/ {rps=$2} /^ +50%/ {p50=$2} /^ +99%/ {p99=$2}
       END {printf "%s %s %s\n", rps, p50, p99}'
}
# Starts a server on the data folder; sets $port and $pid.
start() {
  port=$(free_port)
  "$1" serve --port "$port" "$work/data" 2>/dev/null &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/version" && return; sleep 0.1; done
  echo "the server did not start" >&2
  exit 1
}
normal() {
  read -r rps p50 p99 < <(wrk -t1 -c32 -d"${seconds}s" --latency "http://127.0.0.1:$port/demo.dds" | wrk_line)
  printf '%-44s %10s %9s %9s %10s\n' "$1" "$rps" "$p50" "$p99" "$(( $(kib "$pid" VmRSS) / 1024 )) MiB"
}

mkdir -p "$work/data"
printf 'netcdf big { dimensions: t = 16 ; y = 4096 ; x = 4096 ; variables: float v(t, y, x) ; }\n' >"$work/big.cdl"
ncgen -k 64-bit-offset -o "$work/data/big.nc" "$work/big.cdl"

echo "# the normal client: GET /demo.dds, 32 keep-alive connections, ${seconds}s"
printf '%-44s %10s %9s %9s %10s\n' case requests/s p50 p99 "server RSS"
if [ -n "${ZEZAVU_BASELINE:-}" ]; then
  start "$ZEZAVU_BASELINE"
  normal "baseline, alone"
  kill "$pid"; wait "$pid" 2>/dev/null || true
fi
start "$zezavu"
normal "alone"
$py "$top/bench/hold_clients.py" idle 10000 "$port" >"$work/idle.out" &
holder=$!
pids+=("$holder")
for _ in $(seq 600); do grep -q ready "$work/idle.out" 2>/dev/null && break; sleep 0.1; done
normal "beside 10,000 idle keep-alive connections"
kill "$holder"; wait "$holder" 2>/dev/null || true
sleep 1
$py "$top/bench/hold_clients.py" slow 1000 "$port" >"$work/slow.out" &
holder=$!
pids+=("$holder")
for _ in $(seq 600); do grep -q ready "$work/slow.out" 2>/dev/null && break; sleep 0.1; done
normal "beside 1,000 slowloris connections"
kill "$holder"; wait "$holder" 2>/dev/null || true

echo
echo "# large: GET /big.nc.dat?v (1 GiB of Float32 values)"
printf '%-44s %10s %14s\n' case MB/s "peak RSS above idle"
large() {  # label, concurrent requests
  sleep 1
  local idle
  idle=$(kib "$pid" VmRSS)
  echo 5 >"/proc/$pid/clear_refs"
  local t0 t1 bytes=0
  t0=$(date +%s.%N)
  local curls=()
  for i in $(seq "$2"); do
    curl -s -o /dev/null -w '%{size_download}\n' "http://127.0.0.1:$port/big.nc.dat?v" >"$work/large.$i" &
    curls+=($!)
  done
  wait "${curls[@]}"
  t1=$(date +%s.%N)
  for i in $(seq "$2"); do bytes=$((bytes + $(cat "$work/large.$i"))); done
  printf '%-44s %10s %14s\n' "$1" "$($py -c "print(f'{$bytes/($t1-$t0)/1e6:.0f}')")" \
    "$(( ($(kib "$pid" VmHWM) - idle) / 1024 )) MiB"
}
large "one request" 1
large "8 at once" 8
if [ -n "${ZEZAVU_BASELINE:-}" ]; then
  kill "$pid"; wait "$pid" 2>/dev/null || true
  start "$ZEZAVU_BASELINE"
  large "baseline, one request" 1
fi
