"""Dataset.subset and Dataset.reduce against xarray's .sel and numpy on the
same file: the monthly noleap cells of conftest, with a fill value."""

from pathlib import Path

import netCDF4
import numpy as np
import pytest
import xarray

import zezavu


@pytest.fixture(scope="module")
def cells(server):
    return zezavu.open_url(server.url + "cells.nc")


@pytest.fixture(scope="module")
def local(files):
    with xarray.open_dataset(Path(files) / "cells.nc", use_cftime=True) as d:
        yield d.load()


@pytest.mark.parametrize("clauses, sel", [
    ({"time": "2023-02", "lat": (-10, 40), "lon": (50, 150)},
     {"time": slice("2023-02", "2023-02"), "lat": slice(-10, 40), "lon": slice(50, 150)}),
    ({"lat": 0}, {"lat": slice(0, 0)}),
    ({"time": ("2023-02", "2023-03"), "lon": (-80, -70)},
     {"time": slice("2023-02", "2023-03"), "lon": slice(280, 290)}),
])
def test_subset_agrees_with_xarray_sel(cells, local, clauses, sel):
    got = cells.subset("pr", **clauses)
    want = local.pr.sel(**sel)
    assert got.shape == want.shape
    np.testing.assert_array_equal(np.ma.filled(np.ma.masked_invalid(np.asarray(got, dtype="f8")), -1),
                                  np.nan_to_num(want.values.astype("f8"), nan=-1))
    np.testing.assert_array_equal(got.coords["lat"], want.lat.values)


def test_subset_error_names_the_axis_range(cells):
    with pytest.raises(zezavu.Error, match="its dates run from 2023-01-16"):
        cells.subset("pr", time="2030-01-01")


@pytest.mark.parametrize("how, dims, fn", [
    ("mean", ("time",), np.nanmean), ("min", ("lat", "lon"), np.nanmin), ("max", ("time", "lon"), np.nanmax),
    ("sum", ("lon",), np.nansum), ("count", ("time",), None),
])
def test_reductions_agree_with_numpy(cells, files, how, dims, fn):
    with netCDF4.Dataset(Path(files) / "cells.nc") as d:
        pr = d["pr"][:].astype("f8").filled(np.nan)
    axes = tuple(("time", "lat", "lon").index(a) for a in dims)
    want = np.sum(~np.isnan(pr), axis=axes) if fn is None else fn(pr, axis=axes)
    got = np.asarray(cells.reduce("pr", how, *dims))
    np.testing.assert_allclose(got, want, rtol=1e-12)


def test_expressions():
    assert zezavu.subset_expression("sst", time="2023-01-05", lat=(-20, 0), lon=slice(None, 10)) == \
        'subset(sst,"time=2023-01-05","lat=-20:0","lon<=10")'
    assert zezavu.reduce_expression("sst", "mean", "time", every="month") == \
        'resample(sst,"time","month","mean")'
    with pytest.raises(ValueError):
        zezavu.reduce_expression("sst", "median", "time")
