"""The xarray backend: CF decoding by xarray itself, against xarray reading
the file directly, and laziness seen in the server's access log."""

import importlib.util
import time

import numpy as np
import pytest
import xarray as xr

import zezavu.xarray_backend


@pytest.fixture(scope="module")
def remote(server):
    return xr.open_dataset(server.url + "types.nc", engine="zezavu")


@pytest.fixture(scope="module")
def local(nc_path):
    with xr.open_dataset(nc_path, engine="netcdf4") as d:
        yield d.load()


def test_packed_variable_comes_back_in_physical_units(remote, local):
    sst = remote["sst"].load()
    assert sst.dtype == np.float32
    assert np.isnan(sst[0, 0, :2]).all() and np.isnan(sst[2, 3, 4]) and np.isfinite(sst[1]).all()
    xr.testing.assert_identical(sst, local["sst"])
    assert remote["time"].dtype == np.dtype("datetime64[ns]")
    assert str(remote["time"].values[1])[:10] == "1970-02-01"


def test_dataset_equals_reading_the_file(remote, local):
    # Groups become path-named variables; the file's own reader leaves them out.
    assert "profiles.temp" in remote and "profiles.sub.count" in remote
    assert remote["profiles.temp"].dims == ("depth",)
    for name in local.variables:
        got, want = remote[name].load(), local[name]
        if name in ("v_i1", "v_i8"):  # served as Int16 and Float64
            np.testing.assert_array_equal(got.values, want.values.astype(got.dtype))
            continue
        xr.testing.assert_identical(got, want)
    assert remote.attrs == local.attrs


def test_isel_fetches_only_that_step(server):
    before = server.mark()
    ds = xr.open_dataset(server.url + "types.nc", engine="zezavu")
    opened = server.requests_since(before)
    # Opening reads the declarations, the attributes and the coordinates
    # (xarray indexes them, and its time decoder looks at the first and last
    # time), never the data variables.
    assert not [r for r in opened if "sst" in r or "plain" in r]
    step = ds.sst.isel(time=1).sel(lat=slice(-10, 10))
    time.sleep(0.2)
    assert len(server.requests()) == before + len(opened)
    values = step.values
    assert values.shape == (2, 5)
    assert server.requests_since(before + len(opened)) == ["/types.nc.dat?sst.sst[1][1:2][0:4]"]


def test_backend_is_registered_as_zezavu():
    engines = xr.backends.list_engines()
    assert isinstance(engines["zezavu"], zezavu.xarray_backend.ZezavuBackendEntrypoint)


@pytest.fixture(scope="module")
def cells(files):
    with xr.open_dataset(files / "cells.nc", engine="netcdf4") as d:
        yield d.load()


def test_open_reads_every_coordinate_in_one_request(server, cells):
    before = server.mark()
    ds = xr.open_dataset(server.url + "cells.nc", engine="zezavu")
    # Indexing, the time decoder's looks at the first, last and all times,
    # and the bounds all come from what the open fetched.
    assert str(ds.indexes["time"][1])[:10] == "2023-02-15"
    values = {name: ds[name].values for name in ("time", "time_bnds", "lat", "lon")}
    opened = server.requests_since(before)
    assert opened[0] == "/cells.nc.ddx"
    assert len(opened) == 2 and opened[1].startswith("/cells.nc.dat?")
    fetched = sorted(part.split("[")[0].split(".")[0] for part in opened[1].split("?")[1].split(","))
    assert fetched == ["lat", "lon", "time", "time_bnds"]
    for name, got in values.items():
        np.testing.assert_array_equal(got, cells[name].values)

    before = server.mark()
    xr.testing.assert_identical(ds.load(), cells)
    loaded = server.requests_since(before)
    assert len(loaded) == 1 and loaded[0].startswith("/cells.nc.dat?pr")


def test_string_variables_come_with_the_coordinates(server):
    # xarray's decoder reads every variable of strings to see whether it
    # holds dates.
    before = server.mark()
    ds = xr.open_dataset(server.url + "types.nc", engine="zezavu")
    opened = server.requests_since(before)
    assert [r for r in opened if ".dat" in r] == ["/types.nc.dat?names[0:3],time[0:2],lat[0:3],lon[0:4]"]
    assert list(ds["names"].values) == ["alpha", "", "gr\u00fc\u00dfe", 'say "hi"']
    # A scalar one stays an object, as a file's NC_STRING does.
    demo = xr.open_dataset(server.url + "demo", engine="zezavu", drop_variables=["elevation"])
    title = demo["metadata.title"]
    assert title.dtype == object and title.values[()] == "zezavu demo dataset"


def test_chunks_without_dask_fail_as_for_the_file(server, files):
    if importlib.util.find_spec("dask") is not None:
        pytest.skip("dask is installed")
    with pytest.raises(ImportError) as local:
        xr.open_dataset(files / "cells.nc", engine="netcdf4", chunks={})
    with pytest.raises(ImportError) as remote:
        xr.open_dataset(server.url + "cells.nc", engine="zezavu", chunks={})
    assert str(remote.value) == str(local.value)


def test_chunks_read_each_chunk_in_one_request(server, cells):
    pytest.importorskip("dask")
    ds = xr.open_dataset(server.url + "cells.nc", engine="zezavu", chunks={"time": 2})
    assert ds.pr.chunks == ((2, 2), (3,), (5,))
    before = server.mark()
    xr.testing.assert_identical(ds.load(), cells)
    assert sorted(server.requests_since(before)) == ["/cells.nc.dat?pr.pr[0:1][0:2][0:4]", "/cells.nc.dat?pr.pr[2:3][0:2][0:4]"]
