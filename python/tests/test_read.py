"""Values, types, shapes and attributes read through the server against
netCDF4-python reading the same file directly."""

import http.server
import subprocess
import threading
import time
import urllib.request

import netCDF4
import numpy as np
import pytest

import zezavu
from zezavu import _core

# How netCDF types travel (NEV2 has no signed byte and no 64-bit integers).
SERVED_DTYPE = {"i1": "i2", "u1": "u1", "i2": "i2", "u2": "u2", "i4": "i4", "u4": "u4",
                "f4": "f4", "f8": "f8", "i8": "f8"}
# Values of 64-bit integers are restored on the client (their attributes
# stay as served).
VALUE_DTYPE = {**SERVED_DTYPE, "i8": "i8"}


@pytest.fixture(scope="module")
def ds(server):
    return zezavu.open_url(server.url + "types.nc")


@pytest.fixture(scope="module")
def nc(nc_path):
    with netCDF4.Dataset(nc_path) as d:
        d.set_auto_maskandscale(False)
        yield d


def assert_attrs_equal(ours, theirs):
    assert set(theirs) <= set(ours)
    for k, v in theirs.items():
        if isinstance(v, str):
            assert ours[k] == v, k
        else:
            np.testing.assert_array_equal(ours[k], v, err_msg=k)
            # Each number keeps its own type (the served type for int8/int64).
            want = np.dtype(SERVED_DTYPE.get(np.asarray(v).dtype.str[1:], np.asarray(v).dtype.str[1:]))
            assert np.asarray(ours[k]).dtype == want, k


@pytest.mark.parametrize("t", list(SERVED_DTYPE))
def test_every_numeric_type(ds, nc, t):
    v = ds[f"v_{t}"]
    got = v[...]
    want = nc[f"v_{t}"][:]
    assert got.dtype == np.dtype(VALUE_DTYPE[t]) == v.dtype
    assert got.shape == want.shape == v.shape
    assert v.dims == ("n",)
    np.testing.assert_array_equal(got, want.astype(got.dtype))
    assert_attrs_equal(v.attrs, {k: nc[f"v_{t}"].getncattr(k) for k in nc[f"v_{t}"].ncattrs()})


def test_strings_scalars_and_global_attributes(ds, nc):
    names = ds["names"][...]
    assert names.dtype == object and all(type(s) is str for s in names)
    assert list(names) == list(nc["names"][:])
    assert list(ds["names"][::-2]) == list(nc["names"][:])[::-2]
    scalar = ds["scalar"][...]
    assert scalar == nc["scalar"][...] and scalar.dtype == np.float64
    assert_attrs_equal(ds.attrs, {k: nc.getncattr(k) for k in nc.ncattrs()})


KEYS = [
    (0, slice(1, 3), slice(None, None, 2)),
    (slice(None), -1, slice(1, None)),
    (Ellipsis, 3),
    (slice(None, None, -1), slice(3, 0, -2), Ellipsis),
    (np.int64(2), slice(0, 4, 3), slice(4, None)),
    (1, 2, 3),
]


@pytest.mark.parametrize("key", KEYS, ids=repr)
def test_hyperslab_is_one_request_for_exactly_the_selection(server, ds, nc, key):
    before = server.mark()
    got = ds["sst"][key]
    want = nc["sst"][key]
    after = server.requests_since(before)
    assert len(after) == 1 and after[0].startswith("/types.nc.dat?sst")
    assert got.shape == np.shape(want) and got.dtype == np.int16
    np.testing.assert_array_equal(got, want)
    # The maps come along for the dimensions the selection keeps.
    assert set(got.coords) == set(got.dims) == {d for d, k in zip(("time", "lat", "lon"), want_key(key))
                                                 if not isinstance(k, (int, np.integer))}


def want_key(key):
    """key with its ellipsis spelled out over three dimensions."""
    if Ellipsis in [k for k in key if k is Ellipsis]:
        i = [k is Ellipsis for k in key].index(True)
        key = key[:i] + (slice(None),) * (3 - len(key) + 1) + key[i + 1:]
    return key + (slice(None),) * (3 - len(key))


def test_grid_maps_are_the_coordinate_values(ds, nc):
    got = ds["sst"][1, 1:3, ::2]
    assert got.dims == ("lat", "lon")
    np.testing.assert_array_equal(got.coords["lat"], nc["lat"][1:3])
    np.testing.assert_array_equal(got.coords["lon"], nc["lon"][::2])
    assert_attrs_equal(ds["sst"].attrs, {k: nc["sst"].getncattr(k) for k in nc["sst"].ncattrs()})
    assert_attrs_equal(ds["sst"]["time"].attrs, {k: nc["time"].getncattr(k) for k in nc["time"].ncattrs()})


def test_array_without_maps_keeps_its_dimension_names(ds, nc):
    v = ds["plain"]
    assert v.kind == "array" and v.dims == ("x", "n")
    got = v[:, 1:]
    assert type(got) is np.ndarray
    np.testing.assert_array_equal(got, nc["plain"][:, 1:])


def test_group_is_a_structure_of_path_named_members(ds, nc):
    g = ds["profiles"]
    assert g.kind == "structure" and g.attrs["platform"] == "glider"
    np.testing.assert_array_equal(ds["profiles.temp"][1:], nc["profiles"]["temp"][1:])
    np.testing.assert_array_equal(ds["profiles.sub.count"][...], nc["profiles"]["sub"]["count"][:])
    whole = g[...]
    np.testing.assert_array_equal(whole["sub"]["count"], nc["profiles"]["sub"]["count"][:])
    assert ds["profiles.temp"].attrs == {"units": "degC"}


def test_compressed_responses_read_the_same(server, ds):
    packed = zezavu.open_url(server.url + "types.nc", gzip=True)
    np.testing.assert_array_equal(packed["sst"][:, 1:, ::3], ds["sst"][:, 1:, ::3])
    assert list(packed["names"][...]) == list(ds["names"][...])


def test_empty_selection_needs_no_request(server, ds):
    before = server.mark()
    got = ds["sst"][0, 2:2, :]
    assert got.shape == (0, 5) and got.dtype == np.int16
    time.sleep(0.2)
    assert len(server.requests()) == before


@pytest.mark.parametrize("key,error", [((0, 0, 0, 0), IndexError), ((5,), IndexError),
                                       (([0, 1],), TypeError), ((..., ...), IndexError)])
def test_bad_keys_are_refused_before_any_request(ds, key, error):
    with pytest.raises(error):
        ds["sst"][key]


def test_decode_reads_a_saved_response(tool, nc_path, ds):
    data = subprocess.run([tool, "data", "--ce", "sst[1][0:2][3],names,profiles", str(nc_path)],
                          check=True, capture_output=True).stdout
    values = zezavu.decode(data)
    assert list(values) == ["names", "sst", "profiles"]  # in the dataset's order
    np.testing.assert_array_equal(values["sst"], ds["sst"][1:2, 0:3, 3:4])
    assert values["sst"].coords["lat"].tolist() == [-15, -5, 5]
    assert list(values["names"]) == list(ds["names"][...])
    np.testing.assert_array_equal(values["profiles"]["temp"], ds["profiles.temp"][...])
    # Any buffer will do; the bytes are not copied first.
    assert zezavu.decode(memoryview(bytearray(data)))["names"][2] == "gr\u00fc\u00dfe"


@pytest.mark.parametrize("name", ["types.nc", "classic.nc", "cells.nc", "buoys.csv", "demo"])
def test_one_ddx_describes_as_the_dds_and_das_do(server, name):
    def text(kind):
        with urllib.request.urlopen(f"{server.url}{name}.{kind}") as resp:
            return resp.read().decode("utf-8")
    from_ddx, from_das = _core.describe_ddx(text("ddx")), _core.describe(text("dds"), text("das"))
    # The DAS text has no NaN: its reader keeps such a value aside in an
    # errors container, where the DDX carries the number.
    for got, want in zip(from_ddx["variables"], from_das["variables"]):
        errors = want["attrs"].pop(f"{want['name']}_vorn_errors", None)
        if errors:
            assert np.isnan(got["attrs"].pop("_FillValue")) and "_FillValue" in errors
    assert_same(from_ddx, from_das)


def assert_same(a, b, where="description"):
    """a and b equal, values of the same type, arrays element by element."""
    assert type(a) is type(b), where
    if isinstance(a, dict):
        assert list(a) == list(b), where
        for k in a:
            assert_same(a[k], b[k], f"{where}.{k}")
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{where}[{i}]")
    elif isinstance(a, (np.ndarray, np.generic)):
        assert a.dtype == b.dtype, where
        np.testing.assert_array_equal(a, b, err_msg=where)
    else:
        assert a == b, where


class NoDdx(http.server.BaseHTTPRequestHandler):
    """Passes each request to the real server, except for DDX documents,
    which it does not know."""
    upstream = None

    def do_GET(self):
        if self.path.split("?")[0].endswith(".ddx"):
            self.send_error(404)
            return
        with urllib.request.urlopen(self.upstream + self.path.lstrip("/")) as resp:
            body = resp.read()
            self.send_response(resp.status)
            for k, v in resp.headers.items():
                if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                    self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_server_without_ddx_is_described_by_dds_and_das(server, ds):
    NoDdx.upstream = server.url
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NoDdx)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        other = zezavu.open_url(f"http://127.0.0.1:{srv.server_address[1]}/types.nc")
        assert repr(other).splitlines()[1:] == repr(ds).splitlines()[1:]
        assert_same(other.attrs, ds.attrs)
        assert_same({n: v.attrs for n, v in other.variables.items()}, {n: v.attrs for n, v in ds.variables.items()})
        np.testing.assert_array_equal(other["sst"][1], ds["sst"][1])
    finally:
        srv.shutdown()
        srv.server_close()
