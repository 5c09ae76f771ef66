"""Small pieces the tests share: stand-ins for the arguments of ``monochrome``, and
small pictures."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

# This folder, for child interpreters that import these helpers.
TESTS = str(Path(__file__).resolve().parent)


# ------------------------------------------------------------------ argument stand-ins


class Boom(Exception):
    """Raised by the stand-ins below: an error that nothing else raises."""


class Index:
    """Only the index protocol; ``__index__`` returns whatever it was given."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class Real:
    """Only the float protocol; ``__float__`` returns whatever it was given."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"Real({self.value!r})"


class RaisingIndex:
    def __index__(self):
        raise Boom("no index today")


class RaisingFloat:
    def __float__(self):
        raise Boom("no float today")


class SubArray(np.ndarray):
    pass


# ------------------------------------------------------------------ pictures

DARK = (40, 44, 48)
LIGHT = (200, 190, 180)


def two_tone(h: int = 24, w: int = 20, dark=DARK, light=LIGHT) -> np.ndarray:
    """A neutral image that the engine really remaps: a dark grey top half and a light
    grey bottom half, each with a slight colour cast."""
    img = np.empty((h, w, 3), np.uint8)
    img[: h // 2] = dark
    img[h // 2:] = light
    return img


def colour_noise(rng: np.random.Generator, h: int, w: int) -> np.ndarray:
    """Random colours: not neutral, so the engine leaves them unchanged."""
    return rng.integers(0, 256, (h, w, 3), dtype=np.uint8)


def groups(*parts) -> np.ndarray:
    """One row of pixels: (count, (r, g, b)) groups in order."""
    rows = [np.tile(np.array(rgb, dtype=np.uint8), (n, 1)) for n, rgb in parts]
    return np.concatenate(rows).reshape(1, -1, 3)


# ------------------------------------------------------------------ child interpreters


def child_env(asan_options: str = "", *path: str) -> dict[str, str]:
    """The environment for a child interpreter that imports these helpers: this folder
    (and ``path``) on its import path, ``asan_options`` added to AddressSanitizer's."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS, *path, env.get("PYTHONPATH")) if p)
    if asan_options:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":" + asan_options
    return env


def ticked_spans(call, calls: int = 6) -> tuple[list[int], list[tuple[int, int]]]:
    """Runs ``call()`` ``calls`` times while another thread appends time stamps as fast as
    it can (each append needs the interpreter lock); returns, for each call, the time its
    span was covered by those ticks (gaps of more than two switch intervals left out), and
    the spans themselves, in nanoseconds.

    A call that held the lock throughout would leave one gap nearly as long as itself; a
    call that releases it is covered for most of the time its engine runs.
    """
    import sys
    import threading
    import time

    ticks: list[int] = []
    running = threading.Event()
    stop = threading.Event()

    def ticker() -> None:
        running.set()
        while not stop.is_set():
            ticks.append(time.perf_counter_ns())

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    gap = 1_000_000  # ns: two switch intervals
    spans = []
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        running.wait()
        for _ in range(calls):
            t0 = time.perf_counter_ns()
            call()
            t1 = time.perf_counter_ns()
            spans.append((t0, t1))
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    stamps = np.array(ticks, np.int64)
    covered = []
    for t0, t1 in spans:
        edges = np.concatenate(([t0], stamps[(stamps > t0) & (stamps < t1)], [t1]))
        steps = np.diff(edges)
        covered.append(int(steps[steps <= gap].sum()))
    return covered, spans


def failing_link(code: int):
    """os.link that fails with ``code`` when it names a written result (through
    /proc/self/fd), not the empty probe made before it: a disk that fills up, say."""
    link = os.link

    def failing(src, dst, *args, **kwargs):
        fd = os.path.basename(os.fsdecode(src))
        if fd.isdigit() and os.fstat(int(fd)).st_size:
            raise OSError(code, os.strerror(code))
        return link(src, dst, *args, **kwargs)

    return failing



def skip_where_pillow_cannot_open(path: Path, rc: int, err: str, written: Path) -> None:
    """Skip the rest of a test whose input the installed Pillow cannot open (Pillow 12,
    the newest for Python 3.10, cannot open some layouts Pillow 13 reads), once the run
    is seen to fail it cleanly: said so, nothing written."""
    from PIL import Image, UnidentifiedImageError

    try:
        with Image.open(path):
            return
    except UnidentifiedImageError:
        pass
    import PIL

    assert rc == 1, err
    assert f"varnelle: {path}: cannot read image: not an image Pillow can identify" in err, err
    assert not written.exists()
    import pytest

    pytest.skip(f"Pillow {PIL.__version__} cannot open {path.name}; the tool says so and writes nothing")


# ------------------------------------------------------------------ file layouts


def gif_descriptor_at(data: bytes) -> int:
    """Where the first image descriptor of GIF ``data`` is (after the screen's colour
    table and any extension blocks)."""
    at = 13 + (3 << ((data[10] & 7) + 1) if data[10] & 0x80 else 0)
    while data[at] == 0x21:
        at += 2
        while data[at]:
            at += 1 + data[at]
        at += 1
    assert data[at] == 0x2C
    return at
