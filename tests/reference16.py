"""Slow, plain model of the 16-bit grey remap, written for clarity.

The same steps as the 8-bit remap in ``reference.py``, with each channel value
read as v / 65535 and the result scaled to 0..65535. Every step is one
``numpy.float32`` operation on scalars, so each intermediate is rounded to
single precision on its own. The black and white points are 8-bit bin
positions (the decision is taken on the 8-bit view), so the channel constants
are those of the 8-bit remap.
"""

from __future__ import annotations

import math

import numpy as np

from reference import EPSILON, W_BLUE, W_GREEN, W_RED, _f32, channel_constants, stretch

SCALE16 = _f32(0x477FFF00)  # 65535.0
assert float(SCALE16) == 65535.0
assert EPSILON > 0  # the range is never zero, as in the 8-bit model

MAX16 = 65535


def round_half_away(z: np.float32) -> int:
    """Nearest integer to a non-negative float, halves away from zero."""
    whole = math.floor(float(z))
    return whole + 1 if float(z) - whole >= 0.5 else whole


def grey16(pixel: tuple[int, int, int], consts) -> int:
    """The 16-bit grey value of one pixel, given each channel's (black, range) constants."""
    (br, rr), (bg, rg), (bb, rb) = consts
    p_r = stretch(pixel[0], br, rr, SCALE16) * W_RED
    p_g = stretch(pixel[1], bg, rg, SCALE16) * W_GREEN
    p_b = stretch(pixel[2], bb, rb, SCALE16) * W_BLUE
    y = (p_r + p_g) + p_b
    z = y * SCALE16
    assert isinstance(z, np.float32)
    return min(max(round_half_away(z), 0), MAX16)


def constants(black, white):
    return [channel_constants(int(black[c]), int(white[c])) for c in range(3)]


def remap16(img: np.ndarray, black, white) -> np.ndarray:
    """A new (H, W, 3) uint16 array: every pixel replaced by three copies of its grey value."""
    assert img.dtype == np.uint16 and img.ndim == 3 and img.shape[2] == 3
    consts = constants(black, white)
    flat = img.reshape(-1, 3)
    out = np.empty_like(flat)
    memo: dict[tuple[int, int, int], int] = {}
    for i, row in enumerate(flat.tolist()):
        key = (row[0], row[1], row[2])
        q = memo.get(key)
        if q is None:
            q = memo[key] = grey16(key, consts)
        out[i] = q
    return out.reshape(img.shape)
