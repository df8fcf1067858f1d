#!/usr/bin/env bash
# The outputs people take away, each beside its yardstick in one run:
#   nc:    a 64 MiB hyperslab as .nc over loopback, in bytes per second,
#          against the same hyperslab as .dat (one connection, curl, no gzip);
#   json:  .json of 1,000,000 Float64 values against Python's json.dumps of
#          the same list, bytes of JSON per second;
#   range: Range requests on a dataset's own file (4 KiB and 1 MiB ranges,
#          wrk, 4 connections) against nginx serving the same file.
# Usage: bench/outputs_bench.sh [BUILD_DIR] [SECONDS]   (wrk, nginx, curl, netCDF4-python)
# Each pair is measured in turn, best of several, as the machine may be shared.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${ZEZAVU_BUILD_DIR:-$top/build}}
seconds=${2:-6}
zezavu=$build/tools/zezavu
py=/usr/bin/python3
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/zezavu_outputs_bench.XXXXXX)
chmod 755 "$work"  # nginx's workers read the files as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/data" "$work/tmp"
chmod 755 "$work/data"
# big.nc: a Float32 field of 8 x 2048 x 2048 (128 MiB), half of it asked for;
# f8.nc: 1,000,000 Float64 values.
$py - "$work/data" <<'EOF'
import sys, numpy as np, netCDF4
d = netCDF4.Dataset(sys.argv[1] + "/big.nc", "w", format="NETCDF3_64BIT_OFFSET")
d.createDimension("t", 8); d.createDimension("y", 2048); d.createDimension("x", 2048)
v = d.createVariable("v", "f4", ("t", "y", "x"))
for i in range(8):
    v[i] = np.random.default_rng(i).random((2048, 2048), dtype="f4")
d.close()
d = netCDF4.Dataset(sys.argv[1] + "/f8.nc", "w", format="NETCDF3_64BIT_OFFSET")
d.createDimension("n", 1000000)
d.createVariable("x", "f8", ("n",))[:] = np.random.default_rng(7).normal(size=1000000) * 1000
d.close()
EOF

zport=$(free_port)
TMPDIR=$work/tmp "$zezavu" serve --port "$zport" --max-nc 1024 "$work/data" 2>/dev/null &
pids+=($!)
nport=$(free_port)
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
  sendfile on;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$nport; root $work/data; }
}
EOF
"$nginx_bin" -c "$work/nginx.conf" -p "$work" 2>"$work/nginx.err" &
pids+=($!)
for port in $zport $nport; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
done
z=http://127.0.0.1:$zport
n=http://127.0.0.1:$nport

# Bytes per second of URLs measured in turn (so that a burst of load from
# elsewhere hits both alike), the best of 7 downloads each, and the sizes.
# Best of, as the machine is shared.
rates() {
  $py - "$@" <<'PYEOF'
import subprocess, sys
best = {u: 0.0 for u in sys.argv[1:]}
size = {}
for _ in range(7):
    for u in sys.argv[1:]:
        out = subprocess.run(["curl", "-gs", "-o", "/dev/null", "-w", "%{size_download} %{time_total}", u],
                             capture_output=True, text=True, check=True).stdout.split()
        size[u] = int(out[0])
        best[u] = max(best[u], int(out[0]) / float(out[1]))
for u in sys.argv[1:]:
    print(best[u], size[u])
PYEOF
}

echo "== nc: v[0:3][0:2047][0:2047], 64 MiB of Float32"
{ read -r dat dsize; read -r nc nsize; read -r nc3 n3size; } < <(rates "$z/big.nc.dat?v[0:3][0:2047][0:2047]" \
  "$z/big.nc.nc?v[0:3][0:2047][0:2047]" "$z/big.nc.nc?v[0:3][0:2047][0:2047]&format=nc3")
$py -c "print(f'.dat {$dat/1e6:.0f} MB/s ({$dsize} B), .nc {$nc/1e6:.0f} MB/s ({$nsize} B): ratio {$nc/$dat:.2f} (target 0.5)')"
$py -c "print(f'.nc format=nc3 {$nc3/1e6:.0f} MB/s ({$n3size} B): ratio {$nc3/$dat:.2f}')"
[ -z "$(ls -A "$work/tmp")" ] && echo "temporary files left: none" || echo "temporary files left: $(ls "$work/tmp")"

echo "== json: 1,000,000 Float64 values"
read -r js jsize < <(rates "$z/f8.nc.json?x")
$py - "$work/data/f8.nc" "$js" "$jsize" <<'EOF'
import json, sys, time, netCDF4
values = netCDF4.Dataset(sys.argv[1])["x"][:].tolist()
best = 0
for _ in range(5):
    t = time.perf_counter(); text = json.dumps(values); t = time.perf_counter() - t
    best = max(best, len(text) / t)
ours, size = float(sys.argv[2]), int(sys.argv[3])
print(f".json over HTTP {ours/1e6:.0f} MB/s ({size} B), json.dumps {best/1e6:.0f} MB/s ({len(text)} B): ratio {ours/best:.1f} (target 6)")
EOF

# The same in CPU time, which a loaded machine disturbs less than the
# rates: the server's (user + system, from /proc) per document against
# json.dumps's process time.
zpid=${pids[0]}
before=$(awk '{print $14 + $15}' "/proc/$zpid/stat")
for _ in 1 2 3 4 5; do curl -gs -o /dev/null "$z/f8.nc.json?x"; done
after=$(awk '{print $14 + $15}' "/proc/$zpid/stat")
$py - "$work/data/f8.nc" "$(( (after - before) * 1000 / $(getconf CLK_TCK) / 5 ))" <<'EOF'
import json, sys, time, netCDF4
values = netCDF4.Dataset(sys.argv[1])["x"][:].tolist()
best = float("inf")
for _ in range(3):
    t = time.process_time(); json.dumps(values); best = min(best, time.process_time() - t)
ours = max(int(sys.argv[2]), 1) / 1000
print(f".json server CPU {ours * 1000:.0f} ms a document, json.dumps {best * 1000:.0f} ms: ratio {best / ours:.1f} (target 6)")
EOF

echo "== range: big.nc as stored, wrk $seconds s, 4 connections"
# Bytes per second from wrk's own count of what it received; three rounds
# of SECONDS/3 each, the two servers in turn, the best round of each.
round=$(( seconds / 3 > 1 ? seconds / 3 : 1 ))
for span in 4095 1048575; do
  declare -A bps=([zezavu]=0 [nginx]=0) reqs=([zezavu]=0 [nginx]=0)
  for _ in 1 2 3; do
    for who in zezavu nginx; do
      base=$z; [ $who = nginx ] && base=$n
      out=$(wrk -t2 -c4 -d"${round}s" -H "Range: bytes=1000-$((1000 + span))" "$base/big.nc")
      if echo "$out" | grep -q "Non-2xx"; then echo "$who: answers other than 206"; echo "$out"; fi
      r=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
      b=$(echo "$out" | awk '/Transfer\/sec/ {v=$2; u=substr(v, length(v)-1); v=substr(v, 1, length(v)-2);
        m = u=="GB" ? 1073741824 : u=="MB" ? 1048576 : u=="KB" ? 1024 : 1; printf "%.0f\n", v*m}')
      if [ "$b" -gt "${bps[$who]}" ]; then bps[$who]=$b; reqs[$who]=$r; fi
    done
  done
  for who in zezavu nginx; do echo "$who: ${reqs[$who]} requests/s of $((span + 1)) B, $(( bps[$who] / 1000000 )) MB/s"; done
  $py -c "print(f'ratio zezavu/nginx {${bps[zezavu]}/${bps[nginx]}:.2f} (target 0.5)')"
done
code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Range: bytes=1000-1999' "$z/big.nc")
echo "check: a range answers $code"
