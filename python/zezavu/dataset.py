"""Datasets read lazily from a server: a Dataset holds the declarations and
attributes; indexing a Variable fetches exactly the hyperslab asked for."""

import operator
import re

import numpy as np

from . import _core, _http, _integers, _repr, _urls, times
from .errors import ResponseError, ServerError, warn

_DTYPES = {
    "Byte": np.dtype("u1"),
    "Int16": np.dtype("i2"),
    "UInt16": np.dtype("u2"),
    "Int32": np.dtype("i4"),
    "UInt32": np.dtype("u4"),
    "Float32": np.dtype("f4"),
    "Float64": np.dtype("f8"),
    "String": np.dtype("O"),
    "Url": np.dtype("O"),
}

class GridArray(np.ndarray):
    """The array of a Grid, with its maps: coords maps each dimension name to
    the map values of the selection, dims names the dimensions in order.
    Arrays derived from it with another shape drop both."""

    def __new__(cls, values, coords, dims):
        obj = np.asarray(values).view(cls)
        obj.coords = dict(coords)
        obj.dims = tuple(dims)
        return obj

    def __array_finalize__(self, obj):
        same = obj is not None and getattr(obj, "shape", None) == self.shape
        self.coords = getattr(obj, "coords", None) if same else None
        self.dims = getattr(obj, "dims", None) if same else None


def _frame(columns):
    import pandas as pd

    return pd.DataFrame(columns)


def _python_value(v):
    """A decoded value in its Python form: grids as GridArray, sequences as
    DataFrames, structures as dicts."""
    if isinstance(v, tuple):
        if v[0] == "Grid":
            _, array, maps, dims = v
            if array is None:
                return {name: values for name, values in maps.items()}
            return GridArray(array, {d: maps[d] for d in dims if d in maps}, dims)
        if v[0] == "Sequence":
            return _frame(v[1])
    if isinstance(v, dict):
        return {k: _python_value(x) for k, x in v.items()}
    return v


def decode(data):
    """The variables of a data response already in hand (bytes, bytearray,
    memoryview, or a file's contents) as {name: value}: numbers as numpy
    arrays or scalars, strings as str, grids as GridArray, structures as
    dicts, sequences as pandas DataFrames."""
    return {name: _python_value(v) for name, v in _core.decode(data)}


def open_url(url, *, gzip=False, timeout=60, retries=2, token=None):
    """The dataset at url (http:// or https://): its declarations and
    attributes, read now; values are read when a variable is indexed.

    url is the dataset's address or any the server's page shows for it: a
    response's suffix (.dds, .das, .ddx, .dat, .html, .csv, .nc, .json ...)
    is dropped, and a constraint expression (?sst[0:1][0:10][0:10],
    ?stations.name&stations.temp>28) is kept as the dataset's selection:
    only the variables it names, each the hyperslab it gives (indices then
    count within it), its clauses applied to to_pandas. The dataset's repr
    says what was dropped and kept, and a ZezavuWarning names a kept
    expression.

    The declarations and attributes are always asked for compressed; gzip
    asks for compressed data responses too, worth it on a slow network for
    values that compress (the server compresses at some tens of MB/s, far
    below loopback or a LAN). timeout is in seconds, for each request;
    retries the number of times a request that could not reach the server
    (refused, reset, timed out) is tried again, waiting 0.25 s, 0.5 s, 1 s
    ... between tries. token is sent as a bearer token with every request
    (default: the ZEZAVU_TOKEN environment variable); a server that asks
    for HTTP Basic gets the user and password of the URL (user:pw@host) or
    of the host's entry in the netrc file (NETRC, or ~/.netrc)."""
    clean, credentials = _http.split_credentials(url)
    address = _urls.Address(clean)
    selection = _urls.parse_expression(address.expression) if address.expression else None
    client = _http.Client(timeout=timeout, retries=retries, token=token, credentials=credentials)
    try:
        desc = _describe(client, address.url)
    except ServerError as e:
        if address.fallback is None or e.status != 404:
            raise
        address.use_fallback()
        try:
            desc = _describe(client, address.url)
        except ServerError as other:
            # Neither is a dataset: the error names the address as given.
            if other.status != 404:
                raise
            raise e from None
    ds = Dataset(address.url, desc, gzip=gzip, client=client)
    ds.opened_from = None if address.dropped is None and not address.expression else clean
    ds.dropped_suffix = address.dropped
    if selection is not None:
        ds._select(address.expression, *selection)
        warn(f"open_url kept the URL's expression {address.expression}: the dataset holds "
             f"{', '.join(ds.variables) or 'no variable'} as it selects")
    return ds


def _describe(client, base):
    """The declarations and attributes of the dataset at base: the DDX, which
    holds both in one response, or from a server that sends none the DDS and
    the DAS."""
    try:
        return _core.describe_ddx(client.get_text(base + ".ddx", True))
    except ServerError as e:
        if e.status not in (400, 404, 501):
            raise
        # A server that knows no such dataset says so for the DDS too.
        if e.code == 1003:
            raise
    dds = client.get_text(base + ".dds", True)
    das = client.get_text(base + ".das", True)
    return _core.describe(dds, das)


def _ce_path(path):
    return ".".join(_core.ce_name(p) for p in path)


def _pick(value, path):
    """The part of a decoded top-level value at path (names below it)."""
    for name in path:
        if isinstance(value, tuple) and value[0] == "Grid":
            _, array, maps, _dims = value
            value = maps[name] if name in maps else array
        elif isinstance(value, dict):
            value = value[name]
        else:
            # A grid's array asked for alone comes back as an array of the
            # grid's name.
            break
    return value


def _extract(decoded, path):
    """The value at path in a decoded response. A grid's array or map asked
    for alone comes back as a top-level variable of its own name."""
    found = dict(decoded)
    for i, name in enumerate(path):
        if name in found:
            return _pick(found[name], path[i + 1:])
    if len(found) == 1:
        return next(iter(found.values()))
    raise ResponseError(f"The response has no variable {'.'.join(path)}")


def _hyperslab(key, shape):
    """The index ranges of key over shape, and what numpy then applies to the
    fetched values (dropping integer-indexed dimensions, reversing negative
    steps). Returns (ranges or None when nothing is selected, post, out_shape)."""
    if not isinstance(key, tuple):
        key = (key,)
    dots = [n for n, k in enumerate(key) if k is Ellipsis]
    if len(dots) > 1:
        raise IndexError("an index can only have a single ellipsis ('...')")
    if dots:
        i = dots[0]
        key = key[:i] + (slice(None),) * max(0, len(shape) - len(key) + 1) + key[i + 1:]
    if len(key) > len(shape):
        raise IndexError(f"too many indices: {len(key)} for {len(shape)} dimensions")
    key = key + (slice(None),) * (len(shape) - len(key))
    ranges, post, out_shape = [], [], []
    empty = False
    for k, n in zip(key, shape):
        if isinstance(k, slice):
            r = range(*k.indices(n))
            out_shape.append(len(r))
            if len(r) == 0:
                empty = True
                ranges.append(None)
                post.append(slice(None))
            elif r.step > 0:
                ranges.append((r.start, r.step, r[-1]))
                post.append(slice(None))
            else:
                ranges.append((r[-1], -r.step, r.start))
                post.append(slice(None, None, -1))
        else:
            try:
                i = operator.index(k)
            except TypeError:
                raise TypeError("variables are indexed with integers, slices and '...'; "
                                f"got {type(k).__name__} (index the fetched array for more)") from None
            if not -n <= i < n:
                raise IndexError(f"index {i} is out of bounds for a dimension of size {n}")
            i %= n
            ranges.append((i, 1, i))
            post.append(0)
    return (None if empty else ranges), tuple(post), tuple(out_shape)


def _ce_ranges(ranges):
    return "".join(f"[{a}]" if a == c else (f"[{a}:{c}]" if b == 1 else f"[{a}:{b}:{c}]")
                   for a, b, c in ranges)


class Variable:
    """A variable of a dataset: name, path (the names from the dataset down),
    type (the element type's name), kind (scalar, array, grid, structure,
    sequence), dtype, shape, dims, attrs; members (structures, sequences)
    and maps (grids) are Variables too.

    var[key] fetches the values key selects (integers, slices with any step,
    '...') in one request and returns a numpy array of that shape; a grid
    gives a GridArray carrying its maps' values as coords; a scalar a numpy
    scalar or str; a structure a dict. A sequence is read with to_pandas."""

    def __init__(self, dataset, desc, path):
        self._dataset = dataset
        self.name = desc["name"]
        self.path = tuple(path)
        self.kind = desc["kind"]
        self.type = desc["type"]
        self.attrs = desc["attrs"]
        self.members = {}
        self.maps = {}
        self.array = None
        if self.kind == "grid":
            self.array = Variable(dataset, desc["array"], self.path + (desc["array"]["name"],))
            self.maps = {m["name"]: Variable(dataset, m, self.path + (m["name"],)) for m in desc["maps"]}
            self.dims = self.array.dims
            self.shape = self.array.shape
            self.type = self.array.type
            if not self.attrs:
                self.attrs = self.array.attrs
        else:
            self.dims = tuple(d or f"{'.'.join(self.path)}_dim{i}" for i, (d, _) in enumerate(desc["dims"]))
            self.shape = tuple(n for _, n in desc["dims"])
        for m in desc.get("members", ()):
            self.members[m["name"]] = Variable(dataset, m, self.path + (m["name"],))
        self.dtype = _integers.dtype_of(self.attrs, _DTYPES.get(self.type, np.dtype("O")))
        if self.array is not None:
            self.dtype = self.array.dtype
        # The hyperslab of the dataset's selection, (start, step, stop) per
        # dimension; indexing counts within it.
        self._base = None

    def _restrict(self, ranges):
        """Makes this variable the hyperslab ranges of itself (a grid's array
        and maps alike)."""
        if len(ranges) != len(self.shape):
            raise ValueError(f"{'.'.join(self.path)} has {len(self.shape)} dimensions, "
                             f"the URL's expression gives {len(ranges)}")
        for (a, b, c), n in zip(ranges, self.shape):
            if not (0 <= a <= c < n and b > 0):
                raise ValueError(f"{'.'.join(self.path)}: [{a}:{b}:{c}] is outside a dimension of size {n}")
        self._base = list(ranges)
        self.shape = tuple(len(range(a, c + 1, b)) for a, b, c in ranges)
        if self.array is not None:
            self.array._restrict(ranges)
            for d, r in zip(self.dims, ranges):
                if d in self.maps:
                    self.maps[d]._restrict([r])

    @property
    def ndim(self):
        return len(self.shape)

    @property
    def size(self):
        return int(np.prod(self.shape, dtype=np.int64))

    def __repr__(self):
        return _repr.variable_text(self)

    def _repr_html_(self):
        return _repr.variable_html(self)

    def __len__(self):
        if not self.shape:
            raise TypeError("len() of a scalar variable")
        return self.shape[0]

    def __array__(self, dtype=None):
        values = np.asarray(self[...])
        return values if dtype is None else values.astype(dtype)

    def constraint(self, key=()):
        """The constraint expression that key (as for indexing) makes, and what
        indexing then does to the values; (None, ...) when key selects none."""
        ranges, post, out_shape = _hyperslab(key, self.shape)
        if ranges is None:
            return None, post, out_shape
        if self._base is not None:
            ranges = [(A + a * S, b * S, A + c * S) for (a, b, c), (A, S, _C) in zip(ranges, self._base)]
        return _ce_path(self.path) + _ce_ranges(ranges), post, out_shape

    def __getitem__(self, key):
        if isinstance(key, str):
            if key in self.members:
                return self.members[key]
            if key in self.maps:
                return self.maps[key]
            raise KeyError(f"{'.'.join(self.path)} has no member {key!r}")
        if self.kind == "sequence":
            raise TypeError(f"{'.'.join(self.path)} is a sequence: read it with to_pandas()")
        ce, post, out_shape = self.constraint(key)
        if ce is None:
            empty = np.empty(out_shape, self.dtype)
            if self.kind == "grid":
                return GridArray(empty, {}, self.dims)
            return empty
        return self._from_response(self._dataset._fetch(ce), post, out_shape)

    def _from_response(self, decoded, post, out_shape):
        """This variable's value in a decoded response, as indexing gives it
        (post and out_shape as constraint made them)."""
        value = _extract(decoded, self.path)
        if self.kind == "grid":
            _, array, maps, dims = value
            array = array[post]
            kept = [d for d, p in zip(dims, post) if not isinstance(p, int)]
            coords = {}
            for d, p in zip(dims, post):
                if d in maps and not isinstance(p, int):
                    coords[d] = maps[d][p]
            return self._restored(GridArray(array, coords, kept))
        value = self._restored(_python_value(value))
        if isinstance(value, np.ndarray):
            value = value[post]
            # An integer index into strings gives a str.
            if isinstance(value, np.ndarray) and value.shape != out_shape:
                raise ResponseError(f"{'.'.join(self.path)}: the server sent shape {value.shape} "
                                    f"for {out_shape}")
        return value

    def read(self):
        """All of the variable's values (var[...])."""
        return self[...]

    def _restored(self, value):
        """A value read from this variable with its 64-bit integers given back
        their type (see _integers)."""
        name = ".".join(self.path)
        if isinstance(value, GridArray) and self.array is not None:
            coords = {d: self.maps[d]._restored(c) if d in self.maps else c
                      for d, c in (value.coords or {}).items()}
            out = _integers.restore(value, self.array.attrs or self.attrs, name)
            out.coords, out.dims = coords, value.dims
            return out
        if isinstance(value, dict):
            parts = {**self.maps, **self.members}
            return {k: parts[k]._restored(v) if k in parts else v for k, v in value.items()}
        if isinstance(value, (np.ndarray, np.floating)):
            return _integers.restore(value, self.attrs, name)
        if type(value).__name__ == "DataFrame":
            for column in value.columns:
                v = self
                for part in str(column).split("."):
                    v = v.members.get(part) if v is not None else None
                if v is not None and _integers.original_type(v.attrs):
                    value[column] = _integers.restore(value[column].to_numpy(), v.attrs, f"{name}.{column}")
                elif v is not None and value[column].dtype.kind == "f":
                    # A CF time column (a CSV column of ISO dates is served so)
                    # is a column of pandas timestamps.
                    stamps = times.as_datetime64(value[column].to_numpy(), v.attrs)
                    if stamps is not None:
                        value[column] = stamps
        return value

    def sel(self, **dates):
        """The values of the cells of time axes that typed dates select, as
        var[...] gives them: var.sel(time="2023-01-05") (a day),
        sel(time="2023-07") (a month), sel(time="2023") (a year),
        sel(time="2023-01-05T06") (an hour, and so on to the second),
        sel(time=slice("2023-03", "2023-05")) (from the start of March to
        the end of May; either end may be None). With a CF bounds variable
        the cells lying wholly within the dates are chosen (or, when none
        does, the cell holding the first instant); without one, the steps
        within them. Any CF calendar; needs cftime. A date outside the axis
        raises zezavu.Error naming the axis's first and last dates."""
        key = [slice(None)] * len(self.shape)
        for dim, query in dates.items():
            if dim not in self.dims:
                raise KeyError(f"{'.'.join(self.path)} has no dimension {dim!r} (it has {', '.join(self.dims)})")
            first, last = self._dataset.time_axis(dim).select(query)
            key[self.dims.index(dim)] = slice(first, last + 1)
        return self[tuple(key)]

    def _qualify(self, clause):
        """A selection clause written with the sequence's own member names
        (temp>28, obs.hour<6, name="x") with those names made full paths."""
        prefix = _ce_path(self.path) + "."
        names = set()

        def collect(v, rel):
            for m in v.members.values():
                names.add(rel + m.name)
                collect(m, rel + m.name + ".")
        collect(self, "")

        def repl(m):
            word = m.group(0)
            if word.startswith('"'):
                return word
            return prefix + word if word in names else word
        return re.sub(r'"(?:[^"\\]|\\.)*"|(?<![\w.%])[A-Za-z_][\w.]*', repl, clause)

    def to_pandas(self, columns=None, where=None):
        """The rows of a sequence as a pandas DataFrame.

        columns names the members to read (all when None), nested ones with
        a dot (obs.hour). where is a selection clause, or a list of them, all
        of which must hold, written with the sequence's member names
        ("temp>28", 'name="ST0005"'); the server applies it. A nested
        sequence is flattened: one row per row of the inner sequence, each
        repeating its parent row's values (a parent row whose inner
        sequence has no selected row does not appear). Strings are str,
        numbers keep their type."""
        if self.kind != "sequence":
            raise TypeError(f"{'.'.join(self.path)} is not a sequence")
        if columns is None:
            ce = _ce_path(self.path)
        else:
            if isinstance(columns, str):
                columns = [columns]
            for c in columns:
                v = self
                for part in c.split("."):
                    if part not in v.members:
                        raise KeyError(f"{'.'.join(self.path)} has no member {c!r}")
                    v = v.members[part]
            ce = ",".join(_ce_path(self.path + tuple(c.split("."))) for c in columns)
        if where:
            clauses = [where] if isinstance(where, str) else list(where)
            ce += "".join("&" + self._qualify(c) for c in clauses)
        ce += "".join("&" + c for c in self._dataset.clauses)
        value = _extract(self._dataset._fetch(ce), self.path)
        if not (isinstance(value, tuple) and value[0] == "Sequence"):
            raise ResponseError(f"{'.'.join(self.path)}: the server did not send a sequence")
        frame = _frame(value[1])
        if columns is not None and set(columns) <= set(frame.columns):
            frame = frame[list(columns)]
        return self._restored(frame)


def _global_attrs(attrs):
    """The dataset's own attributes: those of the global containers (NC_GLOBAL
    and other names ending in _GLOBAL) at the top, any other container that
    matched no variable as a dict."""
    out = {}
    for name, value in attrs.items():
        if isinstance(value, dict) and (name == "NC_GLOBAL" or name.endswith("_GLOBAL")):
            out.update(value)
        else:
            out[name] = value
    return out


class Dataset:
    """A dataset on a server: url, name, attrs (the global attributes),
    variables (the top-level Variables by name). ds["x"] and ds["s.member"]
    give Variables; fetch(ce) runs a constraint expression of your own."""

    def __init__(self, url, desc, gzip=False, client=None):
        self.url = url
        self.name = desc["name"]
        self._gzip = gzip
        self._client = client or _http.Client()
        self.variables = {v["name"]: Variable(self, v, (v["name"],)) for v in desc["variables"]}
        self.attrs = _global_attrs(desc["attrs"])
        self._time_axes = {}
        # What open_url did with the URL it was given (see open_url).
        self.opened_from = None
        self.dropped_suffix = None
        self.expression = ""
        self.clauses = []

    def _select(self, expression, items, clauses):
        """Keeps the variables and hyperslabs of an expression's projection
        (all variables without one) and its selection clauses."""
        self.expression = expression
        self.clauses = list(clauses)
        if not items:
            return
        kept = {}
        for path, ranges in items:
            top = path.split(".")[0]
            if top not in self.variables:
                raise KeyError(f"the URL's expression names {path!r}, which {self.name} does not have "
                               f"(it has {', '.join(self.variables)})")
            kept[top] = self.variables[top]
            v = self[path]
            if v.kind != "grid" and len(v.path) > 1:
                parent = self[".".join(v.path[:-1])]
                if parent.kind == "grid" and v.name == parent.array.name:
                    v = parent  # a grid's array selected alone: the grid, maps and all
            if ranges:
                v._restrict(ranges)
        self.variables = kept

    @property
    def dims(self):
        """{dimension name: size} over the variables and the members of
        structures, first seen first."""
        out = {}

        def walk(v):
            for d, n in zip(v.dims, v.shape):
                out.setdefault(d, n)
            for m in v.members.values():
                walk(m)
        for v in self.variables.values():
            walk(v)
        return out

    def __getitem__(self, name):
        parts = name.split(".")
        if parts[0] not in self.variables:
            raise KeyError(f"{self.name} has no variable {name!r} (it has {', '.join(self.variables)})")
        v = self.variables[parts[0]]
        for p in parts[1:]:
            v = v[p]
        return v

    def __contains__(self, name):
        try:
            self[name]
        except KeyError:
            return False
        return True

    def __iter__(self):
        return iter(self.variables)

    def keys(self):
        return self.variables.keys()

    def __repr__(self):
        return _repr.dataset_text(self)

    def _repr_html_(self):
        return _repr.dataset_html(self)

    def _fetch(self, ce):
        return self._client.get_data(_http.with_query(self.url + ".dat", ce), self._gzip)

    def fetch(self, ce):
        """The variables the constraint expression ce selects, as decode gives
        them ({name: value})."""
        out = {}
        for name, v in self._fetch(ce):
            value = _python_value(v)
            out[name] = self.variables[name]._restored(value) if name in self.variables else value
        return out

    def read_together(self, variables):
        """The whole values of several variables of this dataset in one
        request, each as var[...] gives it, in their order."""
        wanted = [(v, *v.constraint()) for v in variables]
        ces = [ce for _v, ce, _post, _shape in wanted if ce is not None]
        decoded = self._fetch(",".join(ces)) if ces else []
        return [np.empty(shape, v.dtype) if ce is None else v._from_response(decoded, post, shape)
                for v, ce, post, shape in wanted]

    def _coordinate(self, dim):
        """The variable holding the values of dimension dim: a top-level one
        of its name, or else a map of that name in a grid."""
        if dim in self.variables and self.variables[dim].kind != "grid":
            return self.variables[dim]
        for v in self.variables.values():
            if dim in v.maps:
                return v.maps[dim]
        if dim in self.variables:
            return self.variables[dim]
        raise KeyError(f"{self.name} has no coordinate variable {dim!r}")

    def time_axis(self, dim="time"):
        """The time axis of dimension dim (a zezavu.times.TimeAxis): its
        values, its CF bounds variable's cells when it names one, its units
        and calendar. Read once, then kept."""
        if dim not in self._time_axes:
            coord = self._coordinate(dim)
            units = coord.attrs.get("units")
            if not isinstance(units, str) or " since " not in units:
                raise KeyError(f"{dim} of {self.name} is not a time axis (units {units!r})")
            values = np.asarray(coord.read(), dtype=np.float64)
            bounds = None
            bounds_name = coord.attrs.get("bounds")
            if isinstance(bounds_name, str) and bounds_name in self:
                bounds = np.asarray(self[bounds_name].read(), dtype=np.float64)
            calendar = coord.attrs.get("calendar", "standard")
            self._time_axes[dim] = times.TimeAxis(values, bounds, units, calendar, dim)
        return self._time_axes[dim]
