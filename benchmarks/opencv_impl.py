"""The monochrome level fix built from OpenCV primitives, as fast as they allow.

`cv2.calcHist` counts the channels, `cv2.LUT` maps bytes to float32 products
(weight times stretched value), and OpenCV's element-wise float32 arithmetic
adds, scales and rounds them. The 256-bin decision is the same Python code as
in `numpy_impl`. The rewrite walks the image in bands of rows so that the
float32 intermediates stay in cache.

Two places need care to give the same bytes as `varnelle.monochrome`:

- `calcHist` returns float32 counts, exact only below 2**24; a channel with a
  bin at or above that is counted again with `np.bincount`.
- OpenCV rounds float32 to bytes half to even; a value whose fraction is
  exactly one half is bumped up afterwards.
"""

from __future__ import annotations

import cv2
import numpy as np

from numpy_impl import SCALE, find_levels, grey_tables

__all__ = ["monochrome", "count_channels", "BAND_PIXELS"]

# About 64 Ki pixels per band: three float32 planes of 256 KiB each.
BAND_PIXELS = 1 << 16

_EXACT_F32 = float(1 << 24)


def count_channels(img: np.ndarray) -> np.ndarray:
    """(3, 256) uint64 histograms of a C-contiguous (H, W, 3) uint8 image."""
    hists = np.empty((3, 256), dtype=np.uint64)
    for c in range(3):
        h = cv2.calcHist([img], [c], None, [256], [0, 256]).reshape(256)
        if h.max() >= _EXACT_F32:
            hists[c] = np.bincount(img.reshape(-1)[c::3], minlength=256)
        else:
            hists[c] = h.astype(np.uint64)
    return hists


def _remap_band(src: np.ndarray, dst: np.ndarray, luts: list[np.ndarray]) -> None:
    planes = cv2.split(src)
    y = cv2.LUT(planes[0], luts[0])
    cv2.add(y, cv2.LUT(planes[1], luts[1]), dst=y)  # red plus green first, then blue
    cv2.add(y, cv2.LUT(planes[2], luts[2]), dst=y)
    cv2.multiply(y, float(SCALE), dst=y)
    q = cv2.convertScaleAbs(y)  # rounds half to even
    frac = cv2.subtract(y, q, dtype=cv2.CV_32F)
    ties = cv2.compare(frac, 0.5, cv2.CMP_EQ)
    cv2.add(q, 1, dst=q, mask=ties)
    cv2.merge([q, q, q], dst=dst)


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
    height, width = out.shape[:2]
    pixels = height * width
    if pixels == 0:
        return out
    levels = find_levels(
        count_channels(out),
        pixels,
        blur_n,
        window_radius,
        min_prominence,
        min_distance,
        percentage,
    )
    if levels is None:
        return out
    luts = [t.reshape(1, 256) for t in grey_tables(*levels)]
    rows = max(1, BAND_PIXELS // width)
    for r in range(0, height, rows):
        band = out[r : r + rows]
        _remap_band(band, band, luts)
    return out
