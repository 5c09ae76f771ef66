"""Slow, plain-Python model of the level-fix engine, written for clarity.

Every function mirrors one engine stage on ordinary Python values: histograms
are lists of 256 ints, peak positions lists of ints, images ``bytes`` (or a
uint8 array for :func:`monochrome`).  Double-precision steps use Python floats
(IEEE doubles); single-precision steps use ``numpy.float32`` scalars, one
operation at a time, so that every intermediate is rounded to single.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

BINS = 256
U64_MAX = 2**64 - 1


# ---------------------------------------------------------------- histograms


def count_channels(data: bytes) -> tuple[list[list[int]], int]:
    """Red, green and blue histograms of the whole pixels of ``data``, and their number."""
    n = len(data) // 3
    pixels = np.frombuffer(bytes(data[: 3 * n]), dtype=np.uint8).reshape(n, 3)
    hists = [np.bincount(pixels[:, c], minlength=BINS).tolist() for c in range(3)]
    return hists, n


def smooth_histogram(hist: list[int]) -> list[int]:
    """One 1-2-1 pass; each term truncated on its own; an edge bin is its own neighbour."""
    out = []
    for k in range(BINS):
        left = hist[k - 1] if k > 0 else hist[0]
        right = hist[k + 1] if k < BINS - 1 else hist[BINS - 1]
        out.append(hist[k] // 2 + left // 4 + right // 4)
    return out


def smooth_many(hist: list[int], passes: int) -> list[int]:
    """``passes`` smoothing passes.  Stops early once the histogram is all zero (a fixed point)."""
    for _ in range(passes):
        if not any(hist):
            break
        hist = smooth_histogram(hist)
    return hist


# ---------------------------------------------------------------- peaks


def plateaus(hist: list[int]) -> list[tuple[int, int]]:
    """Maximal runs of equal bins as (first, last) pairs, left to right."""
    runs = []
    s = 0
    while s < BINS:
        e = s
        while e + 1 < BINS and hist[e + 1] == hist[s]:
            e += 1
        runs.append((s, e))
        s = e + 1
    return runs


def candidates(hist: list[int], window_radius: int) -> list[int]:
    """Left-middle bins of the plateaus that no bin in their clamped window exceeds."""
    found = []
    for s, e in plateaus(hist):
        if s == 0 and e == BINS - 1:
            continue
        lo = max(s - window_radius, 0)
        hi = min(e + window_radius, BINS - 1)
        around = hist[lo:s] + hist[e + 1 : hi + 1]
        if all(x <= hist[s] for x in around):
            found.append((s + e) // 2)
    return found


def side_minimum(hist: list[int], p: int, step: int) -> int:
    """Lowest bin from ``p`` towards one edge, up to the first bin higher than ``hist[p]``."""
    v = hist[p]
    lowest = v
    i = p + step
    while 0 <= i < BINS:
        lowest = min(lowest, hist[i])
        if hist[i] > v:
            break
        i += step
    return lowest


def prominence(hist: list[int], p: int) -> int:
    """Height of ``p`` above the higher side minimum; edge positions use their inner side."""
    left = side_minimum(hist, p, -1)
    right = side_minimum(hist, p, +1)
    if p == 0:
        base = right
    elif p == BINS - 1:
        base = left
    else:
        base = max(left, right)
    return hist[p] - base


def detect(hist: list[int], window_radius: int, threshold: int, min_distance: int) -> list[int]:
    """Accepted peak positions, ascending."""
    kept = [(p, prominence(hist, p)) for p in candidates(hist, window_radius)]
    kept = [(p, prom) for p, prom in kept if prom >= threshold]
    ranked = sorted(kept, key=lambda pair: -pair[1])  # sorted() is stable
    accepted: list[int] = []
    for p, _ in ranked:
        if all(abs(p - q) >= min_distance for q in accepted):
            accepted.append(p)
    return sorted(accepted)


# ---------------------------------------------------------------- segments


class ReversedSegment(Exception):
    """A segment that would not contain its own peak (positions out of order)."""


def peak_segments(positions: list[int], hist: list[int]) -> list[tuple[int, int]]:
    """(mass, position) per position; segments meet at shared midpoint bins."""
    k = len(positions)
    out = []
    for i, p in enumerate(positions):
        start = 0 if i == 0 else (positions[i - 1] + p) // 2
        end = BINS if i == k - 1 else (p + positions[i + 1]) // 2 + 1
        if not start <= p < end:
            raise ReversedSegment(i)
        out.append((sum(hist[start:end]), p))
    return out


# ---------------------------------------------------------------- decision


def saturate_to_u64(x: float) -> int:
    """Truncate toward zero, saturating: NaN and negatives give 0, >= 2**64 the maximum."""
    if math.isnan(x) or x <= 0.0:
        return 0
    if x >= 2.0**64:
        return U64_MAX
    return int(x)


def prominence_threshold(min_prominence: float, pixels: int) -> int:
    """max(1, saturate(min_prominence * pixels / 100)), product rounded before the division."""
    product = min_prominence * float(pixels)
    return max(1, saturate_to_u64(product / 100.0))


def is_neutral(a: int, b: int, c: int, percentage: float) -> bool:
    """Every mass deviates from the mean by strictly less than ``percentage``."""
    mean = float(a + b + c) / 3.0
    if mean == 0.0:
        return True
    for m in (a, b, c):
        deviation = abs(float(m) - mean) / mean
        if not deviation < percentage:
            return False
    return True


# ---------------------------------------------------------------- remap


def _f32(bits: int) -> np.float32:
    return np.frombuffer(bits.to_bytes(4, "little"), dtype="<f4")[0]


SCALE = _f32(0x437F0000)
EPSILON = _f32(0x34000000)
ONE = _f32(0x3F800000)
ZERO = np.float32(0.0)
W_RED = _f32(0x3E991687)
W_GREEN = _f32(0x3F1645A1)
W_BLUE = _f32(0x3DE978D5)


def round_half_up(z: np.float32) -> int:
    """Nearest integer to a non-negative float, halves going up."""
    whole = math.floor(float(z))
    return whole + 1 if float(z) - whole >= 0.5 else whole


def channel_constants(black: int, white: int) -> tuple[np.float32, np.float32]:
    """(black / 255, max(white / 255 - black / 255, eps)) in single precision."""
    b = np.float32(black) / SCALE
    d = np.float32(white) / SCALE - b
    r = d if d > EPSILON else EPSILON
    return b, r


def stretch(x: int, b: np.float32, r: np.float32, scale: np.float32 = SCALE) -> np.float32:
    """One channel value read as x / scale, stretched by (black, range), clipped to 0..1."""
    s = np.float32(x) / scale
    s = s - b
    s = s / r
    if s < ZERO:
        return ZERO
    if s > ONE:
        return ONE
    return s


def grey_value(pixel: tuple[int, int, int], consts) -> int:
    (br, rr), (bg, rg), (bb, rb) = consts
    p_r = stretch(pixel[0], br, rr) * W_RED
    p_g = stretch(pixel[1], bg, rg) * W_GREEN
    p_b = stretch(pixel[2], bb, rb) * W_BLUE
    y = (p_r + p_g) + p_b
    z = y * SCALE
    assert isinstance(z, np.float32)
    return min(max(round_half_up(z), 0), 255)


def remap_to_grey(data: bytes, black: list[int], white: list[int]) -> bytes:
    """Every whole pixel replaced by three copies of its grey value; a partial tail kept."""
    consts = [channel_constants(black[c], white[c]) for c in range(3)]
    out = bytearray(data)
    memo: dict[tuple[int, int, int], int] = {}
    for i in range(len(data) // 3):
        pixel = tuple(data[3 * i : 3 * i + 3])
        if pixel not in memo:
            memo[pixel] = grey_value(pixel, consts)
        out[3 * i : 3 * i + 3] = bytes([memo[pixel]] * 3)
    return bytes(out)


# ---------------------------------------------------------------- driver


@dataclass(frozen=True)
class Params:
    blur_n: int = 3
    window_radius: int = 3
    min_prominence: float = 0.5
    min_distance: int = 10
    percentage: float = 0.22


@dataclass
class Analysis:
    """What the engine saw: per channel the smoothed histogram and its segments."""

    pixels: int
    threshold: int
    hists: list[list[int]]
    segments: list[list[tuple[int, int]]]
    remap: bool
    black: list[int] | None = None
    white: list[int] | None = None


def analyse(data: bytes, params: Params = Params()) -> Analysis | None:
    """Runs every stage up to the decision; None for a buffer without a whole pixel."""
    if len(data) < 3:
        return None
    raw, n = count_channels(data)
    hists = [smooth_many(h, params.blur_n) for h in raw]
    t = prominence_threshold(params.min_prominence, n)
    segments = [
        peak_segments(detect(h, params.window_radius, t, params.min_distance), h) for h in hists
    ]
    result = Analysis(n, t, hists, segments, remap=False)
    if not all(len(s) in (1, 2) for s in segments):
        return result
    dark = [s[0][0] for s in segments]
    light = [s[-1][0] for s in segments]
    if not is_neutral(*dark, params.percentage) or not is_neutral(*light, params.percentage):
        return result
    result.remap = True
    result.black = [s[0][1] for s in segments]
    result.white = [s[-1][1] for s in segments]
    return result


def fix_levels(data: bytes, params: Params = Params()) -> bytes:
    """The engine on a packed RGB buffer: grey with fixed levels, or the input unchanged."""
    analysis = analyse(data, params)
    if analysis is None or not analysis.remap:
        return bytes(data)
    return remap_to_grey(data, analysis.black, analysis.white)


def monochrome(img: np.ndarray, **params) -> np.ndarray:
    """Model of ``varnelle.monochrome`` for a valid (H, W, 3) uint8 array."""
    h, w, _ = img.shape
    out = fix_levels(np.ascontiguousarray(img).tobytes(), Params(**params))
    return np.frombuffer(out, dtype=np.uint8).reshape(h, w, 3).copy()
