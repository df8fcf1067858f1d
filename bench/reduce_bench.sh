#!/usr/bin/env bash
# mean(sst,"time") over a year of daily files joined by NcML, against numpy:
# 365 classic netCDF files of a 180x360 Float32 field, one day each, and
# year.ncml joining them along time. The server's side is `zezavu data`
# answering the data request (the aggregation opened, the mean read a piece
# at a time, the answer written to /dev/null); numpy's side reads the same
# values with netCDF4-python, file by file, and takes numpy.mean over time.
# Both in the same run, the files in the page cache, ROUNDS times each,
# alternating; medians of wall time, and each side's peak resident memory
# (GNU time's %M), with zezavu's for a request of the time axis alone as
# its baseline (the program, its libraries and the aggregation's members).
# Usage: bench/reduce_bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${ZEZAVU_BUILD_DIR:-$top/build}}
rounds=${2:-5}
zezavu=$build/tools/zezavu
py=/usr/bin/python3
[ -x "$zezavu" ] || { echo "reduce_bench: build the zezavu_tool target first ($zezavu)" >&2; exit 1; }

work=$(mktemp -d /tmp/zezavu_reduce_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

$py - "$work" <<'PY'
import sys
from pathlib import Path
import netCDF4
import numpy as np
root = Path(sys.argv[1])
(root / "days").mkdir()
rng = np.random.default_rng(1)
lat = np.linspace(-89.5, 89.5, 180, dtype="f4")
lon = np.linspace(0.5, 359.5, 360, dtype="f4")
for day in range(365):
    with netCDF4.Dataset(root / "days" / f"sst_{day:03d}.nc", "w", format="NETCDF3_CLASSIC") as d:
        d.createDimension("time", None)
        d.createDimension("lat", 180)
        d.createDimension("lon", 360)
        t = d.createVariable("time", "f8", ("time",))
        t.units = "days since 2023-01-01"
        t[:] = [day + 0.5]
        d.createVariable("lat", "f4", ("lat",))[:] = lat
        d.createVariable("lon", "f4", ("lon",))[:] = lon
        s = d.createVariable("sst", "f4", ("time", "lat", "lon"))
        s.units = "degC"
        s[:] = (20 + 5 * np.cos(np.radians(lat))[:, None] + rng.standard_normal((180, 360))).astype("f4")[None]
(root / "year.ncml").write_text(
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<netcdf xmlns="http://www.unidata.ucar.edu/namespaces/netcdf/ncml-2.2">\n'
    '  <aggregation dimName="time" type="joinExisting">\n'
    '    <scan location="days/" suffix=".nc"/>\n'
    '  </aggregation>\n</netcdf>\n')
PY

cat >"$work/numpy_mean.py" <<'PY'
import sys
from pathlib import Path
import netCDF4
import numpy as np
files = sorted((Path(sys.argv[1]) / "days").glob("*.nc"))
values = np.empty((len(files), 180, 360), dtype="f4")
for i, f in enumerate(files):
    with netCDF4.Dataset(f) as d:
        d.set_auto_mask(False)
        values[i] = d["sst"][0]
mean = values.mean(axis=0, dtype="f8")
PY

# Warm the page cache and check both sides run.
"$zezavu" data --ce 'mean(sst,"time")' "$work/year.ncml" >/dev/null
$py "$work/numpy_mean.py" "$work"

measure() {  # prints "seconds peak_kib"
  local out
  out=$( { /usr/bin/time -f '%e %M' "$@" >/dev/null; } 2>&1 | tail -1)
  echo "$out"
}
zs=() ; ns=() ; zm=0 ; nm=0
for _ in $(seq "$rounds"); do
  read -r s m < <(measure "$zezavu" data --ce 'mean(sst,"time")' "$work/year.ncml")
  zs+=("$s"); [ "$m" -gt "$zm" ] && zm=$m
  read -r s m < <(measure $py "$work/numpy_mean.py" "$work")
  ns+=("$s"); [ "$m" -gt "$nm" ] && nm=$m
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
zt=$(median "${zs[@]}"); nt=$(median "${ns[@]}")
echo "mean over time of 365 x 180 x 360 Float32 (NcML aggregation), medians of $rounds runs"
printf '%-44s %8s s  peak RSS %7d KiB\n' "zezavu data --ce 'mean(sst,\"time\")'" "$zt" "$zm"
printf '%-44s %8s s  peak RSS %7d KiB\n' "netCDF4-python + numpy.mean" "$nt" "$nm"
awk -v z="$zt" -v n="$nt" 'BEGIN { printf "speed ratio (numpy time / zezavu time): %.2f\n", n / z }'
read -r _ bm < <(measure "$zezavu" data --ce 'time' "$work/year.ncml")
printf '%-44s %8s    peak RSS %7d KiB\n' "baseline: zezavu data --ce 'time' (same aggregation)" "" "$bm"
echo "one piece of the read: 1048576 values (4 MiB of Float32); the whole variable: $((365*180*360*4/1024)) KiB"
