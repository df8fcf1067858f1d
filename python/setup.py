"""Builds the extension zezavu._core with pybind11's helpers.

The library comes from, in this order:
- an installed zezavu, found by pkg-config (PKG_CONFIG_PATH names a prefix
  of your own: $PREFIX/lib/pkgconfig after `cmake --install build --prefix
  $PREFIX`);
- the sources of the checkout this folder is in, built with CMake into
  build/ beside this file and linked in statically. ZEZAVU_FROM_CHECKOUT=1
  chooses this even where a library is installed.
The package's metadata is in pyproject.toml; its version is the library's.
"""

import glob
import os
import shlex
import shutil
import subprocess
from pathlib import Path

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup

HERE = Path(__file__).resolve().parent
CHECKOUT = HERE.parent


def _pkg_config(*args, env=None):
    if not shutil.which("pkg-config"):
        raise SystemExit("zezavu: the build needs pkg-config (scripts/setup installs it)")
    out = subprocess.run(["pkg-config", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=env)
    return out.stdout.strip() if out.returncode == 0 else None


def _in_checkout():
    return (CHECKOUT / "nev" / "CMakeLists.txt").is_file() and (CHECKOUT / "CMakeLists.txt").is_file()


def _build_from_checkout():
    """The checkout's library built and installed under build/; returns the
    environment in which pkg-config finds it."""
    if not _in_checkout():
        raise SystemExit("zezavu: no installed zezavu library was found by pkg-config and this is not a "
                         "checkout of the project to build it from; install the library "
                         "(cmake --install) and set PKG_CONFIG_PATH to its lib/pkgconfig")
    if not shutil.which("cmake"):
        raise SystemExit("zezavu: building the library from the checkout needs cmake (scripts/setup installs it)")
    build = HERE / "build" / "zezavu-library"
    prefix = HERE / "build" / "zezavu-prefix"
    generator = ["-G", "Ninja"] if shutil.which("ninja") and not (build / "Makefile").exists() else []
    # The library alone, as a static archive of position-independent code
    # that the extension takes in whole.
    subprocess.run(["cmake", "-S", str(CHECKOUT), "-B", str(build), *generator,
                    "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_SHARED_LIBS=OFF",
                    "-DZEZAVU_BUILD_TESTS=OFF", "-DZEZAVU_BUILD_SERVER=OFF", "-DZEZAVU_BUILD_TOOLS=OFF",
                    "-DZEZAVU_BUILD_PYTHON=OFF", "-DZEZAVU_BUILD_BENCH=OFF", "-DZEZAVU_BUILD_FUZZ=OFF"],
                   check=True)
    subprocess.run(["cmake", "--build", str(build), "--target", "zezavu", "--parallel", "2"], check=True)
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    pc = glob.glob(str(prefix / "**" / "pkgconfig" / "zezavu.pc"), recursive=True)
    return {**os.environ, "PKG_CONFIG_PATH": os.pathsep.join(
        [os.path.dirname(pc[0]), os.environ.get("PKG_CONFIG_PATH", "")])}


def _library():
    """(version, compile flags, link flags) of the library to build against."""
    env = None
    installed = os.environ.get("ZEZAVU_FROM_CHECKOUT") != "1" and _pkg_config("--exists", "zezavu") is not None
    if not installed:
        env = _build_from_checkout()
    version = _pkg_config("--modversion", "zezavu", env=env)
    includedir = _pkg_config("--variable=includedir", "zezavu", env=env)
    libdir = _pkg_config("--variable=libdir", "zezavu", env=env)
    # The headers include one another by their bare names.
    cflags = shlex.split(_pkg_config("--cflags", "zezavu", env=env)) + [f"-I{includedir}/zezavu"]
    libs = shlex.split(_pkg_config("--libs", "zezavu", env=env))
    # A shared library outside the loader's path is found through the
    # extension's own search path.
    if glob.glob(os.path.join(libdir, "libzezavu.so*")):
        libs.append(f"-Wl,-rpath,{libdir}")
    # An extension older than the library it takes in is built again.
    depends = glob.glob(os.path.join(libdir, "libzezavu.*"))
    return version, cflags, libs, depends


version, cflags, libs, depends = _library()

setup(
    version=version,
    ext_modules=[Pybind11Extension(
        "zezavu._core", ["src/module.cc"], cxx_std=17,
        extra_compile_args=cflags + ["-Wall", "-Wextra"], extra_link_args=libs, depends=depends)],
)
