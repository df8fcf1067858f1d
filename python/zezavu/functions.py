"""The server's selections by coordinate values and its reductions, as
methods of Dataset: each is one request, answered by the server's subset(),
mean(), min(), max(), sum(), count() and resample() functions.

    ds.subset("sst", time="2023-01-05", lat=(-20, 0), lon=(-80, -70))
    ds.reduce("sst", "mean", "time")                  # over one or more dimensions
    ds.reduce("sst", "mean", "time", every="month")   # by calendar months (or "year")
"""

from .dataset import Dataset

REDUCTIONS = ("mean", "min", "max", "sum", "count")


def _string(text):
    """text as a quoted string of a constraint expression."""
    return '"' + str(text).replace("\\", "\\\\").replace('"', '\\"') + '"'


def _value(v):
    return v if isinstance(v, str) else repr(v)


def subset_clauses(**clauses):
    """The clauses of subset() for dim=value (the cell holding the value, or
    the nearest), dim=(a, b) or dim=slice(a, b) (a to b inclusive; either
    end may be None), or dim="a<dim<b" as written. Values are numbers or
    ISO dates."""
    out = []
    for dim, v in clauses.items():
        if isinstance(v, slice):
            v = (v.start, v.stop)
        if isinstance(v, tuple):
            a, b = v
            if a is not None and b is not None:
                out.append(f"{dim}={_value(a)}:{_value(b)}")
            elif a is not None:
                out.append(f"{dim}>={_value(a)}")
            elif b is not None:
                out.append(f"{dim}<={_value(b)}")
        elif isinstance(v, str) and any(op in v for op in "<>") and dim in v:
            out.append(v)
        else:
            out.append(f"{dim}={_value(v)}")
    return out


def subset_expression(var, **clauses):
    """The constraint expression of Dataset.subset."""
    return "subset(" + ",".join([var] + [_string(c) for c in subset_clauses(**clauses)]) + ")"


def reduce_expression(var, how, *dims, every=None):
    """The constraint expression of Dataset.reduce."""
    if how not in REDUCTIONS:
        raise ValueError(f"how is one of {', '.join(REDUCTIONS)}, not {how!r}")
    if every is not None:
        if len(dims) != 1:
            raise ValueError("resampling takes one time dimension")
        return f"resample({var},{_string(dims[0])},{_string(every)},{_string(how)})"
    if not dims:
        raise ValueError("name the dimensions to reduce over")
    return f"{how}(" + ",".join([var] + [_string(d) for d in dims]) + ")"


def subset(dataset, var, **clauses):
    """The cells of var that clauses on its coordinates select, with its
    maps for a grid (a GridArray), selected on the server."""
    return dataset.fetch(subset_expression(var, **clauses))[var.split(".")[-1]]


def reduce(dataset, var, how, *dims, every=None):
    """var reduced on the server by how (mean, min, max, sum or count) over
    the dimensions dims, or with every="month" or "year" over each period
    of its time dimension's calendar. Fill, missing and out-of-range values
    are left out and packed values unpacked: Float64 values (Int32 counts)."""
    return dataset.fetch(reduce_expression(var, how, *dims, every=every))[var.split(".")[-1]]


Dataset.subset = subset
Dataset.reduce = reduce
