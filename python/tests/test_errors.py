"""Every failure is an exception of the package, with the server's message
when there is one; never a crash and never a short array."""

import http.server
import shutil
import socket
import ssl
import subprocess
import threading

import pytest

import zezavu


@pytest.fixture(scope="module")
def ds(server):
    return zezavu.open_url(server.url + "types.nc")


@pytest.mark.parametrize("ce,status,text", [
    ("nosuch", 404, "No such identifier in dataset: nosuch"),
    ("sst[", 400, "parse error"),
    ("v_i4[9]", 400, "do not match the array variable"),
])
def test_server_errors_carry_code_message_and_status(ds, ce, status, text):
    with pytest.raises(zezavu.ServerError) as e:
        ds.fetch(ce)
    assert e.value.status == status and e.value.code == 1005
    assert text in e.value.message and not e.value.message.startswith('"')


def test_unknown_dataset_and_variable(server, ds):
    with pytest.raises(zezavu.ServerError) as e:
        zezavu.open_url(server.url + "nosuch.nc")
    assert (e.value.status, e.value.code, e.value.message) == (404, 1003, "No such dataset: nosuch.nc")
    with pytest.raises(KeyError, match="nosuch"):
        ds["nosuch"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("url", [
    lambda server: server.url.replace("http://", "https://") + "types.nc",
    lambda server: f"http://127.0.0.1:{free_port()}/types.nc",
], ids=["https to a plain server", "connection refused"])
def test_unreachable_servers_raise_transport_error(server, url):
    with pytest.raises(zezavu.TransportError) as e:
        zezavu.open_url(url(server), timeout=10)
    assert isinstance(e.value, OSError) and "Could not reach" in str(e.value)


@pytest.fixture(scope="module")
def response(tool, nc_path):
    return subprocess.run([tool, "data", "--ce", "v_f8,names,sst[0:1][1][1:3],profiles", str(nc_path)],
                          check=True, capture_output=True).stdout


def test_every_cut_of_a_response_is_refused(response):
    values = response.index(b"Data:\n") + 6
    cuts = sorted(set(range(0, len(response), 3)) | set(range(values - 2, len(response))))
    for n in cuts:
        with pytest.raises(zezavu.ResponseError):
            zezavu.decode(response[:n])
    with pytest.raises(zezavu.ResponseError, match="goes on after"):
        zezavu.decode(response + b"\0\0\0\0")


@pytest.mark.parametrize("body,error,text", [
    (b"<html>hello</html>", zezavu.ResponseError, "not a data response"),
    (b"Dataset {\n    Int32 a[x = 2];\n} d;\nData:\n\0\0\0\3\0\0\0\3" + b"\0" * 12,
     zezavu.ResponseError, "do not match its declaration"),
    (b"Dataset {\n    Int32 a[x = 2];\n} d;\nData:\n\0\0\0\2\0\0\0\1" + b"\0" * 8,
     zezavu.ResponseError, ""),
    (b"Dataset {\n    Sequence { Int32 a; } s;\n} d;\nData:\n\x5a\0\0\0\0\0\0\1\x11\0\0\0",
     zezavu.ResponseError, "not a row marker"),
    (b'Error {\n    code = 1005;\n    message = "a \\"quoted\\" \\\\ text";\n};\n',
     zezavu.ServerError, 'a "quoted" \\ text'),
])
def test_malformed_responses(body, error, text):
    with pytest.raises(error) as e:
        zezavu.decode(body)
    assert text in str(e.value)


class Canned(http.server.BaseHTTPRequestHandler):
    """Answers every request with the class's status, headers and body; cut
    sends fewer bytes than Content-Length says and closes."""
    status, body, cut, chunked = 200, b"", 0, False

    def do_GET(self):
        self.send_response(self.status)
        if self.chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            sent = self.body[: len(self.body) - self.cut]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(sent), sent))
            if not self.cut:
                self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(self.body)))
            self.end_headers()
            self.wfile.write(self.body[: len(self.body) - self.cut])
        self.close_connection = True

    def log_message(self, *args):
        pass


@pytest.fixture
def canned():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Canned)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    yield srv
    srv.shutdown()
    srv.server_close()


@pytest.mark.parametrize("status,cut,chunked,error,text", [
    (200, 5, False, zezavu.ResponseError, "cut short"),
    (200, 5, True, zezavu.ResponseError, "cut short"),
    (200, 0, True, None, None),
    (500, 0, False, zezavu.ServerError, "HTTP 500"),
])
def test_responses_over_http(canned, response, status, cut, chunked, error, text):
    Canned.status, Canned.body, Canned.cut, Canned.chunked = status, response, cut, chunked
    if status != 200:
        Canned.body = b"<html>Internal error</html>"
    ds = zezavu.Dataset(f"http://127.0.0.1:{canned.server_address[1]}/x", {"name": "x", "variables": [], "attrs": {}})
    if error is None:
        assert ds.fetch("v_f8")["names"][2] == "gr\u00fc\u00dfe"
        return
    with pytest.raises(error, match=text) as e:
        ds.fetch("v_f8")
    if error is zezavu.ServerError:
        assert e.value.status == 500 and e.value.code is None and "Internal error" in e.value.message


@pytest.fixture
def tls_canned(tmp_path):
    if not shutil.which("openssl"):
        pytest.skip("no openssl program to make a certificate")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-keyout", str(key), "-out", str(cert), "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Canned)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    srv.socket = context.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    yield srv, cert
    srv.shutdown()
    srv.server_close()


def test_https_through_the_standard_library(tls_canned, response, monkeypatch):
    srv, cert = tls_canned
    Canned.status, Canned.body, Canned.cut, Canned.chunked = 200, response, 0, True
    ds = zezavu.Dataset(f"https://127.0.0.1:{srv.server_address[1]}/x", {"name": "x", "variables": [], "attrs": {}})
    with pytest.raises(zezavu.TransportError, match="CERTIFICATE_VERIFY_FAILED"):
        ds.fetch("v_f8")
    # Python's own trust settings decide: here, the server's certificate.
    monkeypatch.setenv("SSL_CERT_FILE", str(cert))
    assert ds.fetch("v_f8")["names"][2] == "gr\u00fc\u00dfe"
