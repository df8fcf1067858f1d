"""Credentials: HTTP Basic from the netrc file (or the URL) for a server
that asks for it with a 401, a bearer token from an option or ZEZAVU_TOKEN;
never shown in a repr, a URL the package keeps or an exception. A small
proxy on loopback stands in front of `zezavu serve` and asks for them."""

import base64
import http.server
import threading
import urllib.request

import numpy as np
import pytest
import xarray as xr

import zezavu

USER, PASSWORD, TOKEN = "reader", "s3cret-pw", "t0ken-xyz"


class Guard(http.server.BaseHTTPRequestHandler):
    """Asks for Basic (or, with scheme "Bearer", a token) and passes
    authorised requests on to the real server."""
    upstream = None
    scheme = "Basic"
    seen = []

    def do_GET(self):
        auth = self.headers.get("Authorization")
        self.seen.append(auth)
        good = ("Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
                if self.scheme == "Basic" else "Bearer " + TOKEN)
        if auth != good:
            body = b'Error {\n    code = 1001;\n    message = "Authentication required";\n};\n'
            self.send_response(401)
            self.send_header("WWW-Authenticate", f'{self.scheme} realm="zezavu"')
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with urllib.request.urlopen(self.upstream + self.path.lstrip("/")) as resp:
            body = resp.read()
            self.send_response(resp.status)
            for k, v in resp.headers.items():
                if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                    self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def _guard(server, scheme):
    handler = type("G", (Guard,), {"upstream": server.url, "scheme": scheme, "seen": []})
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv, handler


@pytest.fixture
def basic(server):
    srv, handler = _guard(server, "Basic")
    yield f"http://127.0.0.1:{srv.server_address[1]}/", handler.seen
    srv.shutdown()
    srv.server_close()


@pytest.fixture
def bearer(server):
    srv, handler = _guard(server, "Bearer")
    yield f"http://127.0.0.1:{srv.server_address[1]}/", handler.seen
    srv.shutdown()
    srv.server_close()


@pytest.fixture
def netrc_file(tmp_path, monkeypatch):
    monkeypatch.delenv("ZEZAVU_TOKEN", raising=False)
    path = tmp_path / "netrc"
    monkeypatch.setenv("NETRC", str(path))
    return path


def _shown(*things):
    return "\n".join(str(t) for t in things)


def test_netrc_credentials_answer_a_basic_challenge(basic, netrc_file, server):
    url, seen = basic
    netrc_file.write_text(f"machine 127.0.0.1 login {USER} password {PASSWORD}\n")
    netrc_file.chmod(0o600)
    ds = zezavu.open_url(url + "types.nc")
    np.testing.assert_array_equal(ds["v_i4"][...], zezavu.open_url(server.url + "types.nc")["v_i4"][...])
    # Asked for once; sent with every request after that.
    assert seen[0] is None and all(a and a.startswith("Basic ") for a in seen[1:]) and len(seen) == 3
    remote = xr.open_dataset(url + "cells.nc", engine="zezavu")
    assert remote["pr"].shape == (4, 3, 5) and float(remote["pr"][1, 1, 1]) == pytest.approx(21 / 8)
    assert PASSWORD not in _shown(repr(ds), ds._repr_html_(), repr(ds["sst"]), ds.url, repr(ds._client))


@pytest.mark.parametrize("netrc_text,message", [
    ("", "asks for a user name and password"),
    (f"machine 127.0.0.1 login {USER} password wrong-pw\n", "refused the user name and password"),
    (f"machine elsewhere login {USER} password {PASSWORD}\n", "asks for a user name and password"),
    (f"default login {USER} password wrong-pw\n", "refused"),
])
def test_missing_or_wrong_credentials_raise_without_showing_them(basic, netrc_file, netrc_text, message):
    url, _seen = basic
    netrc_file.write_text(netrc_text)
    with pytest.raises(zezavu.ServerError) as e:
        zezavu.open_url(url + "types.nc")
    assert e.value.status == 401 and message in str(e.value)
    assert "wrong-pw" not in _shown(e.value, e.value.args, repr(e.value))


def test_credentials_in_the_url_are_used_and_not_kept(basic, netrc_file):
    url, seen = basic
    ds = zezavu.open_url(url.replace("http://", f"http://{USER}:{PASSWORD}@") + "types.nc")
    assert ds["v_i4"][1] == -1
    assert ds.url == url + "types.nc"
    assert PASSWORD not in _shown(repr(ds), ds._repr_html_(), ds.opened_from)


def test_bearer_token_from_option_or_environment(bearer, netrc_file, monkeypatch):
    url, seen = bearer
    with pytest.raises(zezavu.ServerError) as e:
        zezavu.open_url(url + "types.nc")
    assert e.value.status == 401 and e.value.message == "Authentication required"
    assert zezavu.open_url(url + "types.nc", token=TOKEN)["v_i4"][0] == -2147483648
    monkeypatch.setenv("ZEZAVU_TOKEN", TOKEN)
    ds = zezavu.open_url(url + "types.nc")
    assert ds["v_i4"][3] == 2147483647
    remote = xr.open_dataset(url + "types.nc", engine="zezavu")
    assert int(remote["v_i4"][3]) == 2147483647
    assert seen[-1] == "Bearer " + TOKEN
    assert TOKEN not in _shown(repr(ds), ds._repr_html_(), repr(ds._client))
