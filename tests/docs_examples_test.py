"""Runs every fenced example of README.md and docs/*.md, so that none goes stale.

- ```console blocks (and bare ``` blocks whose lines start with `$ `) are
  transcripts: each `$ ` command runs in bash, in a folder this test makes
  (`data/` with `sst.nc`, `buoys.csv`, twelve monthly files and the NcML files
  the docs show), with the build's `zezavu` first on PATH; what it prints
  (standard output and error together) must be the lines under it, where
  `...` in a line stands for any text. `zezavu serve ... &` is not run: the
  server this test started on a free loopback port stands in for it, and
  every `127.0.0.1:8080` of the docs is rewritten to that port.
- ```sh blocks run whole in bash the same way and must succeed.
- ```python blocks are doctest sessions against the same server, those of
  one page a single session.
- ```cpp blocks are built against the library installed into a scratch
  prefix from the build, with the ```cmake project of docs/library.md, and run.
- A block whose info string says `no-run` (a systemd unit, commands needing
  root, nginx on fixed ports: deploy_unit and deploy_nginx test those) is
  only parsed: bash -n for shell, compile() for Python.
- The README is the front door: each of its blocks is run, or says
  `no-run`; one of a kind this test does not run fails, and so does a
  Python block without a `>>>` example on any page (doctest would run
  nothing).

Run by ctest as docs_examples with the build's ZEZAVU_TOOL and ZEZAVU_BUILD_DIR;
everything it writes lives in a temporary folder removed at the end.
"""

import doctest
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import netCDF4
import numpy as np
import pytest

TOP = Path(__file__).resolve().parent.parent
PAGES = [TOP / "README.md"] + sorted((TOP / "docs").glob("*.md"))
FENCE = re.compile(r"^```([^\n]*)\n(.*?)^```$", re.S | re.M)
TIMEOUT = 60


def blocks():
    for page in PAGES:
        for m in FENCE.finditer(page.read_text()):
            words = m.group(1).split()
            lang = words[0] if words else ""
            line = page.read_text().count("\n", 0, m.start()) + 1
            yield pytest.param(page.name, lang, words[1:], m.group(2), id=f"{page.name}:{line}")


def _tool():
    tool = os.environ.get("ZEZAVU_TOOL") or shutil.which("zezavu")
    if not tool:
        pytest.skip("set ZEZAVU_TOOL to the zezavu program")
    return tool


def make_sst(path):
    """The small grid the docs read: -999 fills the one value the file leaves out."""
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as d:
        d.createDimension("time", 2)
        d.createDimension("lat", 3)
        d.createDimension("lon", 4)
        t = d.createVariable("time", "f8", ("time",))
        t.units = "days since 2024-01-01"
        t[:] = [0, 31]
        la = d.createVariable("lat", "f4", ("lat",))
        la.units = "degrees_north"
        la[:] = [-10, 0, 10]
        lo = d.createVariable("lon", "f4", ("lon",))
        lo.units = "degrees_east"
        lo[:] = [100, 110, 120, 130]
        s = d.createVariable("sst", "f4", ("time", "lat", "lon"), fill_value=np.float32(-999))
        s.units = "degC"
        v = np.full((2, 3, 4), 27.0, dtype="f4")
        v[0, 1] = [28.5, 28.8, 29.2, -999]
        v[1, 0, 1:3] = [27.8, 28.3]
        v[1, 2, 1:3] = [27.6, 28.0]
        s[:] = v
        q = d.createVariable("quality", "i1", ("lat", "lon"))
        qv = np.zeros((3, 4), dtype="i1")
        qv[1, :2] = [-128, 127]
        q[:] = qv


# sst[month][1][2] of the monthly files, and their times (mid-month, 2024).
MONTH_SST = [26.2, 26.75, 27.5, 28.25, 28.8, 29.0, 28.8, 28.25, 27.5, 26.75, 26.2, 26.0]
MONTH_TIME = [15.5, 45.5, 75.5, 106, 136.5, 167, 197.5, 228.5, 259, 289.5, 320, 350.5]


def make_month(path, m):
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as d:
        d.createDimension("time", None)
        d.createDimension("lat", 3)
        d.createDimension("lon", 4)
        t = d.createVariable("time", "f8", ("time",))
        t.units = "days since 2024-01-01"
        t[:] = [MONTH_TIME[m]]
        la = d.createVariable("lat", "f4", ("lat",))
        la.units = "degrees_north"
        la[:] = [-10, 0, 10]
        lo = d.createVariable("lon", "f4", ("lon",))
        lo.units = "degrees_east"
        lo[:] = [100, 110, 120, 130]
        s = d.createVariable("sst", "f4", ("time", "lat", "lon"))
        rows = np.array([-0.1, 0.0, -0.3])[:, None]
        cols = (np.arange(4) - 2)[None, :] * 0.2
        s[:] = (MONTH_SST[m] + rows + cols)[None].astype("f4")


def block(lang, page, marker):
    """The block of a docs page that the examples use as a file of their own."""
    for m in FENCE.finditer((TOP / "docs" / page).read_text()):
        if m.group(1).strip() == lang and marker in m.group(2):
            return m.group(2)
    raise AssertionError(f"no {lang} block holding {marker} in docs/{page}")


def xml_block(page, marker):
    return block("xml", page, marker)


def cmake_block(page, marker):
    return block("cmake", page, marker)


@pytest.fixture(scope="module")
def world():
    """The folder the examples run in and the server over its data/."""
    tool = _tool()
    with tempfile.TemporaryDirectory(prefix="zezavu-docs-") as tmp:
        root = Path(tmp)
        data = root / "data"
        (data / "monthly").mkdir(parents=True)
        make_sst(data / "sst.nc")
        for m in range(12):
            make_month(data / "monthly" / f"sst_2024-{m + 1:02d}.nc", m)
        (data / "buoys.csv").write_text(
            'station,temp\nBuoy 1,27.5\nBuoy 9,29.1\n"Reef ""A""",30.2\nBuoy 12,28.9\n')
        (data / "sst_monthly.ncml").write_text(xml_block("ncml.md", "<aggregation"))
        (data / "_folder.ncml").write_text(xml_block("ncml.md", "license"))
        (data / "typo.ncml").write_text(
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            '<netcdf xmlns="http://www.unidata.ucar.edu/namespaces/netcdf/ncml-2.2">\n'
            '  <aggregation type="joinExisting" dimName="time">\n'
            '    <netcdf location="monthly/sst_2024-13.nc"/>\n'
            '  </aggregation>\n'
            '</netcdf>\n')
        # The response the Python page decodes without a server.
        with (root / "x.dat").open("wb") as out:
            subprocess.run([tool, "data", "--ce", "elevation[0:1][0:3],metadata"], stdout=out, check=True)
        bin_dir = root / ".bin"
        bin_dir.mkdir()
        (bin_dir / "zezavu").symlink_to(tool)
        env = dict(os.environ, PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                   TMPDIR=str(root))
        log = (root / ".serve.log").open("w+")
        proc = subprocess.Popen([tool, "serve", "--port", "0", "--bind", "127.0.0.1", "data"],
                                cwd=root, env=env, stdout=subprocess.DEVNULL, stderr=log)
        try:
            base = None
            deadline = time.monotonic() + 30
            while base is None and time.monotonic() < deadline:
                m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", Path(log.name).read_text())
                if m:
                    base = m.group(1)
                elif proc.poll() is not None:
                    break
                else:
                    time.sleep(0.05)
            assert base, "zezavu serve did not start: " + Path(log.name).read_text()
            yield {"root": root, "env": env, "port": base, "tool": tool}
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=40)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            log.close()


def local(text, world):
    return text.replace("127.0.0.1:8080", "127.0.0.1:" + world["port"]).replace(
        "localhost:8080", "127.0.0.1:" + world["port"])


def bash(cmd, world):
    return subprocess.run(["bash", "-c", cmd], cwd=world["root"], env=world["env"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, errors="replace", timeout=TIMEOUT)


def line_pattern(expected):
    return re.compile(".*".join(re.escape(p) for p in expected.split("...")) + r"\Z")


def run_transcript(body, world):
    steps = []
    for line in body.split("\n"):
        if line.startswith("$ "):
            steps.append([line[2:], []])
        elif steps:
            steps[-1][1].append(line)
    assert steps, "a transcript without a command"
    for cmd, expected in steps:
        while expected and expected[-1] == "":
            expected.pop()
        if re.match(r"zezavu serve\b.*&$", cmd) or cmd.startswith("scripts/"):
            continue  # the test's own server and build stand in
        out = bash(local(cmd, world), world)
        got = out.stdout.rstrip("\n").split("\n") if out.stdout.strip() else []
        want = [local(e, world) for e in expected]
        if not want:
            assert out.returncode == 0, f"$ {cmd}\n{out.stdout}"
        assert len(got) == len(want) and all(
            line_pattern(w).match(g) for w, g in zip(want, got)), (
            f"$ {cmd}\n--- documented\n" + "\n".join(want) + "\n--- printed\n" + "\n".join(got))


# A page's Python blocks are one session, as a reader types them in turn.
SESSIONS = {}


def run_python(body, world, names):
    test = doctest.DocTestParser().get_doctest(local(body, world), names, "example", None, 0)
    assert test.examples, "a python block without a >>> example: doctest runs nothing of it"
    flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
    runner = doctest.DocTestRunner(optionflags=flags)
    here = os.getcwd()
    os.chdir(world["root"])
    try:
        out = []
        runner.run(test, out=out.append, clear_globs=False)
        names.update(test.globs)
    finally:
        os.chdir(here)
    assert runner.failures == 0, "".join(out)


def run_cpp(body, world):
    build = os.environ.get("ZEZAVU_BUILD_DIR")
    if not build:
        pytest.skip("set ZEZAVU_BUILD_DIR to the build to install from")
    prefix = world["root"] / ".prefix"
    if not prefix.exists():
        subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], check=True,
                       stdout=subprocess.DEVNULL, timeout=300)
    tmp_path = Path(tempfile.mkdtemp(prefix="app-", dir=world["root"]))
    (tmp_path / "app.cc").write_text(body)
    # The project is the one docs/library.md shows, and a server's program
    # takes the serving library too.
    (tmp_path / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.16)\nproject(app LANGUAGES CXX)\n"
        "set(CMAKE_CXX_STANDARD 17)\n" + cmake_block("library.md", "find_package") +
        "if(TARGET zezavu::zezavu_server)\n"
        "  target_link_libraries(app PRIVATE zezavu::zezavu_server)\nendif()\n")
    for cmd in (["cmake", "-S", str(tmp_path), "-B", str(tmp_path / "b"), f"-DCMAKE_PREFIX_PATH={prefix}"],
                ["cmake", "--build", str(tmp_path / "b")]):
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        assert r.returncode == 0, r.stdout
    r = subprocess.run([str(tmp_path / "b" / "app")], cwd=world["root"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=TIMEOUT)
    assert r.returncode == 0, r.stdout


def syntax_only(lang, body):
    if lang in ("sh", "console"):
        cmds = "\n".join(l[2:] for l in body.split("\n") if l.startswith("$ ")) if lang == "console" else body
        r = subprocess.run(["bash", "-n"], input=cmds, text=True, capture_output=True)
        assert r.returncode == 0, r.stderr
    elif lang == "python":
        for ex in doctest.DocTestParser().get_examples(body):
            compile(ex.source, "example", "single")


# The kinds of block test_example runs.
RUN = ("console", "sh", "python", "cpp")


@pytest.mark.parametrize("page,lang,flags,body", list(blocks()))
def test_example(page, lang, flags, body, world):
    transcript = lang == "" and body.startswith("$ ")
    if page == "README.md" and "no-run" not in flags and lang not in RUN and not transcript:
        pytest.fail(f"README's ```{lang} block is not run: give it a kind this test runs "
                    f"({', '.join(RUN)}) or say no-run")
    if "no-run" in flags:
        syntax_only(lang, body)
    elif lang == "console" or transcript:
        run_transcript(body, world)
    elif lang == "sh":
        r = bash("set -e\n" + local(body, world), world)
        assert r.returncode == 0, r.stdout
    elif lang == "python":
        run_python(body, world, SESSIONS.setdefault(page, {}))
    elif lang == "cpp":
        run_cpp(body, world)
    # Other blocks are files the examples read (the NcML above), formats
    # shown in part (JSON with "..."), or output without a command.
