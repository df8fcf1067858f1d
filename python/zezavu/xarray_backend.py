"""The xarray backend "zezavu": xr.open_dataset(url, engine="zezavu").

Variables stay on the server until indexed: each is a BackendArray whose
basic indexing becomes one hyperslab request. What xarray reads as it
opens a dataset (coordinates, their bounds, strings) comes in one request
at the open and stays in memory. Attributes pass through as
the server sends them, and xarray's own CF decoding does the rest
(scale_factor/add_offset, _FillValue/missing_value, time units).

How the dataset maps onto xarray:
- an Array or scalar is a variable with its dimension names (an unnamed
  dimension is called PATH_dimN);
- a Grid is its array, with its maps as coordinates (a map with a variable
  of its own name at the top uses that variable);
- the members of a Structure (or a netCDF-4 group) are variables named by
  their path: profiles.temp, g.sub.depth;
- Sequences are left out: read them with Dataset.to_pandas;
- the global attributes (NC_GLOBAL) are the dataset's attrs.
"""

import numpy as np
from xarray import Dataset as XDataset
from xarray import Variable as XVariable
from xarray import conventions
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from .dataset import open_url


class ZezavuBackendArray(BackendArray):
    """A variable on the server; xarray's basic indexers become one request
    for that hyperslab."""

    def __init__(self, variable):
        self.variable = variable
        self.shape = variable.shape
        self.dtype = variable.dtype

    def __getitem__(self, key):
        return indexing.explicit_indexing_adapter(
            key, self.shape, indexing.IndexingSupport.BASIC, self._raw_indexing_method)

    def _raw_indexing_method(self, key):
        return np.asarray(self.variable[key])


def _attrs(attrs):
    # Containers (dicts) are not attribute values in xarray.
    return {k: v for k, v in attrs.items() if not isinstance(v, dict)}


def _collect(v, name, out, top):
    """The variables xarray sees, as {name: (Variable, attrs)}."""
    if v.kind == "grid":
        out[name] = (v.array, v.attrs or v.array.attrs)
        for m in v.maps.values():
            if m.name not in top and m.name not in out:
                out[m.name] = (m, m.attrs)
    elif v.kind == "structure":
        for m in v.members.values():
            _collect(m, f"{name}.{m.name}", out, top)
    elif v.kind in ("array", "scalar") and v.type not in ("Structure", "Sequence", "Grid"):
        out[name] = (v, v.attrs)


def _coordinates(found):
    """The names of the variables xarray reads whole as soon as it opens a
    dataset: the 1-D variables named as their dimension (grids' maps among
    them), which it indexes and whose times it decodes by looking at their
    first, last and then all values; the cell bounds they name; and the
    variables of strings, which its decoder reads to see whether they hold
    dates."""
    names = [name for name, (v, _attrs) in found.items() if v.dims == (name,) or v.dtype == object]
    for name in list(names):
        bounds = found[name][1].get("bounds")
        if isinstance(bounds, str) and bounds in found and bounds not in names:
            names.append(bounds)
    return names


class ZezavuBackendEntrypoint(BackendEntrypoint):
    description = "Read datasets from NEV2 servers (zezavu) lazily"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "mask_and_scale", "decode_times",
                               "concat_characters", "decode_coords", "use_cftime", "decode_timedelta",
                               "gzip", "timeout", "retries", "token")

    def open_dataset(self, filename_or_obj, *, drop_variables=None, mask_and_scale=True,
                     decode_times=True, concat_characters=True, decode_coords=True, use_cftime=None,
                     decode_timedelta=None, gzip=False, timeout=60, retries=2, token=None):
        ds = open_url(str(filename_or_obj), gzip=gzip, timeout=timeout, retries=retries, token=token)
        found = {}
        for name, v in ds.variables.items():
            _collect(v, name, found, ds.variables)
        for name in drop_variables or ():
            found.pop(name, None)
        # The coordinates come in one request and stay in memory, so that
        # indexing them and decoding their times asks the server nothing more.
        coords = _coordinates(found)
        values = dict(zip(coords, ds.read_together([found[name][0] for name in coords])))
        variables = {}
        for name, (v, v_attrs) in found.items():
            if name in values:
                # A scalar string comes as a str, which numpy would make <U.
                data = np.asarray(values[name], dtype=object if v.dtype == object else None)
            else:
                data = indexing.LazilyIndexedArray(ZezavuBackendArray(v))
            variables[name] = XVariable(v.dims, data, _attrs(v_attrs))
        variables, attrs, coord_names = conventions.decode_cf_variables(
            variables, _attrs(ds.attrs), concat_characters=concat_characters,
            mask_and_scale=mask_and_scale, decode_times=decode_times, decode_coords=decode_coords,
            use_cftime=use_cftime, decode_timedelta=decode_timedelta)
        out = XDataset(variables, attrs=attrs)
        return out.set_coords(coord_names.intersection(variables))

    def guess_can_open(self, filename_or_obj):
        # Servers of other protocols answer http URLs too: only engine="zezavu"
        # opens with this backend.
        return False
