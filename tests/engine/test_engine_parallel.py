"""The parallel engine's pieces against the plain engine: the copy from strided arrays, the
count split among participants, the whole fix, and the reading of VARNELLE_NUM_THREADS."""

from __future__ import annotations

import threading

import numpy as np
import pytest

import reference as ref

RNG = np.random.default_rng(20261218)


def layouts():
    """(name, array) pairs: the same logical image in memory layouts the module accepts."""
    base = RNG.integers(0, 256, (7, 11, 3), dtype=np.uint8)
    padded = np.zeros((7, 13, 3), np.uint8)
    padded[:, :11] = base
    wide = np.zeros((14, 33, 5), np.uint8)
    wide[::2, ::3, 1:4] = base
    rgba = np.full((7, 11, 4), 255, np.uint8)
    rgba[..., :3] = base
    return [
        ("contiguous", base),
        ("fortran", np.asfortranarray(base)),
        ("reversed", base[::-1, ::-1, ::-1]),
        ("padded rows", padded[:, :11]),
        ("strided", wide[::2, ::3, 1:4]),
        ("four-byte pixels", rgba[..., :3]),
        ("four-byte pixels, rows reversed", rgba[::-1, :, :3]),
        ("channels first", np.moveaxis(np.ascontiguousarray(np.moveaxis(base, 2, 0)), 0, 2)),
        ("broadcast row", np.broadcast_to(base[:1], (7, 11, 3))),
    ]


def strided_args(array):
    """The probe's view of `array`: its buffer from the lowest byte, and the offset of (0, 0, 0)."""
    itemsize = array.itemsize
    lowest = sum(min(0, (n - 1) * s) for n, s in zip(array.shape, array.strides))
    highest = sum(max(0, (n - 1) * s) for n, s in zip(array.shape, array.strides))
    start = array.__array_interface__["data"][0] + lowest
    buffer = np.ctypeslib.as_array(
        (np.ctypeslib.ctypes.c_uint8 * (highest - lowest + itemsize)).from_address(start)
    ).tobytes()
    return buffer, -lowest


@pytest.mark.parametrize("name, array", layouts(), ids=[n for n, _ in layouts()])
@pytest.mark.parametrize("begin, end", [(0, 231), (0, 1), (1, 2), (2, 35), (32, 34), (33, 198), (100, 231), (5, 5)])
def test_copy_of_any_byte_range_matches_numpy(probe, name, array, begin, end):
    buffer, offset = strided_args(array)
    h, w, _ = array.shape
    out = probe.copy_packed_range(buffer, h, w, list(array.strides), offset, begin, end)
    expected = bytearray(h * w * 3)
    expected[begin:end] = np.ascontiguousarray(array).tobytes()[begin:end]
    assert out == bytes(expected)


# The destination a few bytes past the source modulo a page takes the block loop, not
# memcpy; sizes around its 64-byte blocks and the size from which it is used.
@pytest.mark.parametrize("size", [0, 1, 63, 64, 65, 2047, 2048, 2049, 4096, 12288, 12288 + 61, 200_003])
@pytest.mark.parametrize("ahead", [0, 1, 16, 31, 63, 64, 4095])
@pytest.mark.parametrize("in_offset", [0, 7, 4080])
def test_copy_bytes_copies_exactly_wherever_the_destination_lies(probe, size, ahead, in_offset):
    data = RNG.integers(0, 256, size, dtype=np.uint8).tobytes()
    distance = (size + 64 + 4095) // 4096 * 4096 + ahead  # whole pages past the source and its margin
    got = probe.copy_bytes(data, in_offset, distance)
    assert got == b"\xee" * 64 + data + b"\xee" * 64


def images():
    """Bytes with colour runs, exactly grey runs (the counting's shortcut) and their mixtures."""
    colour = RNG.integers(0, 256, 3 * 5000, dtype=np.uint8).tobytes()
    grey = np.repeat(RNG.integers(0, 256, 5000, dtype=np.uint8), 3).tobytes()
    mixed = b"".join(colour[i:i + 96] + grey[i:i + 300] for i in range(0, 3000, 96))
    return {"colour": colour, "grey": grey, "mixed": mixed, "tail": grey[:3001], "one pixel": b"\x01\x02\x03"}


@pytest.mark.parametrize("name", list(images()))
@pytest.mark.parametrize("threads", [1, 2, 5])
@pytest.mark.parametrize("piece", [1, 2, 3, 4, 95, 96, 97, 1000, 1 << 21])
def test_copy_and_count_matches_reference_count(probe, name, threads, piece):
    data = images()[name]
    hists, pixels, copy = probe.copy_and_count(data, threads, piece)
    assert copy == data
    assert (hists, pixels) == probe.count_channels_reference(data)


def test_count_flushes_its_tables_between_blocks(probe):
    """One participant counts more runs than fit between two flushes of its 32-bit tables."""
    runs = probe.default_block_runs + 100
    data = np.repeat(RNG.integers(0, 4, runs * 32, dtype=np.uint8), 3)
    data[::977] = 7  # a few pixels that are not grey
    data = data.tobytes()
    hists, pixels, _ = probe.copy_and_count(data, 1, len(data))
    assert (hists, pixels) == probe.count_channels_reference(data)


def neutral_bytes(n, dark=(40, 44, 48), light=(200, 190, 180), noise=4):
    img = np.empty((n, 3), np.int16)
    img[: n // 3] = dark
    img[n // 3:] = light
    img += RNG.integers(-noise, noise + 1, img.shape, dtype=np.int16)
    return np.clip(img, 0, 255).astype(np.uint8).tobytes()


@pytest.mark.parametrize("data", [
    neutral_bytes(20000),
    neutral_bytes(20000, noise=0),
    neutral_bytes(7001, dark=(5, 5, 5), light=(250, 250, 250), noise=1),
    RNG.integers(0, 256, 3 * 9000, dtype=np.uint8).tobytes(),
    neutral_bytes(50) + b"\x07",
], ids=["cast", "flat cast", "grey", "colour", "tiny with tail"])
@pytest.mark.parametrize("threads, copy_piece, remap_piece", [
    (1, 1 << 21, 1 << 20), (2, 1000, 97), (4, 3, 1), (7, 4096, 64), (3, 997, 5000),
    (5, 4096, 0),  # 0: the default piece size
])
def test_parallel_fix_matches_plain_fix_and_reference(probe, data, threads, copy_piece, remap_piece):
    got = probe.fix_levels_parallel(data, threads, copy_piece, remap_piece)
    assert got == probe.fix_levels(data)
    assert got == ref.fix_levels(data, ref.Params())


@pytest.mark.parametrize("threads, remap_piece", [(2, 0), (3, 1000), (4, 64), (3, 63)])
def test_remap_pieces_share_the_whole_image_tables(probe, threads, remap_piece):
    # 2.5 M pixels: the remap's red-green pair table is built once for the image (from 2^20
    # pixels), then used by pieces far smaller than that; pieces under 64 pixels take the
    # per-pixel kernel instead.
    data = neutral_bytes(2_500_000)
    assert probe.fix_levels_parallel(data, threads, 1 << 21, remap_piece) == probe.fix_levels(data)


@pytest.mark.parametrize("num_threads, parallel_from, cpus, expected", [
    (None, None, 16, (False, 1, 0, "")),
    ("", "5", 16, (False, 1, 0, "")),
    ("auto", None, 16, (True, 16, 4 << 20, "")),
    ("auto", None, 2, (True, 2, 4 << 20, "")),
    ("1", None, 16, (True, 1, 4 << 20, "")),
    ("8", "0", 2, (True, 8, 0, "")),
    ("1024", "123", 2, (True, 1024, 123, "")),
])
def test_thread_setting_accepted(probe, num_threads, parallel_from, cpus, expected):
    assert probe.parse_thread_setting(num_threads, parallel_from, cpus) == expected


NUM_THREADS_ERROR = "VARNELLE_NUM_THREADS must be 'auto' or a whole number from 1 to 1024, got '{}'"


@pytest.mark.parametrize("num_threads", ["0", "-1", "+4", " 4", "4 ", "4.0", "1025", "99999999999999999999999", "AUTO", "x"])
def test_thread_setting_refused(probe, num_threads):
    enabled, _, _, error = probe.parse_thread_setting(num_threads, None, 16)
    assert (enabled, error) == (False, NUM_THREADS_ERROR.format(num_threads))


@pytest.mark.parametrize("parallel_from", ["-1", "1e6", "4MiB", "4611686018427387905"])
def test_parallel_from_refused(probe, parallel_from):
    enabled, _, _, error = probe.parse_thread_setting("4", parallel_from, 16)
    assert not enabled
    assert error == (
        "VARNELLE_PARALLEL_FROM must be a whole number of bytes from 0 to 4611686018427387904, "
        f"got '{parallel_from}'"
    )


def pool_rounds_in_time(probe, *args, timeout=120):
    """probe.pool_rounds on a thread of its own, so that a pool that hangs fails the test
    instead of stopping the run."""
    result = []
    t = threading.Thread(target=lambda: result.append(probe.pool_rounds(*args)), daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), f"pool_rounds{args} did not finish in {timeout} s"
    return result[0]


# (workers, callers, rounds, pieces, pause in us): callers at once that take workers from
# each other, back to back or with the workers asleep between jobs, jobs of one piece (the
# calling thread is done before any worker wakes) up to many.
POOL_ROUNDS = [
    (3, 1, 200, 1, 0),
    (3, 1, 50, 7, 2000),
    (4, 4, 100, 1, 0),
    (4, 4, 60, 3, 500),
    (2, 6, 60, 1000, 300),
    (8, 3, 40, 50, 1500),
]


@pytest.mark.parametrize("workers, callers, rounds, pieces, pause_us", POOL_ROUNDS)
def test_every_piece_of_every_job_is_done_once(probe, workers, callers, rounds, pieces, pause_us):
    jobs, wrong, _ = pool_rounds_in_time(probe, workers, callers, rounds, pieces, pause_us)
    assert (jobs, wrong) == (callers * rounds, 0)


def test_a_worker_still_asleep_is_not_waited_for(probe):
    # One-piece jobs after the workers have fallen asleep: the calling thread has taken the
    # piece long before a worker wakes, and returns without it, so in some jobs not every
    # participant runs (a pool that waited for every worker would run all of them in all).
    jobs, wrong, short_handed = pool_rounds_in_time(probe, 4, 1, 40, 1, 2000)
    assert (jobs, wrong) == (40, 0)
    assert short_handed > 0
