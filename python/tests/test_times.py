"""Dates selected by their cells: every shared case of tests/cases/cf_time.json
through the selection itself, and Variable.sel against a served file."""

import json
import sys
from pathlib import Path

import netCDF4
import numpy as np
import pytest

import zezavu
from conftest import Server
from zezavu import times

CASES = json.loads((Path(__file__).resolve().parents[2] / "tests" / "cases" / "cf_time.json").read_text())


@pytest.mark.parametrize("case", CASES["conversions"], ids=lambda c: f"{c['calendar']}-{c['units']}-{c['value']}")
def test_conversions(case):
    assert times.iso(case["value"], case["units"], case["calendar"]) == case["iso"]


@pytest.mark.parametrize("case", CASES["selections"], ids=lambda c: f"{c['calendar']}-{c['name']}")
def test_selections(case):
    axis = times.TimeAxis(case["values"], case["bounds"], case["units"], case["calendar"])
    if case.get("error"):
        first, last = (times.iso(v, case["units"], case["calendar"])[:10]
                       for v in (min(case["values"]), max(case["values"])))
        with pytest.raises(zezavu.Error, match=f"runs from {first} to {last}"):
            axis.select(case["query"])
    else:
        assert axis.select(case["query"]) == (case["first"], case["last"])


def test_slices_and_bad_dates():
    days = np.arange(0.5, 365)  # 2023, noon-stamped
    axis = times.TimeAxis(days, np.stack([days - 0.5, days + 0.5], axis=1), "days since 2023-01-01", "noleap")
    assert axis.select(slice("2023-03", "2023-05")) == (59, 150)
    assert axis.select(slice(None, "2023-01-02")) == (0, 1)
    assert axis.select(slice("2023-12-31", None)) == (364, 364)
    with pytest.raises(zezavu.Error, match="no date of the noleap calendar.*runs from 2023-01-01 to 2023-12-31"):
        axis.select("2023-02-29")
    with pytest.raises(zezavu.Error, match="is not a date"):
        axis.select("5 January")


@pytest.fixture(scope="module")
def daily(tmp_path_factory):
    """A year of noon-stamped days with their bounds, and hourly points of a
    360-day calendar without bounds."""
    folder = tmp_path_factory.mktemp("dates")
    with netCDF4.Dataset(folder / "daily.nc", "w", format="NETCDF4") as d:
        d.createDimension("time", 365)
        d.createDimension("nv", 2)
        t = d.createVariable("time", "f8", ("time",))
        t.units = "days since 2023-01-01"
        t.calendar = "standard"
        t.bounds = "time_bnds"
        t[:] = np.arange(365) + 0.5
        b = d.createVariable("time_bnds", "f8", ("time", "nv"))
        b[:] = np.stack([np.arange(365), np.arange(365) + 1.0], axis=1)
        v = d.createVariable("day", "i4", ("time",))
        v[:] = np.arange(1, 366)
    with netCDF4.Dataset(folder / "hourly.nc", "w", format="NETCDF4") as d:
        d.createDimension("time", 24 * 90)
        t = d.createVariable("time", "f8", ("time",))
        t.units = "hours since 2023-01-01 00:00:00"
        t.calendar = "360_day"
        t[:] = np.arange(24 * 90)
        d.createVariable("hour", "i4", ("time",))[:] = np.arange(24 * 90)
    s = Server(folder, tmp_path_factory.mktemp("log") / "access.log")
    yield s
    s.stop()


def test_sel_reads_the_cells_of_a_served_axis(daily):
    ds = zezavu.open_url(daily.url + "daily.nc")
    # Noon stamps compared with midnight would give the 4th.
    assert ds["day"].sel(time="2023-01-05").tolist() == [5]
    assert ds["day"].sel(time="2023-02").tolist() == list(range(32, 60))
    assert ds["day"].sel(time=slice("2023-03", "2023-05")).tolist() == list(range(60, 152))
    with pytest.raises(zezavu.Error, match="runs from 2023-01-01 to 2023-12-31"):
        ds["day"].sel(time="2024-01-01")
    hourly = zezavu.open_url(daily.url + "hourly.nc")
    # The 360-day calendar's 30 February.
    assert hourly["hour"].sel(time="2023-02-30").tolist() == list(range(59 * 24, 60 * 24))
    with pytest.raises(KeyError, match="no dimension"):
        ds["day"].sel(depth="2023")


def test_without_cftime_only_dates_are_refused(server, monkeypatch):
    monkeypatch.setitem(sys.modules, "cftime", None)
    ds = zezavu.open_url(server.url + "types.nc")
    assert ds["v_f8"].read().shape == (4,)
    with pytest.raises(zezavu.Error, match="needs cftime"):
        ds["sst"].sel(time="1970-02")
