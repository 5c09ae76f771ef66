"""monochrome from many threads at once, and the interpreter lock around the engine.

Concurrent calls must give exactly the serial results (every call works on its
own copy and shares nothing), must leave the shared inputs untouched, and the
engine must run without the interpreter lock, so that other Python threads go
on while it works.
"""

from __future__ import annotations

import os
import sys
import threading

import numpy as np
from helpers import DARK, LIGHT, colour_noise, ticked_spans, two_tone
from varnelle import monochrome

# As many threads as cores, within reason for a CI machine.
THREADS = max(4, min(os.cpu_count() or 4, 16))
ROUNDS = 25
RNG = np.random.default_rng(20261218)


def toned(h, w, dark=DARK, light=LIGHT, noise=0):
    """A neutral image with a colour cast, and pixel noise: the engine remaps it to grey."""
    img = two_tone(h, w, dark, light).astype(np.int16)
    if noise:
        img += RNG.integers(-noise, noise + 1, img.shape, dtype=np.int16)
    return np.clip(img, 0, 255).astype(np.uint8)


def colour(h, w):
    return colour_noise(RNG, h, w)


def outcome(img, kwargs):
    """The call's result bytes, or its exception type and message."""
    try:
        out = monochrome(img, **kwargs)
    except Exception as error:  # noqa: BLE001 - failures are part of the expected outcomes
        return ("error", type(error), str(error))
    return ("ok", out.shape, out.tobytes())


def make_cases():
    """Images of different sizes, contents and layouts, with different parameters; a few failing calls."""
    neutral = toned(96, 64, noise=3)
    cases = [
        (neutral, {}),
        (np.asfortranarray(neutral), {}),
        (neutral[::-1, ::-1], {"blur_n": 1}),
        (toned(120, 80, dark=(10, 12, 9), light=(240, 236, 250), noise=2), {"percentage": 0.5}),
        (toned(64, 64, noise=5), {"blur_n": 0, "window_radius": 5, "min_distance": 20}),
        (toned(50, 70), {"min_prominence": 2.0}),
        (colour(80, 60), {}),
        (colour(33, 47)[:, ::2], {"blur_n": 7}),
        (np.broadcast_to(toned(200, 1), (200, 150, 3)), {}),
        (np.zeros((0, 10, 3), np.uint8), {}),
        (colour(10, 10), {"blur_n": 2000}),
        (colour(10, 10), {"percentage": float("nan")}),
        (np.zeros((4, 4), np.uint8), {}),
        (colour(10, 10), {"window_radius": -1}),
    ]
    return cases


def test_concurrent_calls_give_the_serial_results():
    cases = make_cases()
    serial = [outcome(img, kw) for img, kw in cases]
    # The table covers both outcomes of the engine and the failures.
    greys = [o for o, (img, _) in zip(serial, cases) if o[0] == "ok" and o[2] != np.ascontiguousarray(img).tobytes()]
    assert greys and any(o[0] == "error" for o in serial)

    copies = [img.copy() for img, _ in cases]
    refs = [sys.getrefcount(img) for img, _ in cases]
    start = threading.Barrier(THREADS)
    mismatches: list = []
    crashes: list = []

    def worker(index):
        try:
            start.wait()
            for round_ in range(ROUNDS):
                # Each thread walks the table from its own offset: different calls overlap.
                for k in range(len(cases)):
                    i = (k + index + round_) % len(cases)
                    img, kw = cases[i]
                    if outcome(img, kw) != serial[i]:
                        mismatches.append((index, round_, i))
        except BaseException as error:  # noqa: BLE001 - reported by the main thread
            crashes.append(error)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a call hung"
    assert not crashes, crashes
    assert not mismatches, f"{len(mismatches)} concurrent results differ from the serial ones: {mismatches[:5]}"
    assert all(np.array_equal(img, c) for (img, _), c in zip(cases, copies))
    assert [sys.getrefcount(img) for img, _ in cases] == refs


def neutral(side):
    """A neutral image: the engine counts it and then remaps it, two passes over it."""
    img = np.empty((side, side, 3), np.uint8)
    img[: side // 2] = (40, 44, 48)
    img[side // 2:] = (200, 190, 180)
    return img


def test_interpreter_lock_is_released_while_the_engine_runs():
    """Another Python thread keeps running during long calls.

    A ticker thread records time stamps, each append needing the interpreter
    lock. Were the lock held through a call, the ticker could run only in the
    moments just before the call starts and just after it returns, when the
    calling thread hands the lock over for at most a switch interval (half a
    millisecond here): inside each call's own measured span, the ticks would
    leave one gap nearly as long as the call. With the lock released, they fill
    the time the engine runs, which is most of the call (only the copy before
    it holds the lock). So each call's span is split at every gap of more than
    two switch intervals between ticks, and the covered share of all spans
    is compared with 10 %: a build that holds the lock covers 1 to 2 %, the real
    one 60 to 70 % on a quiet machine and about 20 % with every core busy. The
    ticker's share holds whatever the machine's speed, and a
    repeat count instead of one calibrated call keeps a fast run from making
    the calls too short to tell.
    """
    big = neutral(3000)
    calls = 6
    results = []
    covered, spans = ticked_spans(lambda: results.append(monochrome(big)), calls)
    out = results[-1]

    assert out[0, 0, 0] == out[0, 0, 1] == out[0, 0, 2] and not np.array_equal(out, big), "the engine did not remap"
    total = sum(t1 - t0 for t0, t1 in spans)
    share = sum(covered) / total
    assert share >= 0.10, (
        f"ticks of another thread cover {share:.0%} of {calls} calls taking {total / 1e6:.0f} ms "
        f"(per call: {', '.join(f'{c / 1e6:.1f} of {(t1 - t0) / 1e6:.1f} ms' for c, (t0, t1) in zip(covered, spans))})"
    )
