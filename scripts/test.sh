#!/usr/bin/env bash
# Installs what the tests need and runs every test: the Python suite against the installed
# package, the native GoogleTest suite, and the native suite again under ASan + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/gtest/gtest.h ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq libgtest-dev >/dev/null
fi

jobs="$(nproc)"
python3 -m pip install -q ".[test]"
# Run from tests/ so the source tree's tamsel/ never shadows the installed package.
(cd tests && python3 -m pytest -q .)

# With the extension module on, the native suite also runs the binding tests (callable adapters
# and the boundary guard against an embedded interpreter).
cmake -S . -B build/native -DTAMSEL_NATIVE_TESTS=ON -DTAMSEL_PYTHON=ON -DTAMSEL_WERROR=ON >/dev/null
cmake --build build/native -j "$jobs"
ctest --test-dir build/native --output-on-failure -j "$jobs"

cmake -S . -B build/native-sanitize -DTAMSEL_NATIVE_TESTS=ON -DTAMSEL_PYTHON=OFF \
  -DTAMSEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native-sanitize -j "$jobs"
ctest --test-dir build/native-sanitize --output-on-failure -j "$jobs"
