"""The opt-in worker pool (VARNELLE_NUM_THREADS), each case in a fresh interpreter: results
to the bit those of the plain engine, no thread without the variable, the affinity mask
for `auto`, a clear error for a bad value, a working engine after fork(), and a clean exit
with calls still running on the pool."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

DATA = Path(__file__).resolve().parents[1] / "src" / "python" / "varnelle_cli" / "data" / "hopper.png"

# Images made in each interpreter: the bundled grey photograph tiled to 18 MB (nine pieces
# of the pool's copy), with a cast, faded, in other memory layouts, and colour noise.
IMAGES = textwrap.dedent(f"""
    import hashlib, json, os, sys, threading
    import numpy as np
    from PIL import Image
    import varnelle

    photo = np.asarray(Image.open({str(DATA)!r}).convert("L"))
    grey = np.tile(photo, (2000 // photo.shape[0] + 1, 3000 // photo.shape[1] + 1))[:2000, :3000]
    grey = np.repeat(grey[:, :, None], 3, axis=2)
    faded = (grey.astype(np.float32) * np.array([0.7, 0.75, 0.8]) + np.array([30, 25, 20])).astype(np.uint8)
    rng = np.random.default_rng(5)
    noise = rng.integers(0, 256, grey.shape, dtype=np.uint8)
    CASES = {{
        "grey": (grey, {{}}),
        "faded": (faded, {{}}),
        "faded fortran": (np.asfortranarray(faded), {{}}),
        "faded reversed": (faded[::-1, ::-1], {{"blur_n": 1}}),
        "faded strided": (faded[::2, ::1, ::-1], {{}}),
        "faded padded": (np.pad(faded, ((0, 0), (0, 7), (0, 0)))[:, :3000], {{"percentage": 0.5}}),
        "colour": (noise, {{}}),
        "small": (faded[:40, :50], {{}}),
    }}

    def digest(out):
        return hashlib.sha256(out.tobytes()).hexdigest()

    def threads():
        return len(os.listdir("/proc/self/task"))
""")


def run(code, env_extra, timeout=240):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VARNELLE_")}
    env.update(env_extra)
    return subprocess.run(
        [sys.executable, "-c", IMAGES + textwrap.dedent(code)],
        env=env, capture_output=True, text=True, timeout=timeout,
    )


def run_json(code, env_extra):
    proc = run(code, env_extra)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


RESULTS = """
    out = {name: digest(varnelle.monochrome(img, **kw)) for name, (img, kw) in CASES.items()}
    changed = [name for name, (img, _) in CASES.items() if out[name] != digest(np.ascontiguousarray(img))]
    print(json.dumps([out, changed]))
"""


@pytest.fixture(scope="module")
def plain_results():
    return run_json(RESULTS, {})


@pytest.mark.parametrize("env", [
    {"VARNELLE_NUM_THREADS": "auto"},
    {"VARNELLE_NUM_THREADS": "3"},
    {"VARNELLE_NUM_THREADS": "1"},
    {"VARNELLE_NUM_THREADS": "5", "VARNELLE_PARALLEL_FROM": "0"},
], ids=["auto", "3", "1", "5 from 0"])
def test_pool_gives_the_plain_results_to_the_bit(plain_results, env):
    out, changed = plain_results
    # Both outcomes are covered: remapped images and one left unchanged.
    assert "faded" in changed and "colour" not in changed
    assert run_json(RESULTS, env) == [out, changed]


@pytest.mark.parametrize("gap", [0.0, 0.002], ids=["back to back", "workers asleep between calls"])
def test_pool_results_hold_with_callers_that_keep_or_leave_its_workers_idle(plain_results, gap):
    """Workers look for their next job a short while before they sleep: four callers, with
    calls that follow each other at once or after the workers have gone to sleep, hand jobs
    to looking and to sleeping workers, and every result is the plain engine's."""
    out, _ = plain_results
    seen = run_json(f"""
        import time
        names = ["faded", "faded strided", "colour", "grey"]
        seen = {{}}
        lock = threading.Lock()
        def caller(k):
            for i in range(6):
                name = names[(k + i) % len(names)]
                img, kw = CASES[name]
                d = digest(varnelle.monochrome(img, **kw))
                with lock:
                    seen.setdefault(name, set()).add(d)
                time.sleep({gap})
        callers = [threading.Thread(target=caller, args=(k,)) for k in range(4)]
        for t in callers:
            t.start()
        for t in callers:
            t.join()
        print(json.dumps({{name: sorted(ds) for name, ds in seen.items()}}))
    """, {"VARNELLE_NUM_THREADS": "5"})
    assert seen == {name: [out[name]] for name in ("faded", "faded strided", "colour", "grey")}


def test_without_the_variable_no_thread_is_started():
    before, after = run_json("""
        before = threads()
        for img, kw in CASES.values():
            varnelle.monochrome(img, **kw)
        print(json.dumps([before, threads()]))
    """, {"VARNELLE_NUM_THREADS": ""})
    assert after == before


@pytest.mark.parametrize("setting, cpus, workers", [
    ("4", None, 3),
    ("auto", [0, 1], 1),
    ("auto", [0], 0),
    ("1", None, 0),
])
def test_pool_size_follows_the_setting_and_the_affinity_mask(setting, cpus, workers):
    if cpus is not None and not set(cpus) <= os.sched_getaffinity(0):
        pytest.skip("this process may not run on those CPUs")
    before, small, large, again = run_json(f"""
        if {cpus!r} is not None:
            os.sched_setaffinity(0, {cpus!r})
        before = threads()
        varnelle.monochrome(CASES["small"][0])  # below the pool's size: no thread yet
        small = threads()
        varnelle.monochrome(CASES["faded"][0])
        large = threads()
        varnelle.monochrome(CASES["grey"][0])
        print(json.dumps([before, small, large, threads()]))
    """, {"VARNELLE_NUM_THREADS": setting})
    assert (small, large, again) == (before, before + workers, before + workers)


@pytest.mark.parametrize("env, message", [
    ({"VARNELLE_NUM_THREADS": "0"}, "VARNELLE_NUM_THREADS must be 'auto' or a whole number from 1 to 1024, got '0'"),
    ({"VARNELLE_NUM_THREADS": "four"},
     "VARNELLE_NUM_THREADS must be 'auto' or a whole number from 1 to 1024, got 'four'"),
    ({"VARNELLE_NUM_THREADS": "4", "VARNELLE_PARALLEL_FROM": "4M"},
     "VARNELLE_PARALLEL_FROM must be a whole number of bytes from 0 to 4611686018427387904, got '4M'"),
])
def test_bad_setting_is_an_error_on_every_call(env, message):
    errors = run_json("""
        errors = []
        for img in (CASES["small"][0], CASES["faded"][0], CASES["small"][0]):
            try:
                varnelle.monochrome(img)
            except ValueError as error:
                errors.append(str(error))
        print(json.dumps(errors))
    """, env)
    assert errors == [message] * 3


def test_child_after_fork_has_a_working_pool():
    """fork() while other threads are inside calls on the pool: the child's calls work and
    give the same results, on a pool of its own."""
    result = run_json("""
        img, kw = CASES["faded"]
        expected = digest(varnelle.monochrome(img, **kw))
        stop = threading.Event()
        def busy():
            while not stop.is_set():
                varnelle.monochrome(CASES["faded reversed"][0])
        workers = [threading.Thread(target=busy) for _ in range(3)]
        for t in workers:
            t.start()
        import time, warnings
        time.sleep(0.3)
        outcomes = []
        for _ in range(3):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
                pid = os.fork()
            if pid == 0:
                ok = all(digest(varnelle.monochrome(img, **kw)) == expected for _ in range(3))
                os._exit(0 if ok else 3)
            _, status = os.waitpid(pid, 0)
            outcomes.append(os.waitstatus_to_exitcode(status))
            time.sleep(0.05)
        stop.set()
        for t in workers:
            t.join()
        print(json.dumps(outcomes))
    """, {"VARNELLE_NUM_THREADS": "4"})
    assert result == [0, 0, 0]


def can_make_pid_namespace():
    try:
        proc = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c",
                               "echo 99 > /proc/sys/kernel/ns_last_pid && sh -c 'echo $$'"],
                              capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return proc.returncode == 0 and proc.stdout.strip() == "100"


@pytest.mark.skipif(not can_make_pid_namespace(), reason="needs unshare and a writable ns_last_pid (root)")
def test_grandchild_with_a_reused_pid_gets_a_pool_of_its_own():
    """A process that calls on the pool from four threads forks a child that never calls,
    and exits; the child forks a grandchild with the first process's PID (set through
    ns_last_pid, in a PID namespace of its own). The grandchild must start a pool of its own
    (three workers beside it), not take the first process's copied one, whose threads do not
    exist in it and whose lock another thread may have held at the fork. Exit codes: 4, the
    PID was not reused; 3, a wrong result; 5, no workers of its own; -14, still inside the
    call after 20 s."""
    script = IMAGES + textwrap.dedent("""
        import signal, time, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        img = CASES["small"][0]
        expected = digest(varnelle.monochrome(img))
        outcomes = []
        for attempt in range(8):
            first = os.fork()
            if first == 0:
                for _ in range(4):
                    threading.Thread(target=lambda: [varnelle.monochrome(img) for _ in iter(int, 1)],
                                     daemon=True).start()
                time.sleep(0.05)
                first_pid = os.getpid()
                if os.fork() == 0:
                    while os.path.exists(f"/proc/{first_pid}"):  # until it has gone and been reaped
                        time.sleep(0.002)
                    with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                        f.write(str(first_pid - 1))
                    grandchild = os.fork()
                    if grandchild == 0:
                        if os.getpid() != first_pid:
                            os._exit(4)
                        signal.alarm(20)
                        before = threads()
                        if digest(varnelle.monochrome(img)) != expected:
                            os._exit(3)
                        os._exit(0 if threads() == before + 3 else 5)
                    _, status = os.waitpid(grandchild, 0)
                    os._exit(os.waitstatus_to_exitcode(status))
                os._exit(0)  # with the four threads still calling
            os.waitpid(first, 0)
            _, status = os.waitpid(-1, 0)  # the child, now this namespace's init's
            outcomes.append(os.waitstatus_to_exitcode(status))
        print(json.dumps(outcomes))
    """)
    env = {k: v for k, v in os.environ.items() if not k.startswith("VARNELLE_")}
    env.update({"VARNELLE_NUM_THREADS": "4", "VARNELLE_PARALLEL_FROM": "0"})
    proc = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", script],
                          env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.splitlines()[-1]) == [0] * 8


def test_interpreter_exit_with_calls_on_the_pool_exits_cleanly():
    proc = run("""
        started = threading.Barrier(5)
        def busy():
            started.wait()
            while True:
                varnelle.monochrome(CASES["faded"][0])
        for _ in range(4):
            threading.Thread(target=busy, daemon=True).start()
        started.wait()
        import time
        time.sleep(0.2)
        print("exiting")
    """, {"VARNELLE_NUM_THREADS": "4"})
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "exiting", "")
