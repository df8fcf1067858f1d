#!/usr/bin/env bash
# Search over a catalogue of 5,000 datasets: small classic netCDF files, each
# with a title and summary drawn from a few ocean and air words, a box of
# latitudes and longitudes (some across the antimeridian) and a week of days,
# served by zezavu serve on loopback; wrk at 8 connections asks the same
# /search (HTML) and /search.json with words and a box, and reports the
# latency percentiles (--latency).
#   narrow: two words and a box that a few dozen datasets meet;
#   broad:  one word half of the datasets hold, a box across the antimeridian
#           and a time range, the JSON of the first 20.
# Usage: bench/search_bench.sh [BUILD_DIR] [DATASETS] [SECONDS]   (wrk, curl, Debian's python3 with netCDF4)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${ZEZAVU_BUILD_DIR:-$top/build}}
datasets=${2:-5000}
seconds=${3:-10}
zezavu=$build/tools/zezavu

work=$(mktemp -d /tmp/zsearch.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data"
/usr/bin/python3 - "$work/data" "$datasets" <<'PY'
import os, random, sys
import netCDF4
import numpy as np
out, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
what = ["sea surface temperature", "salinity", "chlorophyll concentration", "wind speed", "sea ice cover",
        "air temperature", "precipitation", "wave height", "ocean current", "sea level"]
where = ["Pacific", "Atlantic", "Indian Ocean", "Arctic", "Southern Ocean", "Mediterranean", "coastal waters"]
names = {"sea surface temperature": "sst", "salinity": "sal", "chlorophyll concentration": "chl",
         "wind speed": "wspd", "sea ice cover": "ice", "air temperature": "tair", "precipitation": "pr",
         "wave height": "hs", "ocean current": "u", "sea level": "ssh"}
for i in range(n):
    folder = os.path.join(out, "region%02d" % (i % 50))
    os.makedirs(folder, exist_ok=True)
    w, p = rnd.choice(what), rnd.choice(where)
    lon0 = rnd.uniform(-180, 170)
    lon1 = lon0 + rnd.uniform(5, 60)  # past 180 now and then: across the antimeridian, as 0..360
    lat0 = rnd.uniform(-80, 60)
    day = rnd.randrange(0, 3 * 365)
    with netCDF4.Dataset(os.path.join(folder, "d%05d.nc" % i), "w", format="NETCDF3_CLASSIC") as d:
        d.title = "%s of the %s, %d" % (w.capitalize(), p, i)
        d.summary = "Daily %s from buoys and satellites, gridded; see also %s." % (w, rnd.choice(what))
        d.createDimension("time", 7)
        d.createDimension("lat", 2)
        d.createDimension("lon", 2)
        t = d.createVariable("time", "f8", ("time",))
        t.units = "days since 2021-01-01"
        t[:] = np.arange(day, day + 7)
        la = d.createVariable("lat", "f4", ("lat",))
        la.units = "degrees_north"
        la[:] = [lat0, lat0 + 20]
        lo = d.createVariable("lon", "f4", ("lon",))
        lo.units = "degrees_east"
        lo[:] = [lon0, lon1]
        v = d.createVariable(names[w], "f4", ("time", "lat", "lon"))
        v.long_name = w
        v[:] = np.zeros((7, 2, 2), dtype="f4")
PY
find "$work/data" -type d -exec touch -d '1 minute ago' {} +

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

narrow="/search?q=sea+surface+temperature+pacific&bbox=-170,-30,-120,10"
broad="/search.json?q=temperature&bbox=150,-60,-150,60&time=2021-06-01/2022-06-01"
# The first search builds the index from the whole catalogue.
first=$(curl -s -o "$work/first.html" -w '%{time_total}' "$url$narrow")
total=$(curl -s "$url${broad}" | sed -n 's/.*"total": \([0-9]*\).*/\1/p' | head -1)
printf 'datasets %s; first search (index built) %.3f s; broad query matches %s\n' "$datasets" "$first" "$total"
grep -o '[0-9]* datasets, ' "$work/first.html" | head -1 | sed 's/^/narrow query matches /'
for q in "$narrow" "$broad"; do
  echo "== wrk -t2 -c8 -d${seconds}s --latency $q"
  wrk -t2 -c8 -d"${seconds}s" --latency "$url$q" | sed -n '/Latency Distribution/,/Requests\/sec/p'
done
