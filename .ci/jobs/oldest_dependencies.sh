#!/usr/bin/env bash
# The whole suite under the oldest versions pyproject.toml allows: every runtime
# dependency pinned to its floor (.ci/oldest_pins.py reads them from pyproject.toml,
# so the pins and the floors cannot drift apart), on CPython 3.10, the oldest
# Python, which the oldest NumPy needs. A floor the tool no longer works with fails
# here. The test tools are the test extra's, at the newest release that installs
# beside the pins.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
dist=$root/dist/oldest-dependencies
venv=$root/.venv-oldest
step() { echo "::: [$(date +%T), ${SECONDS}s] $*"; }

step "CPython 3.10 under pyenv"
pyenv_versions=${PYENV_ROOT:-$HOME/.pyenv}/versions
python=""
for dir in "$pyenv_versions"/3.10.*; do
  [[ $(basename "$dir") =~ ^3\.10\.[0-9]+$ ]] && [ -x "$dir/bin/python" ] || continue
  if [ -z "$python" ] || [ "$(printf '%s\n' "$python" "$dir/bin/python" | sort -V | tail -1)" = "$dir/bin/python" ]; then
    python=$dir/bin/python
  fi
done
if [ -z "$python" ]; then
  echo "oldest_dependencies: no CPython 3.10 under $pyenv_versions" >&2
  exit 1
fi
echo "python: $python ($("$python" --version))"

step "the floors in pyproject.toml, as pins"
rm -rf "$dist"
mkdir -p "$dist"
python3 .ci/oldest_pins.py "$dist/constraints.txt" "$dist/test-requirements.txt"
echo "pins:"
sed 's/^/  /' "$dist/constraints.txt"
echo "test tools:"
sed 's/^/  /' "$dist/test-requirements.txt"

step "building the wheel"
"$python" -m venv --clear "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip wheel --quiet --no-deps -w "$dist" . -Csetup-args=-Dwerror=true
wheels=("$dist"/varnelle-*.whl)
[ "${#wheels[@]}" -eq 1 ] || { echo "expected one wheel, got: ${wheels[*]}" >&2; exit 1; }
echo "wheel: $(basename "${wheels[0]}")"

step "installing the wheel with the pins and the test tools"
"$venv/bin/python" -m pip install --quiet --only-binary=:all: -c "$dist/constraints.txt" \
  "${wheels[0]}" -r "$dist/test-requirements.txt"
# What pip installed is what the pins say, each one checked by name.
"$venv/bin/python" - "$dist/constraints.txt" <<'EOF'
import sys
from importlib.metadata import version

def release(text):  # "10.1" and "10.1.0" are the same release
    parts = [int(p) for p in text.split(".")]
    return parts + [0] * (6 - len(parts))

wrong = []
for line in open(sys.argv[1], encoding="utf-8"):
    name, _, pinned = line.strip().partition("==")
    got = version(name)
    print(f"  {name} {got}")
    if release(got) != release(pinned):
        wrong.append(f"{name} {got} (pinned {pinned})")
if wrong:
    sys.exit("not the pinned versions: " + ", ".join(wrong))
EOF

# The tests import the installed package, not the source tree: run from the root
# (the tests' folder is on the path, src/python is not).
step "the whole suite"
"$venv/bin/python" -c "import varnelle_cli, sys; sys.exit(not varnelle_cli.__file__.startswith('$venv/'))"
# The type checks are left to the main run: they check the code against the newest
# packages' type hints (NumPy 1.21's leave percentile, say, untyped).
# Four test processes: the job has four cores of its own (.ci/run).
VARNELLE_HYPOTHESIS_PROFILE=quick "$venv/bin/python" -m pytest -p no:cacheprovider -q -n 4 \
  --ignore=tests/test_typing.py
step "done"
