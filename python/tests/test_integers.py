"""64-bit integers, sent as Float64 with zezavu_original_type, come back as
int64 and uint64 wherever every value is exact, and as float64 with a
ZezavuWarning where one is not."""

import netCDF4
import numpy as np
import pytest
import xarray as xr

import zezavu
from conftest import Server

I8 = [-(2 ** 53), -7, 0, 2 ** 53, 2 ** 62]  # 2^62 is beyond 2^53 but a double exactly
U8 = [0, 1, 2 ** 40, 2 ** 63]


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    folder = tmp_path_factory.mktemp("integers")
    with netCDF4.Dataset(folder / "ints.nc", "w", format="NETCDF4") as d:
        d.createDimension("n", 4)
        d.createDimension("m", 5)
        d.createDimension("k", 3)
        d.createVariable("i8", "i8", ("m",))[:] = np.array(I8, dtype="i8")
        d.createVariable("u8", "u8", ("n",))[:] = np.array(U8, dtype="u8")
        k = d.createVariable("k", "i8", ("k",))  # a coordinate: the grid's map
        k[:] = [10, 20, 30]
        d.createVariable("on_k", "i4", ("k",))[:] = [1, 2, 3]
        d.createVariable("count", "i8", ())[...] = 12
        # Marked as 64-bit integers, but holding what no integer is.
        for name, vals in (("halves", [1.5, 2.0, 3.0]), ("nans", [1.0, np.nan, 3.0]),
                           ("too_big", [1.0, 2.0 ** 64, 3.0])):
            v = d.createVariable(name, "f8", ("k",))
            v[:] = vals
            v.zezavu_original_type = "UInt64" if name == "too_big" else "Int64"
    s = Server(folder, tmp_path_factory.mktemp("log") / "access.log")
    yield s
    s.stop()


@pytest.fixture(scope="module")
def ds(served):
    return zezavu.open_url(served.url + "ints.nc")


def test_exact_values_come_back_as_their_integer_type(ds):
    for name, want, dtype in (("i8", I8, "i8"), ("u8", U8, "u8")):
        assert ds[name].dtype == np.dtype(dtype)
        got = ds[name][...]
        assert got.dtype == np.dtype(dtype)
        assert got.tolist() == want
        assert ds[name][::-2].tolist() == want[::-2]
    count = ds["count"].read()
    assert count == 12 and count.dtype == np.int64
    grid = ds["k"].read()
    assert grid.dtype == np.int64 and grid.tolist() == [10, 20, 30]
    assert ds.fetch("i8[1:2]")["i8"].tolist() == [-7, 0]


def test_inexact_values_stay_float_with_a_warning(ds):
    for name, why in (("halves", "1.5, which is no integer"), ("nans", "nan"), ("too_big", "outside the range")):
        with pytest.warns(zezavu.ZezavuWarning, match=f"{name} was U?Int64 .* kept as float64: .*{why}") as w:
            got = ds[name][...]
        assert len(w) == 1 and w[0].filename == __file__
        assert got.dtype == np.float64


def test_xarray_variables_have_the_integer_type(served):
    remote = xr.open_dataset(served.url + "ints.nc", engine="zezavu")
    assert remote["i8"].dtype == np.int64 and remote["i8"].values.tolist() == I8
    assert remote["u8"].dtype == np.uint64 and remote["u8"].values.tolist() == U8
    assert remote["k"].dtype == np.int64
