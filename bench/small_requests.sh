#!/usr/bin/env bash
# Small requests at nginx's cost: zezavu and nginx serving the same bytes
# (nginx from static copies of zezavu's answers), side by side:
#   the demo's DDS, a classic file's DDS, a netCDF-4 file's DDS, a 4 KiB
#   Range of a file's own bytes, and a 1 MiB data response,
# each from 32 and 256 keep-alive connections (wrk, 2 threads). For each:
# requests per second and the server's CPU time per request (user + system,
# from /proc/PID/stat over the run; for nginx its master and workers), as
# medians of ROUNDS alternating runs of each server.
# With ZEZAVU_BASELINE=path/to/another/zezavu that server is measured in
# the same rounds, and its column shows beside ours.
# Usage: bench/small_requests.sh [BUILD_DIR] [SECONDS] [ROUNDS]   (wrk and nginx from Debian)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${ZEZAVU_BUILD_DIR:-$top/build}}
seconds=${2:-3}
rounds=${3:-5}
zezavu=$build/tools/zezavu
py=/usr/bin/python3
for tool in wrk nginx ncgen; do
  command -v "$tool" >/dev/null || [ -x /usr/sbin/$tool ] || { echo "small_requests: $tool is not installed" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
hz=$(getconf CLK_TCK)

work=$(mktemp -d /tmp/zezavu_small_requests.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 100); do curl -s -o /dev/null "$1" && return; sleep 0.1; done; echo "not up: $1" >&2; exit 1; }

mkdir -p "$work/data" "$work/www" "$work/tmp"
cat >"$work/classic.cdl" <<'CDL'
netcdf classic {
dimensions: t = 16 ; m = 262144 ;
variables:
  float one(m) ; one:long_name = "1 MiB of values" ;
  double t(t) ; t:units = "days since 2000-01-01" ;
}
CDL
ncgen -k 64-bit-offset -o "$work/data/classic.nc" "$work/classic.cdl"
cat >"$work/four.cdl" <<'CDL'
netcdf four {
dimensions: time = 31 ; lat = 180 ; lon = 360 ;
variables:
  double time(time) ; time:units = "days since 2023-01-01" ;
  float lat(lat) ; lat:units = "degrees_north" ;
  float lon(lon) ; lon:units = "degrees_east" ;
  short sst(time, lat, lon) ; sst:scale_factor = 0.01 ; sst:add_offset = 20. ; sst:_FillValue = -32768s ;
  string name ;
group: extra { variables: int count(time) ; }
}
CDL
ncgen -k nc4 -o "$work/data/four.nc" "$work/four.cdl"

# The access log goes to /dev/null, written as it would be to a file.
start_zezavu() {  # binary; prints "port pid"
  local port
  port=$(free_port)
  "$1" serve --port "$port" "$work/data" 2>/dev/null &
  echo "$port $!"
}
read -r zport zpid < <(start_zezavu "$zezavu")
pids+=("$zpid")
wait_up "http://127.0.0.1:$zport/version"
bport="" bpid=""
if [ -n "${ZEZAVU_BASELINE:-}" ]; then
  read -r bport bpid < <(start_zezavu "$ZEZAVU_BASELINE")
  pids+=("$bpid")
  wait_up "http://127.0.0.1:$bport/version"
fi

curl -s "http://127.0.0.1:$zport/demo.dds" >"$work/www/demo.dds"
curl -s "http://127.0.0.1:$zport/classic.nc.dds" >"$work/www/classic.dds"
curl -s "http://127.0.0.1:$zport/four.nc.dds" >"$work/www/four.dds"
curl -s "http://127.0.0.1:$zport/classic.nc.dat?one" >"$work/www/one.dat"
cp "$work/data/classic.nc" "$work/www/classic.nc"
chmod -R a+rX "$work"
nport=$(free_port)
cat >"$work/nginx.conf" <<NGINX
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  keepalive_requests 1000000;
  default_type text/plain;
  server { listen 127.0.0.1:$nport; root $work/www; }
}
NGINX
"$nginx_bin" -c "$work/nginx.conf" -p "$work" 2>"$work/nginx.err" &
npid=$!
pids+=("$npid")
wait_up "http://127.0.0.1:$nport/demo.dds"
range="Range: bytes=8192-12287"
cmp -s <(curl -s -H "$range" "http://127.0.0.1:$zport/classic.nc") <(curl -s -H "$range" "http://127.0.0.1:$nport/classic.nc") ||
  { echo "the two servers' ranges differ" >&2; exit 1; }

# CPU ticks of a process and its children (nginx's workers are children
# of its master; zezavu's threads are counted in the process).
ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$(( total + $(awk '{print $14 + $15}' "/proc/$p/stat") ))
  done
  echo "$total"
}
# One run: prints "requests/s cpu-microseconds-per-request".
run() {  # pid, url, connections, extra wrk arguments...
  local pid=$1 url=$2 conns=$3 before after out requests rps
  shift 3
  before=$(ticks "$pid")
  out=$(wrk -t2 -c"$conns" -d"${seconds}s" "$@" "$url")
  after=$(ticks "$pid")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  $py -c "print(f'{$rps:.0f} {($after-$before)*1e6/$hz/max($requests,1):.1f}')"
}
median() { tr ' ' '\n' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "# ${seconds}s runs, medians of $rounds alternating rounds; cpu in microseconds of server CPU per request"
printf '%-30s %16s %16s %16s %12s %12s\n' case "zezavu r/s cpu" "nginx r/s cpu" "baseline r/s cpu" "r/s z/n" "cpu z/n"
measure() {  # label, zezavu path, nginx path, connections, extra wrk arguments...
  local label=$1 zpath=$2 npath=$3 conns=$4 i zr=() zc=() nr=() nc=() br=() bc=() r c
  shift 4
  for ((i = 0; i < rounds; i++)); do
    read -r r c < <(run "$zpid" "http://127.0.0.1:$zport$zpath" "$conns" "$@"); zr+=("$r"); zc+=("$c")
    read -r r c < <(run "$npid" "http://127.0.0.1:$nport$npath" "$conns" "$@"); nr+=("$r"); nc+=("$c")
    if [ -n "$bport" ]; then
      read -r r c < <(run "$bpid" "http://127.0.0.1:$bport$zpath" "$conns" "$@"); br+=("$r"); bc+=("$c")
    fi
  done
  local zm zcm nm ncm b="-"
  zm=$(echo "${zr[*]}" | median); zcm=$(echo "${zc[*]}" | median)
  nm=$(echo "${nr[*]}" | median); ncm=$(echo "${nc[*]}" | median)
  [ -n "$bport" ] && b="$(echo "${br[*]}" | median) $(echo "${bc[*]}" | median)"
  printf '%-30s %16s %16s %16s %12s %12s\n' "$label" "$zm $zcm" "$nm $ncm" "$b" \
    "$($py -c "print(f'{$zm/$nm:.2f}')")" "$($py -c "print(f'{$zcm/max($ncm,0.01):.2f}')")"
}
for conns in 32 256; do
  measure "demo.dds, $conns" /demo.dds /demo.dds "$conns"
  measure "classic.nc.dds, $conns" /classic.nc.dds /classic.dds "$conns"
  measure "four.nc.dds (netCDF-4), $conns" /four.nc.dds /four.dds "$conns"
  measure "4 KiB Range, $conns" /classic.nc /classic.nc "$conns" -H "$range"
  measure "1 MiB .dat, $conns" "/classic.nc.dat?one" /one.dat "$conns"
done
