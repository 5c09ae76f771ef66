"""The interpreter exits cleanly while daemon threads are inside monochrome.

At shutdown CPython ends a daemon thread that tries to take the interpreter
lock back (3.10 to 3.13 do it with pthread_exit, a forced unwind through the
extension's frames). The process must still exit 0 with nothing on stderr.
Each case runs in its own interpreter, several times, because which threads
are in the engine and which are copying at the moment of exit varies.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import sys
    import threading

    import numpy as np

    from varnelle import monochrome

    THREADS, SIDE, KWARGS, EXIT = {threads}, {side}, {kwargs}, {exit!r}

    def neutral(side):
        img = np.empty((side, side, 3), np.uint8)
        img[: side // 2] = (40, 44, 48)
        img[side // 2:] = (200, 190, 180)
        return img

    img = neutral(SIDE)
    # Filled in by the first call, so the exit comes with every thread in its loop.
    started = threading.Barrier(THREADS + 1)

    def worker(first_done):
        out = monochrome(img, **KWARGS)
        assert out[0, 0, 0] == out[0, 0, 1] == out[0, 0, 2]
        first_done.wait()
        while True:
            monochrome(img, **KWARGS)

    for _ in range(THREADS):
        threading.Thread(target=worker, args=(started,), daemon=True).start()
    started.wait()
    print("calls running in", THREADS, "daemon threads", flush=True)
    if EXIT == "sys.exit":
        sys.exit(0)
    if EXIT == "exception":
        raise SystemExit(0)
    """
)


@pytest.mark.parametrize(
    ("threads", "side", "kwargs", "exit"),
    [
        # Neutral images: the engine counts, then remaps (the lock is released for both).
        (8, 1000, {}, "end of script"),
        (16, 400, {"blur_n": 0}, "end of script"),
        (4, 1500, {"percentage": 0.5}, "sys.exit"),
        # A tiny image: the threads spend most of their time holding the lock.
        (8, 8, {}, "exception"),
    ],
)
@pytest.mark.parametrize("attempt", range(2))
def test_exit_with_daemon_threads_inside_calls(threads, side, kwargs, exit, attempt):
    proc = subprocess.run(
        [sys.executable, "-c", SCRIPT.format(threads=threads, side=side, kwargs=kwargs, exit=exit)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stdout
    assert proc.stdout == f"calls running in {threads} daemon threads\n"
