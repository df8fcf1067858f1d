"""HTTP and HTTPS through the standard library: description texts read
whole, data responses handed to the decoder as a reader it pulls from."""

import gzip
import http.client
import re
import urllib.error
import urllib.parse
import urllib.request
import zlib

from . import _core
from .errors import ResponseError, ServerError, TransportError, warn

USER_AGENT = f"zezavu-python/{_core.library_version}"

# Characters left as they are in a query; everything else is percent-encoded
# (the server decodes the query once, so a name's own escapes travel as %25).
_QUERY_SAFE = ",:[]()_.-"


def with_query(url, ce):
    return url if not ce else url + "?" + urllib.parse.quote(ce, safe=_QUERY_SAFE)


# One warning of a Warning header: code, agent and the quoted text (a date
# may follow it).
_WARNING = re.compile(r'\s*(\d{3})\s+(\S+)\s+"((?:[^"\\]|\\.)*)"')


def warning_texts(headers):
    """The texts of the Warning headers of a response, unquoted; a value not
    of the usual form is given whole."""
    texts = []
    for value in headers.get_all("Warning") or ():
        found = _WARNING.findall(value)
        if found:
            texts += [re.sub(r"\\(.)", r"\1", text) for _code, _agent, text in found]
        elif value.strip():
            texts.append(value.strip())
    return texts


def _warn(resp):
    for text in warning_texts(resp.headers):
        warn(text)


def _server_error(body, status, url):
    text = body.decode("utf-8", "replace")
    try:
        code, message = _core.error_object(text)
    except ResponseError:
        return ServerError(None, text.strip() or f"HTTP {status} from {url}", status)
    return ServerError(code, message, status)


def _gunzip(resp, body):
    if (resp.headers.get("Content-Encoding") or "").lower() == "gzip":
        try:
            return gzip.decompress(body)
        except (OSError, EOFError, zlib.error) as e:
            raise ResponseError(f"The compressed response is corrupt: {e}") from None
    return body


def open_response(url, use_gzip, timeout):
    """The response to GET url; error statuses raise ServerError."""
    headers = {"User-Agent": USER_AGENT}
    if use_gzip:
        headers["Accept-Encoding"] = "gzip"
    try:
        return urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=timeout)
    except urllib.error.HTTPError as e:
        try:
            body = _gunzip(e, e.read())
        except (OSError, http.client.HTTPException):
            body = b""
        raise _server_error(body, e.code, url) from None
    except urllib.error.URLError as e:
        raise TransportError(f"Could not reach {url}: {e.reason}") from None
    except (OSError, http.client.HTTPException) as e:
        raise TransportError(f"Could not reach {url}: {e}") from None


def _cut_short(url, e):
    return ResponseError(f"The response from {url} was cut short or corrupt: {type(e).__name__}: {e}")


def get_text(url, use_gzip=True, timeout=None):
    with open_response(url, use_gzip, timeout) as resp:
        _warn(resp)
        try:
            body = resp.read()
        except (OSError, http.client.HTTPException) as e:
            raise _cut_short(url, e) from None
        return _gunzip(resp, body).decode("utf-8", "surrogateescape")


def get_data(url, use_gzip=True, timeout=None):
    """The decoded variables of the data response at url: [(name, value)]."""
    with open_response(url, use_gzip, timeout) as resp:
        _warn(resp)
        protocol = resp.headers.get("XNEV") or ""
        reader = resp
        if (resp.headers.get("Content-Encoding") or "").lower() == "gzip":
            reader = gzip.GzipFile(fileobj=resp, mode="rb")
        try:
            return _core.decode_reader(reader.readinto, protocol)
        except (OSError, EOFError, zlib.error, http.client.HTTPException) as e:
            raise _cut_short(url, e) from None
