#!/usr/bin/env bash
# Runs the Python suite under the oldest and the newest supported Python and NumPy:
#   3.10 + NumPy 1.25.2, 3.11 + NumPy 1.26.4, 3.13 + the newest NumPy.
# Each pair gets its own virtual environment and build tree under build/matrix/, NumPy is
# installed first and the package is built against it (no build isolation), so the module is
# compiled with the headers of the NumPy it runs with. Later runs reuse both and rebuild only
# what changed.
#
#   bash scripts/test_matrix.sh                 every pair
#   bash scripts/test_matrix.sh 3.10:1.25.2     the pairs named, as PYTHON:NUMPY (NUMPY "latest"
#                                               for the newest release)
#
# An interpreter is `pythonX.Y` on PATH, else the pyenv version X.Y when pyenv is installed. On
# two cores the first run takes about 9 minutes besides pip's downloads (per pair, a minute's
# build and 65 to 100 s of suite), a later one about 4; build/matrix/ then holds about 560 MB. Exits
# non-zero when a pair fails or cannot be set up.
set -uo pipefail
cd "$(dirname "$0")/.."

pairs=("$@")
[ ${#pairs[@]} -eq 0 ] && pairs=(3.10:1.25.2 3.11:1.26.4 3.13:latest)
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

find_python() {
  local exe="python$1"
  if "$exe" -c "" 2>/dev/null; then command -v "$exe"; return; fi
  local prefix
  prefix="$(pyenv prefix "$1" 2>/dev/null)" && [ -x "$prefix/bin/$exe" ] && echo "$prefix/bin/$exe"
}

# Sets up one pair and runs the suite; NumPy's version and pytest's last line go to $summary.
run_pair() {
  local py="$1" np="$2" dir="$PWD/build/matrix/py$1-np$2" exe
  exe="$(find_python "$py")" || { echo "Python $py not found (on PATH or through pyenv)" >&2; return 1; }
  local spec="numpy==$np"
  [ "$np" = latest ] && spec="numpy"

  echo "==> Python $py + $spec: virtual environment in ${dir#"$PWD/"}"
  [ -x "$dir/venv/bin/python" ] || "$exe" -m venv "$dir/venv" || return 1
  local vpy="$dir/venv/bin/python"
  # NumPy first and on its own line, so nothing after it can move it to another version.
  "$vpy" -m pip install -q --upgrade "$spec" || return 1
  "$vpy" -m pip install -q "scikit-build-core>=0.9" "pytest>=7" "$spec" || return 1
  "$vpy" -m pip install -q "mypy>=1.0" "$spec" ||
    echo "mypy could not be installed: the stub type checks will be skipped" >&2

  local installed
  installed="$("$vpy" -c 'import numpy; print(numpy.__version__)')" || return 1
  echo "==> Python $py + NumPy $installed: building the package (a few minutes the first time)"
  "$vpy" -m pip install -q --no-build-isolation \
    --config-settings=build-dir="$dir/build" --config-settings=cmake.define.TAMSEL_WERROR=ON . ||
    return 1

  echo "==> Python $py + NumPy $installed: the Python suite"
  local log="$dir/pytest.log"
  (cd tests && "$vpy" -m pytest -q -p no:cacheprovider .) 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  summary="NumPy $installed: $(grep -E '(passed|failed|error)' "$log" | tail -n 1)"
  return "$status"
}

failed=0
report=()
for pair in "${pairs[@]}"; do
  summary=""
  if run_pair "${pair%%:*}" "${pair#*:}"; then
    report+=("ok      $pair  $summary")
  else
    report+=("FAILED  $pair  ${summary:-(not run)}")
    failed=1
  fi
done

echo
echo "==> Matrix"
printf '%s\n' "${report[@]}"
exit "$failed"
