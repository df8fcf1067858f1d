#!/usr/bin/env bash
# The catalogue of a large folder: 20,000 small classic netCDF files served
# by zezavu serve on loopback.
#   first:  the first catalogue (/catalog.json), every file opened once;
#   again:  the catalogue asked five times more, nothing changed (best and
#           median);
#   dds:    a known dataset's .dds asked while the first catalogue is being
#           made (the folder's first walk under way).
# Usage: bench/catalog_bench.sh [BUILD_DIR] [FILES]   (ncgen, curl, python3)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${ZEZAVU_BUILD_DIR:-$top/build}}
files=${2:-20000}
zezavu=$build/tools/zezavu

work=$(mktemp -d /tmp/zcatalog.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data"
cat > "$work/one.cdl" <<'CDL'
netcdf one {
dimensions:
  time = 4 ;
variables:
  double time(time) ;
    time:units = "days since 2020-01-01" ;
  float sst(time) ;
    sst:units = "degC" ;
data:
  time = 0, 1, 2, 3 ;
  sst = 20.5, 21, 21.5, 22 ;
}
CDL
ncgen -k classic -o "$work/one.nc" "$work/one.cdl"
python3 - "$work/one.nc" "$work/data" "$files" <<'PY'
import shutil, sys
src, dst, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(n):
    shutil.copyfile(src, "%s/f%05d.nc" % (dst, i))
PY
# The folder's time settles, as a served folder's usually has.
touch -d '1 minute ago' "$work/data"

"$zezavu" serve --port 0 --no-demo "$work/data" 2> "$work/serve.log" &
pid=$!
port=
for _ in $(seq 1 200); do
  port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/serve.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { cat "$work/serve.log" >&2; exit 1; }
url=http://127.0.0.1:$port

timed() { curl -s -o "$2" -w '%{time_total}' "$url$1"; }

timed /catalog.json "$work/first.json" > "$work/first.time" &
first=$!
sleep 0.5
dds=$(timed /f00007.nc.dds "$work/dds.txt")
wait $first
grep -q 'Float32 sst' "$work/dds.txt" || { echo "the .dds failed:" >&2; cat "$work/dds.txt" >&2; exit 1; }
listed=$(grep -o '"name": "f[0-9]*\.nc"' "$work/first.json" | wc -l)
again=()
for _ in 1 2 3 4 5; do again+=("$(timed /catalog.json "$work/again.json")"); done
sorted=($(printf '%s\n' "${again[@]}" | sort -g))
printf 'files %s, listed %s\n' "$files" "$listed"
printf 'first catalogue   %8.3f s\n' "$(cat "$work/first.time")"
printf 'catalogue again   %8.3f s best, %.3f s median (%s)\n' "${sorted[0]}" "${sorted[2]}" "${again[*]}"
printf '.dds during first %8.3f s\n' "$dds"
