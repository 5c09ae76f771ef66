"""``varnelle --demo OUTDIR``: the level fix on a bundled photograph.

The photograph is the official U.S. Navy portrait of Commodore Grace M. Hopper
(1984), a public-domain work, in 8-bit grey (see ``data/README.txt``). The
demo fades it the way an old print fades: each channel's black is lifted and
its white lowered by a different amount, which leaves grey blacks and a warm
cast. ``varnelle.monochrome`` then tells that this is a monochrome picture and
restores black, white and grey.

Written to OUTDIR: ``before.png`` (the faded print), ``after.png`` (the fix)
and, with matplotlib installed (``pip install 'varnelle[plot]'``),
``histograms.png``: the three channel histograms before and after, with the
black and white points of :mod:`varnelle_cli.levels` marked.
"""

from __future__ import annotations

import sys
from importlib import resources
from pathlib import Path
from typing import Any, TextIO

import numpy as np
import numpy.typing as npt
import varnelle
from PIL import Image

from varnelle_cli.levels import black_white_points, channel_histograms, smooth

RGB8 = npt.NDArray[np.uint8]

PHOTO = "hopper.png"
PHOTO_CREDIT = "Commodore Grace M. Hopper, U.S. Navy photograph, 1984 (public domain)"

# (black, white) of each channel of the faded print: red, green, blue.
FADE = ((40, 230), (35, 225), (30, 210))

CHANNELS = (("red", "tab:red"), ("green", "tab:green"), ("blue", "tab:blue"))


def bundled_photo() -> npt.NDArray[np.uint8]:
    """The bundled grey photograph as an ``(H, W)`` uint8 array."""
    with resources.files("varnelle_cli").joinpath("data").joinpath(PHOTO).open("rb") as fh:
        with Image.open(fh) as im:
            grey: npt.NDArray[np.uint8] = np.asarray(im.convert("L"), dtype=np.uint8)
    return grey


def fade(grey: npt.NDArray[np.uint8], levels: tuple[tuple[int, int], ...] = FADE) -> RGB8:
    """Maps grey 0..255 of each channel linearly onto its (black, white), rounded."""
    g = grey.astype(np.float64) / 255.0
    planes = [np.rint(black + g * (white - black)) for black, white in levels]
    faded: RGB8 = np.clip(np.stack(planes, axis=-1), 0, 255).astype(np.uint8)
    return faded


def _points(hist: npt.NDArray[np.int64], params: dict[str, Any]) -> tuple[int, int] | None:
    return black_white_points(
        hist,
        passes=int(params.get("blur_n", 3)),
        radius=int(params.get("window_radius", 3)),
        min_prominence=float(params.get("min_prominence", 0.5)),
        min_distance=int(params.get("min_distance", 10)),
    )


def histogram_figure(
    before: RGB8, after: RGB8, path: Path, params: dict[str, Any] | None = None
) -> None:
    """Saves the figure of the channel histograms before and after, points marked.

    Raises ImportError when matplotlib is missing.
    """
    from matplotlib.figure import Figure  # no pyplot: no GUI backend needed

    params = params or {}
    passes = int(params.get("blur_n", 3))

    fig = Figure(figsize=(8.0, 5.2), layout="constrained")
    axes = fig.subplots(2, 1, sharex=True)
    bins = np.arange(256)
    for ax, img, title in ((axes[0], before, "before"), (axes[1], after, "after")):
        hists = channel_histograms(img)
        for (name, colour), hist in zip(CHANNELS, hists):
            smoothed = smooth(hist, passes)
            ax.plot(bins, smoothed, color=colour, lw=1.2, label=name)
            points = _points(hist, params)
            if points is not None:
                for x in points:
                    ax.axvline(x, color=colour, ls="--", lw=0.9, alpha=0.8)
        marks = [_points(h, params) for h in hists]
        blacks = ", ".join(str(m[0]) if m else "-" for m in marks)
        whites = ", ".join(str(m[1]) if m else "-" for m in marks)
        ax.set_title(f"{title}: black points (R, G, B) = {blacks}; white points = {whites}", fontsize=10)
        ax.set_ylabel("pixels (smoothed)")
        ax.set_xlim(0, 255)
        ax.set_ylim(bottom=0)
        ax.legend(loc="upper center", fontsize=8, ncols=3, frameon=False)
    axes[1].set_xlabel("channel value")
    fig.savefig(path, dpi=100)


def run_demo(outdir: Path, params: dict[str, Any] | None = None, out: TextIO | None = None) -> int:
    """Writes the demo's files into ``outdir``, reports to ``out`` (stdout); returns the exit status."""
    out = out or sys.stdout
    outdir.mkdir(parents=True, exist_ok=True)
    before = fade(bundled_photo())
    after = varnelle.monochrome(before, **(params or {}))
    h, w, _ = before.shape
    fixed = not np.array_equal(after, before)

    print(f"varnelle demo: {PHOTO_CREDIT}, {w} x {h} pixels", file=out)
    blacks = tuple(b for b, _ in FADE)
    whites = tuple(wh for _, wh in FADE)
    print(f"  faded print: blacks at RGB {blacks}, whites at RGB {whites}", file=out)
    marks = [_points(hist, params or {}) for hist in channel_histograms(before)]
    if all(marks):
        print(
            "  histogram peaks (illustration): darkest at RGB "
            f"{tuple(m[0] for m in marks if m)}, lightest at RGB {tuple(m[1] for m in marks if m)}",
            file=out,
        )
    if fixed:
        print(
            "  monochrome(): judged monochrome; levels fixed, now grey, values "
            f"{int(after.min())}..{int(after.max())} (were {int(before.min())}..{int(before.max())})",
            file=out,
        )
    else:
        print("  monochrome(): not judged monochrome with these parameters; left unchanged", file=out)

    written = []
    for name, img in (("before.png", before), ("after.png", after)):
        Image.fromarray(img).save(outdir / name)
        written.append(name)
    try:
        histogram_figure(before, after, outdir / "histograms.png", params)
        written.append("histograms.png")
    except ImportError:
        print(
            "  histograms.png skipped: the figure needs matplotlib; "
            "install it with: python -m pip install 'varnelle[plot]'",
            file=out,
        )
    print(f"wrote {', '.join(written)} to {outdir}", file=out)
    return 0
