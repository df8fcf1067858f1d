#!/usr/bin/env bash
# The shipped deployment under load, in one run, on loopback:
#   nginx: requests per second through nginx (deploy/nginx.conf over TLS)
#          for the demo's DDS and for a 1 MiB data response, with one and
#          with two zezavu upstreams (the cache off), with the cache hit,
#          and nginx serving the same bytes as static files (wrk, 32
#          connections for the DDS, 4 for 1 MiB);
#   catalogue: /catalog.json of a folder of 5,000 netCDF files with titles
#          and extents, the first request and the later ones (seconds).
# The per-client request limit of the configuration is raised: wrk is one
# client.
# Usage: bench/deploy_bench.sh [BUILD_DIR] [SECONDS]   (wrk, nginx, openssl, ncgen from Debian)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${ZEZAVU_BUILD_DIR:-$top/build}}
seconds=${2:-3}
zezavu=$build/tools/zezavu
for tool in wrk nginx openssl ncgen curl python3; do
  command -v "$tool" > /dev/null || { echo "deploy_bench: $tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d /tmp/zezavu_deploy_bench.XXXXXX)
pids=()
nginx_pid=
stop_nginx() {
  [ -n "$nginx_pid" ] || return 0
  kill -QUIT "$nginx_pid" 2> /dev/null || true
  while kill -0 "$nginx_pid" 2> /dev/null; do sleep 0.05; done
  nginx_pid=
}
cleanup() {
  stop_nginx
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" TERM INT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 100); do curl -sfk -o /dev/null "$1" && return; sleep 0.1; done; echo "not up: $1" >&2; exit 1; }

mkdir -p "$work/data" "$work/www" "$work/cache" "$work/temp" "$work/many"
cat > "$work/one.cdl" <<'CDL'
netcdf one {
dimensions: m = 262144 ;
variables:
  float one(m) ; one:long_name = "1 MiB of values" ;
}
CDL
ncgen -o "$work/data/one.nc" "$work/one.cdl"

p1=$(free_port); p2=$(free_port); https=$(free_port)
for p in "$p1" "$p2"; do
  "$zezavu" serve --port "$p" --trust-proxy --max-age 300 --threads 16 "$work/data" 2>/dev/null &
  pids+=($!)
  wait_up "http://127.0.0.1:$p/healthz"
done
curl -s "http://127.0.0.1:$p1/demo.dds" > "$work/www/demo.dds"
curl -s "http://127.0.0.1:$p1/one.nc.dat?one" > "$work/www/one.dat"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2> /dev/null
chmod -R a+rX "$work"

# One nginx from the shipped configuration, with beside its /data/ (two
# upstreams, the cache on) the same location as /one/ (one upstream, no
# cache) and /two/ (two upstreams, no cache), and /static/ for the copies,
# so that every variant is measured in turn, round after round, in one run.
python3 - "$top/deploy/nginx.conf" "$work" "$p1" "$p2" "$https" "$(free_port)" "$(id -un)" > "$work/nginx.conf" <<'PY'
import re, sys
conf, work, p1, p2, https, http, user = sys.argv[1:]
s = open(conf).read()
for a, b in [(r"^user .*;", f"user {user};"), (r"^pid .*;", f"pid {work}/nginx.pid;"),
             (r"^error_log .*;", f"error_log {work}/nginx-error.log warn;"), (r"access_log .*;", "access_log off;"),
             ("/var/cache/nginx/zezavu", f"{work}/cache"), ("/etc/ssl/zezavu/", f"{work}/"),
             ("127.0.0.1:8081", f"127.0.0.1:{p1}"), ("127.0.0.1:8082", f"127.0.0.1:{p2}"),
             ("listen 80;", f"listen 127.0.0.1:{http};"), ("listen 443 ssl;", f"listen 127.0.0.1:{https} ssl;"),
             ("rate=100r/s", "rate=1000000r/s"),
             (r"^http \{", f"http {{\n    proxy_temp_path {work}/temp/proxy;\n    client_body_temp_path {work}/temp/body;\n"
                           f"    upstream zezavu_one {{ server 127.0.0.1:{p1}; keepalive 64; }}")]:
    s = re.sub(a, b, s, flags=re.M)
block = re.search(r"        location /data/ \{.*?\n        \}\n", s, re.S).group(0)
one = block.replace("location /data/", "location /one/").replace("http://zezavu/", "http://zezavu_one/") \
           .replace("proxy_cache zezavu;", "proxy_cache off;").replace("X-Forwarded-Prefix /data", "X-Forwarded-Prefix /one")
two = block.replace("location /data/", "location /two/").replace("proxy_cache zezavu;", "proxy_cache off;") \
           .replace("X-Forwarded-Prefix /data", "X-Forwarded-Prefix /two")
static = f"        location /static/ {{ alias {work}/www/; }}\n"
s = s.replace(block, one + two + static + block)
print(s, end="")
PY
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log"
for _ in $(seq 100); do [ -s "$work/nginx.pid" ] && break; sleep 0.05; done
nginx_pid=$(cat "$work/nginx.pid")
base="https://127.0.0.1:$https"
wait_up "$base/data/healthz"
# Fill the cache, then check that it answers.
for t in demo.dds "one.nc.dat?one"; do curl -sk -o /dev/null "$base/data/$t"; done
curl -sk -D - -o /dev/null "$base/data/demo.dds" | grep -q "X-Cache-Status: HIT" || { echo "no cache hit" >&2; exit 1; }
curl -sk -D - -o /dev/null "$base/two/demo.dds" | grep -q "X-Cache-Status" && { echo "/two/ is cached" >&2; exit 1; }
rps() {  # url connections
  wrk -t2 -c"$2" -d"${seconds}s" "$1" | awk '/^Requests\/sec/ {print $2}'
}
median() { tr ' ' '\n' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A r
for round in 1 2 3; do
  for v in one two data static; do
    r[${v}_dds]+=" $(rps "$base/$v/demo.dds" 32)"
    r[${v}_one]+=" $(rps "$base/$v/$([ $v = static ] && echo one.dat || echo 'one.nc.dat?one')" 4)"
  done
done
for k in "${!r[@]}"; do r[$k]=$(echo ${r[$k]} | median); done
stop_nginx
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
echo "# through nginx over TLS, requests/s (median of 3 rounds of ${seconds}s, the variants in turn),"
echo "# and the ratio to nginx serving static copies"
printf '%-26s %12s %12s %12s %12s\n' "" "1 upstream" "2 upstreams" "cache hit" "static"
for k in dds one; do
  label=$([ $k = dds ] && echo "demo.dds (32 conns)" || echo "1 MiB .dat (4 conns)")
  printf '%-26s %12s %12s %12s %12s\n' "$label" "${r[one_$k]}" "${r[two_$k]}" "${r[data_$k]}" "${r[static_$k]}"
  printf '%-26s %12s %12s %12s %12s\n' "  / static" "$(ratio "${r[one_$k]}" "${r[static_$k]}")" \
    "$(ratio "${r[two_$k]}" "${r[static_$k]}")" "$(ratio "${r[data_$k]}" "${r[static_$k]}")" "1.00"
done

# The catalogue of 5,000 files with titles and coordinates.
cat > "$work/grid.cdl" <<'CDL'
netcdf grid {
dimensions: time = 12 ; lat = 90 ; lon = 180 ;
variables:
  double time(time) ; time:units = "days since 2020-01-01" ;
  float lat(lat) ; lat:units = "degrees_north" ;
  float lon(lon) ; lon:units = "degrees_east" ;
  float sst(time, lat, lon) ;
  :title = "A gridded field" ; :summary = "One of many files." ;
data:
  time = 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334 ;
}
CDL
ncgen -o "$work/grid.nc" "$work/grid.cdl"
for i in $(seq 0 49); do
  mkdir -p "$work/many/d$i"
  for j in $(seq 0 99); do cp "$work/grid.nc" "$work/many/d$i/f$j.nc"; done
done
pc=$(free_port)
"$zezavu" serve --no-demo --port "$pc" "$work/many" 2>/dev/null &
pids+=($!)
wait_up "http://127.0.0.1:$pc/healthz"
times=()
for k in 1 2 3; do
  times+=("$(curl -s -o "$work/catalog.json" -w '%{time_total}' "http://127.0.0.1:$pc/catalog.json")")
done
n=$(grep -o '"time": {"start"' "$work/catalog.json" | wc -l)
echo "# catalogue of 5000 netCDF files ($n with a time extent), /catalog.json seconds"
echo "first ${times[0]}, second ${times[1]}, third ${times[2]}"

# Names not in the catalogue: a known description from 8 connections alone,
# and while 8 more connections ask for names that are not there (each may
# make the 5,000 files be walked again, at most once every 2 seconds).
cat > "$work/unknown.lua" <<'LUA'
request = function() return wrk.format("GET", "/nothing" .. math.random(1000000000) .. ".nc.dds") end
LUA
known="http://127.0.0.1:$pc/d0/f0.nc.dds"
alone=$(wrk -t1 -c8 -d"${seconds}s" "$known" | awk '/^Requests\/sec/ {print $2}')
wrk -t1 -c8 -d"$((seconds + 2))s" -s "$work/unknown.lua" "http://127.0.0.1:$pc/" > "$work/unknown.out" &
sleep 1
busy=$(wrk -t1 -c8 -d"${seconds}s" "$known" | awk '/^Requests\/sec/ {print $2}')
wait $!
unknown=$(awk '/^Requests\/sec/ {print $2}' "$work/unknown.out")
echo "# a known DDS of the 5000-file folder, requests/s from 8 connections"
echo "alone $alone; beside 8 connections asking for unknown names ($unknown/s, 404) $busy"
