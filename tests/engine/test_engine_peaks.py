"""Peak detection: plateau candidates, prominence, ranking and greedy spacing."""

import pytest
from hypothesis import given

import reference as ref
from sources import drawn, replaying, seeded


def hist(*spans, fill=0):
    """Histogram from (first, last, value) spans over a background of ``fill``."""
    h = [fill] * 256
    for first, last, value in spans:
        for i in range(first, last + 1):
            h[i] = value
    return h


def at(*pairs):
    return hist(*[(b, b, v) for b, v in pairs])


ODD_ONES = [i % 2 for i in range(256)]

# (id, histogram, window_radius, threshold, min_distance, expected)
CASES = [
    ("all zero", [0] * 256, 3, 1, 10, []),
    ("all equal", [7] * 256, 3, 1, 10, []),
    ("spike on bin 0", at((0, 10)), 3, 1, 10, [0]),
    ("spike on bin 255", at((255, 10)), 3, 1, 10, [255]),
    ("both edges", at((0, 5), (255, 6)), 3, 1, 10, [0, 255]),
    ("even plateau takes the left middle", hist((100, 103, 10)), 3, 1, 10, [101]),
    ("odd plateau takes the middle", hist((100, 104, 10)), 3, 1, 10, [102]),
    ("equal bin in the window does not disqualify", at((100, 10), (102, 10)), 3, 1, 1, [100, 102]),
    ("higher bin just outside the window", at((100, 10), (104, 12)), 3, 1, 1, [100, 104]),
    ("higher bin just inside the window", at((100, 10), (104, 12)), 4, 1, 1, [104]),
    ("window clamped at the low edge", at((1, 10), (5, 12)), 200, 1, 1, [5]),
    ("window clamped at the high edge", at((254, 10), (250, 12)), 200, 1, 1, [250]),
    (
        "base is the higher side minimum, found before a higher bin",
        hist((40, 40, 100), (41, 59, 10), (60, 60, 30)), 3, 1, 10, [40, 60],
    ),
    ("prominence equal to threshold passes", hist((100, 100, 10), fill=2), 3, 8, 10, [100]),
    ("prominence below threshold drops", hist((100, 100, 10), fill=2), 3, 9, 10, []),
    ("equal prominence: lower position wins", at((50, 10), (55, 10)), 3, 1, 10, [50]),
    ("equal prominence, min_distance 6", at((50, 10), (55, 10)), 3, 1, 6, [50]),
    ("distance equal to min_distance passes", at((50, 10), (55, 10)), 3, 1, 5, [50, 55]),
    ("more prominent peak wins regardless of position", at((50, 10), (55, 11)), 3, 1, 10, [55]),
    (
        "skipped peaks do not block later ones",
        at((100, 50), (108, 40), (116, 30)), 3, 1, 10, [100, 116],
    ),
    ("descending from bin 0: one-sided prominence", at((0, 9), (1, 8), (2, 7), (3, 6), (4, 5)), 3, 1, 10, [0]),
    ("two-bin plateau on 0 sits at 0, measured right", hist((0, 1, 7)), 3, 1, 10, [0]),
    ("7 on bins 0-1 with threshold 7", hist((0, 1, 7)), 3, 7, 10, [0]),
    ("two-bin plateau at the top sits at 254, prominence 0", hist((254, 255, 7)), 3, 1, 10, []),
    ("three-bin plateau from 0 sits at 1, prominence 0", hist((0, 2, 7)), 3, 1, 10, []),
    ("five-bin plateau from 0 sits at 2, prominence 0", hist((0, 4, 9)), 3, 1, 10, []),
    ("upper half plateau reaches the edge", hist((128, 255, 5)), 3, 1, 10, []),
    ("lower half plateau reaches the edge", hist((0, 127, 5)), 3, 1, 10, []),
    ("128 odd candidates, min_distance 1", ODD_ONES, 1, 1, 1, list(range(1, 256, 2))),
    ("128 odd candidates, min_distance 2", ODD_ONES, 1, 1, 2, list(range(1, 256, 2))),
    ("128 odd candidates, min_distance 3", ODD_ONES, 1, 1, 3, list(range(1, 256, 4))),
    ("odd ones, radius 2 sees equal bins only", ODD_ONES, 2, 1, 1, list(range(1, 256, 2))),
    ("prominence equal to the largest threshold passes", at((100, 2**64 - 1)), 3, 2**64 - 1, 10, [100]),
    ("threshold above every prominence", at((100, 2**63)), 3, 2**64 - 1, 10, []),
    ("big bins compare unsigned", at((100, 2**63), (103, 2**63 + 1)), 3, 1, 1, [103]),
    ("plateau across two word boundaries", hist((60, 130, 9)), 3, 1, 10, [95]),
    ("no window, no threshold: every plateau", hist((60, 130, 9)), 0, 0, 10, [29, 95, 193]),
    ("window past the whole histogram", at((10, 5), (200, 7)), 1000, 1, 10, [200]),
]


@pytest.mark.parametrize(
    "h, radius, threshold, min_distance, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_detect(probe, h, radius, threshold, min_distance, expected):
    assert probe.detect(h, radius, threshold, min_distance) == expected
    assert ref.detect(h, radius, threshold, min_distance) == expected


def test_prominences_of_the_shared_valley_case():
    h = hist((40, 40, 100), (41, 59, 10), (60, 60, 30))
    assert [ref.prominence(h, p) for p in (40, 60)] == [100, 20]


def random_histogram(rng):
    kind = rng.randrange(5)
    if kind == 0:  # few distinct values: many plateaus, equal bins in windows
        values = [rng.randrange(6) for _ in range(3)]
        return [rng.choice(values) for _ in range(256)]
    if kind == 1:  # runs of random length
        h, v = [], 0
        while len(h) < 256:
            v = max(0, v + rng.randrange(-3, 4))
            h += [v] * rng.randrange(1, 9)
        return h[:256]
    if kind == 2:  # a smoothed image-like histogram
        bulk = rng.bulk()
        h = [0] * 256
        for _ in range(rng.randrange(1, 5)):
            centre, width, n = rng.randrange(256), rng.randrange(1, 20), rng.randrange(100, 5000)
            for _ in range(n):
                h[min(255, max(0, int(bulk.gauss(centre, width))))] += 1
        return ref.smooth_many(h, rng.randrange(4))
    if kind == 3:  # spikes near the edges
        h = [0] * 256
        for b in rng.sample([0, 1, 2, 3, 4, 251, 252, 253, 254, 255, 128], 4):
            h[b] = rng.randrange(1, 20)
        return h
    return [rng.randrange(2**64) for _ in range(256)]


def detect_case(rng):
    h = random_histogram(rng)
    radius = rng.choice([0, 1, 2, 3, 4, 7, 30, 254, 255, 256, 1000])
    threshold = rng.choice([0, 1, 1, 2, 3, 5, 50, 2**40])
    min_distance = rng.choice([1, 2, 3, 5, 10, 40, 255])
    return h, radius, threshold, min_distance


@given(case=drawn(detect_case))
@replaying(seeded(detect_case), range(300))
def test_detect_matches_reference(probe, case):
    h, radius, threshold, min_distance = case
    got = probe.detect(h, radius, threshold, min_distance)
    assert got == ref.detect(h, radius, threshold, min_distance)
    assert got == sorted(set(got))
    # A window keeps neighbouring plateaus from both passing; with none, only min_distance does.
    assert all(b - a >= max(min_distance, 2 if radius > 0 else 1) for a, b in zip(got, got[1:]))
    assert all(h[p] >= threshold for p in got)


def plain_steps(h):
    """(rises, falls, level) bins of a histogram, one comparison at a time."""
    rises = [k for k in range(256) if k == 0 or h[k - 1] < h[k]]
    falls = [k for k in range(256) if k == 255 or h[k] > h[k + 1]]
    level = [k for k in range(255) if h[k] == h[k + 1]]
    return rises, falls, level


STEP_HISTOGRAMS = {
    "all zero": [0] * 256,
    "ramp up": list(range(256)),
    "ramp down": list(range(255, -1, -1)),
    "odd ones": ODD_ONES,
    # Steps on either side of each 64-bin word boundary and of the four-bin blocks.
    "word boundaries": hist((62, 64, 5), (127, 128, 9), (191, 191, 3), (192, 193, 4)),
    "last bins": hist((251, 251, 2), (252, 252, 1), (253, 254, 6), (255, 255, 7)),
    "first bins": hist((0, 0, 3), (1, 2, 5), (3, 3, 5), (4, 4, 1)),
    # Unsigned order: a bin with its top bit set is above every bin without it.
    "top bit": at((10, 2**63), (11, 2**63 - 1), (12, 2**64 - 1), (13, 2**64 - 1), (14, 0)),
}


@pytest.mark.parametrize("kernel", ["portable", "avx2"])
@pytest.mark.parametrize("h", list(STEP_HISTOGRAMS.values()), ids=list(STEP_HISTOGRAMS))
def test_histogram_steps(probe, kernel, h):
    got = probe.histogram_steps_with(kernel, h)
    if got is None:
        pytest.skip(f"{kernel} does not run on this processor")
    assert got == plain_steps(h)


@given(case=drawn(detect_case))
@replaying(seeded(detect_case), range(200))
def test_histogram_steps_match_plain_model(probe, case):
    h = case[0]
    for kernel in ("portable", "avx2"):
        got = probe.histogram_steps_with(kernel, h)
        assert got is None or got == plain_steps(h)


def plain_valleys(h, p):
    """Lowest bins left and right of bin p, each side as far as the first higher bin."""
    sides = []
    for bins in (range(p - 1, -1, -1), range(p + 1, 256)):
        lowest = h[p]
        for i in bins:
            lowest = min(lowest, h[i])
            if h[i] > h[p]:
                break
        sides.append(lowest)
    return tuple(sides)


# (id, histogram, bins p): higher bins at every distance from p, so that each scan stops
# inside a block, on a block's edge and at either edge of the histogram.
VALLEY_CASES = [
    ("nothing higher", hist((100, 100, 50), (30, 40, 3), (200, 210, 7), fill=9), [0, 1, 7, 8, 9, 100, 247, 248, 255]),
    ("higher bin at each distance", [5 + (k % 13 == 0) * 20 for k in range(256)], list(range(0, 256, 5))),
    ("ramp", list(range(256)), [0, 8, 100, 255]),
    ("top bit", at((10, 2**63), (5, 2**63 - 1), (20, 2**64 - 1), (3, 1)), [5, 10, 20]),
]


@pytest.mark.parametrize("kernel", ["portable", "avx2"])
@pytest.mark.parametrize("h, bins", [c[1:] for c in VALLEY_CASES], ids=[c[0] for c in VALLEY_CASES])
def test_peak_valleys(probe, kernel, h, bins):
    for p in bins:
        got = probe.peak_valleys_with(kernel, h, p)
        if got is None:
            pytest.skip(f"{kernel} does not run on this processor")
        assert got == plain_valleys(h, p), p


@given(case=drawn(detect_case))
@replaying(seeded(detect_case), range(200))
def test_peak_valleys_match_plain_model(probe, case):
    h = case[0]
    for p in range(0, 256, 3):
        want = plain_valleys(h, p)
        for kernel in ("portable", "avx2"):
            got = probe.peak_valleys_with(kernel, h, p)
            assert got is None or got == want, (kernel, p)
