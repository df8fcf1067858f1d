#!/usr/bin/env bash
# Installs the package as a user does, into a fresh virtual environment
# that sees Debian's numpy, pandas and xarray:
#   /usr/bin/python3 -m venv --system-site-packages VENV
#   VENV/bin/pip install ./python
# built against the library of BUILD_DIR, installed first into a prefix of
# its own beside the environment and found through its pkg-config file.
# Usage: install_venv.sh BUILD_DIR VENV
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
venv=$(realpath -m "$2")
prefix=$venv-prefix
rm -rf "$venv" "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name zezavu.pc -path '*/pkgconfig/*' | head -n 1)
export PKG_CONFIG_PATH=$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
/usr/bin/python3 -m venv --system-site-packages "$venv"
cd "$top"
"$venv/bin/pip" install --no-input ./python
# Not the checkout's python/zezavu: the installed one.
cd "$venv"
"$venv/bin/python" -c 'import zezavu, zezavu._core, sys; assert zezavu.__file__.startswith(sys.prefix), zezavu.__file__'
