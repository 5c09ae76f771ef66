"""Types of the tool's private engine module (a C++ extension)."""

from typing import Literal, SupportsFloat, SupportsIndex, TypedDict

import numpy as np
import numpy.typing as npt

Reason = Literal["remap", "empty", "no peak", "too many peaks", "dark masses", "light masses"]

class Analysis(TypedDict):
    pixels: int
    threshold: int
    histograms: tuple[tuple[int, ...], tuple[int, ...], tuple[int, ...]]
    peaks: tuple[tuple[int, ...], tuple[int, ...], tuple[int, ...]]
    masses: tuple[tuple[int, ...], tuple[int, ...], tuple[int, ...]]
    dark_masses: tuple[int, int, int] | None
    light_masses: tuple[int, int, int] | None
    dark_deviations: tuple[float, float, float] | None
    light_deviations: tuple[float, float, float] | None
    black: tuple[int, int, int] | None
    white: tuple[int, int, int] | None
    remap: bool
    reason: Reason
    channel: int | None

def analyse(
    img: npt.NDArray[np.uint8],
    blur_n: SupportsIndex = 3,
    window_radius: SupportsIndex = 3,
    min_prominence: SupportsFloat | SupportsIndex = 0.5,
    min_distance: SupportsIndex = 10,
    percentage: SupportsFloat | SupportsIndex = 0.22,
) -> Analysis: ...

def remap16(
    img: npt.NDArray[np.uint16],
    black: tuple[int, int, int] | list[int],
    white: tuple[int, int, int] | list[int],
) -> None: ...

def block_spreads(
    img: npt.NDArray[np.uint8],
    black: tuple[int, int, int] | list[int],
    white: tuple[int, int, int] | list[int],
    block: SupportsIndex,
) -> npt.NDArray[np.float32]: ...

def packed(img: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]: ...
