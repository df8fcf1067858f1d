"""A zezavu server started on a free port for the session, serving files the
fixtures make; its access log (standard error) is read by the tests."""

import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import netCDF4
import numpy as np
import pytest


def _tool():
    tool = os.environ.get("ZEZAVU_TOOL") or shutil.which("zezavu")
    if not tool:
        pytest.skip("set ZEZAVU_TOOL to the zezavu program")
    return tool


NUMERIC = {  # netCDF type: values
    "i1": [-128, -1, 0, 127],
    "u1": [0, 1, 200, 255],
    "i2": [-32768, -1, 0, 32767],
    "u2": [0, 1, 40000, 65535],
    "i4": [-2147483648, -1, 0, 2147483647],
    "u4": [0, 1, 3000000000, 4294967295],
    "f4": [-1.5, 0.0, 3.25, np.inf],
    "f8": [-1e300, 0.0, 2.5, np.nan],
    "i8": [-(2 ** 53), -1, 0, 2 ** 53],
}


def make_netcdf(path):
    with netCDF4.Dataset(path, "w", format="NETCDF4") as d:
        d.title = "types and shapes"
        d.history = 'made by "conftest"\twith a tab'
        d.createDimension("n", 4)
        d.createDimension("time", 3)
        d.createDimension("lat", 4)
        d.createDimension("lon", 5)
        d.createDimension("x", 2)
        for t, vals in NUMERIC.items():
            v = d.createVariable(f"v_{t}", t, ("n",))
            v[:] = np.array(vals, dtype=t)
            v.setncattr_string("long_name", f"values of {t}")
            v.setncattr("valid_pair", np.array(vals[1:3], dtype=t))
        s = d.createVariable("names", str, ("n",))
        s[:] = np.array(["alpha", "", "gr\u00fc\u00dfe", 'say "hi"'], dtype=object)
        c = d.createVariable("scalar", "f8", ())
        c[...] = 42.5
        t = d.createVariable("time", "f8", ("time",))
        t.units = "days since 1970-01-01"
        t.calendar = "standard"
        t[:] = [0, 31, 59]
        la = d.createVariable("lat", "f4", ("lat",))
        la.units = "degrees_north"
        la[:] = [-15, -5, 5, 15]
        lo = d.createVariable("lon", "f4", ("lon",))
        lo.units = "degrees_east"
        lo[:] = [0, 10, 20, 30, 40]
        # CF-packed: stored Int16, read back as degrees with NaN where filled.
        sst = d.createVariable("sst", "i2", ("time", "lat", "lon"), fill_value=np.int16(-32767))
        sst.set_auto_maskandscale(False)
        sst.scale_factor = np.float32(0.01)
        sst.add_offset = np.float32(20.0)
        sst.units = "degC"
        packed = (np.arange(60, dtype="i2").reshape(3, 4, 5) * 37 - 900).astype("i2")
        packed[0, 0, :2] = -32767
        packed[2, 3, 4] = -32767
        sst[:] = packed
        a = d.createVariable("plain", "f4", ("x", "n"))  # dimensions without coordinates
        a[:] = np.arange(8, dtype="f4").reshape(2, 4) / 4
        g = d.createGroup("profiles")
        g.platform = "glider"
        g.createDimension("depth", 3)
        gt = g.createVariable("temp", "f4", ("depth",))
        gt.units = "degC"
        gt[:] = [20.5, 18.25, 12.0]
        sub = g.createGroup("sub")
        sd = sub.createVariable("count", "i4", ("depth",))
        sd[:] = [7, 8, 9]


def make_classic(path):
    """A classic-format file: its signed bytes, shorts, ints, floats and
    doubles, a char string array, fill values (stored ones among the values),
    a grid and global attributes of several types."""
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as d:
        d.title = "classic types"
        d.version = np.int32(3)
        d.bounds = np.array([-1.5, 2.25], dtype="f4")
        d.createDimension("time", 2)
        d.createDimension("lat", 3)
        d.createDimension("lon", 4)
        d.createDimension("n", 4)
        d.createDimension("strlen", 6)
        for t, vals in (("i1", [-128, -1, 0, 127]), ("i2", [-32768, -1, 0, 32767]),
                        ("i4", [-2147483648, -1, 0, 2147483647]), ("f4", [-1.5, 0.0, 3.25, -999.0]),
                        ("f8", [-1e300, 0.0, 2.5, np.nan])):
            v = d.createVariable(f"c_{t}", t, ("n",), fill_value=np.array(vals[-1], dtype=t))
            v.set_auto_maskandscale(False)
            v.valid_pair = np.array(vals[1:3], dtype=t)
            v[:] = np.array(vals, dtype=t)
        lab = d.createVariable("label", "S1", ("n", "strlen"))
        lab[:] = netCDF4.stringtochar(np.array(["one", "two", "", "fourth"], dtype="S6"))
        for name, vals, units in (("time", [10.0, 20.0], "days since 2000-01-01"),
                                  ("lat", [-10.0, 0.0, 10.0], "degrees_north"),
                                  ("lon", [100.0, 110.0, 120.0, 130.0], "degrees_east")):
            v = d.createVariable(name, "f4" if name != "time" else "f8", (name,))
            v.units = units
            v[:] = vals
        temp = d.createVariable("temp", "f4", ("time", "lat", "lon"), fill_value=np.float32(-999))
        temp.set_auto_maskandscale(False)
        temp.units = "degC"
        vals = np.arange(24, dtype="f4").reshape(2, 3, 4) + 20
        vals[1, 2, 3] = -999
        temp[:] = vals


def make_cells(path):
    """Monthly cells with CF bounds on a small grid: four coordinates (time,
    its bounds, lat, lon) and one data variable, as model output comes."""
    with netCDF4.Dataset(path, "w", format="NETCDF4") as d:
        d.createDimension("time", 4)
        d.createDimension("nv", 2)
        d.createDimension("lat", 3)
        d.createDimension("lon", 5)
        t = d.createVariable("time", "f8", ("time",))
        t.units = "days since 2023-01-01"
        t.calendar = "noleap"
        t.bounds = "time_bnds"
        starts = np.array([0, 31, 59, 90], dtype="f8")
        ends = np.array([31, 59, 90, 120], dtype="f8")
        t[:] = (starts + ends) / 2
        b = d.createVariable("time_bnds", "f8", ("time", "nv"))
        b[:] = np.stack([starts, ends], axis=1)
        la = d.createVariable("lat", "f4", ("lat",))
        la.units = "degrees_north"
        la[:] = [-30, 0, 30]
        lo = d.createVariable("lon", "f4", ("lon",))
        lo.units = "degrees_east"
        lo[:] = [0, 72, 144, 216, 288]
        pr = d.createVariable("pr", "f4", ("time", "lat", "lon"), fill_value=np.float32(-1))
        pr.units = "mm/day"
        pr[:] = np.arange(60, dtype="f4").reshape(4, 3, 5) / 8


CSV = '''station,lat,temp,count,note,sea level
Buoy 1,-10.5,27.5,3,calm,1.5
Buoy 2,0.25,29.25,-1,"windy, wet",-0.25
"Reef ""A""",12,30.5,7,,0
Buoy 4,-3,28.0,0,gr\u00fc\u00dfe,2
'''


class Server:
    def __init__(self, folder, log_path, options=(), env=None):
        self.folder = folder
        self.log_path = log_path
        self.proc = subprocess.Popen([_tool(), "serve", "--port", "0", *options, str(folder)],
                                     stderr=open(log_path, "wb"), stdout=subprocess.DEVNULL,
                                     env=None if env is None else {**os.environ, **env})
        deadline = time.monotonic() + 20
        while True:
            m = re.search(r"listening on (http://[\d.]+:\d+/)", log_path.read_text())
            if m:
                self.url = m.group(1)
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("zezavu serve did not start: " + log_path.read_text())
            time.sleep(0.05)

    def requests(self):
        """The request targets in the access log so far."""
        return re.findall(r'"GET (\S+) HTTP', self.log_path.read_text())

    def mark(self):
        """The number of requests logged once the log has been still for a
        moment (a request answered just before is logged just after)."""
        n = len(self.requests())
        while True:
            time.sleep(0.1)
            m = len(self.requests())
            if m == n:
                return n
            n = m

    def requests_since(self, before):
        """The requests logged after the first `before` ones. The server logs a
        request once it has answered it, so this waits for the line (and a
        moment more for any other request in flight)."""
        deadline = time.monotonic() + 5
        while len(self.requests()) <= before and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.1)
        return self.requests()[before:]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


@pytest.fixture(scope="session")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("served")
    make_netcdf(folder / "types.nc")
    make_classic(folder / "classic.nc")
    make_cells(folder / "cells.nc")
    (folder / "buoys.csv").write_text(CSV, encoding="utf-8")
    return folder


@pytest.fixture(scope="session")
def server(files, tmp_path_factory):
    s = Server(files, tmp_path_factory.mktemp("log") / "access.log")
    yield s
    s.stop()


@pytest.fixture(scope="session")
def nc_path(files):
    return Path(files) / "types.nc"


@pytest.fixture(scope="session")
def tool():
    return _tool()
