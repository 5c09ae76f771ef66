"""Thousands of calls, on the successful paths and on every failing one, leave the
process's memory and the reference counts of everything they touch where they
were; a result's buffer lives exactly as long as the last view of it.
"""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest

from helpers import Boom, RaisingIndex, child_env, colour_noise, two_tone
from varnelle import monochrome

MiB = 1 << 20
RNG = np.random.default_rng(4242)

# The memory measurements run in a child interpreter each, so that nothing else
# this process did blurs them. Under AddressSanitizer freed memory would wait in
# its quarantine: the child runs without one.
MEMORY_CHILD = textwrap.dedent(
    """
    import gc, json, os, sys
    import numpy as np
    from helpers import two_tone as toned
    from varnelle import monochrome

    def rss():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    side = 256
    images = {
        "neutral": lambda: toned(side, side),
        "colour": lambda: np.random.default_rng(1).integers(0, 256, (side, side, 3), dtype=np.uint8),
        "fortran-order": lambda: np.asfortranarray(toned(side, side)),
        "zero-strides": lambda: np.broadcast_to(np.array([[[10, 20, 30]]], np.uint8), (side, side, 3)),
        "reversed": lambda: toned(side, side)[::-1, ::-1],
        "large": lambda: toned(2048, 2048),
    }

    def steady(name, calls):
        img = images[name]()
        for _ in range(max(5, calls // 20)):  # allocator pools and lazily created objects settle first
            monochrome(img)
        gc.collect()
        before = rss()
        for _ in range(calls):
            out = monochrome(img)
            del out
        gc.collect()
        return {"grown": rss() - before, "image_bytes": img.size}

    def lifetime():
        # A zero-stride input costs no memory; the 48 MiB result is the only big allocation.
        img = np.broadcast_to(np.array([[[90, 95, 100]]], np.uint8), (4096, 4096, 3))
        gc.collect()
        start = rss()
        out = monochrome(img)
        pixel = out[0, 0].copy()
        with_result = rss() - start
        views = [out[::2], out[100:200, 7:], out[..., 1], out.reshape(-1)]
        views.append(views[0][::3, ::5])  # a view of a view
        del out
        gc.collect()
        with_views = rss() - start
        # The views still read the result's pixels. Small samples only: a large
        # temporary could stay in the heap and blur the count.
        readable = bool(
            all(np.array_equal(v[-1, -1], pixel) for v in views[:2])
            and (views[2][::997, ::997] == pixel[1]).all()
            and np.array_equal(views[3][-3:], pixel)
        )
        del views
        gc.collect()
        return {"size": img.size, "with_result": with_result, "with_views": with_views,
                "after_views": rss() - start, "readable": readable}

    what = sys.argv[1]
    print(json.dumps(lifetime() if what == "lifetime" else steady(what, int(sys.argv[2]))))
    """
)


def measure(*argv) -> dict:
    result = subprocess.run(
        [sys.executable, "-c", MEMORY_CHILD, *map(str, argv)],
        capture_output=True, text=True, timeout=240, env=child_env("quarantine_size_mb=0"),
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


needs_procfs = pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="memory in use is read from /proc")


@needs_procfs
@pytest.mark.parametrize(
    "name, calls",
    [("neutral", 1000), ("colour", 1000), ("fortran-order", 1000), ("zero-strides", 1000),
     ("reversed", 1000), ("large", 40)],
)
def test_repeated_calls_do_not_grow_memory(name, calls):
    found = measure(name, calls)
    # A buffer left behind by every call would add far more than the tolerance.
    assert calls * found["image_bytes"] > 100 * MiB
    assert found["grown"] < 16 * MiB, f"memory grew by {found['grown'] / MiB:.1f} MiB over {calls} calls"


@needs_procfs
def test_result_buffer_is_freed_with_its_last_view():
    found = measure("lifetime")
    size = found["size"]
    assert found["with_result"] > 0.9 * size
    assert found["with_views"] > 0.9 * size, "the buffer went away while views of it were alive"
    assert found["readable"]
    assert found["after_views"] < 0.1 * size, "the buffer outlived its last view"


IMG = two_tone(12, 10)
# Every way a call can end, with the arguments that lead there.
PATHS = {
    "remapped": ((IMG,), {}),
    "unchanged": ((colour_noise(RNG, 12, 10),), {}),
    "empty": ((np.zeros((0, 7, 3), np.uint8),), {}),
    "strided-copy": ((np.asfortranarray(IMG),), {"blur_n": 0}),
    "too-many-positional": ((IMG, 1, 2, 3, 4, 5, 6), {}),
    "unexpected-keyword": ((IMG,), {"blur": 1}),
    "multiple-values": ((IMG, 3), {"blur_n": 3}),
    "missing-img": ((), {"blur_n": 3}),
    "none": ((None,), {}),
    "not-an-array": (([[[1, 2, 3]]],), {}),
    "wrong-ndim": ((np.zeros((3, 3), np.uint8),), {}),
    "wrong-dtype": ((np.zeros((3, 3, 3), np.float32),), {}),
    "negative-int": ((IMG,), {"blur_n": -1}),
    "huge-int": ((IMG,), {"window_radius": 2**64}),
    "float-for-int": ((IMG,), {"min_distance": 2.5}),
    "raising-index": ((IMG,), {"blur_n": RaisingIndex()}),
    "str-for-float": ((IMG,), {"percentage": "x"}),
    "huge-int-for-float": ((IMG,), {"min_prominence": 2**1100}),
    "channels": ((np.zeros((3, 3, 4), np.uint8),), {}),
    "blur_n-range": ((IMG,), {"blur_n": 1025}),
    "window_radius-range": ((IMG,), {"window_radius": 0}),
    "min_distance-range": ((IMG,), {"min_distance": 256}),
    "min_prominence-nan": ((IMG,), {"min_prominence": float("nan")}),
    "percentage-negative": ((IMG,), {"percentage": -2.5}),
}


def call(args, kwargs):
    try:
        monochrome(*args, **kwargs)
    except (TypeError, ValueError, OverflowError, Boom):
        pass


@pytest.mark.parametrize("path", PATHS)
def test_no_objects_or_references_are_left_behind(path):
    args, kwargs = PATHS[path]
    watched = [
        np.ndarray, np.dtype(np.uint8), type(monochrome(IMG).base), monochrome,
        TypeError, ValueError, OverflowError, Boom,
        # None, booleans and small ints are referenced from all over the interpreter.
        *(a for a in (*args, *kwargs.values()) if not (a is None or type(a) in (bool, int) and -5 <= a <= 256)),
    ]
    for _ in range(100):
        call(args, kwargs)
    calls = 3000
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in watched]
    objects = len(gc.get_objects())
    tracemalloc.start()
    try:
        for _ in range(calls):
            call(args, kwargs)
        gc.collect()
        # The interpreter's attribute cache keeps the name strings of recent lookups.
        (getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()
        grown = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    after = [sys.getrefcount(obj) for obj in watched]
    drift = [a - b for a, b in zip(after, refs)]
    assert drift == [0] * len(watched), f"reference counts drifted by {drift}"
    assert len(gc.get_objects()) - objects < 50, "collectable objects were left behind"
    # The smallest object that could be left behind per call takes 16 bytes.
    assert grown < calls * 4, f"{grown} bytes of Python objects left behind by {calls} calls"
