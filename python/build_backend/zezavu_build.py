"""The package's build backend: setuptools' own, taken from the machine.

pip builds a package in an environment of its own, which sees none of the
machine's packages and is filled from a package index with what the
package asks for. A machine without an index (or without a network) could
then build nothing, though setuptools, wheel and pybind11 are installed
there (Debian's python3-setuptools, python3-wheel, python3-pybind11). So
the package asks for nothing, pip loads this module from the source folder,
and this module hands pip setuptools' hooks with the machine's own
packages put back behind the build environment's.
"""

import site
import sys


def _machine_site_folders():
    # The interpreter's own site folders, not a virtual environment's: a
    # venv made without --system-site-packages sees none of them either.
    folders = site.getsitepackages([sys.base_prefix])
    if sys.base_prefix != sys.prefix:
        folders += site.getsitepackages([sys.prefix])
    return folders


def _find_setuptools():
    try:
        import setuptools.build_meta  # noqa: F401  (an environment that has it)
        import pybind11  # noqa: F401
        return
    except ImportError:
        pass
    for folder in _machine_site_folders():
        if folder not in sys.path:
            site.addsitedir(folder)


_find_setuptools()

from setuptools.build_meta import (  # noqa: E402
    build_editable,
    build_sdist,
    build_wheel,
    prepare_metadata_for_build_editable,
    prepare_metadata_for_build_wheel,
)


# setuptools asks pip for "wheel" to build a wheel, which pip would fetch
# from an index; the machine's wheel package, found above, does the job.
def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


__all__ = ["build_wheel", "build_sdist", "build_editable", "prepare_metadata_for_build_wheel",
           "prepare_metadata_for_build_editable", "get_requires_for_build_wheel",
           "get_requires_for_build_sdist", "get_requires_for_build_editable"]
