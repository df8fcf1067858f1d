#!/usr/bin/env bash
# .nc against .dat of the same 64 MiB slice, side by side in one run:
# throughput and time to first byte, of a classic source file (the .nc
# streamed by our own classic writer, by default and as format=nc3) and of
# a netCDF-4 source file asked for as format=nc4 (made in memory), each
# against its own .dat. With OLD_ZEZAVU set to another build's program
# (this morning's main, say), the same requests to it as well.
# Usage: bench/nc_stream_bench.sh [BUILD_DIR] [PAIRS]   (curl, netCDF4-python)
# Medians of PAIRS (default 7) rounds, the URLs of a round fetched in turn,
# so that a burst of load from elsewhere hits them alike.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${ZEZAVU_BUILD_DIR:-$top/build}}
pairs=${2:-7}
zezavu=$build/tools/zezavu
old=${OLD_ZEZAVU:-}
py=/usr/bin/python3

work=$(mktemp -d /tmp/zezavu_nc_stream_bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/data" "$work/tmp" "$work/tmp_old"
# A Float32 field of 8 x 2048 x 2048 (128 MiB), half of it asked for, in a
# 64-bit offset file and in a netCDF-4 file.
$py - "$work/data" <<'EOF'
import sys, numpy as np, netCDF4
for name, fmt in (("classic.nc", "NETCDF3_64BIT_OFFSET"), ("nc4.nc", "NETCDF4")):
    d = netCDF4.Dataset(sys.argv[1] + "/" + name, "w", format=fmt)
    d.createDimension("t", 8); d.createDimension("y", 2048); d.createDimension("x", 2048)
    v = d.createVariable("v", "f4", ("t", "y", "x"))
    v.units = "K"
    for i in range(8):
        v[i] = np.random.default_rng(i).random((2048, 2048), dtype="f4")
    d.close()
EOF

start() {  # program, temporary folder: sets port (no subshell: its exit would run cleanup)
  port=$(free_port)
  TMPDIR=$2 "$1" serve --port "$port" --max-nc 1024 "$work/data" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
}
start "$zezavu" "$work/tmp"
new=http://127.0.0.1:$port
bases=("$new")
if [ -n "$old" ]; then
  start "$old" "$work/tmp_old"
  bases+=("http://127.0.0.1:$port")
fi
urls=()
slice='v[0:3][0:2047][0:2047]'
for base in "${bases[@]}"; do
  urls+=("$base/classic.nc.dat?$slice" "$base/classic.nc.nc?$slice" "$base/classic.nc.nc?$slice&format=nc3"
         "$base/nc4.nc.dat?$slice" "$base/nc4.nc.nc?$slice&format=nc4")
done

$py - "$pairs" "$new" "${urls[@]}" <<'PYEOF'
import statistics, subprocess, sys
pairs, new, urls = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
runs = {u: [] for u in urls}
for _ in range(pairs):
    for u in urls:
        out = subprocess.run(["curl", "-gs", "-o", "/dev/null", "-w",
                              "%{http_code} %{size_download} %{time_starttransfer} %{time_total}", u],
                             capture_output=True, text=True, check=True).stdout.split()
        if out[0] != "200":
            sys.exit(f"{u}: {out[0]}")
        runs[u].append((int(out[1]), float(out[2]), float(out[3])))
def med(u):
    r = runs[u]
    return r[0][0], statistics.median(x[1] for x in r), statistics.median(x[0] / x[2] for x in r)
for side in sorted({u.split("/")[2] for u in urls}, key=lambda h: h != new.split("/")[2]):
    print("== " + ("this build" if side == new.split("/")[2] else "OLD_ZEZAVU"))
    mine = [u for u in urls if u.split("/")[2] == side]
    for u in mine:
        size, first, rate = med(u)
        dat = [d for d in mine if d.split("?")[0].split("/")[-1].split(".")[0] == u.split("?")[0].split("/")[-1].split(".")[0]
               and ".dat?" in d][0]
        ratio = rate / med(dat)[2]
        print(f"{u.split('/', 3)[3]:55s} {size:>9d} B  first byte {first * 1000:7.1f} ms  "
              f"{rate / 1e6:6.0f} MB/s  x{ratio:.2f} of .dat")
PYEOF
[ -z "$(find "$work/tmp" -type f)" ] && echo "temporary files left: none" || echo "temporary files left: $(find "$work/tmp" -type f)"
