"""Sequences into pandas: a CSV file against pandas reading the file, and
the demo's nested sequence against the server's own CSV of the same rows."""

import urllib.parse

import numpy as np
import pandas as pd
import pytest

import zezavu


@pytest.fixture(scope="module")
def buoys(server):
    return zezavu.open_url(server.url + "buoys.csv")["buoys"]


@pytest.fixture(scope="module")
def stations(server):
    return zezavu.open_url(server.url + "demo")["stations"]


@pytest.fixture(scope="module")
def csv_frame(files):
    return pd.read_csv(files / "buoys.csv", keep_default_na=False, na_values={"lat": [""], "temp": [""]})


@pytest.mark.parametrize("columns,where,query", [
    (None, None, None),
    (["temp", "station", "sea level"], None, None),
    (None, "temp>28", "temp > 28"),
    (["station", "count"], ["temp>=28", 'station=~"Buoy.*"'], 'temp >= 28 and station.str.startswith("Buoy")'),
    (["note"], 'note="windy, wet"', 'note == "windy, wet"'),
    (None, "temp>99", "temp > 99"),
])
def test_flat_sequence_equals_pandas_reading_the_file(buoys, csv_frame, columns, where, query):
    got = buoys.to_pandas(columns=columns, where=where)
    want = csv_frame if query is None else csv_frame.query(query, engine="python")
    want = want[columns] if columns else want
    assert list(got.columns) == list(want.columns)
    assert len(got) == len(want)
    for c in want.columns:
        if want[c].dtype == object:
            assert got[c].dtype == object and list(got[c]) == list(want[c])
            assert all(type(s) is str for s in got[c])
        else:
            # Whole-number columns travel as Int32, the others as Float64.
            assert got[c].dtype == (np.int32 if want[c].dtype.kind == "i" else np.float64)
            np.testing.assert_array_equal(got[c].to_numpy(), want[c].to_numpy())


@pytest.mark.parametrize("columns,where", [
    (["name", "temp", "obs.hour", "obs.temp"], "obs.temp>29.5"),
    (["name", "wmo_id", "obs.temp"], ["temp>28", "obs.hour<12"]),
    (None, 'name="ST0003"'),
])
def test_nested_sequence_is_flattened_with_parent_columns_repeated(server, stations, columns, where):
    got = stations.to_pandas(columns=columns, where=where)
    cols = columns or ["name", "lat", "lon", "wmo_id", "temp", "obs.hour", "obs.temp"]
    clauses = [where] if isinstance(where, str) else where
    ce = ",".join("stations." + c for c in cols) + "".join("&stations." + w for w in clauses)
    # The line after the header gives the columns' units.
    want = pd.read_csv(server.url + "demo.csv?" + urllib.parse.quote(ce, safe=",[]"), skiprows=[1])
    want.columns = [c[len("stations."):] for c in want.columns]
    assert len(got) == len(want) > 0
    assert list(got.columns) == cols
    for c in cols:
        if want[c].dtype == object:
            assert list(got[c]) == list(want[c])
        else:
            # The CSV carries six significant digits.
            np.testing.assert_allclose(got[c].to_numpy(), want[c].to_numpy(), rtol=1e-5)
    # One row per inner row; the parent's values repeat on each.
    parent = [c for c in cols if "." not in c and c != "name"]
    assert (got.groupby("name")[parent].nunique() == 1).all().all()
    assert got["obs.temp"].dtype == np.float32 and got["name"].dtype == object


def test_bad_column_and_not_a_sequence(buoys, server):
    with pytest.raises(KeyError, match="nosuch"):
        buoys.to_pandas(columns=["nosuch"])
    with pytest.raises(TypeError, match="not a sequence"):
        zezavu.open_url(server.url + "demo")["elevation"].to_pandas()
    with pytest.raises(TypeError, match="to_pandas"):
        buoys[0]


def test_iso_time_column_is_datetime64(server, files):
    # A CSV column of ISO 8601 times is served as CF time, which pandas gets
    # as timestamps (UTC, offsets applied; an empty field is NaT).
    (files / "obs_times.csv").write_text(
        "station,time,temp\nA,2023-01-05T12:00:00Z,1.5\nB,2023-01-06T01:30:00+02:00,2\nC,,3\n", encoding="utf-8")
    frame = zezavu.open_url(server.url + "obs_times.csv")["obs_times"].to_pandas()
    assert frame["time"].dtype == np.dtype("datetime64[ns]")
    assert list(frame["time"][:2]) == [pd.Timestamp("2023-01-05T12:00:00"), pd.Timestamp("2023-01-05T23:30:00")]
    assert pd.isna(frame["time"][2])
    assert list(frame["temp"]) == [1.5, 2.0, 3.0]
