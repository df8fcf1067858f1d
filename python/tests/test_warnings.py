"""Warnings the server sends with a response reach Python as ZezavuWarning,
raised at the user's line, on every path that makes a request."""

import http.server
import threading
import urllib.request
import warnings

import pytest
import xarray as xr

import zezavu

NOTE = 'proxied: a "quoted" note'


def test_warning_is_a_user_warning_exported_by_the_package():
    assert issubclass(zezavu.ZezavuWarning, UserWarning)
    assert "ZezavuWarning" in zezavu.__all__


def test_selection_word_naming_no_variable(server):
    ds = zezavu.open_url(server.url + "demo")
    with pytest.warns(zezavu.ZezavuWarning, match=r"stations\.tmp names no variable.*did you mean stations\.temp") as w:
        frame = ds["stations"].to_pandas(columns=["name"], where="stations.tmp>20")
    assert len(frame) == 0
    assert [x.filename for x in w] == [__file__]
    # Each warning of a response is one Python warning.
    with pytest.warns(zezavu.ZezavuWarning) as w:
        ds.fetch('stations.name&stations.tmp>20&stations.nam="x"')
    assert [str(x.message).split()[0] for x in w] == ["stations.tmp", "stations.nam"]
    assert 'clause stations.nam="x" matches nothing' in str(w[1].message)
    assert {x.filename for x in w} == {__file__}
    # A request the server has nothing to say about raises none.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ds["stations"].to_pandas(columns=["name"], where="temp>20")


class Forward(http.server.BaseHTTPRequestHandler):
    """Passes each request to the real server and its answer back, with one
    more Warning header."""
    upstream = None

    def do_GET(self):
        with urllib.request.urlopen(self.upstream + self.path.lstrip("/")) as resp:
            body = resp.read()
            self.send_response(resp.status)
            for k, v in resp.headers.items():
                if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                    self.send_header(k, v)
        self.send_header("Warning", '199 zezavu "%s"' % NOTE.replace('"', '\\"'))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def forwarded(server):
    Forward.upstream = server.url
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Forward)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{srv.server_address[1]}/"
    srv.shutdown()
    srv.server_close()


def test_every_path_warns_at_the_callers_line(forwarded):
    with pytest.warns(zezavu.ZezavuWarning) as w:
        ds = zezavu.open_url(forwarded + "types.nc")
    paths = [
        lambda: ds["sst"][0, 1:3, ::2],
        lambda: ds["v_f8"].read(),
        lambda: ds["names"][1],
        lambda: ds.fetch("v_i4"),
        lambda: ds["profiles"]["temp"][...],
    ]
    for read in paths:
        with pytest.warns(zezavu.ZezavuWarning) as w:
            read()
        assert [str(x.message) for x in w] == [NOTE]
        assert w[0].filename == __file__
    with pytest.warns(zezavu.ZezavuWarning, match="proxied"):
        csv = zezavu.open_url(forwarded + "buoys.csv")
    seq = next(v for v in csv.variables.values() if v.kind == "sequence")
    with pytest.warns(zezavu.ZezavuWarning, match="proxied") as w:
        seq.to_pandas()
    assert w[0].filename == __file__


def test_xarray_backend_warns_at_the_callers_line(forwarded):
    with pytest.warns(zezavu.ZezavuWarning, match="proxied") as w:
        remote = xr.open_dataset(forwarded + "types.nc", engine="zezavu")
    assert {x.filename for x in w} == {__file__}
    with pytest.warns(zezavu.ZezavuWarning, match="proxied") as w:
        remote["plain"].values
    assert [x.filename for x in w] == [__file__]


class WarnedError(http.server.BaseHTTPRequestHandler):
    """An error object with a warning about the same request."""

    def do_GET(self):
        body = b'Error {\n    code = 1005;\n    message = "No such identifier in dataset: tmp";\n};\n'
        self.send_response(400)
        self.send_header("Warning", '199 zezavu "tmp names no variable (did you mean temp?)"')
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_an_error_response_warns_too():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), WarnedError)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        ds = zezavu.Dataset(f"http://127.0.0.1:{srv.server_address[1]}/x", {"name": "x", "variables": [], "attrs": {}})
        with pytest.warns(zezavu.ZezavuWarning, match="did you mean temp") as w, \
                pytest.raises(zezavu.ServerError) as e:
            ds.fetch("tmp")
        assert (e.value.code, e.value.status) == (1005, 400) and w[0].filename == __file__
        assert str(e.value) == "No such identifier in dataset: tmp (error 1005, HTTP 400)"
    finally:
        srv.shutdown()
        srv.server_close()
