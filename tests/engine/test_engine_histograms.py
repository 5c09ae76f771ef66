"""Channel counting and the truncating 1-2-1 smoothing pass."""

import random

import pytest
from hypothesis import given

import reference as ref
from sources import drawn, replaying, seeded


def hist_with(**bins):
    h = [0] * 256
    for k, v in bins.items():
        h[int(k[1:])] = v
    return h


def test_one_pixel_counts_each_channel_in_its_own_histogram(probe):
    hists, n = probe.count_channels(bytes([10, 20, 30]))
    assert n == 1
    assert hists == [hist_with(b10=1), hist_with(b20=1), hist_with(b30=1)]


@pytest.mark.parametrize("tail", [b"", b"\x07", b"\x07\x08"])
def test_partial_trailing_pixel_is_not_counted(probe, tail):
    data = bytes([1, 2, 3, 1, 5, 6]) + tail
    hists, n = probe.count_channels(data)
    assert n == 2
    assert hists == [hist_with(b1=2), hist_with(b2=1, b5=1), hist_with(b3=1, b6=1)]


@pytest.mark.parametrize("length", [3, 4, 5, 300, 3001, 3 * 4096, 3 * 65537 + 2])
def test_counts_match_reference(probe, length):
    rng = random.Random(length)
    data = bytes(rng.getrandbits(8) for _ in range(length))
    hists, n = probe.count_channels(data)
    assert (hists, n) == ref.count_channels(data)
    assert all(sum(h) == n for h in hists)


@pytest.mark.parametrize(
    "before, after",
    [
        # a spike of 4 spreads as 1, 2, 1
        (hist_with(b100=4), hist_with(b99=1, b100=2, b101=1)),
        # an edge bin stands in for its own missing neighbour, so the total stays 4
        (hist_with(b0=4), hist_with(b0=3, b1=1)),
        (hist_with(b255=4), hist_with(b254=1, b255=3)),
        # each term truncated on its own: 3//2 + 3//4 + 3//4 = 1, a single division would give 3
        ([3] * 256, [1] * 256),
        (hist_with(b49=3, b50=3, b51=3), hist_with(b49=1, b50=1, b51=1)),
        # a lone 1 vanishes; a lone 2 or 3 becomes 1 and its neighbours stay 0
        (hist_with(b7=1), [0] * 256),
        (hist_with(b7=2), hist_with(b7=1)),
        (hist_with(b7=3), hist_with(b7=1)),
        # neighbours are read from the previous pass, not from bins already updated
        (hist_with(b10=8, b11=8), hist_with(b9=2, b10=6, b11=6, b12=2)),
    ],
)
def test_one_smoothing_pass(probe, before, after):
    assert probe.smooth_histogram(before) == after


def test_one_pixel_disappears_after_the_first_pass(probe):
    hists, _ = probe.count_channels(bytes([10, 20, 30]))
    assert all(probe.smooth_histogram(h) == [0] * 256 for h in hists)


def random_histogram(rng):
    kind = rng.randrange(4)
    if kind == 0:
        return [rng.randrange(1000) for _ in range(256)]
    if kind == 1:  # sparse spikes
        h = [0] * 256
        for _ in range(rng.randrange(1, 6)):
            h[rng.randrange(256)] += rng.randrange(1, 10**6)
        return h
    if kind == 2:  # huge values: no overflow, no wider arithmetic
        return [rng.randrange(2**64) for _ in range(256)]
    return [4 * rng.randrange(50) for _ in range(256)]  # multiples of 4 lose nothing


@given(h=drawn(random_histogram))
@replaying(seeded(random_histogram), range(40), "h")
def test_pass_loses_exactly_the_truncated_remainders(probe, h):
    out = probe.smooth_histogram(h)
    assert out == ref.smooth_histogram(h)
    assert sum(h) - sum(out) == sum((v % 4 + 1) // 2 for v in h)
    assert max(out) <= max(h)


@pytest.mark.parametrize("passes", [0, 1, 2, 7, 64, 1024])
def test_many_passes_match_reference(probe, passes):
    rng = random.Random(passes)
    h = random_histogram(rng)
    assert probe.smooth_histogram(h, passes) == ref.smooth_many(h, passes)
