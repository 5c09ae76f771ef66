"""The level fix with guards, and the record of what was decided and why.

:func:`varnelle.monochrome` decides from the histograms alone. Its neutrality
test compares the pixel masses under the darkest and lightest peaks, so some
colour photographs pass it; a channel with a single peak becomes a step at
that peak; two peaks close together stretch a narrow band over the whole
range. That is the library's defined behaviour. :func:`judge` runs the same
engine, then refuses the results that would damage a picture:

- **stretch guard**: every channel needs two peaks (a dark and a light one)
  at least ``min_span`` levels apart; otherwise the fix would turn a channel
  into a step or cut the picture to a few levels;
- **colour guard**: after each channel is stretched from its black to its
  white point, the channels must agree; the spread (max - min over the three
  channels, 0..255) of 4 x 4 pixel block means, at its 99th percentile, must
  not exceed ``max_colour``; otherwise the picture is a colour photograph;
- **stability guard**: the fixed picture must be one the fix leaves alone,
  so a second run over the tool's output changes nothing.

Each guard can be switched off; with all three off the result is exactly
that of :func:`varnelle.monochrome`.
"""

from __future__ import annotations

import numbers
import operator
from dataclasses import asdict, dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
import varnelle

from varnelle_cli import _engine

if TYPE_CHECKING:
    from varnelle_cli._engine import Analysis

RGB8 = npt.NDArray[np.uint8]
Triple = tuple[int, int, int]

CHANNELS = ("red", "green", "blue")

# Chosen from measurements on 313 real and made pictures (scripts/measure_guards.py,
# figures in the README): where the engine would stretch two peaks per channel,
# grey pictures, document scans and faded prints reach a colour spread of at most
# 22.0, colour photographs 68.9 or more; close peaks of grey photographs lie 12 to
# 15 levels apart, the next grey ones 63, documents and prints 80 or more.
MAX_COLOUR = 32.0
MIN_SPAN = 32
BLOCK = 4

FIXED = "fixed"
UNCHANGED = "unchanged"


@dataclass(frozen=True)
class Guards:
    """Which guards run, and their limits. ``Guards.off()`` gives the library's own result."""

    colour: bool = True
    stretch: bool = True
    stable: bool = True
    max_colour: float = MAX_COLOUR
    min_span: int = MIN_SPAN

    def __post_init__(self) -> None:
        # Checked here, as the command checks its options: a NaN limit would let every
        # colour picture through, and a limit of the wrong type would fail only on the
        # pictures that reach its guard.
        if isinstance(self.max_colour, bool) or not isinstance(self.max_colour, numbers.Real):
            raise TypeError(f"max_colour must be a real number, not {type(self.max_colour).__name__}")
        if not 0.0 <= self.max_colour <= 255.0:  # NaN fails too
            raise ValueError(f"max_colour must be between 0 and 255, got {self.max_colour!r}")
        if isinstance(self.min_span, bool):
            raise TypeError("min_span must be a whole number, not bool")
        span = operator.index(self.min_span)  # TypeError for a float or a string
        if not 0 <= span <= 255:
            raise ValueError(f"min_span must be between 0 and 255, got {span}")

    @classmethod
    def off(cls) -> Guards:
        return cls(colour=False, stretch=False, stable=False)


@dataclass(frozen=True)
class Decision:
    """What happened to one picture, and why.

    ``outcome`` is ``"fixed"`` or ``"unchanged"``; ``reason`` says why in words;
    ``guard`` names the guard that refused the fix (``"colour"``, ``"stretch"``,
    ``"stable"``) or is None. ``engine`` is the library's own verdict (``"remap"``,
    ``"empty"``, ``"no peak"``, ``"too many peaks"``, ``"dark masses"``,
    ``"light masses"``) and ``channel`` the channel it concerns (None for a "no peak"
    with every histogram empty after smoothing: a picture of a few pixels). ``black`` and
    ``white`` are the per-channel points (R, G, B) when every channel has one or
    two peaks; ``span`` the smallest white - black, ``colour_spread`` the colour
    guard's measure (both None when there are no points).
    """

    outcome: str
    reason: str
    guard: str | None
    engine: str
    channel: int | None = None
    black: Triple | None = None
    white: Triple | None = None
    span: int | None = None
    colour_spread: float | None = None

    @property
    def fixed(self) -> bool:
        return self.outcome == FIXED

    def as_dict(self) -> dict[str, Any]:
        return asdict(self)


def colour_spread(img: RGB8, black: Triple, white: Triple, block: int = BLOCK) -> float:
    """The colour guard's measure: 99th percentile over ``block`` x ``block`` block means
    of the spread between the three channels, each stretched from black to white (0..255)."""
    h, w, _ = img.shape
    if h < block or w < block:
        block = 1
    if h // block == 0 or w // block == 0:
        return 0.0
    # One pass in the engine: the same single-precision steps as block means taken with
    # NumPy, without its passes over the image and image-sized temporaries.
    spreads = _engine.block_spreads(np.ascontiguousarray(img, dtype=np.uint8), black, white, block)
    return float(np.percentile(spreads, 99))


def same_pixels(a: RGB8, b: RGB8) -> bool:
    """Whether two (H, W, 3) images are equal, compared a band of rows at a time: a
    difference ends the comparison early, and no image-sized temporary is made."""
    if a.shape != b.shape:
        return False
    rows = max(1, (1 << 20) // max(1, a.shape[1] * 3))
    return all(np.array_equal(a[r : r + rows], b[r : r + rows]) for r in range(0, a.shape[0], rows))


def _vanished(rec: Analysis) -> bool:
    """Every smoothed histogram is empty: too few pixels of any one level for a peak (a
    picture of a few pixels), whatever its colours."""
    return not any(any(h) for h in rec["histograms"])


def _grey(rec: Analysis) -> bool:
    """The three histograms are alike: a grey picture, whose findings hold for every channel.
    Three empty ones are alike for a colour picture too: they tell nothing."""
    first, *others = rec["histograms"]
    return all(h == first for h in others) and not _vanished(rec)


def _in_channel(rec: Analysis, c: int) -> str:
    """Where a finding about channel ``c`` holds: that channel, or each of them in a grey
    picture (which has no red of its own to name)."""
    return "in each channel of the grey picture" if _grey(rec) else f"in the {CHANNELS[c]} channel"


def _engine_reason(rec: Analysis, percentage: float) -> str:
    reason = rec["reason"]
    channel = rec["channel"] or 0
    if reason == "empty":
        return "no pixels"
    if reason == "no peak":
        if _vanished(rec):
            return (
                "too few pixels for a histogram peak: every channel's histogram is empty "
                f"after smoothing ({rec['pixels']} pixels)"
            )
        if not any(rec["histograms"][channel]):
            empty = "whose histogram is empty after smoothing"
            return f"not monochrome: no histogram peak {_in_channel(rec, channel)}, {empty}"
        return f"not monochrome: no histogram peak {_in_channel(rec, channel)}"
    if reason == "too many peaks":
        n = len(rec["peaks"][channel])
        return f"not monochrome: {n} histogram peaks {_in_channel(rec, channel)} (at most 2)"
    which = "dark" if reason == "dark masses" else "light"
    deviations = rec["dark_deviations"] if which == "dark" else rec["light_deviations"]
    assert deviations is not None
    return (
        f"not monochrome: the channels' masses under the {which}est peak differ "
        f"from their mean by up to {max(deviations):.0%} (limit {percentage:.0%})"
    )


def judge(
    img: RGB8,
    blur_n: int = 3,
    window_radius: int = 3,
    min_prominence: float = 0.5,
    min_distance: int = 10,
    percentage: float = 0.22,
    *,
    guards: Guards = Guards(),
) -> tuple[RGB8, Decision]:
    """The level fix of :func:`varnelle.monochrome` with guards; returns (pixels, decision).

    ``img`` and the five parameters are those of ``monochrome`` (same checks, same
    errors). The pixels are a new array: the fix when the decision says
    ``"fixed"``, else a copy of the input.
    """
    params: dict[str, Any] = dict(
        blur_n=blur_n,
        window_radius=window_radius,
        min_prominence=min_prominence,
        min_distance=min_distance,
        percentage=percentage,
    )
    rec = _engine.analyse(img, **params)
    black: Triple | None = rec["black"]
    white: Triple | None = rec["white"]
    span = None if black is None or white is None else min(w - b for b, w in zip(black, white))
    spread = None
    if black is not None and white is not None:
        spread = round(colour_spread(np.asarray(img), black, white), 2)
    # With every histogram empty, the engine names the first channel it tried, not one at fault.
    channel = None if _vanished(rec) else rec["channel"]
    common: dict[str, Any] = dict(
        engine=rec["reason"], channel=channel, black=black, white=white, span=span, colour_spread=spread
    )

    def unchanged(reason: str, guard: str | None = None) -> tuple[RGB8, Decision]:
        same: RGB8 = np.array(img, dtype=np.uint8, order="C", copy=True)
        return same, Decision(UNCHANGED, reason, guard, **common)

    if not rec["remap"]:
        return unchanged(_engine_reason(rec, float(percentage)))
    assert black is not None and white is not None and span is not None and spread is not None
    if guards.stretch:
        for c, peaks in enumerate(rec["peaks"]):
            if len(peaks) == 1:
                common["channel"] = c
                return unchanged(
                    f"stretch guard: one histogram peak {_in_channel(rec, c)} (at {peaks[0]}); "
                    f"the fix would turn {'the picture' if _grey(rec) else 'that channel'} into a step",
                    "stretch",
                )
        narrow = min(range(3), key=lambda c: white[c] - black[c])
        if span < guards.min_span:
            common["channel"] = narrow
            return unchanged(
                f"stretch guard: black and white points only {span} levels apart "
                f"{_in_channel(rec, narrow)} (at least {guards.min_span}); "
                "the fix would cut the picture to a few levels",
                "stretch",
            )
    if guards.colour and spread > guards.max_colour:
        return unchanged(
            f"colour guard: a colour picture (channel spread {spread:g} after the stretch, "
            f"limit {guards.max_colour:g})",
            "colour",
        )
    fixed = varnelle.monochrome(img, **params)
    if same_pixels(fixed, np.asarray(img)):
        return fixed, Decision(UNCHANGED, "already levelled: the fix changes no pixel", None, **common)
    if guards.stable and not same_pixels(varnelle.monochrome(fixed, **params), fixed):
        return unchanged("stability guard: a second run would change the fixed picture again", "stable")
    return fixed, Decision(FIXED, f"black at RGB {black}, white at RGB {white}", None, **common)
