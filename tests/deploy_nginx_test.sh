#!/usr/bin/env bash
# The shipped deployment, on loopback: nginx from deploy/nginx.conf (with a
# certificate made here, and paths and ports of its own) in front of two
# zezavu servers on one folder, started as deploy/zezavu.service starts
# them. Mixed requests go through nginx while one server is killed with
# SIGKILL and later started again: none may fail. Repeated descriptions
# must be answered by the cache without reaching a server, and links must
# carry the /data prefix. Everything started here is stopped by its PID.
#
# usage: deploy_nginx_test.sh ZEZAVU SOURCE_DIR
set -euo pipefail
zezavu=$1
src=$2
for tool in nginx openssl ncgen curl python3; do
  command -v "$tool" > /dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
work=$(mktemp -d /tmp/zezavu-nginx-XXXXXX)
pids=()
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" TERM INT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log; do echo "== $f" >&2; tail -5 "$f" >&2; done; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
p1=$(free_port); p2=$(free_port); http=$(free_port); https=$(free_port)

# The data: a netCDF grid (made with ncgen) and a CSV table.
mkdir -p "$work/data/buoys"
cat > "$work/sst.cdl" <<'CDL'
netcdf sst {
dimensions: time = 2 ; lat = 3 ; lon = 4 ;
variables:
  double time(time) ; time:units = "days since 2024-01-01" ;
  float lat(lat) ; lat:units = "degrees_north" ;
  float lon(lon) ; lon:units = "degrees_east" ;
  float sst(time, lat, lon) ;
  :title = "Sea surface temperature" ;
  :summary = "A small grid for the deployment test." ;
data:
  time = 0, 1 ; lat = -10, 0, 10 ; lon = 0, 90, 180, 270 ;
  sst = 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24 ;
}
CDL
ncgen -o "$work/data/sst.nc" "$work/sst.cdl"
printf 'name,lat,lon,temp\nalpha,10.5,20.25,14.5\nbeta,-3,40,21\n' > "$work/data/buoys/north.csv"

# The servers, with the options of the service file (its ExecStart, with
# their own ports).
exec_start=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$src/deploy/zezavu.service" | tr -d '\\\n' | sed 's/^ExecStart=//')
start_server() {  # port log
  local args
  args=$(echo "$exec_start" | sed "s#/usr/local/bin/zezavu#$zezavu#; s#--port 8081#--port $1#; s#--drain-notice 5#--drain-notice 0#; s#--metrics-port 9181#--metrics-port 0#; s#/srv/zezavu/data#$work/data#")
  # shellcheck disable=SC2086
  $args >> "$2" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$1/healthz" > /dev/null && return 0; sleep 0.05; done
  fail "the server on port $1 did not start"
}
start_server "$p1" "$work/server1.log"
server1=${pids[-1]}
start_server "$p2" "$work/server2.log"

# A certificate made on the spot, and nginx with the shipped configuration.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2> /dev/null
mkdir -p "$work/cache" "$work/temp"
sed -e "s#^user .*;#user $(id -un);#" \
    -e "s#^pid .*;#pid $work/nginx.pid;#" \
    -e "s#^error_log .*;#error_log $work/nginx-error.log warn;#" \
    -e "s#access_log .*;#access_log $work/nginx-access.log;#" \
    -e "s#/var/cache/nginx/zezavu#$work/cache#" \
    -e "s#127.0.0.1:8081#127.0.0.1:$p1#; s#127.0.0.1:8082#127.0.0.1:$p2#" \
    -e "s#listen 80;#listen 127.0.0.1:$http;#; s#listen 443 ssl;#listen 127.0.0.1:$https ssl;#" \
    -e "s#/etc/ssl/zezavu/#$work/#" \
    -e "s#rate=100r/s#rate=100000r/s#" \
    -e "s#^http {#http {\n    proxy_temp_path $work/temp/proxy;\n    client_body_temp_path $work/temp/body;#" \
    "$src/deploy/nginx.conf" > "$work/nginx.conf"
chmod -R a+rX "$work"
nginx -t -q -c "$work/nginx.conf" -e "$work/nginx-error.log" || fail "nginx refuses the configuration"
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log"
for _ in $(seq 100); do [ -s "$work/nginx.pid" ] && break; sleep 0.05; done
nginx_pid=$(cat "$work/nginx.pid")
base="https://127.0.0.1:$https/data"
get() { curl -sk --max-time 20 "$@"; }

# Links under the prefix.
get "$base/catalog.json" | grep -q "\"dds\": \"/data/sst.nc.dds\"" || fail "catalogue links lack the /data prefix"
get "$base/" | grep -q 'href="/data/buoys/north.csv.html"' || fail "page links lack the /data prefix"
get "$base/catalog.json" | grep -q '"name": "demo"' && fail "--no-demo serves the demo"
[ "$(get -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http/data/")" = 301 ] || fail "plain HTTP is not sent to HTTPS"

# The cache: a repeated description is answered by nginx alone.
first=$(get -D - -o /dev/null "$base/sst.nc.dds?sst%5B0%5D%5B0:1%5D%5B0:3%5D" | tr -d '\r' | grep -i '^X-Cache-Status' || true)
second=$(get -D - -o /dev/null "$base/sst.nc.dds?sst%5B0%5D%5B0:1%5D%5B0:3%5D" | tr -d '\r' | grep -i '^X-Cache-Status' || true)
[ "$first" = "X-Cache-Status: MISS" ] || fail "first request: $first"
[ "$second" = "X-Cache-Status: HIT" ] || fail "second request: $second"
# The servers write their access logs a moment after they answer: wait for
# the first request's line, then count.
seen() { cat "$work"/server*.log | grep -c 'GET /sst.nc.dds?sst%5B0%5D%5B0:1%5D%5B0:3%5D ' || true; }
for _ in $(seq 100); do [ "$(seen)" -ge 1 ] && break; sleep 0.05; done
sleep 0.3
reached=$(seen)
[ "$reached" = 1 ] || fail "the servers saw the cached request $reached times"

# Mixed requests from four clients; server 1 killed a third of the way
# through and started again at two thirds, server 2 stopped at five sixths.
# Descriptions and grid data repeat (the cache answers them after the first
# time); the catalogue, /healthz and the selections, made different each
# time with N, reach a server every time.
targets=("" "catalog.json" "healthz" "sst.nc.dds" "sst.nc.das" "sst.nc.ddx" "sst.nc.dat?sst%5B0%5D%5B0:1%5D%5B0:3%5D"
         "sst.nc.csv?lat" "sst.nc.html" "buoys/north.csv.dat?north.name,north.temp%26north.temp%3E-N"
         "buoys/north.csv.csv?north.name%26north.lat%3E-N" "buoys/north.csv.dds?north.temp%26north.temp%3E-N")
rounds=40
client() {  # number
  local n=0
  for r in $(seq $rounds); do
    for t in "${targets[@]}"; do
      n=$((n + 1))
      # The status, and curl's own exit status after a slash when it failed
      # ("200/18": a 200 whose body was cut), so that a failure says which.
      local code rc=0
      code=$(get -o /dev/null -w '%{http_code}' "$base/${t//N/$1$n}" 2>/dev/null) || rc=$?
      if [ "$rc" -ne 0 ]; then code="${code:-000}/$rc"; fi
      echo "$code $t"
    done
  done > "$work/client$1.out"
}
cpids=()
for c in 1 2 3 4; do client "$c" & cpids+=($!); done
total=$((4 * rounds * ${#targets[@]}))
done_count() { cat "$work"/client*.out 2>/dev/null | wc -l; }
while [ "$(done_count)" -lt $((total / 3)) ]; do sleep 0.05; done
{ kill -9 "$server1"; wait "$server1"; } 2> /dev/null || true
echo "killed server 1 after $(done_count) requests"
while [ "$(done_count)" -lt $((2 * total / 3)) ]; do sleep 0.05; done
start_server "$p1" "$work/server1.log"
restarted_at=$(wc -l < "$work/server1.log")
echo "restarted server 1 after $(done_count) requests"
# And a graceful stop of server 2 (SIGTERM: it drains) near the end, once
# nginx sends to server 1 again: it leaves a failed upstream alone for
# fail_timeout (5 s), and a slow machine (a sanitizer build) may reach the
# five sixths before that.
server2=${pids[1]}
while [ "$(done_count)" -lt $((5 * total / 6)) ]; do sleep 0.05; done
for _ in $(seq 300); do
  [ "$(wc -l < "$work/server1.log")" -gt $((restarted_at + 2)) ] && break
  sleep 0.05
done
kill -TERM "$server2"
echo "stopped server 2 gracefully after $(done_count) requests"
wait "${cpids[@]}"
answered=$(cat "$work"/client*.out | wc -l)
failed=$(cat "$work"/client*.out | grep -vc '^200 ' || true)
echo "$answered requests through nginx, $failed failed"
[ "$answered" = "$total" ] || fail "$answered of $total requests answered"
[ "$failed" = 0 ] || { cat "$work"/client*.out | grep -v '^200 ' | sort | uniq -c >&2; fail "$failed requests failed"; }
after=$(( $(wc -l < "$work/server1.log") - restarted_at ))
echo "server 1 answered $after requests after its restart"
echo "PASS"
