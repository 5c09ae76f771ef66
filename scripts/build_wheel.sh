#!/usr/bin/env bash
# Builds the sdist and the wheel into DIR (default dist/) and tags the wheel
# cp310-abi3: the extension uses only the stable ABI of CPython 3.10, but
# meson-python names the build interpreter in the tag (cp311-abi3 when built
# on 3.11), which would keep pip on 3.10 from taking it.
#
# Usage: scripts/build_wheel.sh [DIR]    (needs: python -m pip install build wheel)
set -euo pipefail
cd "$(dirname "$0")/.."
outdir=${1:-dist}

python -m build --outdir "$outdir" .

shopt -s nullglob
for whl in "$outdir"/varnelle-*-abi3-*.whl; do
  case "$whl" in
    *-cp310-abi3-*) ;;  # already right
    *) python -m wheel tags --python-tag cp310 --remove "$whl" ;;
  esac
done
ls -l "$outdir"
