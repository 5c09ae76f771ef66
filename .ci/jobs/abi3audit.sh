#!/usr/bin/env bash
# The wheel's extension uses the stable ABI only: abi3audit finds no symbol
# outside the limited API of the version the wheel is tagged for.
set -euo pipefail
cd "$(dirname "$0")/../.."
dist=$PWD/dist/abi3audit

python3 -m venv --clear .venv-abi3audit
.venv-abi3audit/bin/python -m pip install --quiet abi3audit
rm -rf "$dist"
python3 -m pip wheel --quiet --no-deps -w "$dist" .
wheels=("$dist"/varnelle-*.whl)
[ "${#wheels[@]}" -eq 1 ] || { echo "expected one wheel, got: ${wheels[*]}" >&2; exit 1; }
case "$(basename "${wheels[0]}")" in
  *-abi3-*) ;;
  *) echo "not an abi3 wheel: ${wheels[0]}" >&2; exit 1 ;;
esac
# --strict: any finding, a symbol beyond the tag's limited API included, fails.
.venv-abi3audit/bin/abi3audit --strict --verbose "${wheels[0]}"

# The wheel is tagged with the build interpreter's version, but the libraries are
# meant for every CPython from 3.10 on: check each bare library against 3.10
# (varnelle itself and the command-line tool's private engine module).
unpacked=$dist/unpacked
python3 -m zipfile -e "${wheels[0]}" "$unpacked"
for lib in varnelle.abi3.so varnelle_cli/_engine.abi3.so; do
  [ -f "$unpacked/$lib" ] || { echo "missing from the wheel: $lib" >&2; exit 1; }
  .venv-abi3audit/bin/abi3audit --strict --verbose --assume-minimum-abi3 3.10 "$unpacked/$lib"
done
