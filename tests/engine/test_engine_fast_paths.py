"""The fast counting and remap kernels against the straightforward ones, byte for byte.

Counting works in runs of 32 pixels (96 bytes) with a test for runs of exactly grey pixels,
narrow sub-histogram counters flushed block by block, and a red-green pair table for large
images; the remap uses per-channel tables, a byte table for grey runs and, where the
processor has it, an AVX2 kernel. Each of these must give exactly what the plain per-pixel
code gives, which the probe keeps as the oracle.
"""

import random

import numpy as np
import pytest
from hypothesis import given

import reference as ref
from sources import SeededSource, drawn, replaying

RUN = 96  # bytes in a run of 32 pixels

KERNELS = ["portable", "avx2"]

POINT_SETS = {
    "full": ((0, 0, 0), (255, 255, 255)),
    "mid": ((50, 50, 50), (200, 200, 200)),
    "one peak": ((100, 100, 100), (100, 100, 100)),
    "mixed": ((100, 20, 30), (100, 220, 230)),
    "cast": ((41, 37, 30), (212, 205, 190)),
    "edges": ((0, 255, 254), (0, 255, 255)),
}


METHODS = ["sub_histograms", "pair_table"]


def counts_reference(probe, data):
    return probe.count_channels_reference(data)


def counts_by_every_method(probe, data, block_runs=None):
    """The counts of each fast method (and of the default choice); all must agree."""
    kwargs = {} if block_runs is None else {"block_runs": block_runs}
    results = {m: probe.count_channels_with(m, data, **kwargs) for m in METHODS}
    if block_runs is None:
        results["default"] = probe.count_channels(data)
    return results


def assert_counts_match(probe, data, block_runs=None):
    expected = counts_reference(probe, data)
    for method, got in counts_by_every_method(probe, data, block_runs).items():
        assert got == expected, method


def remap_or_skip(probe, kernel, data, points):
    """The named kernel's output; "default" is the one the engine picks for this processor."""
    if kernel == "default":
        return probe.remap_to_grey(data, *[list(p) for p in points])
    out = probe.remap_with(kernel, data, list(points[0]), list(points[1]))
    if out is None:
        pytest.skip(f"the {kernel} kernel does not run on this processor")
    return out


def all_triples() -> bytes:
    """Every (r, g, b) once: 2^24 pixels, no two neighbours equal in red."""
    return np.arange(1 << 24, dtype="<u4").view(np.uint8).reshape(-1, 4)[:, :3].tobytes()


def grey_run(values) -> bytes:
    return bytes(v for v in values for _ in range(3))


def one_byte_off_runs() -> bytes:
    """Grey runs, each with one byte changed at a different position of the run, between
    untouched grey runs: the grey test must notice the change wherever it is. Eight grey
    runs go before each changed one, since the kernels skip the test for up to seven runs
    after a run that is not grey."""
    out = bytearray()
    for j in range(RUN):
        run = bytearray(grey_run([(7 * j + i) % 256 for i in range(32)]))
        run[j] ^= 0x40
        out += grey_run([j] * 32 * 8) + run
    return bytes(out)


def mixed_image(rng, pixels: int) -> bytes:
    """Grey stretches of random lengths (some longer than a run, at any alignment) between
    colour stretches, the grey values themselves smooth or noisy."""
    bulk = rng.bulk()  # the pixels; the source decides the stretches
    out = bytearray()
    while len(out) < 3 * pixels:
        n = rng.choice([1, 5, 31, 32, 33, 64, 97, 300])
        if rng.random() < 0.5:
            base = rng.randrange(256)
            out += grey_run([(base + bulk.randrange(3)) % 256 for _ in range(n)])
        else:
            out += bulk.randbytes(3 * n)
    return bytes(out[: 3 * pixels])


# ---------------------------------------------------------------------------
# Counting


@pytest.mark.parametrize("length", [0, 1, 3, 4, 95, RUN - 1, RUN, RUN + 1, RUN + 2, RUN + 3, 2 * RUN, 5 * RUN + 4])
def test_counts_at_run_boundaries_and_tails(probe, length):
    rng = random.Random(length)
    for data in (rng.randbytes(length), bytes([rng.randrange(256)]) * length):
        assert_counts_match(probe, data)


def test_a_changed_byte_anywhere_in_a_run_breaks_its_greyness(probe):
    assert_counts_match(probe, one_byte_off_runs())


@pytest.mark.parametrize("last", [0, 1, 255])
def test_byte_after_a_grey_run_plays_no_part(probe, last):
    # The grey test reads one byte past the run; here it differs from the run's last byte.
    assert_counts_match(probe, grey_run([9] * 32) + bytes([last, 9, 9]) + grey_run([9] * 40))


@given(data=drawn(lambda rng: mixed_image(rng, rng.randrange(6000))))
@replaying(lambda seed: mixed_image(SeededSource(seed), 5000 + 37 * seed), range(6), "data")
def test_mixed_grey_and_colour_stretches(probe, data):
    assert_counts_match(probe, data)


@pytest.mark.parametrize("block_runs", [1, 2, 3, 7, 64])
@pytest.mark.parametrize("kind", ["mixed", "uniform grey", "uniform colour"])
def test_flushing_every_few_runs_changes_nothing(probe, block_runs, kind):
    pixels = 32 * 50 + 17
    data = {
        "mixed": mixed_image(SeededSource(block_runs), pixels),
        "uniform grey": bytes([200]) * (3 * pixels),
        "uniform colour": bytes([1, 2, 3]) * pixels,
    }[kind]
    assert_counts_match(probe, data, block_runs)


@pytest.mark.parametrize("pixel", [(77, 77, 77), (0, 128, 255)])
def test_uniform_image_over_more_than_one_default_block(probe, pixel):
    # Every increment lands on the same counter of each sub-histogram, up to the flush.
    pixels = 32 * probe.default_block_runs + 32 * 3 + 5
    data = bytes(pixel) * pixels
    for method, (hists, n) in counts_by_every_method(probe, data).items():
        assert n == pixels, method
        for c in range(3):
            assert hists[c][pixel[c]] == pixels, method
            assert sum(hists[c]) == pixels, method


def test_all_triples_counted_exactly(probe):
    # Every red-green pair once per blue value: the pair table's sums over rows and columns.
    data = all_triples()
    for method, (hists, n) in counts_by_every_method(probe, data).items():
        assert n == 1 << 24, method
        assert hists == [[1 << 16] * 256] * 3, method


# ---------------------------------------------------------------------------
# Remap


@pytest.fixture(scope="module")
def triples():
    return all_triples()


@pytest.fixture(scope="module")
def reference_remaps(probe, triples):
    """The reference remap of every triple, computed once per point set."""
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = probe.remap_with("reference", triples, *POINT_SETS[name])
        return cache[name]

    return get


@pytest.mark.parametrize("name", list(POINT_SETS))
@pytest.mark.parametrize("kernel", KERNELS)
def test_every_triple_remaps_like_the_reference(probe, triples, reference_remaps, kernel, name):
    points = POINT_SETS[name]
    expected = reference_remaps(name)
    got = remap_or_skip(probe, kernel, triples, points)
    if got != expected:
        a = np.frombuffer(got, np.uint8)
        b = np.frombuffer(expected, np.uint8)
        i = int(np.flatnonzero(a != b)[0]) // 3
        pixel = tuple(triples[3 * i : 3 * i + 3])
        pytest.fail(f"{kernel}, points {name}: pixel {pixel} gives {a[3 * i]}, the reference {b[3 * i]}")


def test_default_remap_is_the_reference_on_every_triple(probe, triples, reference_remaps):
    points = POINT_SETS["cast"]
    expected = reference_remaps("cast")
    assert probe.remap_to_grey(triples, *[list(p) for p in points]) == expected


def random_points(rng):
    black, white = [], []
    for _ in range(3):
        a, b = sorted(rng.randrange(256) for _ in range(2))
        black.append(a)
        white.append(b)
    return tuple(black), tuple(white)


@pytest.mark.parametrize("kernel", KERNELS)
def test_every_grey_byte_through_grey_runs(probe, kernel):
    # Each grey value in runs at every alignment; all values side by side, in order (runs
    # that span one or two rows of sixteen values of the byte table, or three when shifted
    # by five pixels) and shuffled (runs that span many rows).
    rng = random.Random(5)
    shuffled = list(range(256))
    rng.shuffle(shuffled)
    data = b"".join(grey_run([v] * 35) for v in range(256)) + grey_run(range(256)) * 2
    data += grey_run([0] * 5) + grey_run(range(256)) + grey_run(shuffled) * 2
    sets = list(POINT_SETS.values()) + [random_points(rng) for _ in range(60)]
    for points in sets:
        expected = probe.remap_with("reference", data, *points)
        assert remap_or_skip(probe, kernel, data, points) == expected, points


def points_and_stretches(rng):
    """Black and white points, named or random, and a picture of mixed stretches."""
    points = rng.choice(list(POINT_SETS.values())) if rng.random() < 0.5 else random_points(rng)
    return points, mixed_image(rng, rng.randrange(5000))


@pytest.mark.parametrize("kernel", KERNELS + ["default"])
@given(case=drawn(points_and_stretches))
@replaying(lambda seed: (list(POINT_SETS.values())[seed], mixed_image(SeededSource(seed), 4000 + seed)), range(4))
def test_mixed_stretches_and_changed_bytes(probe, kernel, case):
    points, mixed = case
    for data in (mixed, one_byte_off_runs()):
        expected = probe.remap_with("reference", data, *points)
        got = remap_or_skip(probe, kernel, data, points)
        assert got == expected


@pytest.mark.parametrize("kernel", KERNELS + ["default"])
@pytest.mark.parametrize("length", [3, 4, 5, 3 * 63, 3 * 64, 3 * 64 + 2, RUN, RUN + 1, RUN + 2, 2 * RUN + 95])
def test_lengths_and_trailing_bytes(probe, kernel, length):
    # Trailing bytes that make no whole pixel are left alone.
    rng = random.Random(length)
    data = rng.randbytes(length)
    points = POINT_SETS["mid"]
    expected = probe.remap_with("reference", data, *points)
    got = remap_or_skip(probe, kernel, data, points)
    assert got == expected
    assert got[3 * (length // 3) :] == data[3 * (length // 3) :]


@pytest.mark.parametrize("size", [(4 << 20) - 1, 4 << 20, (4 << 20) + 1, (6 << 20) + 3])
def test_large_buffers_are_whole(probe, size):
    # Buffers from 4 MiB up are mapped in huge pages: every byte is there, and survives.
    data = bytes(range(256)) * (size // 256) + bytes(size % 256)
    assert_counts_match(probe, data)
    n = size // 3
    out = probe.remap_to_grey(data, [0, 0, 0], [255, 255, 255])
    assert len(out) == size
    assert out[: 3 * n] == probe.remap_with("reference", data, [0, 0, 0], [255, 255, 255])[: 3 * n]


def narrow_image(rng, pixels: int, red: range, green: range) -> bytes:
    """Colour pixels with red and green in the given ranges (each end held), any blue, and
    grey runs of values inside both ranges between them."""
    out = bytearray([red[0], green[0], 0, red[-1], green[-1], 255])
    both = range(max(red[0], green[0]), min(red[-1], green[-1]) + 1)
    while len(out) < 3 * pixels:
        if both and rng.random() < 0.2:
            out += grey_run([rng.choice(both)] * rng.choice([32, 40, 64]))
        for _ in range(rng.randrange(1, 60)):
            out += bytes([rng.choice(red), rng.choice(green), rng.randrange(256)])
    return bytes(out[: 3 * pixels])


# (red values, green values, pixels): spans at the edges of the byte range, one-value spans,
# and pixel counts on either side of the number of red-green pairs, where the pair table
# starts to be built.
NARROW_CASES = [
    (range(0, 64), range(0, 64), 4095),
    (range(0, 64), range(0, 64), 4096),
    (range(192, 256), range(192, 256), 4097),
    (range(100, 101), range(7, 8), 100),
    (range(0, 256), range(200, 201), 300),
    (range(30, 40), range(0, 256), 2559),
    (range(30, 40), range(0, 256), 2560),
    (range(120, 180), range(60, 90), 9000),
]


@pytest.mark.parametrize("red, green, pixels", NARROW_CASES)
def test_remap_told_the_red_and_green_values(probe, red, green, pixels):
    rng = random.Random(pixels)
    data = narrow_image(rng, pixels, red, green)
    assert probe.red_green_span(data) == (red[0], red[-1], green[0], green[-1])
    for points in list(POINT_SETS.values()) + EDGE_POINT_SETS:
        got = probe.remap_with("avx2", data, *points, own_span=True)
        if got is None:
            pytest.skip("the avx2 kernel does not run on this processor")
        assert got == probe.remap_with("reference", data, *points), points


@pytest.mark.parametrize(
    "data, span",
    [(b"", (0, 255, 0, 255)), (bytes([5, 6, 7]), (5, 5, 6, 6)), (bytes([0, 255, 9, 255, 0, 9]), (0, 255, 0, 255))],
)
def test_red_green_span(probe, data, span):
    assert probe.red_green_span(data) == span


# Point sets at the ends of the table shortcut (bins at and below the black point are 0,
# at and above the white point 1, unless the range is clamped): equal points, reversed
# points, neighbours, and points at 0 and 255.
EDGE_POINT_SETS = [
    ((255, 255, 255), (255, 255, 255)),
    ((0, 0, 0), (0, 0, 0)),
    ((200, 10, 0), (100, 10, 0)),
    ((0, 1, 254), (1, 2, 255)),
    ((254, 0, 128), (255, 1, 129)),
    ((255, 128, 3), (0, 127, 2)),
]


@pytest.mark.parametrize("points", EDGE_POINT_SETS)
@pytest.mark.parametrize("kernel", KERNELS)
def test_table_edges_remap_like_the_reference(probe, points, kernel):
    rng = random.Random(9)
    values = list(range(256))
    data = bytes(v for v in values for _ in range(3))  # grey runs: every byte in all three channels
    data += bytes(rng.randrange(256) for _ in range(3 * 4096))  # colour: channels apart
    for shift in range(3):  # every byte in every channel of colour pixels
        data += bytes(values[(i + shift * 85) % 256] for i in range(3 * 256))
    assert remap_or_skip(probe, kernel, data, points) == probe.remap_with("reference", data, *points)


# ---------------------------------------------------------------------------
# Smoothing on narrowed bins
#
# The passes run on 16-, 32- or 64-bit copies of the bins, chosen by the highest bin (or by
# a bound the caller gives, the pixel count), alternating between two buffers, so odd and
# even pass counts take different paths; bins below 2^16 are smoothed in AVX2 registers
# where the processor has them.

WIDTH_EDGES = [0, 1, 0xFFFF, 0x10000, 0xFFFFFFFF, 0x100000000, 2**64 - 1]


def histogram_up_to(rng, highest):
    h = [rng.randrange(highest + 1) for _ in range(256)]
    h[rng.choice([0, 1, 128, 254, 255])] = highest  # the highest bin anywhere, edges too
    return h


@pytest.mark.parametrize("passes", [1, 2, 3, 8, 33])
@pytest.mark.parametrize("highest", WIDTH_EDGES)
def test_narrow_smoothing_matches_reference(probe, highest, passes):
    rng = random.Random(highest ^ passes)
    for _ in range(4):
        h = histogram_up_to(rng, highest)
        expected = ref.smooth_many(h, passes)
        assert probe.smooth_histogram_passes(h, passes) == expected
        # A bound above the highest bin (the pixel count) may pick a wider type, never a wrong one.
        for bound in (highest, min(2 * highest + 1, 2**64 - 1), 2**64 - 1):
            assert probe.smooth_histogram_passes(h, passes, bound) == expected


@pytest.mark.parametrize("kernel", ["portable", "avx2"])
@pytest.mark.parametrize("passes", [1, 2, 3, 4, 17, 300])
@pytest.mark.parametrize("highest", [0, 1, 3, 0x8000, 0xFFFF])
def test_each_smoothing_kernel_on_16_bit_bins(probe, kernel, highest, passes):
    rng = random.Random(highest * 1000 + passes)
    # Random bins, the highest at an edge or inside, and edges that differ from their
    # neighbours (each edge bin is its own missing neighbour).
    for h in [histogram_up_to(rng, highest) for _ in range(4)] + [[highest] + [0] * 254 + [highest]]:
        got = probe.smooth_histogram_passes_with(kernel, h, passes, highest)
        if got is None:
            pytest.skip(f"the {kernel} kernel does not run on this processor")
        assert got == ref.smooth_many(h, passes)


def test_register_smoothing_refuses_wide_bins(probe):
    h = [0x10000] + [0] * 255
    assert probe.smooth_histogram_passes_with("avx2", h, 1, 0x10000) is None


def test_zero_passes_leave_the_bins_alone(probe):
    h = histogram_up_to(random.Random(5), 2**40)
    assert probe.smooth_histogram_passes(h, 0) == h


# ---------------------------------------------------------------------------
# Peak detection in blocks
#
# The window test and the prominence scans compare eight bins at a time and leave a block
# by one branch; a plateau must rise and fall before its window is tested, and a candidate
# lower than the threshold is dropped before its scan. Higher bins at every distance from
# a peak, across block boundaries, find each of these shortcuts wrong if it is.


def spike_with_rival(position, distance, side, rival_height, floor):
    h = [floor + (i * 7) % 3 for i in range(256)]  # a low ragged floor: many small plateaus
    h[position] = 100
    rival = position + distance if side > 0 else position - distance
    if 0 <= rival < 256:
        h[rival] = rival_height
    return h


@pytest.mark.parametrize("radius", [1, 3, 7, 8, 9, 16, 255])
@pytest.mark.parametrize("distance", [1, 2, 7, 8, 9, 15, 16, 17, 24, 100, 200])
@pytest.mark.parametrize("side", [-1, 1])
@pytest.mark.parametrize("position", [0, 5, 120, 250, 255])
def test_detect_with_a_higher_bin_at_every_distance(probe, position, distance, side, radius):
    for rival_height, floor in ((101, 0), (100, 3), (99, 1)):
        h = spike_with_rival(position, distance, side, rival_height, floor)
        for threshold in (1, 50, 97, 100):
            expected = ref.detect(h, radius, threshold, 2)
            assert probe.detect(h, radius, threshold, 2) == expected, (rival_height, floor, threshold)


@pytest.mark.parametrize(
    "h",
    [
        [5] * 256,  # one plateau over everything: no candidate
        [0] * 100 + [9] * 56 + [0] * 100,  # a wide plateau
        [9] * 20 + [0] * 236,  # a plateau at the left edge
        [0] * 236 + [9] * 20,  # and at the right edge
        [3, 9] * 128,  # every other bin a peak
        [9, 9, 3] * 85 + [9],  # two-bin plateaus between dips
        [2**64 - 1 - (i % 2) for i in range(256)],  # the widest values
    ],
    ids=["flat", "wide plateau", "left edge", "right edge", "alternating", "pairs", "huge"],
)
@pytest.mark.parametrize("radius", [1, 2, 8, 255])
def test_detect_on_plateau_shapes(probe, h, radius):
    for threshold in (1, 6, 7, 2**63):
        for min_distance in (1, 2, 3, 200):
            assert probe.detect(h, radius, threshold, min_distance) == ref.detect(h, radius, threshold, min_distance)


@pytest.mark.parametrize("offset", [0, 1, 2])
def test_threshold_equal_to_the_prominence_keeps_the_peak(probe, offset):
    # An isolated spike on a zero floor has its own height as prominence: kept at exactly
    # that threshold, dropped one above (the shortcut that skips low candidates).
    h = [0] * 256
    h[40] = 77
    h[200] = 30
    threshold = 77 + offset - 1
    got = probe.detect(h, 3, threshold, 10)
    assert got == ref.detect(h, 3, threshold, 10)
    assert (40 in got) == (threshold <= 77)
