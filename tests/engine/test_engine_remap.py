"""Grey remap: per-channel stretch and Rec. 601 weights, bit-exact in single precision."""

import random

import pytest
from hypothesis import given

import reference as ref
from sources import drawn, replaying, seeded

FULL = ((0, 0, 0), (255, 255, 255))  # black 0, white 255 in every channel
MID = ((50, 50, 50), (200, 200, 200))
STEP_100 = ((100, 100, 100), (100, 100, 100))
MIXED = ((100, 20, 30), (100, 220, 230))
STEP_RED = ((100, 0, 0), (100, 255, 255))


def remap(probe, pixel, points):
    black, white = points
    out = probe.remap_to_grey(bytes(pixel), list(black), list(white))
    assert out[0] == out[1] == out[2]
    return out[0]


@pytest.mark.parametrize(
    "points, pixel, grey",
    [
        (FULL, (255, 0, 0), 76),
        (FULL, (0, 255, 0), 150),
        (FULL, (0, 0, 255), 29),
        (FULL, (255, 255, 255), 255),
        # the green weight one ulp higher would give 198 and 209
        (FULL, (167, 231, 105), 197),
        (FULL, (249, 207, 110), 208),
        # double precision with decimal weights would give 141 and 194
        (FULL, (179, 119, 159), 142),
        (FULL, (211, 221, 6), 193),
        (MID, (0, 0, 0), 0),
        (MID, (50, 50, 50), 0),
        (MID, (51, 51, 51), 2),
        (MID, (100, 100, 100), 85),
        (MID, (125, 125, 125), 127),
        (MID, (126, 126, 126), 129),
        (MID, (199, 199, 199), 253),
        (MID, (200, 200, 200), 255),
        (MID, (255, 255, 255), 255),
        # one peak: a step just above the point
        (STEP_100, (0, 0, 0), 0),
        (STEP_100, (99, 99, 99), 0),
        (STEP_100, (100, 100, 100), 0),
        (STEP_100, (101, 101, 101), 255),
        (STEP_100, (255, 255, 255), 255),
        (MIXED, (100, 20, 30), 0),
        (MIXED, (101, 220, 230), 255),
        (MIXED, (150, 120, 130), 166),
        (MIXED, (50, 200, 100), 145),
        (STEP_RED, (101, 0, 0), 76),
        (STEP_RED, (100, 255, 255), 179),
        # value and black point scaled separately: (x - black) / 255 would give 127, 76, 9
        (((1, 1, 1), (7, 7, 7)), (4, 4, 4), 128),
        (((1, 1, 1), (11, 11, 11)), (4, 4, 4), 77),
        (((1, 1, 1), (61, 61, 61)), (3, 3, 3), 8),
    ],
)
def test_remap_examples(probe, points, pixel, grey):
    assert remap(probe, pixel, points) == grey
    assert ref.remap_to_grey(bytes(pixel), *points) == bytes([grey] * 3)


def test_full_range_keeps_every_grey_level(probe):
    data = bytes(v for v in range(256) for _ in range(3))
    assert probe.remap_to_grey(data, [0, 0, 0], [255, 255, 255]) == data


def test_all_pixels_rewritten_in_order_and_partial_tail_kept(probe):
    data = bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9])
    assert probe.remap_to_grey(data, [0, 0, 0], [255, 255, 255]) == bytes(
        [76] * 3 + [150] * 3 + [29] * 3 + [9, 9]
    )


def test_empty_buffer(probe):
    assert probe.remap_to_grey(b"", [0, 0, 0], [255, 255, 255]) == b""


def test_every_colour_matches_reference_on_full_range(probe):
    rng = random.Random(5)
    data = bytes(rng.getrandbits(8) for _ in range(3 * 20000))
    assert probe.remap_to_grey(data, [0, 0, 0], [255, 255, 255]) == ref.remap_to_grey(
        data, [0, 0, 0], [255, 255, 255]
    )


def ramp_points(rng):
    black = rng.randrange(255)
    white = rng.choice([black, rng.randrange(black, 256)])
    return black, white


@given(points=drawn(ramp_points))
@replaying(seeded(ramp_points), range(40), "points")
def test_grey_ramp_matches_reference(probe, points):
    # equal points in every channel put many pixels exactly on a rounding edge
    black, white = points
    data = bytes(v for v in range(256) for _ in range(3))
    assert probe.remap_to_grey(data, [black] * 3, [white] * 3) == ref.remap_to_grey(
        data, [black] * 3, [white] * 3
    )


def points_and_pixels(rng):
    """Black and white points per channel (edges and single peaks included), and 2000
    random pixels with a partial one after them or not."""
    black, white = [], []
    for _ in range(3):
        a, b = sorted(rng.choice([rng.randrange(256), 0, 255]) for _ in range(2))
        if rng.random() < 0.25:
            b = a  # single peak
        black.append(a)
        white.append(b)
    length = 3 * 2000 + rng.randrange(3)
    bulk = rng.bulk()
    data = bytes(bulk.getrandbits(8) for _ in range(length))
    return black, white, data


@given(case=drawn(points_and_pixels))
@replaying(seeded(points_and_pixels), range(60))
def test_random_points_match_reference(probe, case):
    black, white, data = case
    assert probe.remap_to_grey(data, black, white) == ref.remap_to_grey(data, black, white)
