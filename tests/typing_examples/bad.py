"""Misuse of varnelle that a type checker must report, one error per marked line."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

import varnelle

img = np.zeros((4, 4, 3), dtype=np.uint8)
floats: npt.NDArray[np.float64] = np.zeros((4, 4, 3), dtype=np.float64)

varnelle.monochrome(floats)  # error: float64 pixels
varnelle.monochrome(img, blur_n=2.5)  # error: float for an integer parameter
varnelle.monochrome(img, window_radius="3")  # error: str for an integer parameter
varnelle.monochrome(img, percentage="0.2")  # error: str for a float parameter
varnelle.monochrome(img, radius=3)  # error: no such parameter
varnelle.monochrome()  # error: img missing
wrong: npt.NDArray[np.float32] = varnelle.monochrome(img)  # error: result is uint8
varnelle.monochrome(img).no_such_method()  # error: not an ndarray method
