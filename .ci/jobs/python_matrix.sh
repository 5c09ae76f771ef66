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

# The tests run here, by folder: the module's surface (arguments, errors, results,
# threads, leaks, memory, shutdown, number formats, NumPy lookup, the calls) in
# every cell, and the engine in the newest-NumPy cell of each Python (the engine
# probe uses no NumPy, so the NumPy version changes nothing there). They need
# NumPy, pytest and hypothesis, and the engine tests compile a probe with
# pybind11, meson and ninja. The rest (command line tool, typing, dask,
# benchmarks) need further packages; the main run covers them. The property
# and fuzz tests draw the quick budget here: the main run draws the full one.
tests=(tests/surface)
newest_tests=(tests/engine)
export VARNELLE_HYPOTHESIS_PROFILE=quick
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
# A venv of its own, with a pip new enough for -C (3.10.x under pyenv may bring
# pip 23.0); it also holds auditwheel, and NumPy for its config tool (see cell).
build_venv=$dist/venv-build
"$(python_of 3.10)" -m venv --clear "$build_venv"
"$build_venv/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip
"$build_venv/bin/python" -m pip wheel --quiet --no-deps -w "$dist" . -Csetup-args=-Dwerror=true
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
"$build_venv/bin/python" -m pip install --quiet --disable-pip-version-check auditwheel numpy
"$build_venv/bin/auditwheel" show "$wheel" | tee "$dist/auditwheel.txt"
# "... is consistent with the following platform tag: "manylinux_2_17_x86_64"."
# (wrapped over lines as it pleases; joined here).
tag=$(tr -s '[:space:]' ' ' <"$dist/auditwheel.txt" |
      grep -o 'consistent with the following platform tag: "[^"]*"' | grep -o '"[^"]*"' | tr -d '"' || true)
if [[ ! $tag =~ ^manylinux_2_([0-9]+)_ ]] || (( BASH_REMATCH[1] > 28 )); then
  echo "python_matrix: the wheel is not manylinux_2_28 compatible (auditwheel: '${tag:-no tag}')" >&2
  exit 1
fi
echo "auditwheel: $tag, manylinux_2_28 or older"

# NumPy 1.x has no numpy-config, and meson's configure step of the engine
# probe's build looks NumPy up for the extension target, which that build
# never compiles (the probe uses no NumPy header). In the NumPy 1.x cells the
# configure step finds this one, last on PATH; the tests run against NumPy 1.x.
numpy_config=$dist/numpy-config
mkdir -p "$numpy_config"
ln -sf "$build_venv/bin/numpy-config" "$numpy_config/numpy-config"

# One cell per Python and NumPy: "MINOR newest" or "MINOR oldest".
cells=()
for minor in "${minors[@]}"; do
  cells+=("$minor newest" "$minor oldest")
done

cell() {  # cell MINOR newest|oldest: a fresh venv with the wheel, NumPy and the test tools; the tests in it
  local minor=$1 which=$2 venv=$dist/venv-$1-$2 numpy=numpy path=$PATH
  [ "$which" = oldest ] && numpy=numpy==${oldest_numpy[$minor]}
  # (set -e does not reach into a function run as a condition: every step says it.)
  "$(python_of "$minor")" -m venv --clear "$venv" || return
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --only-binary=numpy \
    "$wheel" "$numpy" "${test_packages[@]}" 2>&1 | { grep -v '^WARNING: Location' || true; } || return
  "$venv/bin/python" -c 'import sys, numpy; print("CPython", sys.version.split()[0], "NumPy", numpy.__version__)' ||
    return
  [ -x "$venv/bin/numpy-config" ] || path=$PATH:$numpy_config
  cd "$root" || return
  local selected=("${tests[@]}")
  [ "$which" = newest ] && selected+=("${newest_tests[@]}")
  PATH=$path "$venv/bin/python" -m pytest -p no:cacheprovider -q "${selected[@]}"
}

# One cell per core, at most 4 at once (the four cores .ci/run gives a job; the
# other jobs run beside it, and the thread tests' timing needs a machine not
# overloaded): each is one test process most of the time, with short bursts of
# threads and of compilers (the engine probe). VARNELLE_CI_JOBS overrides.
cores=$(nproc)
jobs=${VARNELLE_CI_JOBS:-$(( cores > 4 ? 4 : cores ))}
step "${#cells[@]} environments, $jobs at a time ($cores cores); tests: ${tests[*]}, and ${newest_tests[*]} with the newest NumPy"
for c in "${cells[@]}"; do
  # Counted from the job table: "wait -n" alone also returns for finished
  # helper processes (process substitutions).
  while (( $(jobs -rp | wc -l) >= jobs )); do
    wait -n || true
  done
  name=${c// /-}
  (
    start=$SECONDS
    # shellcheck disable=SC2086
    cell $c >"$dist/logs/$name.log" 2>&1 && code=0 || code=$?
    echo "$code $((SECONDS - start))" >"$dist/logs/$name.status"
  ) &
done
wait

failed=0
summary=()
for c in "${cells[@]}"; do
  name=${c// /-}
  read -r code seconds <"$dist/logs/$name.status" || code=missing
  echo "--- $c NumPy: exit $code"
  cat "$dist/logs/$name.log"
  versions=$(grep -m1 '^CPython ' "$dist/logs/$name.log" || echo "no interpreter")
  summary+=("$(printf '%-12s %-28s exit %-3s %4ss  %s' "$c" "$versions" "$code" "${seconds:-?}" "$(tail -1 "$dist/logs/$name.log")")")
  [ "$code" = 0 ] || failed=1
done
step "summary"
printf '%s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "python_matrix: tests failed in at least one environment" >&2
  exit 1
fi
step "done"
