"""Numbers in error messages: Python's shortest round-trip digits, written out positionally.

A rejected float parameter is echoed in the message with the digits of
``repr(value)``, never in exponent notation; NaN and the infinities by name.
The hard cases are the ones where the nearest decimal of a given length does
not read back but its neighbour does (powers of two, whose rounding interval is
lopsided), the extremes of the double range, and subnormals.
"""

from __future__ import annotations

import math
from decimal import Decimal

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from varnelle import monochrome

IMG = np.zeros((1, 1, 3), np.uint8)


def positional(value: float) -> str:
    """repr's digits without an exponent and without a trailing ".0"."""
    text = format(Decimal(repr(value)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def message_for(name: str, value: float) -> str:
    with pytest.raises(ValueError) as caught:
        monochrome(IMG, **{name: value})
    return str(caught.value)


PREFIX = {
    "percentage": "percentage must be a finite ratio >= 0, got ",
    "min_prominence": "min_prominence must be a finite percentage >= 0, got ",
}

HARD = [
    (-1.0, "-1"),
    (-2.5, "-2.5"),
    (-0.1, "-0.1"),
    (-1e-7, "-0.0000001"),
    (-1 / 3, "-0.3333333333333333"),
    (-100.0, "-100"),
    (-1e22, "-1" + "0" * 22),
    # The double nearest 10^23 is 99999999999999991611392: shortest digits "1e23".
    (-1e23, "-1" + "0" * 23),
    (-(2.0**53), "-9007199254740992"),
    (-(2.0**53 + 2), "-9007199254740994"),
    (-123456789012345678.0, "-123456789012345680"),
    # Powers of two with a lopsided rounding interval, where the nearest decimal of the
    # shortest length does not read back but the one on the other side does.
    # 2^-1017: the nearest 16-digit decimal ends in 4 and reads back as the double below.
    (-(2.0**-1017), "-7.120236347223045e-307"),
    (-(2.0**-957), "-8.209073602596753e-289"),
    (-(2.0**1023), "-8.98846567431158e+307"),
    (-(2.0**-1022), "-2.2250738585072014e-308"),
    (-5e-324, "-5e-324"),
    (-1.7976931348623157e308, "-1.7976931348623157e+308"),
    (-1e300, "-1" + "0" * 300),
    (math.nan, "NaN"),
    (math.inf, "inf"),
    (-math.inf, "-inf"),
]


@pytest.mark.parametrize("name", sorted(PREFIX))
@pytest.mark.parametrize(("value", "expected"), HARD)
def test_hard_values(name, value, expected):
    if "e" in expected:
        expected = format(Decimal(expected), "f")
    if not math.isnan(value) and not math.isinf(value):
        assert expected == positional(value)
    assert message_for(name, value) == PREFIX[name] + expected


@pytest.mark.parametrize("exponent", range(-1074, 1024, 7))
def test_powers_of_two_and_their_neighbours(exponent):
    power = math.ldexp(1.0, exponent)
    for value in (power, math.nextafter(power, 0.0), math.nextafter(power, math.inf)):
        if math.isinf(value) or value == 0.0:
            continue
        assert message_for("percentage", -value) == PREFIX["percentage"] + positional(-value)


@settings(max_examples=2000, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False, max_value=-math.ulp(0.0)))
def test_any_negative_float(value):
    assert message_for("percentage", value) == PREFIX["percentage"] + positional(value)


@settings(max_examples=500, deadline=None)
@given(st.integers(min_value=1, max_value=2**64 - 1))
def test_any_double_bit_pattern(bits):
    (value,) = np.array([bits], np.uint64).view(np.float64)
    value = -abs(float(value))
    if math.isnan(value) or value == 0.0:
        return
    expected = "-inf" if math.isinf(value) else positional(value)
    assert message_for("min_prominence", value) == PREFIX["min_prominence"] + expected
