#!/usr/bin/env bash
# Installs what the tests need and runs every test: the layering check, the Python suite against
# the installed package, the native GoogleTest suite (with the binding tests against an embedded
# interpreter), and the native suite again under ASan + UBSan.
#
# Needs Python 3.10 or newer with pip, CMake 3.24 or newer and a C++20 compiler (g++ 12);
# GoogleTest is installed with apt (libgtest-dev) when its headers are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

# One line as each stage starts, with its rough time on two cores (15 to 20 minutes in all).
echo "==> Checking the layering of the sources (a second)"
python3 scripts/check_layers.py

if [ ! -f /usr/include/gtest/gtest.h ]; then
  echo "==> Installing GoogleTest with apt-get (about a minute; needs the network)"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq libgtest-dev >/dev/null
fi

jobs="$(nproc)"
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"

# The package and the native suite are one configuration, built once: pip builds the module and
# the suite into build/test (with this interpreter and its NumPy, so the binding tests run
# against the NumPy they were compiled for), and the suite runs from there.
echo "==> Installing the build and test packages with pip (under a minute)"
python3 -m pip install -q "scikit-build-core>=0.9" "numpy>=1.25" "pytest>=7"
# mypy type-checks the stubs; without it (no index reachable) those tests skip themselves.
python3 -m pip install -q "mypy>=1.0" || echo "mypy could not be installed: the stub type checks will be skipped" >&2
echo "==> Building and installing the package and the native suite into build/test (about 5 minutes)"
python3 -m pip install -q --no-build-isolation --config-settings=build-dir=build/test \
  --config-settings=cmake.define.TAMSEL_NATIVE_TESTS=ON \
  --config-settings=cmake.define.TAMSEL_WERROR=ON .
echo "==> Running the Python suite (one to two minutes)"
# Run from tests/ so the source tree's tamsel/ never shadows the installed package.
(cd tests && python3 -m pytest -q .)
echo "==> Running the native suite (under a minute)"
ctest --test-dir build/test --output-on-failure -j "$jobs"

echo "==> Building the native suite with ASan + UBSan into build/test-sanitize (5 to 8 minutes)"
# -O1 with line tables only: the sanitizers' usual setting, and half the compile time of -O2 -g.
cmake -S . -B build/test-sanitize -DTAMSEL_NATIVE_TESTS=ON -DTAMSEL_PYTHON=OFF \
  -DTAMSEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
cmake --build build/test-sanitize -j "$jobs"
echo "==> Running the native suite under ASan + UBSan (about 2 minutes)"
ctest --test-dir build/test-sanitize --output-on-failure -j "$jobs"
