"""Selecting the cells of a CF time axis by typed dates.

A typed date stands for an interval [start, end): "2023" a year,
"2023-07" a month, "2023-07-20" a day, "2023-07-20T06" an hour, and so
on to the second; "A to B" (or a slice) runs from the start of A to the end
of B. On an axis with a bounds variable, the cells whose [lower, upper)
lie within the interval are selected, or, when none does, the cell holding
its start; without bounds, the steps that fall within it. So a daily file
stamped at noon with bounds at midnight gives the 5th for "2023-01-05",
where comparing the stamps with midnight would give the 4th.

The calendar arithmetic is cftime's (every CF calendar: standard,
proleptic_gregorian, julian, noleap, all_leap, 360_day...), imported when a
date is first selected: the rest of the package does without it.
"""

import datetime
import re

import numpy as np

from .errors import Error

_DATE = re.compile(r"(\d{4})(?:-(\d{1,2})(?:-(\d{1,2})(?:[T ](\d{1,2})(?::(\d{2})(?::(\d{2})(\.\d+)?)?)?)?)?)?Z?")


def _cftime():
    try:
        import cftime
    except ImportError:
        raise Error("Selecting by date needs cftime (Debian: python3-cftime; pip: cftime)") from None
    return cftime


def _parse(text):
    """(fields, precision) of a typed date: fields year..second and
    microsecond, precision the index of the last field written."""
    m = _DATE.fullmatch(text.strip())
    if not m:
        raise Error(f"{text!r} is not a date: write YYYY, YYYY-MM, YYYY-MM-DD or YYYY-MM-DDTHH[:MM[:SS]]")
    parts = m.groups()
    precision = max(i for i, p in enumerate(parts[:6]) if p is not None)
    fields = [int(p) if p is not None else (1 if i < 3 else 0) for i, p in enumerate(parts[:6])]
    micro = int(round(float(parts[6]) * 1e6)) if parts[6] else 0
    return fields + [micro], precision


def _start_and_end(text, calendar):
    """The interval text stands for, as cftime datetimes [start, end)."""
    cftime = _cftime()
    (y, mo, d, h, mi, s, us), precision = _parse(text)
    try:
        start = cftime.datetime(y, mo, d, h, mi, s, us, calendar=calendar)
        if precision == 0:
            end = cftime.datetime(y + 1, 1, 1, calendar=calendar)
        elif precision == 1:
            end = cftime.datetime(y + mo // 12, mo % 12 + 1, 1, calendar=calendar)
        else:
            step = [None, None, datetime.timedelta(days=1), datetime.timedelta(hours=1),
                    datetime.timedelta(minutes=1), datetime.timedelta(seconds=1)][precision]
            end = start + step
    except ValueError as e:
        raise Error(f"{text!r} is no date of the {calendar} calendar: {e}") from None
    return start, end


def iso(value, units, calendar="standard"):
    """The ISO text of a time value: YYYY-MM-DDTHH:MM:SSZ, with .mmm before
    the Z only when the seconds are not whole."""
    t = _cftime().num2date(float(value), units, calendar, only_use_cftime_datetimes=True)
    text = f"{t.year:04d}-{t.month:02d}-{t.day:02d}T{t.hour:02d}:{t.minute:02d}:{t.second:02d}"
    if t.microsecond:
        text += f".{t.microsecond // 1000:03d}"
    return text + "Z"


_GREGORIAN = {"standard", "gregorian", "proleptic_gregorian"}


def as_datetime64(values, attrs):
    """The values of a CF time column (units "X since DATE") as datetime64[ns],
    missing values NaT, or None when the column is no time, its calendar has
    dates numpy cannot hold (noleap, 360_day, ...), or cftime is absent."""
    units = attrs.get("units") if attrs else None
    calendar = attrs.get("calendar", "standard") if attrs else "standard"
    units, calendar = (x[0] if isinstance(x, (list, tuple)) and len(x) == 1 else x for x in (units, calendar))
    if not isinstance(units, str) or " since " not in units or str(calendar).lower() not in _GREGORIAN:
        return None
    try:
        import cftime
    except ImportError:
        return None
    values = np.asarray(values, dtype="f8")
    present = np.isfinite(values)
    out = np.full(values.shape, np.datetime64("NaT"), dtype="datetime64[ns]")
    if present.any():
        try:
            dates = cftime.num2date(values[present], units, str(calendar).lower(),
                                    only_use_cftime_datetimes=False, only_use_python_datetimes=True)
        except (ValueError, OverflowError):
            return None
        out[present] = np.array(dates, dtype="datetime64[ns]")
    return out


class TimeAxis:
    """A CF time axis: values (numbers in units), bounds (an (n, 2) array of
    cells, or None), units ("days since 1970-01-01"), calendar and name."""

    def __init__(self, values, bounds, units, calendar="standard", name="time"):
        self.values = np.asarray(values, dtype=np.float64).ravel()
        self.bounds = None if bounds is None else np.asarray(bounds, dtype=np.float64).reshape(-1, 2)
        if self.bounds is not None and len(self.bounds) != len(self.values):
            self.bounds = None
        self.units = units
        self.calendar = (calendar or "standard").lower()
        self.name = name

    def _number(self, date):
        return float(_cftime().date2num(date, self.units, self.calendar))

    def _day(self, value):
        return iso(value, self.units, self.calendar)[:10]

    def interval(self, query):
        """[start, end) of a query (a typed date, "A to B", or a slice of
        typed dates whose ends may be None) in the axis's units."""
        if isinstance(query, slice):
            if query.step is not None:
                raise Error("a date range takes no step")
            a, b = query.start, query.stop
        elif isinstance(query, str) and " to " in query:
            a, b = (p.strip() for p in query.split(" to ", 1))
        elif isinstance(query, str):
            a = b = query
        else:
            raise TypeError(f"dates are given as text ('2023-01-05') or slices of it, not {type(query).__name__}")
        start = -np.inf if a is None else self._number(_start_and_end(str(a), self.calendar)[0])
        end = np.inf if b is None else self._number(_start_and_end(str(b), self.calendar)[1])
        return start, end

    def select(self, query):
        """(first, last): the indices of the first and last cells query
        selects. Raises Error naming the axis's first and last dates when it
        selects none."""
        shown = query if not isinstance(query, slice) else f"{query.start} to {query.stop}"
        try:
            qs, qe = self.interval(query)
        except Error as e:
            raise Error(f"{e}; {self.name} {self._extent()}") from None
        if self.bounds is not None:
            lo, hi = self.bounds.min(axis=1), self.bounds.max(axis=1)
            chosen = np.flatnonzero((lo >= qs) & (hi <= qe))
            if not len(chosen):
                chosen = np.flatnonzero((lo <= qs) & (qs < hi))
        else:
            chosen = np.flatnonzero((self.values >= qs) & (self.values < qe))
        if not len(chosen):
            raise Error(f"{shown} selects no step of {self.name}, which {self._extent()}")
        return int(chosen[0]), int(chosen[-1])

    def _extent(self):
        if not len(self.values):
            return "is empty"
        return f"runs from {self._day(self.values.min())} to {self._day(self.values.max())}"
