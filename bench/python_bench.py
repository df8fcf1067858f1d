#!/usr/bin/python3
"""The Python package against the plain routes, side by side in one run:

1. a ~100 MB Float32 array over loopback from `zezavu serve`:
   ds["x"][...] into numpy against `curl -o /dev/null` of the same URL;
2. a data response already in memory: zezavu.decode against memcpy of the
   same bytes (into a new buffer, as decode's array is new, and into one
   already touched);
3. a 1,000,000-row sequence into a DataFrame: to_pandas() against
   pandas.read_csv of the server's .csv of the same rows.

Each figure is the best of RUNS tries, the two sides of a ratio taken in
turn. Usage: bench/python_bench.py ZEZAVU [RUNS]; the package is imported
from PYTHONPATH (build/python).
"""

import os
import subprocess
import sys
import tempfile
import time
import re
from pathlib import Path

import netCDF4
import numpy as np
import pandas as pd

import zezavu


def best(f, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def side_by_side(a, b, runs):
    """Best times of a and b, run in turn."""
    ta, tb = [], []
    for _ in range(runs):
        ta.append(best(a, 1))
        tb.append(best(b, 1))
    return min(ta), min(tb)


def serve(tool, folder, log):
    proc = subprocess.Popen([tool, "serve", "--port", "0", str(folder)], stderr=open(log, "wb"),
                            stdout=subprocess.DEVNULL)
    for _ in range(400):
        m = re.search(r"listening on (http://[\d.]+:\d+/)", Path(log).read_text())
        if m:
            return proc, m.group(1)
        time.sleep(0.05)
    raise RuntimeError("zezavu serve did not start")


def main():
    tool = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    folder = Path(tempfile.mkdtemp(prefix="zezavu-pybench-"))
    shape = (25, 1000, 1000)  # 100 MB of Float32
    with netCDF4.Dataset(folder / "big.nc", "w") as d:
        for name, n in zip(("t", "y", "x_"), shape):
            d.createDimension(name, n)
        v = d.createVariable("x", "f4", ("t", "y", "x_"))
        v[:] = np.random.default_rng(1).random(shape, dtype=np.float32)
    rows = 1_000_000
    rng = np.random.default_rng(2)
    pd.DataFrame({
        "station": np.char.add("ST", (np.arange(rows) % 5000).astype(str)),
        "lat": np.round(rng.uniform(-80, 80, rows), 3),
        "lon": np.round(rng.uniform(-180, 180, rows), 3),
        "temp": np.round(rng.uniform(-2, 32, rows), 2),
        "count": rng.integers(0, 1000, rows),
    }).to_csv(folder / "rows.csv", index=False)

    proc, url = serve(tool, folder, folder / "access.log")
    try:
        print(f"python {sys.version.split()[0]}, numpy {np.__version__}, pandas {pd.__version__}, "
              f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")

        # 1. Float32 array over loopback.
        ds = zezavu.open_url(url + "big.nc")
        data_url = url + "big.nc.dat?x"
        nbytes = len(subprocess.run(["curl", "-s", data_url], capture_output=True, check=True).stdout)
        got = ds["x"][...]
        assert got.shape == shape and got.dtype == np.float32
        t_py, t_curl = side_by_side(lambda: ds["x"][...],
                                    lambda: subprocess.run(["curl", "-s", "-o", "/dev/null", data_url],
                                                           check=True), runs)
        print(f"Float32 over loopback, {nbytes / 1e6:.1f} MB: zezavu {nbytes / t_py / 1e6:.0f} MB/s, "
              f"curl {nbytes / t_curl / 1e6:.0f} MB/s, ratio {t_curl / t_py:.2f}")
        dsz = zezavu.open_url(url + "big.nc", gzip=True)
        t_pyz, t_curlz = side_by_side(
            lambda: dsz["x"][...],
            lambda: subprocess.run(["curl", "-s", "--compressed", "-o", "/dev/null", data_url], check=True), 2)
        print(f"  the same with gzip (curl --compressed): zezavu {t_pyz:.2f} s, curl {t_curlz:.2f} s, "
              f"ratio {t_curlz / t_pyz:.2f}")

        # 2. Decoding in memory.
        response = subprocess.run(["curl", "-s", data_url], capture_output=True, check=True).stdout
        src = np.frombuffer(response, np.uint8)
        warm = np.empty_like(src)

        def fresh_copy():
            dst = np.empty_like(src)
            np.copyto(dst, src)

        t_dec, t_new = side_by_side(lambda: zezavu.decode(response), fresh_copy, runs)
        t_warm = best(lambda: np.copyto(warm, src), runs)
        print(f"decode in memory, {len(response) / 1e6:.1f} MB: {len(response) / t_dec / 1e9:.2f} GB/s; "
              f"memcpy into a new buffer {len(response) / t_new / 1e9:.2f} GB/s (ratio {t_new / t_dec:.2f}), "
              f"into a touched one {len(response) / t_warm / 1e9:.2f} GB/s (ratio {t_warm / t_dec:.2f})")

        # 3. A million rows into a DataFrame.
        seq = zezavu.open_url(url + "rows.csv")["rows"]
        frame = seq.to_pandas()
        csv = pd.read_csv(url + "rows.csv.csv")
        assert len(frame) == len(csv) == rows
        t_seq, t_csv = side_by_side(seq.to_pandas, lambda: pd.read_csv(url + "rows.csv.csv"), runs)
        print(f"sequence of {rows} rows into a DataFrame: to_pandas {rows / t_seq / 1e6:.2f} M rows/s, "
              f"read_csv of the server's CSV {rows / t_csv / 1e6:.2f} M rows/s, ratio {t_csv / t_seq:.2f}")
    finally:
        proc.terminate()
        proc.wait()
        for f in folder.iterdir():
            f.unlink()
        folder.rmdir()


if __name__ == "__main__":
    main()
