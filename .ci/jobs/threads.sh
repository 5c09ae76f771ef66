#!/usr/bin/env bash
# The tests that compare results with references and with serial calls, run again with
# the worker pool on: every image (VARNELLE_PARALLEL_FROM=0) goes through the parallel
# engine, and the engine tests run it in pieces of a few hundred bytes (tests/engine/conftest.py).
# Expects the package installed in the active environment, as .ci/run leaves it.
set -euo pipefail
cd "$(dirname "$0")/../.."

tests=(tests/engine tests/test_benchmark_impls.py tests/test_analysis_module.py)
for name in test_property test_levels_e2e test_call test_threads test_module test_fuzz; do
  tests+=("tests/surface/$name.py")
done

for setting in 3 auto; do
  echo "::: [$(date +%T)] VARNELLE_NUM_THREADS=$setting"
  # Four test processes (the job's four cores, .ci/run), each with a pool of its own.
  VARNELLE_NUM_THREADS=$setting VARNELLE_PARALLEL_FROM=0 python -m pytest -q -p no:cacheprovider -n 4 "${tests[@]}"
done
