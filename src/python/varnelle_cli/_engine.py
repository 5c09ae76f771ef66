"""Plain-Python stand-in for the tool's private analysis extension.

Returns, for an image and the five parameters of ``varnelle.monochrome``,
everything the engine decides on the way. Arguments go through
``varnelle.monochrome`` first, so binding, conversion and validation (and
their exceptions) are the extension's own. Slow; to be replaced by the
compiled module built from the same engine library.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import varnelle

BINS = 256


def _smooth(hist: list[int], passes: int) -> list[int]:
    for _ in range(passes):
        if not any(hist):
            break
        out = []
        for k in range(BINS):
            left = hist[k - 1] if k > 0 else hist[0]
            right = hist[k + 1] if k < BINS - 1 else hist[BINS - 1]
            out.append(hist[k] // 2 + left // 4 + right // 4)
        hist = out
    return hist


def _candidates(hist: list[int], window_radius: int) -> list[int]:
    found = []
    s = 0
    while s < BINS:
        e = s
        while e + 1 < BINS and hist[e + 1] == hist[s]:
            e += 1
        if not (s == 0 and e == BINS - 1):
            lo = max(s - window_radius, 0)
            hi = min(e + window_radius, BINS - 1)
            around = hist[lo:s] + hist[e + 1 : hi + 1]
            if all(x <= hist[s] for x in around):
                found.append((s + e) // 2)
        s = e + 1
    return found


def _side_minimum(hist: list[int], p: int, step: int) -> int:
    v = hist[p]
    lowest = v
    i = p + step
    while 0 <= i < BINS:
        lowest = min(lowest, hist[i])
        if hist[i] > v:
            break
        i += step
    return lowest


def _prominence(hist: list[int], p: int) -> int:
    left = _side_minimum(hist, p, -1)
    right = _side_minimum(hist, p, +1)
    if p == 0:
        base = right
    elif p == BINS - 1:
        base = left
    else:
        base = max(left, right)
    return hist[p] - base


def _detect(hist: list[int], window_radius: int, threshold: int, min_distance: int) -> list[int]:
    kept = [(p, _prominence(hist, p)) for p in _candidates(hist, window_radius)]
    ranked = sorted((pair for pair in kept if pair[1] >= threshold), key=lambda pair: -pair[1])
    accepted: list[int] = []
    for p, _ in ranked:
        if all(abs(p - q) >= min_distance for q in accepted):
            accepted.append(p)
    return sorted(accepted)


def _masses(positions: list[int], hist: list[int]) -> list[int]:
    k = len(positions)
    out = []
    for i, p in enumerate(positions):
        start = 0 if i == 0 else (positions[i - 1] + p) // 2
        end = BINS if i == k - 1 else (p + positions[i + 1]) // 2 + 1
        out.append(sum(hist[start:end]))
    return out


def _saturate(x: float) -> int:
    if math.isnan(x) or x <= 0.0:
        return 0
    if x >= 2.0**64:
        return 2**64 - 1
    return int(x)


def _deviations(masses: tuple[int, int, int]) -> tuple[float, float, float]:
    mean = float(sum(masses)) / 3.0
    if mean == 0.0:
        return (0.0, 0.0, 0.0)
    a, b, c = (abs(float(m) - mean) / mean for m in masses)
    return (a, b, c)


_NAMES = ("img", "blur_n", "window_radius", "min_prominence", "min_distance", "percentage")
_DEFAULTS: dict[str, Any] = {
    "blur_n": 3,
    "window_radius": 3,
    "min_prominence": 0.5,
    "min_distance": 10,
    "percentage": 0.22,
}


def analyse(*args: Any, **kwargs: Any) -> dict[str, Any]:
    # The extension binds, converts and validates; its errors are the ones raised here.
    varnelle.monochrome(*args, **kwargs)
    bound = dict(_DEFAULTS)
    bound.update(zip(_NAMES, args))
    bound.update(kwargs)
    img = bound["img"]
    blur_n = int(bound["blur_n"].__index__())
    window_radius = int(bound["window_radius"].__index__())
    min_distance = int(bound["min_distance"].__index__())
    min_prominence = float(bound["min_prominence"])
    percentage = float(bound["percentage"])

    flat = np.ascontiguousarray(img).reshape(-1, 3)
    n = int(flat.shape[0])
    record: dict[str, Any] = {
        "pixels": n,
        "threshold": 0,
        "histograms": tuple(tuple([0] * BINS) for _ in range(3)),
        "peaks": ((), (), ()),
        "masses": ((), (), ()),
        "dark_masses": None,
        "light_masses": None,
        "dark_deviations": None,
        "light_deviations": None,
        "black": None,
        "white": None,
        "remap": False,
        "reason": "empty",
        "channel": None,
    }
    if n == 0:
        return record
    hists = [_smooth(np.bincount(flat[:, c], minlength=BINS).tolist(), blur_n) for c in range(3)]
    threshold = max(1, _saturate(min_prominence * float(n) / 100.0))
    peaks = [_detect(h, window_radius, threshold, min_distance) for h in hists]
    masses = [_masses(p, h) for p, h in zip(peaks, hists)]
    record.update(
        threshold=threshold,
        histograms=tuple(tuple(h) for h in hists),
        peaks=tuple(tuple(p) for p in peaks),
        masses=tuple(tuple(m) for m in masses),
    )
    for c, p in enumerate(peaks):
        if len(p) not in (1, 2):
            record.update(reason="no peak" if not p else "too many peaks", channel=c)
            return record
    dark = (masses[0][0], masses[1][0], masses[2][0])
    light = (masses[0][-1], masses[1][-1], masses[2][-1])
    dark_dev = _deviations(dark)
    light_dev = _deviations(light)
    record.update(
        dark_masses=dark,
        light_masses=light,
        dark_deviations=dark_dev,
        light_deviations=light_dev,
        black=(peaks[0][0], peaks[1][0], peaks[2][0]),
        white=(peaks[0][-1], peaks[1][-1], peaks[2][-1]),
    )
    mean_dark = float(sum(dark)) / 3.0
    mean_light = float(sum(light)) / 3.0
    if mean_dark != 0.0 and not all(d < percentage for d in dark_dev):
        record["reason"] = "dark masses"
    elif mean_light != 0.0 and not all(d < percentage for d in light_dev):
        record["reason"] = "light masses"
    else:
        record.update(remap=True, reason="remap")
    return record
