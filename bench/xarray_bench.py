#!/usr/bin/python3
"""xarray's engine "zezavu" against xarray reading the local file.

A netCDF-4 file with a 64 MiB Float32 variable of 16 x 1024 x 1024 and its
four coordinates (time with CF cell bounds, lat, lon) is served by
`zezavu serve` on loopback. Each pair times, in turn,
xr.open_dataset(URL, engine="zezavu").load() and
xr.open_dataset(FILE).load() (netCDF4-python); the figures are the medians
of the pairs and their ratio. Then the requests one open makes, from the
server's access log.

Usage: bench/xarray_bench.py ZEZAVU [PAIRS], with the Python of a virtual
environment the package was installed into (`pip install ./python`; the
tests leave one in build/python/venv), or Debian's with PYTHONPATH naming
build/python.
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import netCDF4
import numpy as np
import xarray as xr

import zezavu

SHAPE = (16, 1024, 1024)  # 64 MiB of Float32


def make_file(path):
    with netCDF4.Dataset(path, "w", format="NETCDF4") as d:
        d.title = "xarray bench"
        for name, n in zip(("time", "lat", "lon"), SHAPE):
            d.createDimension(name, n)
        d.createDimension("nv", 2)
        t = d.createVariable("time", "f8", ("time",))
        t.units = "days since 2000-01-01"
        t.calendar = "standard"
        t.bounds = "time_bnds"
        t[:] = np.arange(SHAPE[0]) + 0.5
        b = d.createVariable("time_bnds", "f8", ("time", "nv"))
        b[:] = np.stack([np.arange(SHAPE[0]), np.arange(SHAPE[0]) + 1], axis=1)
        la = d.createVariable("lat", "f4", ("lat",))
        la.units = "degrees_north"
        la[:] = np.linspace(-89.9, 89.9, SHAPE[1])
        lo = d.createVariable("lon", "f4", ("lon",))
        lo.units = "degrees_east"
        lo[:] = np.linspace(0, 359.6, SHAPE[2])
        v = d.createVariable("sst", "f4", ("time", "lat", "lon"))
        v.units = "degC"
        v[:] = np.random.default_rng(1).random(SHAPE, dtype=np.float32) * 30


def serve(tool, folder, log):
    proc = subprocess.Popen([tool, "serve", "--port", "0", str(folder)], stderr=open(log, "wb"),
                            stdout=subprocess.DEVNULL)
    for _ in range(400):
        m = re.search(r"listening on (http://[\d.]+:\d+/)", Path(log).read_text())
        if m:
            return proc, m.group(1)
        time.sleep(0.05)
    proc.terminate()
    raise RuntimeError("zezavu serve did not start")


def requests(log):
    return re.findall(r'"GET (\S+) HTTP', Path(log).read_text())


def cpu_of(pid):
    """The processor time (user and system) of process pid so far, in seconds."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed(f, server=None):
    """The wall time of f(), its processor time in this process and in the
    server's."""
    s, c, t = cpu_of(server) if server else 0, time.process_time(), time.perf_counter()
    f()
    return (time.perf_counter() - t, time.process_time() - c, (cpu_of(server) - s) if server else 0)


def main():
    tool = sys.argv[1]
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    folder = Path(tempfile.mkdtemp(prefix="zezavu-xrbench-"))
    path = folder / "sst.nc"
    make_file(path)
    log = folder.parent / (folder.name + ".log")
    proc, url = serve(tool, folder, log)
    try:
        print(f"python {sys.version.split()[0]}, numpy {np.__version__}, xarray {xr.__version__}, "
              f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")

        def remote():
            with xr.open_dataset(url + "sst.nc", engine="zezavu") as ds:
                return ds.load()

        def local():
            with xr.open_dataset(path) as ds:
                return ds.load()

        xr.testing.assert_identical(remote(), local())
        t_remote, t_local = [], []
        for _ in range(pairs):
            t_remote.append(timed(remote, proc.pid))
            t_local.append(timed(local))
        (mr, cr, sr), (ml, cl, _) = ([statistics.median(x) for x in zip(*t)] for t in (t_remote, t_local))
        mib = np.prod(SHAPE) * 4 / 2 ** 20
        print(f"open + load of {mib:.0f} MiB Float32, medians of {pairs} pairs: engine zezavu {mr * 1e3:.0f} ms, "
              f"local file {ml * 1e3:.0f} ms, ratio {mr / ml:.2f}")
        # Where the machine is busy with other work, the wall times mostly
        # wait for a core; the processor times say what each side costs.
        print(f"  processor time: engine zezavu {cr * 1e3:.0f} ms here + {sr * 1e3:.0f} ms in the server, "
              f"local file {cl * 1e3:.0f} ms")

        # The engine's open and load apart: the open is the DDX and the
        # coordinates' request, the load the one request of the variable,
        # which the server reads and encodes while the client decodes.
        opens, loads = [], []
        for _ in range(pairs):
            t = time.perf_counter()
            ds = xr.open_dataset(url + "sst.nc", engine="zezavu")
            opens.append(time.perf_counter() - t)
            loads.append(timed(lambda: ds["sst"].load(), proc.pid))
            ds.close()
        lw, lc, ls = (statistics.median(x) for x in zip(*loads))
        print(f"  apart: open {statistics.median(opens) * 1e3:.0f} ms; load {lw * 1e3:.0f} ms wall, "
              f"{lc * 1e3:.0f} ms processor here + {ls * 1e3:.0f} ms in the server")

        time.sleep(0.3)
        before = len(requests(log))
        xr.open_dataset(url + "sst.nc", engine="zezavu").close()
        time.sleep(0.3)
        opened = requests(log)[before:]
        data = [r for r in opened if ".dat" in r]
        print(f"one open: {len(opened)} requests, {len(data)} for data: {' '.join(opened)}")
    finally:
        proc.terminate()
        proc.wait()
        for f in folder.iterdir():
            f.unlink()
        folder.rmdir()
        log.unlink()


if __name__ == "__main__":
    main()
