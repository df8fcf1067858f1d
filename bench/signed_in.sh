#!/usr/bin/env bash
# Small requests of signed-in readers: the DDS of a dataset in a restricted
# folder fetched with a bearer token, beside the same DDS of a public
# dataset fetched anonymously, from 16 keep-alive connections (wrk, 2
# threads). For each: requests per second and the server's CPU time per
# request (user + system, from /proc/PID/stat over the run), medians of
# ROUNDS runs.
# With ZEZAVU_BASELINE=path/to/another/zezavu that server is measured in
# the same rounds, alternating with ours, and its columns show beside ours.
# Usage: bench/signed_in.sh [BUILD_DIR] [SECONDS] [ROUNDS]   (wrk and python3-netcdf4 from Debian)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${ZEZAVU_BUILD_DIR:-$top/build}}
seconds=${2:-3}
rounds=${3:-3}
zezavu=$build/tools/zezavu
baseline=${ZEZAVU_BASELINE:-}
py=/usr/bin/python3
command -v wrk >/dev/null || { echo "signed_in: wrk is not installed" >&2; exit 1; }
hz=$(getconf CLK_TCK)

work=$(mktemp -d /tmp/zezavu_signed_in.XXXXXX)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/data/private"
$py - "$work/data" <<'PY'
import sys, numpy as np, netCDF4
for path in (f"{sys.argv[1]}/public.nc", f"{sys.argv[1]}/private/field.nc"):
    with netCDF4.Dataset(path, "w", format="NETCDF4_CLASSIC") as nc:
        nc.createDimension("lat", 180); nc.createDimension("lon", 360)
        lat = nc.createVariable("lat", "f8", ("lat",)); lat.units = "degrees_north"; lat[:] = np.arange(-89.5, 90)
        lon = nc.createVariable("lon", "f8", ("lon",)); lon.units = "degrees_east"; lon[:] = np.arange(-179.5, 180)
        v = nc.createVariable("sst", "f4", ("lat", "lon")); v.units = "degC"; v[:] = 20
PY
echo "read alice" >"$work/data/private/_access"
token=$("$zezavu" token "$work/tokens" alice --days 1)

cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# One run of one server: "rps us_per_request" for the path, with the header if any.
run() {  # $1 binary, $2 path, $3 header or ""
  local port before after
  port=$(free_port)
  "$1" serve --access --tokens "$work/tokens" --bind 127.0.0.1 --port "$port" "$work/data" >"$work/log" 2>&1 &
  server=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/public.nc.dds" && break; sleep 0.1; done
  local args=(-t2 -c16 -d"${seconds}s")
  [ -n "$3" ] && args+=(-H "$3")
  before=$(cpu_of "$server")
  wrk "${args[@]}" "http://127.0.0.1:$port$2" >"$work/wrk.out"
  after=$(cpu_of "$server")
  kill "$server"; wait "$server" 2>/dev/null || true; server=
  local rps requests non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  requests=$(awk '/requests in/ {print $1}' "$work/wrk.out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/wrk.out")
  [ -z "$non2xx" ] || echo "  $2: $non2xx answers were not 200" >&2
  echo "$rps $(echo "($after - $before) * 1000000 / $hz / $requests" | bc -l)"
}

printf '%-28s %12s %10s' request "req/s" "cpu/req"
[ -n "$baseline" ] && printf ' %14s %12s' "baseline req/s" "cpu/req"
echo
for case in "anonymous, public|/public.nc.dds|" "token, restricted|/private/field.nc.dds|Authorization: Bearer $token"; do
  IFS='|' read -r label path header <<<"$case"
  : >"$work/ours"; : >"$work/theirs"
  for _ in $(seq "$rounds"); do
    run "$zezavu" "$path" "$header" >>"$work/ours"
    [ -n "$baseline" ] && run "$baseline" "$path" "$header" >>"$work/theirs"
  done
  printf '%-28s %12.0f %7.1f us' "$label" "$(cut -d' ' -f1 "$work/ours" | median)" "$(cut -d' ' -f2 "$work/ours" | median)"
  [ -n "$baseline" ] && printf ' %14.0f %9.1f us' "$(cut -d' ' -f1 "$work/theirs" | median)" "$(cut -d' ' -f2 "$work/theirs" | median)"
  echo
done
