"""The exceptions of the zezavu package, all deriving from zezavu.Error, and
its warning class, ZezavuWarning."""

import os
import sys
import warnings


class Error(Exception):
    """Anything that kept a request from giving its values."""


class ServerError(Error):
    """The server answered with an error object.

    code is the error object's code (None when the server sent no error
    object, only an HTTP status), message its text with the quotes and
    escapes removed, status the HTTP status (None for a response decoded
    from bytes).
    """

    def __init__(self, code, message, status=None):
        super().__init__(code, message, status)
        self.code = code
        self.message = message
        self.status = status

    def __str__(self):
        where = [] if self.code is None else [f"error {self.code}"]
        if self.status is not None:
            where.append(f"HTTP {self.status}")
        return f"{self.message} ({', '.join(where)})" if where else self.message


class ResponseError(Error):
    """A response that cannot be read: cut short, malformed or not a response
    of this protocol. No partial values are ever returned in its place."""


class TransportError(Error, OSError):
    """The server could not be reached or the connection failed (refused,
    timed out, TLS spoken to a plain HTTP server...). Also an OSError."""


class ZezavuWarning(UserWarning):
    """Something the server or the client wants the reader to know about a
    request that still gave its values: a selection word that names no
    variable (with the server's "did you mean"), or 64-bit integers kept as
    float64 because a value was not an exact integer."""


def _internal_dirs():
    # The package's own frames and those of the libraries that call into it
    # (xarray's lazy loading, pandas, numpy, dask) are skipped, so that a warning
    # points at the user's line that made the request.
    dirs = [os.path.dirname(os.path.abspath(__file__)) + os.sep]
    for name in ("xarray", "pandas", "numpy", "dask"):
        module = sys.modules.get(name)
        if module is not None and getattr(module, "__file__", None):
            dirs.append(os.path.dirname(os.path.abspath(module.__file__)) + os.sep)
    return tuple(dirs)


def warn(text):
    """Raises ZezavuWarning(text) at the first frame outside the package and
    the libraries calling into it."""
    dirs = _internal_dirs()
    frame = sys._getframe(0)
    level = 1
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(dirs):
        frame = frame.f_back
        level += 1
    warnings.warn(text, ZezavuWarning, stacklevel=level)
