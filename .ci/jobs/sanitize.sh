#!/usr/bin/env bash
# The whole test suite against a build of the extension with AddressSanitizer
# and UndefinedBehaviorSanitizer. Any sanitizer report fails the job: a memory
# error or undefined behaviour aborts the process that hits it, and a leak of
# the extension's own allocations, found by a leak check run inside the test
# process once the suite has finished, fails it as well.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

venv=.venv-asan
reports=$root/build/asan-reports
python3 -m venv --clear "$venv"
# shellcheck disable=SC1091
source "$venv/bin/activate"
python -m pip install --quiet --upgrade pip
# The build requirements, then the package with its test extra, compiled with
# the sanitizers into this venv only.
python - <<'EOF' >"$venv/build-requirements.txt"
import tomllib
print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))
EOF
python -m pip install --quiet -r "$venv/build-requirements.txt"
python -m pip install --quiet --no-build-isolation ".[test]" \
  -Csetup-args=-Dbuildtype=debugoptimized \
  -Csetup-args=-Db_sanitize=address,undefined \
  -Csetup-args=-Db_lundef=false \
  "-Csetup-args=-Dcpp_args=-fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  -Csetup-args=-Dwerror=true

# Make sure the installed library really is the instrumented one.
so=$(python -c 'import importlib.util as u; print(u.find_spec("varnelle").origin)' 2>/dev/null || true)
# (ldd's output read whole first: with pipefail, grep -q quitting at the first match can
# leave ldd killed by SIGPIPE and fail the check at random.)
if [ -z "$so" ] || ! grep -q libasan <<<"$(ldd "$so")"; then
  echo "sanitize: $so is not linked against libasan" >&2
  exit 1
fi

rm -rf "$reports"
mkdir -p "$reports"
# The interpreter itself is not instrumented: the runtimes must come first.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export LD_PRELOAD
# Every Python object on the C heap: the sanitizer sees use-after-free of
# objects, and the leak check can follow pointers through them.
export PYTHONMALLOC=malloc
# malloc_context_size: the frames recorded per allocation, which tell whose
# allocation a leak is (see the end of this file); the interpreter is built
# without frame pointers, so stacks stop at its first frame anyway.
# No leak check at exit (the interpreter keeps memory until then, and tools
# started by the tests, such as the compiler, would be checked too); the driver
# below runs one in the test process itself while the interpreter is alive.
# allocator_may_return_null: an allocation that cannot be served returns null
# (the module turns that into MemoryError) instead of aborting the process.
# intercept_tls_get_addr=0: GCC 12's runtime takes a dynamic TLS block that
# malloc happens to place 16 bytes past a page boundary for a glibc 2.19
# block with a header, reads a bogus range from before it, and the leak
# check's stop-the-world thread dies on it ("Tracer caught signal 11").
# Without the interception dynamic TLS is not scanned; the extension keeps
# nothing there.
export ASAN_OPTIONS="detect_leaks=1:leak_check_at_exit=0:malloc_context_size=8:allocator_may_return_null=1:intercept_tls_get_addr=0:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:log_path=$reports/asan"
# UndefinedBehaviorSanitizer writes to the standard error of the process
# (pytest is told below to leave that descriptor alone, so reports show).
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
# Two pytest processes. The first runs the tests that call the library in
# process, and the leak check runs inside it once they have finished. The
# second, a fresh process started beside it, runs the command-line tool's tests:
# their files are worked on by forked worker processes, which a long first run's
# state (its sanitizer quarantine and threads) kept from finishing.
library_tests=(tests/surface tests/test_analysis_module.py tests/test_remap16_module.py
               tests/test_parallel.py tests/test_benchmark_impls.py)
# Left out of both: tests/engine loads a probe of the engine that its fixture
# compiles without the sanitizers, tests/test_typing.py runs static type
# checkers only, and tests/test_contact_sheet.py drives a browser (which,
# started with the sanitizer runtimes preloaded, does not finish): none of them
# executes the instrumented library.
left_out=(--ignore=tests/engine --ignore=tests/test_typing.py --ignore=tests/test_contact_sheet.py)
if [ "$#" -eq 0 ]; then
  set -- "${library_tests[@]}"
  tool_run=1
else
  tool_run=0
fi
tool_log=$root/build/sanitize-tool-tests.log
if [ "$tool_run" -eq 1 ]; then
  # Beside the first, not after it: each takes minutes under the sanitizers.
  # Four test processes: the job has four cores of its own (.ci/run).
  # shellcheck disable=SC2046
  python -m pytest -p no:cacheprovider --capture=sys -n 4 "${left_out[@]}" \
    $(printf -- '--ignore=%s ' "${library_tests[@]}") tests >"$tool_log" 2>&1 &
  tool_pid=$!
fi
python - "${left_out[@]}" "$@" <<'EOF' || status=$?
import ctypes
import gc
import sys

import pytest

code = pytest.main(["-p", "no:cacheprovider", "--capture=sys", *sys.argv[1:]])
gc.collect()
lsan = ctypes.CDLL(None)
# Reachable memory is fine; memory that nothing points to any more is a leak,
# written to the report file and judged below.
leaked = lsan.__lsan_do_recoverable_leak_check()
print(f"sanitize: pytest exit code {int(code)}, unreachable blocks {'found' if leaked else 'none'}")
sys.exit(int(code))
EOF
if [ "$tool_run" -eq 1 ]; then
  tool_status=0
  wait "$tool_pid" || tool_status=$?
  cat "$tool_log"
  echo "sanitize: the tool's tests: pytest exit code $tool_status"
  [ "$status" -ne 0 ] || status=$tool_status
fi
unset LD_PRELOAD

# A report file holds refused-allocation warnings, leak blocks and anything
# else. With allocator_may_return_null, a refused allocation (the MemoryError
# tests ask for terabytes on purpose) leaves a one-line warning and a null
# pointer, which the call turns into MemoryError: expected. A leak block is the
# extension's when one of its frames lies in the extension's sources or binary
# (an allocation it makes itself, or one made for it further down its own
# calls): any such block fails the job. Leaks with no such frame are the
# interpreter's or a library's and are only counted. Anything else is a
# sanitizer report and fails the job.
ours='(varnelle|_engine)\.abi3\.so|[[:space:]]\.\./src/(module|engine|kernels|base)/'
failed=0
for report in "$reports"/*; do
  [ -e "$report" ] || continue
  verdict=$(awk -v ours="$ours" '
    function flush() {
      if (block != "") {
        if (block ~ ours) { printf "%s\n", block > "/dev/stderr"; mine++ } else { theirs++ }
      }
      block = ""
    }
    /^(Direct|Indirect) leak of / { flush(); block = $0; inleak = 1; next }
    inleak && /^    #/ { block = block "\n" $0; next }
    { flush(); inleak = 0 }
    /^==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes$/ { refused++; next }
    /^==[0-9]+==ERROR: LeakSanitizer: detected memory leaks$/ || /^SUMMARY: AddressSanitizer: [0-9]+ byte\(s\) leaked/ || /^=+$/ || /^$/ { next }
    { print > "/dev/stderr"; other++ }
    END { flush(); printf "%d %d %d %d\n", refused, mine, theirs, other }
  ' "$report")
  read -r refused mine theirs other <<<"$verdict"
  echo "sanitize: $report: $refused refused allocation(s) raised as MemoryError, $theirs leak(s) outside the extension, $mine in it, $other other line(s)"
  if [ "$mine" -ne 0 ] || [ "$other" -ne 0 ]; then
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "sanitize: sanitizer reports above" >&2
  exit 1
fi
exit "$status"
