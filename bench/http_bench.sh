#!/usr/bin/env bash
# The HTTP server under load, beside nginx serving the same bytes as static
# files and the netCDF C library called directly, in one run:
#   small: GET of the demo's DDS from 32 and 256 keep-alive connections, and
#          of the DDS of a classic and of a netCDF-4 file from 32 (wrk):
#          requests per second and latency percentiles, zezavu and nginx;
#   data:  a 1 MiB response (wrk, 4 connections, 5 alternating runs, median) and a 100 MiB response
#          (curl, 5 alternating runs, median) in MB/s, zezavu and nginx;
#   slice: a 64 MiB hyperslab of a classic file over HTTP (curl) and from the
#          command line (zezavu data), against nc_get_vara of the same values
#          into a new buffer (5 alternating runs, median);
#   get:   `zezavu get` of the 100 MiB response against `curl -o /dev/null`,
#          with its peak memory.
# With ZEZAVU_BASELINE=path/to/another/zezavu the small requests are also
# measured against that server in the same run.
# Usage: bench/http_bench.sh [BUILD_DIR] [SECONDS]   (wrk and nginx from Debian)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${ZEZAVU_BUILD_DIR:-$top/build}}
seconds=${2:-10}
zezavu=$build/tools/zezavu
py=/usr/bin/python3
for tool in wrk nginx ncgen cc; do
  command -v "$tool" >/dev/null || [ -x /usr/sbin/$tool ] || { echo "http_bench: $tool is not installed" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/zezavu_http_bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 100); do curl -s -o /dev/null "$1" && return; sleep 0.1; done; echo "not up: $1" >&2; exit 1; }

# The data: a classic file with a 1 GiB variable (v[16][4096][4096]), a
# 1 MiB one and a 100 MiB one; a netCDF-4 file with a few variables.
mkdir -p "$work/data" "$work/www" "$work/tmp"
cat >"$work/classic.cdl" <<'CDL'
netcdf classic {
dimensions: t = 16 ; y = 4096 ; x = 4096 ; m = 262144 ; h = 26214400 ;
variables:
  float v(t, y, x) ; v:units = "K" ;
  float one(m) ; one:long_name = "1 MiB of values" ;
  float hundred(h) ; hundred:long_name = "100 MiB of values" ;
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

# The C library alone: the 64 MiB hyperslab v[0][:][:] into a new buffer.
cat >"$work/vara.c" <<'C'
#include <netcdf.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
int main(int argc, char** argv) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    int nc, v;
    if (nc_open(argv[1], NC_NOWRITE, &nc) || nc_inq_varid(nc, "v", &v)) return 1;
    size_t start[3] = {0, 0, 0}, count[3] = {1, 4096, 4096};
    float* buf = malloc(sizeof(float) * 4096 * 4096);
    if (nc_get_vara_float(nc, v, start, count, buf)) return 1;
    nc_close(nc);
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%.4f\n", (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9);
    free(buf);
    return 0;
}
C
cc -O2 -o "$work/vara" "$work/vara.c" -lnetcdf

start_zezavu() {  # binary; sets zport and zpid
  zport=$(free_port)
  "$1" serve --port "$zport" "$work/data" 2>/dev/null &
  zpid=$!
  pids+=("$zpid")
  wait_up "http://127.0.0.1:$zport/version"
}
start_zezavu "$zezavu"

# nginx serving the same bytes as static files.
curl -s "http://127.0.0.1:$zport/demo.dds" >"$work/www/demo.dds"
curl -s "http://127.0.0.1:$zport/classic.nc.dds" >"$work/www/classic.dds"
curl -s "http://127.0.0.1:$zport/four.nc.dds" >"$work/www/four.dds"
curl -s "http://127.0.0.1:$zport/classic.nc.dat?one" >"$work/www/one.dat"
curl -s "http://127.0.0.1:$zport/classic.nc.dat?hundred" >"$work/www/hundred.dat"
# nginx's workers run as nobody: the files must be theirs to read.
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
pids+=($!)
wait_up "http://127.0.0.1:$nport/demo.dds"
for f in demo.dds one.dat; do
  cmp -s <(curl -s "http://127.0.0.1:$nport/$f") "$work/www/$f" || { echo "nginx does not serve $f" >&2; exit 1; }
done

wrk_line() {
  awk '/^Requests\/sec/ {rps=$2} /^ +50%/ {p50=$2} /^ +99%/ {p99=$2} /^Transfer\/sec/ {tr=$2}
       END {printf "%s %s %s %s\n", rps, p50, p99, tr}'
}
ratio() { $py -c "print(f'{$1/$2:.2f}')"; }
median() { tr ' ' '\n' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "# small: requests/s (p50, p99), ${seconds}s each"
printf '%-28s %22s %22s %22s %8s\n' target zezavu nginx baseline z/nginx
small() {  # label, zezavu path, nginx path, connections
  local z n b="-" zr nr
  read -r zr zp50 zp99 _ < <(wrk -t2 -c"$4" -d"${seconds}s" --latency "http://127.0.0.1:$zport$2" | wrk_line)
  read -r nr np50 np99 _ < <(wrk -t2 -c"$4" -d"${seconds}s" --latency "http://127.0.0.1:$nport$3" | wrk_line)
  if [ -n "${ZEZAVU_BASELINE:-}" ]; then
    read -r br bp50 bp99 _ < <(wrk -t2 -c"$4" -d"${seconds}s" --latency "http://127.0.0.1:$bport$2" | wrk_line)
    b="$br ($bp50, $bp99)"
  fi
  printf '%-28s %22s %22s %22s %8s\n' "$1" "$zr ($zp50, $zp99)" "$nr ($np50, $np99)" "$b" "$(ratio "$zr" "$nr")"
}
if [ -n "${ZEZAVU_BASELINE:-}" ]; then
  bport=$(free_port)
  "$ZEZAVU_BASELINE" serve --port "$bport" "$work/data" 2>/dev/null &
  pids+=($!)
  wait_up "http://127.0.0.1:$bport/version"
fi
small "demo.dds, 32 connections" /demo.dds /demo.dds 32
small "demo.dds, 256 connections" /demo.dds /demo.dds 256
small "classic.nc.dds, 32" /classic.nc.dds /classic.dds 32
small "four.nc.dds (netCDF-4), 32" /four.nc.dds /four.dds 32
cmp -s <(curl -s "http://127.0.0.1:$zport/four.nc.dds") "$work/www/four.dds" || echo "(the bodies differ!)"

echo
echo "# data: MB/s"
printf '%-36s %10s %10s %8s\n' response zezavu nginx z/nginx
# The machine's load moves from second to second: five alternating runs
# of each side, medians.
zs=() ns=() bs=()
short=$(( seconds / 2 > 2 ? seconds / 2 : 2 ))
for _ in 1 2 3 4 5; do
  read -r r _ _ _ < <(wrk -t1 -c4 -d"${short}s" "http://127.0.0.1:$zport/classic.nc.dat?one" | wrk_line); zs+=("$r")
  read -r r _ _ _ < <(wrk -t1 -c4 -d"${short}s" "http://127.0.0.1:$nport/one.dat" | wrk_line); ns+=("$r")
  if [ -n "${ZEZAVU_BASELINE:-}" ]; then
    read -r r _ _ _ < <(wrk -t1 -c4 -d"${short}s" "http://127.0.0.1:$bport/classic.nc.dat?one" | wrk_line); bs+=("$r")
  fi
done
zr=$(echo "${zs[*]}" | median); nr=$(echo "${ns[*]}" | median)
size=$(stat -c %s "$work/www/one.dat")
printf '%-36s %10s %10s %8s\n' "1 MiB (.dat?one), 4 conns, median of 5" "$($py -c "print(f'{$zr*$size/1e6:.0f}')")" \
  "$($py -c "print(f'{$nr*$size/1e6:.0f}')")" "$(ratio "$zr" "$nr")"
if [ -n "${ZEZAVU_BASELINE:-}" ]; then
  br=$(echo "${bs[*]}" | median)
  printf '%-36s %10s %10s %8s\n' "  the same from the baseline" "$($py -c "print(f'{$br*$size/1e6:.0f}')")" - \
    "z/b $(ratio "$zr" "$br")"
fi
zs=() ns=()
for _ in 1 2 3 4 5; do
  zs+=("$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$zport/classic.nc.dat?hundred")")
  ns+=("$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$nport/hundred.dat")")
done
zm=$(echo "${zs[*]}" | median); nm=$(echo "${ns[*]}" | median)
printf '%-36s %10s %10s %8s\n' "100 MiB (.dat?hundred), median of 5" "$($py -c "print(f'{$zm/1e6:.0f}')")" \
  "$($py -c "print(f'{$nm/1e6:.0f}')")" "$(ratio "$zm" "$nm")"

echo
echo "# slice: v[0][0:4095][0:4095] of the classic file (64 MiB), seconds, median of 5"
cs=() hs=() ts=()
for _ in 1 2 3 4 5; do
  cs+=("$("$work/vara" "$work/data/classic.nc")")
  hs+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$zport/classic.nc.dat?v%5B0%5D%5B0:4095%5D%5B0:4095%5D")")
  t0=$(date +%s.%N); "$zezavu" data --ce 'v[0][0:4095][0:4095]' "$work/data/classic.nc" >/dev/null; t1=$(date +%s.%N)
  ts+=("$($py -c "print(f'{$t1-$t0:.4f}')")")
done
cm=$(echo "${cs[*]}" | median); hm=$(echo "${hs[*]}" | median); tm=$(echo "${ts[*]}" | median)
printf '%-36s %10s %8s\n' way seconds "x C"
printf '%-36s %10s %8s\n' "nc_get_vara into a new buffer" "$cm" 1.00
printf '%-36s %10s %8s\n' "HTTP (curl -o /dev/null)" "$hm" "$(ratio "$hm" "$cm")"
printf '%-36s %10s %8s\n' "zezavu data --ce 'v[0][...]' >/dev/null" "$tm" "$(ratio "$tm" "$cm")"

echo
echo "# get: the 100 MiB response, seconds (median of 5) and peak memory"
gs=() us=()
for _ in 1 2 3 4 5; do
  us+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$zport/classic.nc.dat?hundred")")
  /usr/bin/time -f '%e %M' -o "$work/get.time" "$zezavu" get "http://127.0.0.1:$zport/classic.nc.dat?hundred" >/dev/null
  read -r gsec gkib <"$work/get.time"
  gs+=("$gsec")
done
um=$(echo "${us[*]}" | median); gm=$(echo "${gs[*]}" | median)
printf 'curl -o /dev/null %ss; zezavu get %ss (x%s), peak %s MiB\n' "$um" "$gm" "$(ratio "$gm" "$um")" "$((gkib / 1024))"
