"""The monochrome level fix written the way a NumPy user would write it.

`np.bincount` per channel, a few vectorised passes over 256-bin histograms,
plain Python for the peak search, and byte-indexed float32 tables for the grey
remap. It gives the same bytes as `varnelle.monochrome` and serves as the
baseline of the benchmark and as a cross-check of the extension.

The 256-bin decision (`find_levels`) and the float32 tables (`grey_tables`)
are shared with the OpenCV version, so the two baselines differ only in how
they count and rewrite the pixels.
"""

from __future__ import annotations

import numpy as np

__all__ = [
    "monochrome",
    "count_channels",
    "smooth",
    "prominence_threshold",
    "detect_peaks",
    "peak_segments",
    "is_neutral",
    "find_levels",
    "grey_tables",
    "round_half_up",
]

_U64_MAX = 2**64 - 1

# Single-precision constants, given by their bits so that nothing is lost in a
# decimal round trip.
_F32 = np.array(
    [0x437F0000, 0x34000000, 0x3E991687, 0x3F1645A1, 0x3DE978D5], dtype=np.uint32
).view(np.float32)
SCALE = _F32[0]  # 255.0
EPSILON = _F32[1]  # 2**-23, the smallest channel range
WEIGHTS = _F32[2:5].copy()  # Rec. 601 luma weights, red, green, blue


def count_channels(flat: np.ndarray) -> np.ndarray:
    """(3, 256) uint64 histograms of the interleaved RGB bytes in `flat`."""
    return np.stack(
        [np.bincount(flat[c::3], minlength=256) for c in range(3)]
    ).astype(np.uint64)


def smooth(hists: np.ndarray, passes: int) -> np.ndarray:
    """`passes` rounds of the truncating 1-2-1 kernel, each term shifted on its own."""
    h = hists.astype(np.uint64, copy=True)
    left = np.empty_like(h)
    right = np.empty_like(h)
    for _ in range(passes):
        # An edge bin stands in for its own missing neighbour.
        left[:, 0] = h[:, 0]
        left[:, 1:] = h[:, :-1]
        right[:, -1] = h[:, -1]
        right[:, :-1] = h[:, 1:]
        h = (h >> 1) + (left >> 2) + (right >> 2)
    return h


def prominence_threshold(min_prominence: float, pixels: int) -> int:
    """Absolute prominence threshold: percent of the pixel count, at least 1."""
    q = (float(min_prominence) * float(pixels)) / 100.0
    if q != q or q < 0.0:
        t = 0
    elif q >= 18446744073709551616.0:
        t = _U64_MAX
    else:
        t = int(q)
    return t if t > 0 else 1


def detect_peaks(h: list[int], window_radius: int, threshold: int, min_distance: int) -> list[int]:
    """Accepted peak positions of one smoothed histogram, ascending."""
    candidates = []
    s = 0
    while s < 256:
        v = h[s]
        e = s
        while e < 255 and h[e + 1] == v:
            e += 1
        if not (s == 0 and e == 255):
            lo = max(s - window_radius, 0)
            hi = min(e + window_radius, 255)
            if all(h[i] <= v for i in range(lo, s)) and all(
                h[i] <= v for i in range(e + 1, hi + 1)
            ):
                candidates.append((s + e) // 2)
        s = e + 1

    kept = []
    for p in candidates:
        v = h[p]
        low_left = v
        for i in range(p - 1, -1, -1):
            low_left = min(low_left, h[i])
            if h[i] > v:
                break
        low_right = v
        for j in range(p + 1, 256):
            low_right = min(low_right, h[j])
            if h[j] > v:
                break
        if p == 0:
            base = low_right
        elif p == 255:
            base = low_left
        else:
            base = max(low_left, low_right)
        prominence = v - base
        if prominence >= threshold:
            kept.append((p, prominence))

    kept.sort(key=lambda pair: -pair[1])  # stable: equal prominences keep position order
    accepted: list[int] = []
    for p, _ in kept:
        if all(abs(p - q) >= min_distance for q in accepted):
            accepted.append(p)
    return sorted(accepted)


def peak_segments(positions: list[int], h: list[int]) -> list[tuple[int, int]]:
    """(mass, position) per peak; segments meet at (and share) the midpoint bins."""
    k = len(positions)
    out = []
    for i, p in enumerate(positions):
        start = 0 if i == 0 else (positions[i - 1] + p) // 2
        end = 256 if i == k - 1 else (p + positions[i + 1]) // 2 + 1
        out.append((sum(h[start:end]), p))
    return out


def is_neutral(a: int, b: int, c: int, percentage: float) -> bool:
    """Every mass deviates from the mean of the three by less than `percentage`."""
    mean = float(a + b + c) / 3.0
    if mean == 0.0:
        return True
    for m in (a, b, c):
        if not abs(float(m) - mean) / mean < percentage:
            return False
    return True


def find_levels(
    hists: np.ndarray,
    pixels: int,
    blur_n: int = 3,
    window_radius: int = 3,
    min_prominence: float = 0.5,
    min_distance: int = 10,
    percentage: float = 0.22,
) -> tuple[list[int], list[int]] | None:
    """Black and white points (red, green, blue) of a neutral image, or None.

    `hists` are the raw (3, 256) channel counts of `pixels` pixels.
    """
    smoothed = smooth(hists, blur_n)
    threshold = prominence_threshold(min_prominence, pixels)
    segments = []
    for c in range(3):
        h = [int(x) for x in smoothed[c]]
        segments.append(peak_segments(detect_peaks(h, window_radius, threshold, min_distance), h))
    if any(not 1 <= len(s) <= 2 for s in segments):
        return None
    if not is_neutral(*(s[0][0] for s in segments), percentage):
        return None
    if not is_neutral(*(s[-1][0] for s in segments), percentage):
        return None
    return [s[0][1] for s in segments], [s[-1][1] for s in segments]


def grey_tables(black: list[int], white: list[int]) -> np.ndarray:
    """(3, 256) float32 tables: weight times stretched value, per channel and byte.

    Each entry depends on one byte of one channel, so looking it up gives the
    same float32 as computing it per pixel.
    """
    x = np.arange(256, dtype=np.float32) / SCALE
    tables = np.empty((3, 256), dtype=np.float32)
    for c in range(3):
        b = np.float32(black[c]) / SCALE
        d = np.float32(white[c]) / SCALE - b
        r = d if d > EPSILON else EPSILON
        s = (x - b) / r
        t = np.where(s < 0, np.float32(0), np.where(s > 1, np.float32(1), s)).astype(np.float32)
        tables[c] = t * WEIGHTS[c]
    return tables


def round_half_up(z: np.ndarray) -> np.ndarray:
    """Non-negative float32 values to bytes, halves rounded up.

    `z + 0.5` is exact in float64 for every float32 below 2**29, whereas in
    float32 it rounds 0.49999997 up to 1.
    """
    q = z.astype(np.float64)
    q += 0.5
    np.floor(q, out=q)
    np.clip(q, 0, 255, out=q)
    return q.astype(np.uint8)


def monochrome(
    img: np.ndarray,
    blur_n: int = 3,
    window_radius: int = 3,
    min_prominence: float = 0.5,
    min_distance: int = 10,
    percentage: float = 0.22,
) -> np.ndarray:
    """Same contract as `varnelle.monochrome` for valid arguments."""
    img = np.asarray(img)
    if img.ndim != 3 or img.shape[2] != 3 or img.dtype != np.uint8:
        raise ValueError("expected an (H, W, 3) uint8 array")
    out = np.array(img, dtype=np.uint8, order="C", copy=True)
    pixels = out.shape[0] * out.shape[1]
    if pixels == 0:
        return out
    hists = count_channels(out.reshape(-1))
    levels = find_levels(
        hists, pixels, blur_n, window_radius, min_prominence, min_distance, percentage
    )
    if levels is None:
        return out
    _remap_band(out, grey_tables(*levels))
    return out


# ---------------------------------------------------------------------------
# The same on every core: NumPy releases the interpreter lock inside copies, ufuncs and
# fancy indexing, so a pool of Python threads over bands of rows runs them side by side.

_POOLS: dict[int, object] = {}


def _executor(threads: int):
    from concurrent.futures import ThreadPoolExecutor

    pool = _POOLS.get(threads)
    if pool is None:
        pool = _POOLS[threads] = ThreadPoolExecutor(threads, thread_name_prefix="numpy-bands")
    return pool


def _bands(height: int, threads: int) -> list[slice]:
    step = max(1, -(-height // (4 * threads)))  # four bands per thread, for balance
    return [slice(r, min(height, r + step)) for r in range(0, height, step)]


def _remap_band(band: np.ndarray, tables: np.ndarray) -> None:
    y = tables[0][band[..., 0]]
    y += tables[1][band[..., 1]]  # red plus green first, then blue
    y += tables[2][band[..., 2]]
    y *= SCALE
    band[...] = round_half_up(y)[..., None]


def monochrome_threaded(
    img: np.ndarray,
    blur_n: int = 3,
    window_radius: int = 3,
    min_prominence: float = 0.5,
    min_distance: int = 10,
    percentage: float = 0.22,
    threads: int = 0,
) -> np.ndarray:
    """`monochrome` with the copy, the count and the remap split over `threads` threads
    (0: the CPUs this process may use) in bands of rows."""
    import os

    threads = threads or len(os.sched_getaffinity(0))
    img = np.asarray(img)
    if img.ndim != 3 or img.shape[2] != 3 or img.dtype != np.uint8:
        raise ValueError("expected an (H, W, 3) uint8 array")
    out = np.empty(img.shape, dtype=np.uint8)
    pixels = out.shape[0] * out.shape[1]
    if pixels == 0:
        return out
    pool = _executor(threads)
    bands = _bands(out.shape[0], threads)

    def copy_and_count(rows: slice) -> np.ndarray:
        out[rows] = img[rows]
        return count_channels(out[rows].reshape(-1))

    hists = sum(pool.map(copy_and_count, bands))
    levels = find_levels(
        hists, pixels, blur_n, window_radius, min_prominence, min_distance, percentage
    )
    if levels is None:
        return out
    tables = grey_tables(*levels)
    list(pool.map(lambda rows: _remap_band(out[rows], tables), bands))
    return out
