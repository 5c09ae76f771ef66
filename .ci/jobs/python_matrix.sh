#!/usr/bin/env bash
# One wheel, built once, installed without rebuilding under every CPython from
# 3.10 to the newest the machine provides (pyenv), each with the newest NumPy it
# can install and with the oldest; the module-surface, call and engine tests run
# in every one of these environments. The wheel's platform tag is checked too:
# a repair tool must be able to tag it manylinux_2_28 or older.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
dist=$root/dist/python-matrix
step() { echo "::: [$(date +%T), ${SECONDS}s] $*"; }

# The oldest NumPy each Python can install as a binary wheel (a source build of
# an old NumPy is not what users get). Found on 2026-12-18 with that Python's
# own pip, which lists only the versions with a wheel it accepts:
#   python -m pip download --no-deps --only-binary=:all: -d /tmp/x "numpy==0"
#   -> "from versions: 1.21.2, ..." (3.10), "1.23.2, ..." (3.11),
#      "1.26.0, ..." (3.12), "2.1.0, ..." (3.13)
# A newer Python needs its entry added here (the job says so and fails).
declare -A oldest_numpy=([3.10]=1.21.2 [3.11]=1.23.2 [3.12]=1.26.0 [3.13]=2.1.0)

# The tests run here, by file: the module's surface (arguments, errors, results,
# threads, leaks, memory, shutdown, NumPy lookup), the calls and the engine.
# They need NumPy, pytest and hypothesis, and the engine tests compile a probe
# with pybind11, meson and ninja. The rest (command line tool, typing, dask,
# benchmarks) need further packages; the main run covers them.
tests=()
for name in test_call test_module test_fuzz test_threads test_leaks test_memory \
            test_levels_e2e test_property test_numpy_lookup test_shutdown test_number_format; do
  [ -e "tests/$name.py" ] && tests+=("tests/$name.py")
done
tests+=(tests/engine)
test_packages=("pytest>=8" "hypothesis>=6.100" "pybind11>=2.12" "meson>=1.4" "ninja")

step "CPython versions under pyenv"
pyenv_versions=${PYENV_ROOT:-$HOME/.pyenv}/versions
declare -A newest_patch=()
for dir in "$pyenv_versions"/3.*; do
  version=$(basename "$dir")
  # Plain CPython builds only (no free-threaded "t" builds: they cannot load abi3).
  [[ $version =~ ^3\.([0-9]+)\.([0-9]+)$ ]] || continue
  (( BASH_REMATCH[1] >= 10 )) || continue
  [ -x "$dir/bin/python" ] || continue
  minor=3.${BASH_REMATCH[1]}
  if [ -z "${newest_patch[$minor]:-}" ] ||
     [ "$(printf '%s\n' "${newest_patch[$minor]}" "$version" | sort -V | tail -1)" = "$version" ]; then
    newest_patch[$minor]=$version
  fi
done
mapfile -t minors < <(printf '%s\n' "${!newest_patch[@]}" | sort -V)
if [ "${#minors[@]}" -eq 0 ]; then
  echo "python_matrix: no CPython 3.10 or later under $pyenv_versions" >&2
  exit 1
fi
for minor in "${minors[@]}"; do
  echo "found CPython ${newest_patch[$minor]}: $pyenv_versions/${newest_patch[$minor]}/bin/python"
done
# Every minor version from 3.10 to the newest found, none skipped.
last=${minors[-1]#3.}
for ((n = 10; n <= last; n++)); do
  if [ -z "${newest_patch[3.$n]:-}" ]; then
    echo "python_matrix: CPython 3.$n is missing under $pyenv_versions (found ${minors[*]})" >&2
    exit 1
  fi
  if [ -z "${oldest_numpy[3.$n]:-}" ]; then
    echo "python_matrix: no oldest NumPy pinned for CPython 3.$n; look it up as described at the top of $0" >&2
    exit 1
  fi
done
python_of() { echo "$pyenv_versions/${newest_patch[$1]}/bin/python"; }

step "building the wheel once, with CPython ${newest_patch[3.10]}"
rm -rf "$dist"
mkdir -p "$dist/logs"
"$(python_of 3.10)" -m pip wheel --quiet --no-deps -w "$dist" . -Csetup-args=-Dwerror=true
wheels=("$dist"/varnelle-*.whl)
[ "${#wheels[@]}" -eq 1 ] || { echo "expected one wheel, got: ${wheels[*]}" >&2; exit 1; }
wheel=${wheels[0]}
echo "wheel: $(basename "$wheel")"
# Built by 3.10, the stable-ABI wheel is tagged for 3.10 and installs on every later version.
case "$(basename "$wheel")" in
  *-cp310-abi3-*) ;;
  *) echo "python_matrix: not a cp310-abi3 wheel: $wheel" >&2; exit 1 ;;
esac

step "auditwheel: the oldest manylinux tag the wheel can carry"
"$(python_of 3.10)" -m venv --clear "$dist/venv-auditwheel"
"$dist/venv-auditwheel/bin/python" -m pip install --quiet auditwheel
"$dist/venv-auditwheel/bin/auditwheel" show "$wheel" | tee "$dist/auditwheel.txt"
# "... is consistent with the following platform tag: "manylinux_2_17_x86_64"."
tag=$(grep -o 'consistent with the following platform tag:[[:space:]]*"[^"]*"' "$dist/auditwheel.txt" |
      grep -o '"[^"]*"' | tr -d '"' || true)
if [[ ! $tag =~ ^manylinux_2_([0-9]+)_ ]] || (( BASH_REMATCH[1] > 28 )); then
  echo "python_matrix: the wheel is not manylinux_2_28 compatible (auditwheel: '${tag:-no tag}')" >&2
  exit 1
fi
echo "auditwheel: $tag, manylinux_2_28 or older"

# One cell per Python and NumPy: "MINOR newest" or "MINOR oldest".
cells=()
for minor in "${minors[@]}"; do
  cells+=("$minor newest" "$minor oldest")
done

setup_cell() {  # setup_cell MINOR newest|oldest: a fresh venv with the wheel, NumPy and the test tools
  local minor=$1 which=$2 venv=$dist/venv-$1-$2 numpy=numpy
  [ "$which" = oldest ] && numpy=numpy==${oldest_numpy[$minor]}
  "$(python_of "$minor")" -m venv --clear "$venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --only-binary=numpy \
    "$wheel" "$numpy" "${test_packages[@]}"
}

run_cell() {  # run_cell MINOR newest|oldest
  local minor=$1 which=$2 venv=$dist/venv-$1-$2
  local path=$PATH
  "$venv/bin/python" -c 'import sys, numpy; print("CPython", sys.version.split()[0], "NumPy", numpy.__version__)'
  if [ "$which" = oldest ] && ! "$venv/bin/python" -c 'import numpy, sys; sys.exit(numpy.__version__ < "2")'; then
    # NumPy 1.x has no numpy-config, and meson's configure step looks NumPy up
    # for the extension target. The probe the engine tests compile never uses
    # NumPy's headers: the newest NumPy's config tool of the same Python lets
    # the configure step pass. The tests themselves run against NumPy 1.x.
    mkdir -p "$venv/numpy-config"
    ln -sf "$dist/venv-$minor-newest/bin/numpy-config" "$venv/numpy-config/numpy-config"
    path=$PATH:$venv/numpy-config
  fi
  (cd "$root" && PATH=$path "$venv/bin/python" -m pytest -p no:cacheprovider -q "${tests[@]}")
}

# Up to half the cores (at most 8) at once: the cells are independent, and each
# compiles the engine probe in parallel itself. VARNELLE_CI_JOBS overrides.
cores=$(nproc)
jobs=${VARNELLE_CI_JOBS:-$(( cores / 2 > 8 ? 8 : (cores / 2 < 1 ? 1 : cores / 2) ))}
echo "cells: ${#cells[@]}, run $jobs at a time ($cores cores)"
echo "tests: ${tests[*]}"

parallel_cells() {  # parallel_cells FUNCTION: FUNCTION for every cell, $jobs at a time; fails if any fails
  local fn=$1 cell running=0 failed=0
  for cell in "${cells[@]}"; do
    if (( running >= jobs )); then
      wait -n || true
      running=$((running - 1))
    fi
    (
      # shellcheck disable=SC2086
      $fn $cell >"$dist/logs/$fn-${cell// /-}.log" 2>&1 && code=0 || code=$?
      echo "$code" >"$dist/logs/$fn-${cell// /-}.status"
    ) &
    running=$((running + 1))
  done
  wait
  for cell in "${cells[@]}"; do
    status[$cell]=$(cat "$dist/logs/$fn-${cell// /-}.status" 2>/dev/null || echo missing)
    [ "${status[$cell]}" = 0 ] || failed=1
  done
  return $failed
}

declare -A status=()
step "setting up ${#cells[@]} environments"
setup_failed=0
parallel_cells setup_cell || setup_failed=1
for cell in "${cells[@]}"; do
  if [ "${status[$cell]}" != 0 ]; then
    echo "--- setup of $cell failed (exit ${status[$cell]})"
    grep -v '^WARNING: Location' "$dist/logs/setup_cell-${cell// /-}.log" || true
  fi
done
[ "$setup_failed" -eq 0 ] || exit 1

step "running the tests in ${#cells[@]} environments"
run_failed=0
parallel_cells run_cell || run_failed=1
summary=()
for cell in "${cells[@]}"; do
  log=$dist/logs/run_cell-${cell// /-}.log
  echo "--- $cell NumPy"
  cat "$log"
  summary+=("$(printf '%-12s %-5s %s' "$cell" "exit ${status[$cell]}" "$(head -1 "$log"), $(tail -1 "$log")")")
done
step "summary"
printf '%s\n' "${summary[@]}"
if [ "$run_failed" -ne 0 ]; then
  echo "python_matrix: tests failed in at least one environment" >&2
  exit 1
fi
step "done"
