"""Typed use of varnelle that a type checker must accept."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

import varnelle


def fix(img: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]:
    return varnelle.monochrome(img)


def fix_with_options(img: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]:
    # Integers may be any index-like number, floats any float-like one.
    return varnelle.monochrome(
        img,
        blur_n=np.int64(2),
        window_radius=3,
        min_prominence=1,
        min_distance=12,
        percentage=np.float64(0.1),
    )


def fix_positionally(img: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]:
    return varnelle.monochrome(img, 3, 3, 0.5, 10, 0.22)


out = fix(np.zeros((4, 4, 3), dtype=np.uint8))
height, width, channels = out.shape
doc: str | None = varnelle.__doc__
names: list[str] = varnelle.__all__
