#!/usr/bin/env bash
# A netCDF-4 file's first .dds over HTTP, as a client meets it: the file is
# put into a served folder while the server runs, and its .dds asked for at
# once; with this build (its first open probed in a child, through the
# helper) and with ZEZAVU_BASELINE, another zezavu, side by side in one run.
# A file of 16 variables of 5 attributes each (12 in the root, 4 in a
# group) and 10 global attributes; N files in turn (default 60), medians.
# Usage: ZEZAVU_BASELINE=path/to/zezavu bench/first_dds_bench.sh [BUILD_DIR] [N]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${ZEZAVU_BUILD_DIR:-$top/build}}
count=${2:-60}
zezavu=$build/tools/zezavu
baseline=${ZEZAVU_BASELINE:?"set ZEZAVU_BASELINE to the zezavu to compare with"}
py=/usr/bin/python3
work=$(mktemp -d /tmp/zezavu_first_dds.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 100); do curl -s -o /dev/null "$1" && return; sleep 0.1; done; echo "not up: $1" >&2; exit 1; }

cat >"$work/f.cdl" <<'CDL'
netcdf f {
dimensions: time = 24 ; lat = 180 ; lon = 360 ;
variables:
  float var_0(time, lat, lon) ; var_0:units = "K" ; var_0:long_name = "a variable" ; var_0:_FillValue = -999.f ; var_0:valid_range = -50.f, 50.f ; var_0:standard_name = "air_temperature" ;
  float var_1(time, lat, lon) ; var_1:units = "K" ; var_1:long_name = "a variable" ; var_1:_FillValue = -999.f ; var_1:valid_range = -50.f, 50.f ; var_1:standard_name = "air_temperature" ;
  float var_2(time, lat, lon) ; var_2:units = "K" ; var_2:long_name = "a variable" ; var_2:_FillValue = -999.f ; var_2:valid_range = -50.f, 50.f ; var_2:standard_name = "air_temperature" ;
  float var_3(time, lat, lon) ; var_3:units = "K" ; var_3:long_name = "a variable" ; var_3:_FillValue = -999.f ; var_3:valid_range = -50.f, 50.f ; var_3:standard_name = "air_temperature" ;
  float var_4(time, lat, lon) ; var_4:units = "K" ; var_4:long_name = "a variable" ; var_4:_FillValue = -999.f ; var_4:valid_range = -50.f, 50.f ; var_4:standard_name = "air_temperature" ;
  float var_5(time, lat, lon) ; var_5:units = "K" ; var_5:long_name = "a variable" ; var_5:_FillValue = -999.f ; var_5:valid_range = -50.f, 50.f ; var_5:standard_name = "air_temperature" ;
  float var_6(time, lat, lon) ; var_6:units = "K" ; var_6:long_name = "a variable" ; var_6:_FillValue = -999.f ; var_6:valid_range = -50.f, 50.f ; var_6:standard_name = "air_temperature" ;
  float var_7(time, lat, lon) ; var_7:units = "K" ; var_7:long_name = "a variable" ; var_7:_FillValue = -999.f ; var_7:valid_range = -50.f, 50.f ; var_7:standard_name = "air_temperature" ;
  float var_8(time, lat, lon) ; var_8:units = "K" ; var_8:long_name = "a variable" ; var_8:_FillValue = -999.f ; var_8:valid_range = -50.f, 50.f ; var_8:standard_name = "air_temperature" ;
  float var_9(time, lat, lon) ; var_9:units = "K" ; var_9:long_name = "a variable" ; var_9:_FillValue = -999.f ; var_9:valid_range = -50.f, 50.f ; var_9:standard_name = "air_temperature" ;
  float var_10(time, lat, lon) ; var_10:units = "K" ; var_10:long_name = "a variable" ; var_10:_FillValue = -999.f ; var_10:valid_range = -50.f, 50.f ; var_10:standard_name = "air_temperature" ;
  float var_11(time, lat, lon) ; var_11:units = "K" ; var_11:long_name = "a variable" ; var_11:_FillValue = -999.f ; var_11:valid_range = -50.f, 50.f ; var_11:standard_name = "air_temperature" ;
  :global_0 = "a global attribute" ; :global_1 = "a global attribute" ; :global_2 = "a global attribute" ;
  :global_3 = "a global attribute" ; :global_4 = "a global attribute" ; :global_5 = "a global attribute" ;
  :global_6 = "a global attribute" ; :global_7 = "a global attribute" ; :global_8 = "a global attribute" ;
  :global_9 = "a global attribute" ;
group: extra {
  variables:
    float var_0(time, lat, lon) ; var_0:units = "K" ; var_0:long_name = "a variable" ;
    float var_1(time, lat, lon) ; var_1:units = "K" ; var_1:long_name = "a variable" ;
    float var_2(time, lat, lon) ; var_2:units = "K" ; var_2:long_name = "a variable" ;
    float var_3(time, lat, lon) ; var_3:units = "K" ; var_3:long_name = "a variable" ;
  }
}
CDL
ncgen -k nc4 -o "$work/f.nc" "$work/f.cdl"
mkdir -p "$work/new" "$work/base"
nport=$(free_port); bport=$(free_port)
"$zezavu" serve --port "$nport" "$work/new" 2>/dev/null & pids+=($!)
"$baseline" serve --port "$bport" "$work/base" 2>/dev/null & pids+=($!)
wait_up "http://127.0.0.1:$nport/catalog.json"; wait_up "http://127.0.0.1:$bport/catalog.json"
sleep 1
: >"$work/times"
for k in $(seq 1 "$count"); do
  # Each server in turn; a pause past the earlier server's 2 s between
  # looks for names it does not know yet, so that it finds the new file.
  cp "$work/f.nc" "$work/new/g$k.nc"
  n=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$nport/g$k.nc.dds")
  cp "$work/f.nc" "$work/base/g$k.nc"
  sleep 2.1
  b=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$bport/g$k.nc.dds")
  echo "$n $b" >>"$work/times"
done
$py - "$work/times" <<'PY'
import statistics, sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1])]
n = statistics.median(r[0] for r in rows) * 1e3
b = statistics.median(r[1] for r in rows) * 1e3
print(f"first .dds of a new netCDF-4 file, median of {len(rows)}: this build {n:.2f} ms, baseline {b:.2f} ms, ratio {n/b:.2f}")
PY
