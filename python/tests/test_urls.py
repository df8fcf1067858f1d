"""open_url takes the addresses a server's page shows: a response's suffix
is dropped, a constraint expression kept as the dataset's selection, and
the dataset says which."""

import warnings

import numpy as np
import pytest
import xarray as xr

import zezavu


@pytest.fixture(scope="module")
def whole(server):
    return zezavu.open_url(server.url + "types.nc")


@pytest.mark.parametrize("path,suffix", [
    ("types.nc", None), ("types.nc.dds", ".dds"), ("types.nc.html", ".html"), ("types.nc.dat", ".dat"),
    ("types.nc.nc", ".nc"), ("types.nc.json", ".json"), ("buoys.csv.csv", ".csv"), ("buoys.csv", None),
])
def test_suffix_of_a_response_is_dropped(server, path, suffix):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ds = zezavu.open_url(server.url + path)
    assert ds.url == server.url + path[: -len(suffix)] if suffix else server.url + path
    assert ds.dropped_suffix == suffix
    assert (f"suffix {suffix} dropped" in repr(ds)) == (suffix is not None)


def test_expression_is_kept_as_the_selection(server, whole):
    with pytest.warns(zezavu.ZezavuWarning, match=r"kept the URL's expression sst\[0:1\]\[1:3\]\[0:2:4\]") as w:
        ds = zezavu.open_url(server.url + "types.nc.dat?sst[0:1][1:3][0:2:4],v_i4")
    assert w[0].filename == __file__
    assert list(ds.variables) == ["sst", "v_i4"] and ds.expression == "sst[0:1][1:3][0:2:4],v_i4"
    assert "expression kept: sst[0:1][1:3][0:2:4],v_i4" in repr(ds)
    assert ds["sst"].shape == (2, 3, 3) and ds.dims == {"time": 2, "lat": 3, "lon": 3, "n": 4}
    full = whole["sst"][...]
    want = full[0:2, 1:4, 0:5:2]
    np.testing.assert_array_equal(ds["sst"][...], want)
    np.testing.assert_array_equal(ds["sst"][...].coords["lon"], full.coords["lon"][0:5:2])
    # Indices count within the selection.
    before = server.mark()
    np.testing.assert_array_equal(ds["sst"][1, ::2, -1], want[1, ::2, -1])
    assert server.requests_since(before) == ["/types.nc.dat?sst[1][1:2:3][4]"]
    with pytest.warns(zezavu.ZezavuWarning):
        remote = xr.open_dataset(server.url + "types.nc?sst[0:1][1:3][0:2:4]", engine="zezavu")
    assert dict(remote.sizes) == {"time": 2, "lat": 3, "lon": 3}
    np.testing.assert_array_equal(remote["lon"].values, full.coords["lon"][0:5:2])


def test_expression_clauses_apply_to_sequences(server):
    with pytest.warns(zezavu.ZezavuWarning):
        ds = zezavu.open_url(server.url + "demo.html?stations.name,stations.temp&stations.temp>28")
    frame = ds["stations"].to_pandas(columns=["name", "temp"])
    assert len(frame) > 0 and (frame["temp"] > 28).all()


@pytest.mark.parametrize("query,error", [
    ("geogrid(sst,10,0,-10,20)", "not one"),
    ("nosuch[0]", "does not have"),
    ("sst[0:9][0][0]", "outside"),
    ("sst[0]", "has 3 dimensions"),
])
def test_expression_that_cannot_be_a_selection(server, query, error):
    with pytest.raises((ValueError, KeyError), match=error):
        zezavu.open_url(server.url + "types.nc?" + query)
