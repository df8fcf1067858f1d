"""Read datasets from NEV2 servers into numpy, pandas and xarray.

    ds = zezavu.open_url("http://127.0.0.1:8080/sst.nc")
    ds["sst"][0, 10:20, ::2]                 # one request, that hyperslab
    ds["stations"].to_pandas(columns=["name", "temp"], where="temp>28")
    xarray.open_dataset(url, engine="zezavu")  # lazy, CF-decoded by xarray
    zezavu.decode(open("x.dat", "rb").read())  # a response already in hand
    ds["sst"].sel(time="2023-07")           # the cells of a month (cftime)

What the server warns about a request is raised as zezavu.ZezavuWarning.
"""

from ._core import library_version
from .dataset import Dataset, GridArray, Variable, decode, open_url
from .functions import reduce_expression, subset_expression
from .errors import Error, ResponseError, ServerError, TransportError, ZezavuWarning

__version__ = library_version
__all__ = ["open_url", "decode", "Dataset", "Variable", "GridArray",
           "Error", "ServerError", "ResponseError", "TransportError", "ZezavuWarning"]
