"""Time-outs and retries of requests that could not reach the server,
reprs of datasets and variables, and the package as pip installs it."""

import email
import os
import socket
import subprocess
import sys
import threading
import time
import zipfile
from pathlib import Path

import numpy as np
import pytest

import zezavu

TOP = Path(__file__).resolve().parents[2]


class Flaky:
    """A loopback listener that drops the first `drops` connections without
    a word (the server restarting), then forwards bytes to the real server;
    with drops=None it accepts and never answers."""

    def __init__(self, upstream_port, drops):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.upstream_port = upstream_port
        self.drops = drops
        self.accepted = 0
        self.held = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            if self.drops is None:
                self.held.append(conn)
            elif self.accepted <= self.drops:
                conn.recv(65536)
                conn.close()
            else:
                up = socket.create_connection(("127.0.0.1", self.upstream_port))
                for a, b in ((conn, up), (up, conn)):
                    threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        finally:
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def _port(server):
    return int(server.url.rsplit(":", 1)[1].strip("/"))


def test_dropped_connections_are_tried_again(server):
    flaky = Flaky(_port(server), drops=2)
    try:
        ds = zezavu.open_url(f"http://127.0.0.1:{flaky.port}/types.nc", retries=2)
        assert ds["v_i4"][2] == 0
        assert flaky.accepted >= 4
    finally:
        flaky.close()
    flaky = Flaky(_port(server), drops=1)
    try:
        with pytest.raises(zezavu.TransportError, match="Could not reach"):
            zezavu.open_url(f"http://127.0.0.1:{flaky.port}/types.nc", retries=0)
        assert flaky.accepted == 1
    finally:
        flaky.close()


def test_a_server_that_never_answers_times_out(server):
    silent = Flaky(_port(server), drops=None)
    try:
        start = time.monotonic()
        with pytest.raises(zezavu.TransportError, match=r"timed out.*tried 2 times"):
            zezavu.open_url(f"http://127.0.0.1:{silent.port}/types.nc", timeout=0.3, retries=1)
        assert time.monotonic() - start < 10
    finally:
        silent.close()


def test_repr_names_dimensions_variables_and_attributes(server):
    ds = zezavu.open_url(server.url + "types.nc")
    text = repr(ds).splitlines()
    assert text[0] == f"<zezavu.Dataset types.nc at {server.url}types.nc>"
    assert text[1] == "Dimensions: (n: 4, time: 3, lat: 4, lon: 5, x: 2, depth: 3)"
    assert "Variables:" in text and "Attributes:" in text
    assert any(line.split() == ["sst", "grid", "Int16", "(time,", "lat,", "lon)"] for line in text)
    assert any(line.split()[:2] == ["title:", "types"] for line in text)
    sst = repr(ds["sst"]).splitlines()
    assert sst[0] == "<zezavu.Variable sst grid Int16 (time: 3, lat: 4, lon: 5)>"
    assert sst[1] == "Maps: time, lat, lon" and "    units:        degC" in sst
    page = ds._repr_html_()
    assert page.count("<details") == len(ds.variables) + 2
    assert "<b>sst</b>" in page and "Int16" in page and "degC" in page
    # Attribute texts are escaped: the file's history holds quotes.
    assert "made by &quot;conftest&quot;" in page and 'made by "conftest"' not in page
    assert "<details" in ds["profiles"]._repr_html_() and "members:" in ds["profiles"]._repr_html_()


def test_installed_as_pip_installs_it():
    # The tests run in a virtual environment that `pip install ./python`
    # made: the package and its extension come from there.
    assert Path(zezavu.__file__).resolve().is_relative_to(Path(sys.prefix).resolve()), zezavu.__file__
    assert (Path(zezavu.__file__).parent / "py.typed").is_file()
    from importlib.metadata import entry_points, metadata
    assert [e.value for e in entry_points(group="xarray.backends") if e.name == "zezavu"] == [
        "zezavu.xarray_backend:ZezavuBackendEntrypoint"]
    assert metadata("zezavu")["Version"] == zezavu.__version__


def test_pip_wheel_names_the_entry_point(tmp_path):
    env = dict(os.environ, PIP_NO_INDEX="1")
    # Beside the virtual environment, the prefix its library was installed
    # into (tests/install_venv.sh).
    pc = list(Path(sys.prefix + "-prefix").glob("**/pkgconfig/zezavu.pc"))
    if pc:
        env["PKG_CONFIG_PATH"] = str(pc[0].parent)
    r = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "-w", str(tmp_path), "./python"],
                       cwd=TOP, env=env, capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, r.stdout + r.stderr
    wheel, = tmp_path.glob("zezavu-*.whl")
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        info = next(n.rsplit("/", 1)[0] for n in names if n.endswith(".dist-info/METADATA"))
        entry = z.read(info + "/entry_points.txt").decode()
        meta = email.message_from_bytes(z.read(info + "/METADATA"))
    assert "[xarray.backends]\nzezavu = zezavu.xarray_backend:ZezavuBackendEntrypoint" in entry
    assert "zezavu/py.typed" in names and any(n.startswith("zezavu/_core") for n in names)
    assert meta["Name"] == "zezavu" and meta["Version"] == zezavu.__version__ and meta["License"]
    requires = {r.replace(" ", "").replace("'", '"') for r in meta.get_all("Requires-Dist")}
    assert {"numpy", 'xarray;extra=="xarray"', 'pandas;extra=="pandas"', 'dask;extra=="dask"'} <= requires
