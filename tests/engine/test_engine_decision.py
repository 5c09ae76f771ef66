"""The numeric decision rules: saturating conversion, prominence threshold, neutrality."""

import math

import pytest
from hypothesis import given

import reference as ref
from sources import drawn, replaying, seeded

U64_MAX = 2**64 - 1
LARGEST_BELOW_2_64 = 18446744073709549568.0


@pytest.mark.parametrize(
    "value, expected",
    [
        (math.nan, 0),
        (-math.nan, 0),
        (-1.0, 0),
        (-0.0, 0),
        (-math.inf, 0),
        (0.999999, 0),
        (1.0, 1),
        (41.9, 41),
        (2.0**53 + 2, 2**53 + 2),
        (LARGEST_BELOW_2_64, 18446744073709549568),
        (2.0**64, U64_MAX),
        (1e300, U64_MAX),
        (math.inf, U64_MAX),
    ],
)
def test_saturating_conversion(probe, value, expected):
    assert probe.saturate_to_u64(value) == expected
    assert ref.saturate_to_u64(value) == expected


@pytest.mark.parametrize(
    "min_prominence, pixels, expected",
    [
        (0.5, 1000, 5),
        (0.5, 307200, 1536),
        (0.5, 1000000, 5000),
        (0.5, 100, 1),  # 0.5 truncates to 0, then the floor of 1
        (0.0, 10**12, 1),
        (-0.0, 1000, 1),
        (0.7, 1000, 7),  # 0.7 / 100 * 1000 would truncate to 6
        (0.35, 2000, 7),
        (1e308, 1000, U64_MAX),  # the product overflows to infinity
        (1e20, 1000, U64_MAX),
        (100.0, 2**53 + 1, 2**53),  # the count itself rounds to the nearest double
        (100.0, U64_MAX, U64_MAX),  # 2**64 after conversion saturates
    ],
)
def test_prominence_threshold(probe, min_prominence, pixels, expected):
    assert probe.prominence_threshold(min_prominence, pixels) == expected
    assert ref.prominence_threshold(min_prominence, pixels) == expected


TWO_ELEVENTHS = 2 / 11

@pytest.mark.parametrize(
    "masses, percentage, expected",
    [
        ((100, 100, 130), 0.22, True),
        ((100, 100, 130), 0.18, False),
        ((100, 100, 130), TWO_ELEVENTHS, False),  # strict: a deviation equal to the limit fails
        ((100, 100, 130), math.nextafter(TWO_ELEVENTHS, 1.0), True),
        ((130, 100, 100), 0.18, False),  # the outlier may be any channel
        ((100, 130, 100), 0.18, False),
        ((7, 7, 7), 0.0, False),
        ((7, 7, 7), -0.0, False),
        ((7, 7, 7), 5e-324, True),
        ((0, 0, 0), 0.0, True),
        ((0, 0, 0), -1.0, True),
        # mean 1/3 rounds down, so the deviation of the 1 rounds to one ulp above 2
        ((1, 0, 0), float.fromhex("0x1.0000000000001p+1"), False),
        ((1, 0, 0), float.fromhex("0x1.0000000000002p+1"), True),
        ((997, 993, 997), 0.22, True),
        ((491, 491, 993), 0.22, False),
        ((491, 491, 993), 0.52, True),
        # the sum is formed in integers: adding doubles would lose the two 1s and push the
        # first deviation above 2
        ((2**53, 1, 1), 2.0, True),
        ((2**53, 1, 1), float.fromhex("0x1.ffffffffffffcp+0"), False),
        ((2**62, 2**62, 2**62), 1e-300, True),
    ],
)
def test_is_neutral(probe, masses, percentage, expected):
    assert probe.is_neutral(*masses, percentage) is expected
    assert ref.is_neutral(*masses, percentage) is expected


def rules_case(rng):
    """Three channel masses close to each other at one of four scales, a percentage, and a
    prominence with a pixel count."""
    scale = rng.choice([10, 1000, 2**40, 2**61])
    base = rng.randrange(scale)
    masses = [max(0, base + rng.randrange(-scale // 4 - 1, scale // 4 + 1)) for _ in range(3)]
    percentage = rng.choice([0.0, 0.05, 0.22, 0.5, 3.0, rng.random()])
    mp, n = rng.choice([0.0, 0.5, rng.random() * 10, rng.random() * 1e6]), rng.randrange(1, 2**rng.randrange(1, 64))
    return masses, percentage, mp, n


@given(case=drawn(rules_case))
@replaying(seeded(rules_case), range(200))
def test_decision_rules_match_reference(probe, case):
    masses, percentage, mp, n = case
    assert probe.is_neutral(*masses, percentage) == ref.is_neutral(*masses, percentage)
    assert probe.prominence_threshold(mp, n) == ref.prominence_threshold(mp, n)
