"""64-bit integers given back their type. The protocol has no 64-bit integer,
so the server sends them as Float64 with the attribute zezavu_original_type
("Int64" or "UInt64"); the values are restored to int64 or uint64 when every
one of them is that integer exactly, and kept as float64, with a warning
saying why, when one is not."""

import numpy as np

from .errors import warn

_TYPES = {"Int64": np.dtype("i8"), "UInt64": np.dtype("u8")}
# The type's range as doubles: [low, high). 2^63 and 2^64 are doubles, and
# every double below them that is integral is an integer of the type exactly.
_RANGES = {"Int64": (-(2.0 ** 63), 2.0 ** 63), "UInt64": (0.0, 2.0 ** 64)}


def original_type(attrs):
    t = attrs.get("zezavu_original_type") if attrs else None
    if isinstance(t, (list, tuple, np.ndarray)) and len(t) == 1:
        t = t[0]
    return t if t in _TYPES else None


def _why_not(values, t):
    """Why values cannot be the integers of type t, or None when they can."""
    low, high = _RANGES[t]
    bad = ~np.isfinite(values)
    if bad.any():
        return f"it holds {values[bad][0]!r}, which is no integer"
    bad = values != np.floor(values)
    if bad.any():
        return f"it holds {values[bad][0]!r}, which is no integer"
    bad = (values < low) | (values >= high)
    if bad.any():
        return f"it holds {values[bad][0]!r}, outside the range of {t}"
    return None


def restore(values, attrs, name):
    """values (a float64 array or scalar of the variable name with attrs)
    as int64/uint64 when its attributes say it was one and every value is
    exact; otherwise values as they are (with a ZezavuWarning when the
    integer type could not be restored)."""
    t = original_type(attrs)
    if t is None:
        return values
    array = np.asarray(values)
    if array.dtype != np.float64:
        return values
    why = _why_not(array.ravel(), t)
    if why is not None:
        warn(f"{name} was {t} in its file but is kept as float64: {why}")
        return values
    restored = array.astype(_TYPES[t])
    if isinstance(values, np.ndarray):
        # Keeps a GridArray's maps and dimension names.
        out = restored.view(type(values))
        if hasattr(values, "coords"):
            out.coords, out.dims = values.coords, values.dims
        return out
    return restored[()]


def dtype_of(attrs, dtype):
    t = original_type(attrs)
    return _TYPES[t] if t is not None and dtype == np.float64 else dtype
