#!/usr/bin/env bash
# One wheel, built against NumPy 2 headers, run against the newest NumPy 2.x, the
# newest NumPy 1.26.x and no NumPy at all.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
dist=$root/dist/numpy-versions

# The module-surface tests: they need nothing but NumPy, pytest and hypothesis.
surface=tests/surface

venv_with() {  # venv_with DIR PACKAGE...: a fresh venv holding the wheel and the packages
  local dir=$1
  shift
  python3 -m venv --clear "$dir"
  "$dir/bin/python" -m pip install --quiet "$@"
}

step() { echo "::: [$(date +%T), ${SECONDS}s] $*"; }

step "building the wheel"
rm -rf "$dist"
python3 -m pip wheel --quiet --no-deps -w "$dist" .
wheels=("$dist"/varnelle-*.whl)
[ "${#wheels[@]}" -eq 1 ] || { echo "expected one wheel, got: ${wheels[*]}" >&2; exit 1; }
wheel=${wheels[0]}
echo "wheel: $(basename "$wheel")"

logs=$dist/logs
mkdir -p "$logs"

# The same tests against both NumPy versions. The others need packages or
# builds beyond NumPy (the engine probe, Pillow, dask, type checkers) or test
# no NumPy-facing code; the main run covers them, with the newest NumPy 2.x.
echo "not run here:"
find tests -name 'test_*.py' -not -path "$surface/*" | sort | sed 's/^/  /'

with_numpy() {  # with_numpy VENV REQUIREMENT VERSION_PREFIX
  venv_with "$1" "$wheel" "$2" "pytest>=8" "hypothesis>=6.100"
  "$1/bin/python" -c "import numpy; print('numpy', numpy.__version__); assert numpy.__version__.startswith('$3')"
  "$1/bin/python" -m pytest -p no:cacheprovider -q "$surface"
}

# The two venvs are independent: they are set up and tested side by side.
step "module-surface tests with the newest NumPy 2.x and the newest NumPy 1.26.x"
with_numpy .venv-np2 "numpy>=2,<3" 2. >"$logs/np2.log" 2>&1 &
np2_pid=$!
with_numpy .venv-np1 "numpy>=1.26,<1.27" 1.26. >"$logs/np1.log" 2>&1 &
np1_pid=$!
np2_status=0
wait "$np2_pid" || np2_status=$?
np1_status=0
wait "$np1_pid" || np1_status=$?
for version in np2 np1; do
  echo "--- $version"
  grep -v '^WARNING: Location' "$logs/$version.log" || true
done
if [ "$np2_status" -ne 0 ] || [ "$np1_status" -ne 0 ]; then
  echo "numpy_versions: NumPy 2.x exit $np2_status, NumPy 1.26.x exit $np1_status" >&2
  exit 1
fi

step "no NumPy: import works, a call faults, a call after NumPy appears works"
venv_with .venv-nonumpy "pytest>=8"
.venv-nonumpy/bin/python -m pip install --quiet --no-deps "$wheel"
if .venv-nonumpy/bin/python -c 'import importlib.util, sys; sys.exit(importlib.util.find_spec("numpy") is None)'; then
  echo "numpy is importable in .venv-nonumpy" >&2
  exit 1
fi
numpy_site=$(.venv-np2/bin/python -c 'import numpy, os; print(os.path.dirname(os.path.dirname(numpy.__file__)))')
VARNELLE_NUMPY_PATH=$numpy_site .venv-nonumpy/bin/python -m pytest -p no:cacheprovider -q \
  "$surface/test_module.py" "$surface/test_numpy_lookup.py"
step "done"
