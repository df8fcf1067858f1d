#!/usr/bin/env bash
# WMS GetMap against MapServer, side by side on the same netCDF files:
#   a 256x256 EPSG:3857 tile (zoom 3, the 64 tiles in turn) of a 1-degree
#   global field (360x180) and of a 0.05-degree one (7200x3600),
# each server asked by wrk (2 threads, 8 keep-alive connections, --latency)
# for SECONDS, the two servers alternating, ROUNDS times: the medians of the
# requests per second, of the 99th percentile of latency, and of the
# server's CPU time per request (user + system from /proc/PID/stat over the
# run; MapServer's two processes and nginx's summed), the figure that holds
# when other work shares the machine.
# Every request carries a counter of its own (&n=...), which MapServer
# ignores and which makes each of zezavu's answers one to draw, not one its
# cache of rendered answers holds: the figures are of drawing.
# MapServer 8 runs as its documentation sets it behind nginx: mapserv as a
# FastCGI program (spawn-fcgi; two of them, one a core) behind nginx's
# fastcgi_pass; it reads the netCDF files through GDAL.
# Usage: bench/wms_bench.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#   (wrk, nginx, spawn-fcgi, cgi-mapserver, python3-netcdf4 from Debian)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${ZEZAVU_BUILD_DIR:-$top/build}}
seconds=${2:-5}
rounds=${3:-5}
zezavu=$build/tools/zezavu
py=/usr/bin/python3
mapserv=/usr/lib/cgi-bin/mapserv
for tool in wrk spawn-fcgi; do
  command -v "$tool" >/dev/null || { echo "wms_bench: $tool is not installed" >&2; exit 1; }
done
[ -x "$mapserv" ] || { echo "wms_bench: $mapserv is not installed (cgi-mapserver)" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/zezavu_wms_bench.XXXXXX)
pids=()
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 200); do curl -s -o /dev/null "$1" && return; sleep 0.1; done; echo "not up: $1" >&2; exit 1; }

mkdir -p "$work/data" "$work/tmp"
$py - "$work/data" <<'PY'
import sys, numpy as np, netCDF4
for name, step in (("one_degree", 1.0), ("twentieth", 0.05)):
    nlon, nlat = int(round(360 / step)), int(round(180 / step))
    with netCDF4.Dataset(f"{sys.argv[1]}/{name}.nc", "w", format="NETCDF4_CLASSIC") as nc:
        nc.title = f"A {step}-degree global field"
        nc.createDimension("lat", nlat)
        nc.createDimension("lon", nlon)
        lat = nc.createVariable("lat", "f8", ("lat",)); lat.units = "degrees_north"
        lon = nc.createVariable("lon", "f8", ("lon",)); lon.units = "degrees_east"
        lat[:] = -90 + step / 2 + step * np.arange(nlat)
        lon[:] = -180 + step / 2 + step * np.arange(nlon)
        # Chunked by rows, as such files usually are: a tile reads the rows it shows.
        sst = nc.createVariable("sst", "f4", ("lat", "lon"), chunksizes=(min(nlat, 64), nlon))
        sst.units = "degC"; sst.long_name = "Sea surface temperature"
        for i0 in range(0, nlat, 256):
            la = lat[i0:i0 + 256][:, None]
            sst[i0:i0 + 256, :] = (30 * np.cos(np.radians(la)) + 2 * np.sin(np.radians(lon[:][None, :]) * 3)).astype("f4")
PY

# zezavu
zport=$(free_port)
"$zezavu" serve --bind 127.0.0.1 --port "$zport" "$work/data" >"$work/zezavu.log" 2>&1 &
pids+=($!)

# MapServer: a map file with one raster layer per file, through GDAL.
mport=$(free_port)
cat >"$work/bench.map" <<MAPFILE
MAP
  NAME "bench"
  EXTENT -180 -90 180 90
  SIZE 256 256
  PROJECTION "init=epsg:4326" END
  IMAGETYPE png
  OUTPUTFORMAT NAME "png" DRIVER AGG/PNG MIMETYPE "image/png" IMAGEMODE RGBA EXTENSION "png" TRANSPARENT ON END
  WEB METADATA
    "wms_title" "bench" "wms_onlineresource" "http://127.0.0.1:$mport/mapserv?" "wms_srs" "EPSG:4326 EPSG:3857"
    "wms_enable_request" "*"
  END END
  LAYER NAME "one_degree" TYPE RASTER STATUS ON DATA "NETCDF:$work/data/one_degree.nc:sst"
    PROJECTION "init=epsg:4326" END
    METADATA "wms_title" "one_degree" END
    CLASS STYLE COLORRANGE 68 1 84 253 231 37 DATARANGE 0 40 RANGEITEM "pixel" END END
  END
  LAYER NAME "twentieth" TYPE RASTER STATUS ON DATA "NETCDF:$work/data/twentieth.nc:sst"
    PROJECTION "init=epsg:4326" END
    METADATA "wms_title" "twentieth" END
    CLASS STYLE COLORRANGE 68 1 84 253 231 37 DATARANGE 0 40 RANGEITEM "pixel" END END
  END
END
MAPFILE
# MapServer 8 reads its configuration first; it names the map file.
printf 'CONFIG\n  ENV\n    MS_MAPFILE "%s"\n  END\nEND\n' "$work/bench.map" >"$work/mapserver.conf"
# Each in the foreground of spawn-fcgi (-n), so that its process id is known.
fports=()
for _ in 1 2; do
  fport=$(free_port)
  MAPSERVER_CONFIG_FILE="$work/mapserver.conf" spawn-fcgi -n -a 127.0.0.1 -p "$fport" -- "$mapserv" >>"$work/spawn.log" 2>&1 &
  pids+=($!)
  fports+=("$fport")
done
cat >"$work/nginx.conf" <<NGINX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  upstream ms { server 127.0.0.1:${fports[0]}; server 127.0.0.1:${fports[1]}; keepalive 8; }
  server {
    listen 127.0.0.1:$mport;
    location /mapserv {
      fastcgi_pass ms;
      fastcgi_keep_conn on;
      fastcgi_param QUERY_STRING \$query_string;
      fastcgi_param REQUEST_METHOD \$request_method;
      fastcgi_param SERVER_NAME \$server_name;
      fastcgi_param SERVER_PORT \$server_port;
      fastcgi_param SCRIPT_NAME /mapserv;
    }
  }
}
NGINX
"$nginx_bin" -c "$work/nginx.conf"

wait_up "http://127.0.0.1:$zport/wms?SERVICE=WMS&REQUEST=GetCapabilities"
wait_up "http://127.0.0.1:$mport/mapserv?SERVICE=WMS&REQUEST=GetCapabilities&VERSION=1.3.0"

# The 64 tiles of zoom 3, each as a Lua table of paths.
tiles() {  # $1 base path and query up to the layer; prints a Lua script
  $py - "$1" <<'PY'
import sys
m = 20037508.342789244
paths = []
for x in range(8):
    for y in range(8):
        s = 2 * m / 8
        minx, maxy = -m + x * s, m - y * s
        paths.append(f"{sys.argv[1]}&BBOX={minx:.3f},{maxy - s:.3f},{minx + s:.3f},{maxy:.3f}")
print("local paths = {" + ",".join('"' + p + '"' for p in paths) + "}")
print("local n = 0")
print("request = function() n = n + 1; return wrk.format('GET', paths[(n % #paths) + 1] .. '&n=' .. n .. '-' .. math.random(1e9)) end")
PY
}
common="SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&STYLES=&CRS=EPSG:3857&WIDTH=256&HEIGHT=256&FORMAT=image/png&TRANSPARENT=TRUE"
run() {  # $1 label, $2 url base, $3 lua path, then the server's processes; prints "rps p99ms cpu_us"
  local label=$1 base=$2 lua=$3
  shift 3
  local before after
  before=$(cpu_of "$@")
  wrk -t2 -c8 -d"${seconds}s" --latency -s "$lua" "$base" >"$work/wrk.out" 2>&1
  after=$(cpu_of "$@")
  requests=$(awk '/requests in/ {print $1}' "$work/wrk.out")
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' "$work/wrk.out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/wrk.out")
  [ -z "$non2xx" ] || echo "  $label: $non2xx answers were not 200" >&2
  echo "$rps $p99 $(echo "($after - $before) * 1000000 / $hz / $requests" | bc -l)"
}
hz=$(getconf CLK_TCK)
cpu_of() {  # clock ticks of user and system time of the processes given
  local sum=0 p
  for p in "$@"; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$sum"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

mapserver_pids=("${pids[@]:1}" "$(cat "$work/nginx.pid")" $(pgrep -P "$(cat "$work/nginx.pid")"))
printf '%-12s %13s %10s %6s %11s %14s %11s %14s\n' field "zezavu req/s" MapServer ratio "zezavu p99" "MapServer p99" "zezavu cpu" "MapServer cpu"
for field in one_degree twentieth; do
  tiles "/wms?$common&LAYERS=$field.nc/sst&COLORSCALERANGE=0,40" >"$work/z.lua"
  tiles "/mapserv?$common&LAYERS=$field" >"$work/m.lua"
  # One request of each first: files opened, layers found.
  curl -s -o /dev/null "http://127.0.0.1:$zport/wms?$common&LAYERS=$field.nc/sst&BBOX=0,0,1e6,1e6"
  curl -s -o /dev/null "http://127.0.0.1:$mport/mapserv?$common&LAYERS=$field&BBOX=0,0,1e6,1e6"
  : >"$work/z.txt"; : >"$work/m.txt"
  for _ in $(seq "$rounds"); do
    run zezavu "http://127.0.0.1:$zport" "$work/z.lua" "${pids[0]}" >>"$work/z.txt"
    run mapserver "http://127.0.0.1:$mport" "$work/m.lua" "${mapserver_pids[@]}" >>"$work/m.txt"
  done
  zr=$(cut -d' ' -f1 "$work/z.txt" | median); mr=$(cut -d' ' -f1 "$work/m.txt" | median)
  zp=$(cut -d' ' -f2 "$work/z.txt" | median); mp=$(cut -d' ' -f2 "$work/m.txt" | median)
  zc=$(cut -d' ' -f3 "$work/z.txt" | median); mc=$(cut -d' ' -f3 "$work/m.txt" | median)
  printf '%-12s %13.0f %10.0f %5.1fx %8.1f ms %11.1f ms %8.0f us %11.0f us\n' "$field" "$zr" "$mr" \
    "$(echo "$zr / $mr" | bc -l)" "$zp" "$mp" "$zc" "$mc"
done
