"""The outputs people open in their own tools: .nc read back by netCDF4-python
and compared with the source file, .json against the data response, and a
dataset's own file with byte ranges."""

import json
import os
import re
import subprocess
import urllib.error
import urllib.parse
import urllib.request

import netCDF4
import numpy as np
import pandas as pd
import pytest

import zezavu
from conftest import CSV, Server


def fetch(url, headers=None):
    """(status, headers, body) of a GET, error statuses included."""
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def get(server, path, ce="", headers=None):
    url = server.url + path + ("?" + urllib.parse.quote(ce, safe="") if ce else "")
    return fetch(url, headers)


@pytest.fixture
def opened(tmp_path):
    """Writes a response body to a file and opens it with netCDF4-python."""
    handles = []

    def open_body(body):
        path = tmp_path / f"out{len(handles)}.nc"
        path.write_bytes(body)
        d = netCDF4.Dataset(path)
        d.set_auto_maskandscale(False)
        handles.append(d)
        return d

    yield open_body
    for d in handles:
        d.close()


def source(path):
    d = netCDF4.Dataset(path)
    d.set_auto_maskandscale(False)
    return d


def assert_same_attrs(got, want, request=None):
    for k in want.ncattrs():
        a, b = got.getncattr(k), want.getncattr(k)
        if k == "history" and request is not None:
            # The download's own line comes first: when, by what, for which request.
            first, _, a = a.partition("\n")
            assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ zezavu [\d.]+: " + re.escape(request), first), first
        if isinstance(b, str):
            assert a == b, k
        else:
            np.testing.assert_array_equal(a, b, err_msg=k)
            assert np.asarray(a).dtype == np.asarray(b).dtype, k


def assert_same_variable(got, want, index):
    """A variable of the downloaded file against the same part of the source's."""
    values = want[index] if want.ndim else want[...]
    if want.dtype == np.dtype("S1"):
        # Char strings: netCDF-4 files hold them as strings, without their
        # length dimension; netCDF-3 files as chars again.
        chars = got.dtype == np.dtype("S1")
        assert (got.dimensions[:-1] if chars else got.dimensions) == want.dimensions[:-1]
        got_values = netCDF4.chartostring(got[...]) if chars else got[...]
        assert [str(x) for x in np.ravel(got_values)] == [str(x) for x in np.ravel(netCDF4.chartostring(values))]
    else:
        assert got.dimensions == want.dimensions
        assert got.dtype == want.dtype, got.name
        assert got.shape == np.shape(values)
        np.testing.assert_array_equal(got[...], values, err_msg=got.name)
    assert_same_attrs(got, want)


def walk(d, prefix=""):
    """Every variable of a dataset and its groups, by slash path."""
    for name, v in d.variables.items():
        yield prefix + name, v
    for name, g in d.groups.items():
        yield from walk(g, prefix + name + "/")


NC_CASES = [
    # source, constraint, format option, expected data model, {path: index into the source}
    ("types.nc",
     "v_i1,v_u1,v_i2,v_u2,v_i4,v_u4,v_f4,v_f8,v_i8,names,scalar,sst[1][0:2][1:3],plain,"
     "profiles.temp,profiles.sub.count",
     "", "NETCDF4",
     {"v_i1": np.s_[:], "v_u1": np.s_[:], "v_i2": np.s_[:], "v_u2": np.s_[:], "v_i4": np.s_[:],
      "v_u4": np.s_[:], "v_f4": np.s_[:], "v_f8": np.s_[:], "v_i8": np.s_[:], "names": np.s_[:], "scalar": (),
      "sst": np.s_[1:2, 0:3, 1:4], "time": np.s_[1:2], "lat": np.s_[0:3], "lon": np.s_[1:4], "plain": np.s_[:],
      "profiles/temp": np.s_[:], "profiles/sub/count": np.s_[:]}),
    ("types.nc", "v_i1[1:2],v_u2[0:2:3],names[1:2]", "", "NETCDF4",
     {"v_i1": np.s_[1:3], "v_u2": np.s_[0:4:2], "names": np.s_[1:3]}),
    ("classic.nc", "temp[1][0:2:2][1:3],c_i1,c_i2,c_i4,c_f4,c_f8", "", "NETCDF3_CLASSIC",
     {"temp": np.s_[1:2, 0:3:2, 1:4], "time": np.s_[1:2], "lat": np.s_[0:3:2], "lon": np.s_[1:4],
      "c_i1": np.s_[:], "c_i2": np.s_[:], "c_i4": np.s_[:], "c_f4": np.s_[:], "c_f8": np.s_[:]}),
    ("classic.nc", "temp,c_i1,c_f4,label", "&format=nc3", "NETCDF3_64BIT_OFFSET",
     {"temp": np.s_[:], "time": np.s_[:], "lat": np.s_[:], "lon": np.s_[:], "c_i1": np.s_[:], "c_f4": np.s_[:],
      "label": np.s_[:]}),
    ("classic.nc", "label[1:2],c_f8[2:3],temp[0][1][1:3]", "&deflate=6", "NETCDF4",
     {"label": np.s_[1:3], "c_f8": np.s_[2:4], "temp": np.s_[0:1, 1:2, 1:4], "time": np.s_[0:1], "lat": np.s_[1:2],
      "lon": np.s_[1:4]}),
]


@pytest.mark.parametrize("name,ce,option,model,expected", NC_CASES, ids=lambda c: c if isinstance(c, str) else None)
def test_nc_subset_equals_source(server, files, opened, name, ce, option, model, expected):
    status, headers, body = fetch(server.url + name + ".nc?" + urllib.parse.quote(ce, safe=",[]:") + option)
    assert status == 200, body
    assert headers["Content-Type"] == "application/x-netcdf"
    assert int(headers["Content-Length"]) == len(body)
    # A subset is named by the dataset, its variables and a digest of the
    # expression, as the other outputs name theirs.
    assert re.fullmatch(r'attachment; filename="%s_\w+_[0-9a-f]{8}\.nc"' % name.split(".")[0],
                        headers["Content-Disposition"]), headers["Content-Disposition"]
    got = opened(body)
    assert got.data_model == model
    with source(files / name) as src:
        assert_same_attrs(got, src, request=name + ".nc?" + ce)
        paths = dict(walk(got))
        assert sorted(paths) == sorted(expected)
        for path, index in expected.items():
            want = src
            for part in path.split("/")[:-1]:
                want = want.groups[part]
            assert_same_variable(paths[path], want.variables[path.split("/")[-1]], index)
        if "profiles/temp" in expected:
            assert_same_attrs(got.groups["profiles"], src.groups["profiles"])


def test_zezavu_nc_and_get_write_what_the_server_sends(server, files, tool, tmp_path, opened):
    ce = "temp[1][0:2:2][1:3],label"
    sent = opened(get(server, "classic.nc.nc", ce)[2])
    out = tmp_path / "cli.nc"
    run = subprocess.run([tool, "nc", "--ce", ce, "-o", str(out), str(files / "classic.nc")], capture_output=True)
    assert run.returncode == 0 and run.stdout == b"", run.stderr
    fetched = subprocess.run([tool, "get", server.url + "classic.nc.nc?" + ce], capture_output=True)
    assert fetched.returncode == 0, fetched.stderr
    (tmp_path / "got.nc").write_bytes(fetched.stdout)
    for d in (source(out), source(tmp_path / "got.nc")):
        with d:
            assert sorted(d.variables) == sorted(sent.variables)
            for name in d.variables:
                np.testing.assert_array_equal(d[name][...], sent[name][...])
    bad = subprocess.run([tool, "nc", "--ce", "nosuch", "-o", str(tmp_path / "bad.nc"), str(files / "classic.nc")],
                         capture_output=True)
    assert bad.returncode == 1 and b"nosuch" in bad.stderr
    assert not (tmp_path / "bad.nc").exists() and not (tmp_path / "bad.nc.part").exists()


def test_nc_dimension_of_two_sizes_is_named_twice(server, opened):
    d = opened(get(server, "types.nc.nc", "v_i1[0:1],v_u1,v_i2[1:2]")[2])
    assert [(v.dimensions, v.shape) for v in d.variables.values()] == [(("n",), (2,)), (("n_2",), (4,)),
                                                                      (("n",), (2,))]


def test_nc_of_csv_is_cf_point_data(server, opened):
    status, _, body = get(server, "buoys.csv.nc", "buoys.station,buoys.lat,buoys.temp,buoys.note&buoys.temp>28")
    assert status == 200, body
    d = opened(body)
    assert d.featureType == "point" and "CF" in d.Conventions
    import io
    frame = pd.read_csv(io.StringIO(CSV))
    frame = frame[frame.temp > 28]
    assert list(d.dimensions) == ["buoys"] and len(d.dimensions["buoys"]) == len(frame)
    for column in ("station", "lat", "temp", "note"):
        v = d[column]
        assert v.dimensions == ("buoys",)
        want = frame[column].fillna("").tolist() if column in ("station", "note") else frame[column].to_numpy()
        np.testing.assert_array_equal(v[...], want)
    assert d["lat"].units == "degrees_north"
    assert d["temp"].coordinates == "lat" and d["station"].coordinates == "lat"


def test_nc_of_nested_sequences_is_a_cf_ragged_array(server, opened):
    ce = "stations.name,stations.temp,stations.obs.hour,stations.obs.temp&stations.wmo_id<10003"
    d = opened(get(server, "demo.nc", ce)[2])
    assert d.featureType == "timeSeries"
    rows = json.loads(get(server, "demo.json", ce)[2])["variables"][0]["rows"]
    counts = [len(r["obs"]) for r in rows]
    assert d["obs_row_size"].dimensions == ("stations",) and d["obs_row_size"].sample_dimension == "obs"
    assert list(d["obs_row_size"][...]) == counts
    assert len(d.dimensions["obs"]) == sum(counts) > 0
    assert list(d["name"][...]) == [r["name"] for r in rows] and d["name"].cf_role == "timeseries_id"
    np.testing.assert_array_equal(d["temp"][...], np.array([r["temp"] for r in rows], dtype="f4"))
    assert d["obs.temp"].dimensions == ("obs",) and d["hour"].dimensions == ("obs",)
    np.testing.assert_array_equal(d["hour"][...], [o["hour"] for r in rows for o in r["obs"]])
    np.testing.assert_array_equal(d["obs.temp"][...], np.array([o["temp"] for r in rows for o in r["obs"]], dtype="f4"))


def test_nc_of_function_results(server, opened):
    ce = 'geogrid(sst,3,-4,-1,4,"time=15")'
    decoded = zezavu.decode(get(server, "demo.dat", ce)[2])["sst"]
    d = opened(get(server, "demo.nc", ce)[2])
    assert d["sst"].dimensions == ("time", "lat", "lon")
    np.testing.assert_array_equal(d["sst"][...], np.asarray(decoded))
    for dim in ("time", "lat", "lon"):
        np.testing.assert_array_equal(d[dim][...], decoded.coords[dim])
    np.testing.assert_array_equal(d["lat"][...], [3, 1, -1])
    np.testing.assert_array_equal(d["lon"][...], [-5, -3, -1, 1, 3, 5])
    assert d["lat"].units == "degrees_north" and d["sst"].units == "degC"
    scaled = opened(get(server, "demo.nc", "linear_scale(geoarray(elevation,3,0,-1,4,89,1,-89,359))")[2])
    want = zezavu.decode(get(server, "demo.dat", "linear_scale(geoarray(elevation,3,0,-1,4,89,1,-89,359))")[2])["elevation"]
    np.testing.assert_array_equal(scaled["elevation"][...], want)
    assert scaled["elevation"].dtype == np.float64


@pytest.mark.parametrize("path,ce,status,words", [
    ("types.nc.nc", "v_u1&format=nc3", 400, ["netCDF-3", "v_u1"]),
    ("types.nc.nc", "v_i1&format=nc5", 400, ["nc5"]),
    ("types.nc.nc", "v_i1&deflate=12", 400, ["12"]),
    ("types.nc.nc", "nosuch", 404, ["nosuch"]),
])
def test_nc_refusals_are_error_objects(server, path, ce, status, words):
    got, _, body = fetch(server.url + path + "?" + ce)
    assert got == status
    text = body.decode()
    assert text.startswith("Error {")
    for w in words:
        assert w in text


def spooled(spool):
    """Files the server left in its temporary folder (the folder of its
    own it keeps there while it runs holds nothing between requests)."""
    return [p for p in spool.rglob("*") if not p.is_dir()]


def test_nc_size_limit_and_temporary_files(files, tmp_path):
    spool = tmp_path / "spool"
    spool.mkdir()
    big = tmp_path / "big"
    big.mkdir()
    with netCDF4.Dataset(big / "big.nc", "w") as d:
        d.createDimension("n", 600 * 1024)
        d.createVariable("v", "f4", ("n",))[:] = np.arange(600 * 1024, dtype="f4")
    s = Server(big, tmp_path / "log", options=("--max-nc", "1"), env={"TMPDIR": str(spool)})
    try:
        status, _, body = fetch(s.url + "big.nc.nc?v[0:1000]")
        assert status == 200 and spooled(spool) == []
        assert len(netCDF4.Dataset("mem.nc", memory=body)["v"][:]) == 1001
        # Requests at once write files of their own.
        from concurrent.futures import ThreadPoolExecutor
        ranges = [(k * 1000, k * 1000 + 499 + k) for k in range(12)]
        with ThreadPoolExecutor(12) as pool:
            bodies = list(pool.map(lambda r: fetch(s.url + "big.nc.nc?v[%d:%d]" % r)[2], ranges))
        for (first, last), body in zip(ranges, bodies):
            np.testing.assert_array_equal(netCDF4.Dataset("mem.nc", memory=body)["v"][:],
                                          np.arange(first, last + 1, dtype="f4"))
        assert spooled(spool) == []
        status, _, body = fetch(s.url + "big.nc.nc?v")
        assert status == 413
        text = body.decode()
        assert "would take %d bytes, more than the %d" % (600 * 1024 * 4 + 4096, 1 << 20) in text
        assert spooled(spool) == []
    finally:
        s.stop()


def json_of(server, path, ce):
    status, headers, body = get(server, path, ce)
    assert status == 200, body
    assert headers["Content-Type"] == "application/json"
    return json.loads(body)


def test_json_of_a_grid_slice_equals_the_data_response(server):
    ce = "sst[0][0:4][0:4]"
    doc = json_of(server, "demo.json", ce + "&values=stored")
    decoded = zezavu.decode(get(server, "demo.dat", ce)[2])["sst"]
    (var,) = doc["variables"]
    assert var["kind"] == "grid" and var["name"] == "sst"
    assert var["array"]["type"] == "Float32"
    assert var["array"]["dimensions"] == [{"name": "time", "size": 1}, {"name": "lat", "size": 5},
                                          {"name": "lon", "size": 5}]
    np.testing.assert_array_equal(np.array(var["array"]["values"], dtype="f4"), np.asarray(decoded))
    for m in var["maps"]:
        np.testing.assert_array_equal(m["values"], decoded.coords[m["name"]])
    assert var["attributes"]["units"] == {"type": "String", "value": "degC"}
    assert doc["attributes"]["NC_GLOBAL"]["type"] == "Container"


def test_json_of_a_sequence_selection_equals_the_data_response(server):
    ce = "stations.name,stations.temp&stations.temp>28"
    doc = json_of(server, "demo.json", ce)
    frame = zezavu.decode(get(server, "demo.dat", ce)[2])["stations"]
    (var,) = doc["variables"]
    assert var["kind"] == "sequence"
    assert [(m["name"], m["type"]) for m in var["members"]] == [("name", "String"), ("temp", "Float32")]
    rows = var["rows"]
    assert len(rows) == len(frame) == 111
    assert [r["name"] for r in rows] == frame["name"].tolist()
    np.testing.assert_array_equal(np.array([r["temp"] for r in rows], dtype="f4"), frame["temp"].to_numpy())
    # A nested sequence's value is its own rows.
    nested = json_of(server, "demo.json", "stations.wmo_id,stations.obs.hour&stations.wmo_id<10003")
    rows = nested["variables"][0]["rows"]
    assert [r["wmo_id"] for r in rows] == [10000, 10001, 10002]
    assert all(r["obs"] and all(list(o) == ["hour"] for o in r["obs"]) for r in rows)


def test_json_nan_and_fill_values_are_null(server):
    doc = json_of(server, "types.nc.json", "v_f8,sst[0][0][0:2],names,scalar")
    by_name = {v["name"]: v for v in doc["variables"]}
    assert by_name["v_f8"]["values"] == [-1e300, 0.0, 2.5, None]
    # sst is packed by Float32 attributes: -826 x 0.01 + 20 as a Float32.
    assert by_name["sst"]["array"]["values"] == [[[None, None, 11.74]]]
    assert by_name["sst"]["array"]["units"] == "degC"
    assert by_name["names"]["values"] == ["alpha", "", "gr\u00fc\u00dfe", 'say "hi"']
    assert by_name["scalar"] == {"name": "scalar", "kind": "scalar", "type": "Float64", "attributes": {}, "value": 42.5}


def test_original_file_with_ranges(server, files):
    data = (files / "types.nc").read_bytes()
    status, headers, body = get(server, "types.nc")
    assert status == 200 and body == data
    assert headers["Accept-Ranges"] == "bytes" and headers["ETag"] and headers["Last-Modified"]
    etag = headers["ETag"]
    for header, first, last in [("bytes=0-3", 0, 3), ("bytes=100-199", 100, 199), ("bytes=-10", len(data) - 10,
                                len(data) - 1), ("bytes=%d-" % (len(data) - 5), len(data) - 5, len(data) - 1),
                                ("bytes=10-999999999", 10, len(data) - 1)]:
        status, headers, body = get(server, "types.nc", headers={"Range": header})
        assert status == 206, header
        assert body == data[first:last + 1], header
        assert headers["Content-Range"] == "bytes %d-%d/%d" % (first, last, len(data))
    for header in ["bytes=%d-" % len(data), "bytes=-0"]:
        status, headers, body = get(server, "types.nc", headers={"Range": header})
        assert status == 416, header
        assert headers["Content-Range"] == "bytes */%d" % len(data)
    # A range for another version of the file gets the whole file; a known one 304.
    assert get(server, "types.nc", headers={"Range": "bytes=0-3", "If-Range": '"old"'})[0] == 200
    assert get(server, "types.nc", headers={"If-None-Match": etag})[0] == 304
    # Generated responses ignore Range.
    status, _, body = get(server, "types.nc.nc", "v_i2", headers={"Range": "bytes=0-3"})
    assert status == 200 and len(body) > 4
    status, _, body = get(server, "types.nc.json", "v_i2", headers={"Range": "bytes=0-3"})
    assert status == 200 and len(body) > 4
    assert get(server, "buoys.csv")[2] == (files / "buoys.csv").read_bytes()
    # The demo is no file; the catalogue links the files only.
    assert get(server, "demo")[0] == 404
    entries = {d["name"]: d for d in json.loads(get(server, "catalog.json")[2])["datasets"]}
    assert entries["types.nc"]["file"] == "/types.nc" and "file" not in entries["demo"]
    assert entries["demo"]["nc"] == "/demo.nc" and entries["demo"]["json"] == "/demo.json"
