#!/usr/bin/env bash
# The HTTP server under load, beside nginx serving the same text as a static
# file, in one run:
#   small: /demo.dds from 32 keep-alive connections (wrk): requests per
#          second and latency percentiles, zezavu serve and nginx;
#   large: the whole sst grid (/demo.dat?sst) over one connection, plain and
#          with gzip, in bytes per second, and `zezavu data --ce sst` to
#          /dev/null run as many times in a loop.
# Usage: bench/http_bench.sh [BUILD_DIR] [SECONDS]   (wrk and nginx from Debian)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${ZEZAVU_BUILD_DIR:-$top/build}}
seconds=${2:-10}
zezavu=$build/tools/zezavu
for tool in wrk nginx; do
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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# zezavu serve, its access log thrown away.
zport=$(free_port)
"$zezavu" serve --port "$zport" 2>/dev/null &
pids+=($!)

# nginx with the same DDS text as a static file.
nport=$(free_port)
mkdir -p "$work/www" "$work/tmp"
"$zezavu" dds >"$work/www/demo.dds"
cat >"$work/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  keepalive_requests 1000000;
  default_type text/plain;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
  }
}
EOF
"$nginx_bin" -c "$work/nginx.conf" -p "$work" 2>"$work/nginx.err" &
pids+=($!)
sleep 1

# "requests/s p50 p99" from wrk's report.
wrk_line() {
  awk '/^Requests\/sec/ {rps=$2} /^ +50%/ {p50=$2} /^ +99%/ {p99=$2} /^Transfer\/sec/ {tr=$2}
       END {printf "%s %s %s %s\n", rps, p50, p99, tr}'
}

echo "# small: GET /demo.dds, 32 keep-alive connections, 2 wrk threads, ${seconds}s each"
printf '%-14s %12s %10s %10s\n' server requests/s p50 p99
for target in "zezavu:http://127.0.0.1:$zport/demo.dds" "nginx:http://127.0.0.1:$nport/demo.dds"; do
  name=${target%%:*}
  url=${target#*:}
  read -r rps p50 p99 _ < <(wrk -t2 -c32 -d"${seconds}s" --latency "$url" | wrk_line)
  printf '%-14s %12s %10s %10s\n' "$name" "$rps" "$p50" "$p99"
done
cmp -s <(curl -s "http://127.0.0.1:$zport/demo.dds") "$work/www/demo.dds" || echo "(the two bodies differ!)"

echo
echo "# large: the whole sst grid, one connection, ${seconds}s each"
size=$("$zezavu" data --ce sst | wc -c)
gzsize=$(curl -s -H 'Accept-Encoding: gzip' "http://127.0.0.1:$zport/demo.dat?sst" | wc -c)
echo "response: $size bytes, gzipped $gzsize bytes"
printf '%-34s %12s %12s\n' way responses/s MB/s
for gz in "" gzip; do
  hdr=()
  [ -n "$gz" ] && hdr=(-H "Accept-Encoding: gzip")
  read -r rps _ _ _ < <(wrk -t1 -c1 -d"${seconds}s" --latency "${hdr[@]}" "http://127.0.0.1:$zport/demo.dat?sst" | wrk_line)
  mbs=$(python3 -c "print(f'{$rps*$size/1e6:.1f}')")
  printf '%-34s %12s %12s\n' "GET /demo.dat?sst ${gz:+(gzip)}" "$rps" "$mbs"
  [ -z "$gz" ] && plain_rps=$rps
done
n=100
t0=$(date +%s.%N)
for _ in $(seq "$n"); do "$zezavu" data --ce sst >/dev/null; done
t1=$(date +%s.%N)
tool_rps=$(python3 -c "print(f'{$n/($t1-$t0):.1f}')")
printf '%-34s %12s %12s\n' "zezavu data --ce sst >/dev/null" "$tool_rps" "$(python3 -c "print(f'{$tool_rps*$size/1e6:.1f}')")"
python3 -c "print(f'ratio HTTP / program: {$plain_rps/$tool_rps:.2f}')"
