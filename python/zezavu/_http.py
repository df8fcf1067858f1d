"""HTTP and HTTPS through the standard library: description texts read
whole, data responses handed to the decoder as a reader it pulls from.

A Client holds what every request of a dataset shares: the time-out, the
retries of requests that could not reach the server, and the credentials.
Those are a bearer token (an option, or ZEZAVU_TOKEN) sent with every
request, or a user name and password for HTTP Basic, sent once a server has
asked for them with a 401: from the URL's user@host part, or else from the
netrc file (NETRC, or ~/.netrc) entry of the server's host. Credentials
never appear in a URL the package shows, a repr or an exception.
"""

import base64
import gzip
import http.client
import netrc
import os
import re
import socket
import time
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


def _cut_short(url, e):
    return ResponseError(f"The response from {url} was cut short or corrupt: {type(e).__name__}: {e}")


def split_credentials(url):
    """(url without a user:password@ part, (user, password) or None)."""
    parts = urllib.parse.urlsplit(url)
    if parts.username is None:
        return url, None
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    netloc = host + (f":{parts.port}" if parts.port else "")
    user = urllib.parse.unquote(parts.username)
    password = urllib.parse.unquote(parts.password or "")
    return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, parts.query, parts.fragment)), (user, password)


def netrc_credentials(host):
    """(login, password) of host in the netrc file (NETRC, or ~/.netrc),
    falling back on its default entry; None without one."""
    path = os.environ.get("NETRC") or os.path.join(os.path.expanduser("~"), ".netrc")
    if not os.path.isfile(path):
        return None
    try:
        entry = netrc.netrc(path).authenticators(host)
    except (netrc.NetrcParseError, OSError) as e:
        # The parser's message quotes the file's line, which may hold a
        # password: only the file and the line number are told.
        line = getattr(e, "lineno", None)
        warn(f"The netrc file {path} could not be read" + (f" (line {line})" if line else ""))
        return None
    if not entry:
        return None
    login, _account, password = entry
    return login or "", password or ""


def _transient(e):
    """Whether a failure to reach the server may go away when tried again."""
    reason = getattr(e, "reason", e)
    if isinstance(reason, (ConnectionError, socket.timeout, TimeoutError, http.client.RemoteDisconnected,
                           http.client.BadStatusLine)):
        return True
    return isinstance(reason, OSError) and getattr(reason, "errno", None) in (104, 110, 111, 113)


class Client:
    """What the requests of one dataset share; see the module's text."""

    def __init__(self, timeout=60, retries=2, token=None, credentials=None):
        self.timeout = timeout
        self.retries = int(retries)
        self._token = token if token is not None else (os.environ.get("ZEZAVU_TOKEN") or None)
        self._credentials = credentials
        self._basic = False  # the server asked for Basic: send it from now on

    def __repr__(self):
        auth = "token" if self._token else ("basic" if self._basic else "none")
        return f"<zezavu client timeout={self.timeout} retries={self.retries} auth={auth}>"

    def _authorization(self, url):
        if self._token:
            return "Bearer " + self._token
        if self._basic:
            user, password = self._user(url)
            return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode("ascii")
        return None

    def _user(self, url):
        if self._credentials is not None:
            return self._credentials
        return netrc_credentials(urllib.parse.urlsplit(url).hostname or "")

    def _request(self, url, use_gzip):
        headers = {"User-Agent": USER_AGENT}
        if use_gzip:
            headers["Accept-Encoding"] = "gzip"
        req = urllib.request.Request(url, headers=headers)
        auth = self._authorization(url)
        if auth:
            # Not carried along to wherever a redirect points.
            req.add_unredirected_header("Authorization", auth)
        return req

    def _open_once(self, url, use_gzip):
        try:
            return urllib.request.urlopen(self._request(url, use_gzip), timeout=self.timeout)
        except urllib.error.HTTPError as e:
            host = urllib.parse.urlsplit(url).hostname
            if e.code == 401 and self._basic:
                e.close()
                raise ServerError(None, f"{host} refused the user name and password given for it "
                                        f"(the URL's, or the netrc file's)", 401) from None
            if e.code == 401 and not self._token and self._asks_basic(e):
                found = self._user(url)
                if found is not None:
                    e.close()
                    # Kept, so that the netrc file is read once.
                    self._credentials = found
                    self._basic = True
                    return self._open_once(url, use_gzip)
                e.close()
                raise ServerError(None, f"{host} asks for a user name and password: give them in the "
                                        f"netrc file (NETRC or ~/.netrc) as 'machine {host} login USER "
                                        f"password PASSWORD'", 401) from None
            _warn(e)
            try:
                body = _gunzip(e, e.read())
            except (OSError, http.client.HTTPException):
                body = b""
            raise _server_error(body, e.code, url) from None

    @staticmethod
    def _asks_basic(e):
        return any(v.strip().lower().startswith("basic") for v in e.headers.get_all("WWW-Authenticate") or ())

    def open_response(self, url, use_gzip):
        """The response to GET url; error statuses raise ServerError, a server
        that cannot be reached TransportError once the retries are spent."""
        for attempt in range(self.retries + 1):
            try:
                return self._open_once(url, use_gzip)
            except (urllib.error.URLError, OSError, http.client.HTTPException) as e:
                if attempt < self.retries and _transient(e):
                    time.sleep(min(0.25 * 2 ** attempt, 4.0))
                    continue
                reason = e.reason if isinstance(e, urllib.error.URLError) else e
                tries = f" (tried {attempt + 1} times)" if attempt else ""
                raise TransportError(f"Could not reach {url}: {reason}{tries}") from None

    def get_text(self, url, use_gzip=True):
        with self.open_response(url, use_gzip) as resp:
            _warn(resp)
            try:
                body = resp.read()
            except (OSError, http.client.HTTPException) as e:
                raise _cut_short(url, e) from None
            return _gunzip(resp, body).decode("utf-8", "surrogateescape")

    def get_data(self, url, use_gzip=True):
        """The decoded variables of the data response at url: [(name, value)]."""
        with self.open_response(url, use_gzip) as resp:
            _warn(resp)
            protocol = resp.headers.get("XNEV") or ""
            reader = resp
            if (resp.headers.get("Content-Encoding") or "").lower() == "gzip":
                reader = gzip.GzipFile(fileobj=resp, mode="rb")
            try:
                return _core.decode_reader(reader.readinto, protocol)
            except (OSError, EOFError, zlib.error, http.client.HTTPException) as e:
                raise _cut_short(url, e) from None
