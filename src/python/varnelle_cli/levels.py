"""Black and white points of a histogram, for pictures that show what happened.

This is an illustration for the demo figure, written for clarity, not the
extension's own decision. Each channel's 256-bin histogram is smoothed with a
few 1-2-1 passes; its peaks are the bins that no bin within ``radius``
exceeds (a flat top counts once, at its middle), that rise at least
``min_prominence`` percent of the pixel count above the higher of the two
lowest points separating them from a taller bin (their topographic
prominence; an edge bin has only its inner side), and that keep
``min_distance`` bins away from any more prominent peak.
The darkest and the lightest peak are the black and white points. With the
defaults of ``varnelle.monochrome`` they land where it puts its own points on
ordinary photographs.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

Histogram = npt.NDArray[np.int64]


def channel_histograms(img: npt.NDArray[np.uint8]) -> list[Histogram]:
    """Red, green and blue 256-bin histograms of an ``(H, W, 3)`` uint8 image."""
    flat = np.asarray(img, dtype=np.uint8).reshape(-1, 3)
    return [np.bincount(flat[:, c], minlength=256).astype(np.int64) for c in range(3)]


def smooth(hist: npt.NDArray[Any], passes: int = 3) -> Histogram:
    """``passes`` rounds of the 1-2-1 kernel; an edge bin is its own outer neighbour."""
    h = np.asarray(hist, dtype=np.int64)
    for _ in range(passes):
        padded = np.concatenate([h[:1], h, h[-1:]])
        h = padded[1:-1] // 2 + padded[:-2] // 4 + padded[2:] // 4
    return h


def peaks(
    hist: npt.NDArray[Any],
    radius: int = 3,
    min_prominence: float = 0.5,
    min_distance: int = 10,
    pixels: int | None = None,
) -> list[int]:
    """Peak positions of ``hist`` in ascending order (see the module docstring).

    ``pixels`` is the pixel count the prominence is measured against; by
    default the sum of ``hist``.
    """
    h = np.asarray(hist, dtype=np.int64)
    n = len(h)
    total = int(h.sum()) if pixels is None else pixels
    threshold = min_prominence / 100.0 * total
    candidates: list[int] = []
    k = 0
    while k < n:
        end = k
        while end + 1 < n and h[end + 1] == h[k]:
            end += 1
        lo, hi = max(k - radius, 0), min(end + radius, n - 1)
        if h[k] > 0 and not (k == 0 and end == n - 1) and h[lo : hi + 1].max() <= h[k]:
            candidates.append((k + end) // 2)
        k = end + 1

    def base(p: int, step: int) -> int:
        # Lowest bin between p and the first taller bin (or the edge) that way.
        lowest = int(h[p])
        i = p + step
        while 0 <= i < n and h[i] <= h[p]:
            lowest = min(lowest, int(h[i]))
            i += step
        return lowest

    def prominence(p: int) -> int:
        # Nothing lies beyond an edge bin, so only its inner side counts.
        if p == 0:
            return int(h[p]) - base(p, 1)
        if p == n - 1:
            return int(h[p]) - base(p, -1)
        return int(h[p]) - max(base(p, -1), base(p, 1))

    ranked = sorted(
        ((prominence(p), p) for p in candidates), key=lambda pair: (-pair[0], pair[1])
    )
    kept: list[int] = []
    for prom, p in ranked:
        if prom < threshold:
            break
        if all(abs(p - q) >= min_distance for q in kept):
            kept.append(p)
    return sorted(kept)


def black_white_points(
    hist: npt.NDArray[Any],
    passes: int = 3,
    radius: int = 3,
    min_prominence: float = 0.5,
    min_distance: int = 10,
) -> tuple[int, int] | None:
    """Darkest and lightest peak of the smoothed histogram, or None when it has none."""
    raw = np.asarray(hist, dtype=np.int64)
    found = peaks(smooth(raw, passes), radius, min_prominence, min_distance, int(raw.sum()))
    if not found:
        return None
    return found[0], found[-1]
