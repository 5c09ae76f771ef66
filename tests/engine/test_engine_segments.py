"""Peak segments: bounds at the midpoints, shared midpoint bins, masses."""

import pytest
from hypothesis import given

import reference as ref
from sources import drawn, replaying, seeded

ONES = [1] * 256  # each mass then equals the number of bins in its segment


@pytest.mark.parametrize(
    "positions, expected",
    [
        ([], []),
        ([42], [(256, 42)]),
        ([10, 20], [(16, 10), (241, 20)]),  # bin 15 in both
        ([10, 13], [(12, 10), (245, 13)]),
        ([10, 11], [(11, 10), (246, 11)]),  # adjacent: the lower peak's bin counts twice
        ([0, 255], [(128, 0), (129, 255)]),
        ([254, 255], [(255, 254), (2, 255)]),  # 254 + 255 must not wrap to a midpoint of 126
        ([128, 200], [(165, 128), (92, 200)]),
        ([50, 100, 200], [(76, 50), (76, 100), (106, 200)]),
    ],
)
def test_segment_bounds(probe, positions, expected):
    assert probe.peak_segments(positions, ONES) == expected
    assert ref.peak_segments(positions, ONES) == expected


def test_masses_sum_the_histogram_not_the_bin_count(probe):
    h = [0] * 256
    h[10], h[15], h[20], h[255] = 5, 7, 11, 13
    # bin 15 is the shared midpoint of 10 and 20
    assert probe.peak_segments([10, 20], h) == [(12, 10), (31, 20)]


def test_all_zero_histogram_gives_zero_masses(probe):
    assert probe.peak_segments([30, 90, 150], [0] * 256) == [(0, 30), (0, 90), (0, 150)]


@pytest.mark.parametrize("positions", [[20, 10], [200, 10, 100], [5, 5, 4], [100, 50, 150]])
def test_positions_out_of_order_are_an_internal_fault(probe, positions):
    with pytest.raises(probe.InternalFault):
        probe.peak_segments(positions, ONES)


def segments_case(rng):
    """A histogram of large bins and up to nine peak positions, in order."""
    h = [rng.randrange(2**50) for _ in range(256)]
    positions = sorted(rng.sample(range(256), rng.randrange(0, 10)))
    return positions, h


@given(case=drawn(segments_case))
@replaying(seeded(segments_case), range(100))
def test_segments_match_reference(probe, case):
    positions, h = case
    got = probe.peak_segments(positions, h)
    assert got == ref.peak_segments(positions, h)
    midpoints = [(a + b) // 2 for a, b in zip(positions, positions[1:])]
    assert sum(m for m, _ in got) == (sum(h) + sum(h[b] for b in midpoints) if positions else 0)
