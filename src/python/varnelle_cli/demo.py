"""``varnelle --demo OUTDIR``: what the tool fixes, and what it leaves alone and why.

Three pictures go through :func:`varnelle_cli.judge.judge`, the guarded fix
the command line uses:

- **document**: a typed page, scanned faded (grey ink, dull paper) with a
  warm cast and sensor noise, made here. Fixed: ink to black, paper to white.
- **colour photograph**: a fundus photograph (``data/fundus.jpg``, CC0; see
  ``data/README.txt``). ``varnelle.monochrome`` alone would turn it grey;
  the colour guard leaves it alone.
- **low-contrast grey picture**: the bundled portrait of Commodore Grace M.
  Hopper (U.S. Navy, 1984, public domain) squeezed into grey levels 100..130.
  ``monochrome`` alone would stretch its two close peaks over the whole range
  and leave 15 grey levels; the stretch guard leaves it alone.

Written to OUTDIR: ``NAME_before.png``, ``NAME_after.png`` (the tool's result)
and ``NAME_library.png`` (``monochrome`` alone) for each NAME (``document``,
``colour_photo``, ``low_contrast``) and, with matplotlib installed
(``pip install 'varnelle[plot]'``), ``histograms.png``: the document's channel
histograms as the engine smooths them, before and after, with the black and
white points the engine chose.
"""

from __future__ import annotations

import os
import sys
from importlib import resources
from pathlib import Path
from typing import Any, TextIO

import numpy as np
import numpy.typing as npt
import varnelle
from PIL import Image, ImageDraw, ImageFilter, ImageFont, PngImagePlugin

from varnelle_cli import _engine
from varnelle_cli.judge import Decision, Guards, judge
from varnelle_cli.output import replace_with_bytes
from varnelle_cli.reporting import shown

RGB8 = npt.NDArray[np.uint8]

PHOTO = "hopper.png"
PHOTO_CREDIT = "Commodore Grace M. Hopper, U.S. Navy photograph, 1984 (public domain)"
COLOUR_PHOTO = "fundus.jpg"
COLOUR_CREDIT = "fundus photograph, Mikael Häggström, 2014 (CC0)"

# (black, white) of each channel of a faded print: red, green, blue.
FADE = ((40, 230), (35, 225), (30, 210))
# The faded scan's paper and ink, red, green, blue: yellowed paper, brown-grey ink.
PAPER = (222, 210, 178)
INK = (70, 62, 54)
LOW_CONTRAST = (100, 130)

CHANNELS = (("red", "tab:red"), ("green", "tab:green"), ("blue", "tab:blue"))
NAMES = ("document", "colour_photo", "low_contrast")

TEXT = (
    "Minutes of the meeting of the parish council held on the third of March. "
    "Present: the chairman, the clerk and six members. The minutes of the last "
    "meeting were read and signed. The clerk reported on the repair of the "
    "school roof and the cost of coal for the winter. It was resolved that the "
    "footpath by the mill be cleared before Easter and that the letters of the "
    "overseers be kept with the rate books in the vestry."
).split()


def _data(name: str) -> Image.Image:
    # One name per joinpath: Python 3.10's Traversable takes only one.
    with resources.files("varnelle_cli").joinpath("data").joinpath(name).open("rb") as fh:
        with Image.open(fh) as im:
            im.load()
            return im.copy()


def bundled_photo() -> npt.NDArray[np.uint8]:
    """The bundled grey photograph as an ``(H, W)`` uint8 array."""
    grey: npt.NDArray[np.uint8] = np.asarray(_data(PHOTO).convert("L"), dtype=np.uint8)
    return grey


def colour_photo() -> RGB8:
    """The bundled colour photograph as an ``(H, W, 3)`` uint8 array."""
    rgb: RGB8 = np.asarray(_data(COLOUR_PHOTO).convert("RGB"), dtype=np.uint8)
    return rgb


def fade(grey: npt.NDArray[np.uint8], levels: tuple[tuple[int, int], ...] = FADE) -> RGB8:
    """Maps grey 0..255 of each channel linearly onto its (black, white), rounded."""
    g = grey.astype(np.float64) / 255.0
    planes = [np.rint(black + g * (white - black)) for black, white in levels]
    faded: RGB8 = np.clip(np.stack(planes, axis=-1), 0, 255).astype(np.uint8)
    return faded


def faded_document(width: int = 360, height: int = 300, seed: int = 1) -> RGB8:
    """A typed page as a faded scan: grey-brown ink on yellowed paper, with noise."""
    page = Image.new("L", (width, height), 255)
    draw = ImageDraw.Draw(page)
    try:
        font: Any = ImageFont.load_default(size=17)
    except (TypeError, ImportError, OSError):  # Pillow without FreeType
        font = ImageFont.load_default()
    y, words = 22, list(TEXT)
    while words and y < height - 30:
        line: list[str] = []
        while words and draw.textlength(" ".join(line + words[:1]), font=font) < width - 44:
            line.append(words.pop(0))
        draw.text((22, y), " ".join(line), fill=0, font=font, stroke_width=1, stroke_fill=0)
        y += 26
    coverage = np.asarray(page.filter(ImageFilter.GaussianBlur(0.5)), dtype=np.float64) / 255.0
    ink, paper = np.array(INK, np.float64), np.array(PAPER, np.float64)
    img = ink + coverage[..., None] * (paper - ink)
    img += np.random.default_rng(seed).normal(0.0, 3.0, img.shape)
    out: RGB8 = np.clip(np.rint(img), 0, 255).astype(np.uint8)
    return out


def low_contrast() -> RGB8:
    lo, hi = LOW_CONTRAST
    return fade(bundled_photo(), ((lo, hi),) * 3)


def pictures() -> dict[str, RGB8]:
    """The demo's three inputs by name."""
    return {"document": faded_document(), "colour_photo": colour_photo(), "low_contrast": low_contrast()}


def histogram_figure(before: RGB8, after: RGB8, path: Path, params: dict[str, Any] | None = None) -> None:
    """Saves the figure of the smoothed channel histograms before and after, points marked.

    The histograms and points are the engine's own (``varnelle_cli._engine``).
    Raises ImportError when matplotlib is missing.
    """
    from matplotlib.figure import Figure  # no pyplot: no GUI backend needed

    params = params or {}
    fig = Figure(figsize=(8.0, 5.2), layout="constrained")
    axes = fig.subplots(2, 1, sharex=True)
    bins = np.arange(256)
    for ax, img, title in ((axes[0], before, "before"), (axes[1], after, "after")):
        rec = _engine.analyse(img, **params)
        for c, (name, colour) in enumerate(CHANNELS):
            ax.plot(bins, rec["histograms"][c], color=colour, lw=1.2, label=name)
            for x in rec["peaks"][c]:
                ax.axvline(x, color=colour, ls="--", lw=0.9, alpha=0.8)
        black, white = rec["black"], rec["white"]
        points = (
            f"black points (R, G, B) = {black}; white points = {white}"
            if black is not None
            else f"no black and white points ({rec['reason']})"
        )
        ax.set_title(f"{title}: {points}", fontsize=10)
        ax.set_ylabel("pixels (smoothed)")
        ax.set_xlim(0, 255)
        ax.set_ylim(bottom=0)
        ax.legend(loc="upper center", fontsize=8, ncols=3, frameon=False)
    axes[1].set_xlabel("channel value")
    replace_with_bytes(path, lambda fh: fig.savefig(fh, format="png", dpi=100, metadata={"Software": SOFTWARE}))


# The demo's own pictures say so, so that a second run may replace them and nothing else.
SOFTWARE = "varnelle --demo"


def _signed() -> PngImagePlugin.PngInfo:
    info = PngImagePlugin.PngInfo()
    info.add_text("Software", SOFTWARE)
    return info


def demo_files() -> list[str]:
    """The names of the files the demo writes."""
    return [f"{name}_{suffix}.png" for name in NAMES for suffix in ("before", "after", "library")] + ["histograms.png"]


def foreign_files(outdir: Path) -> list[str]:
    """The demo's file names that are taken in ``outdir`` by files the demo did not write."""
    taken = []
    for name in demo_files():
        path = outdir / name
        if not os.path.lexists(path):
            continue
        try:
            with Image.open(path) as im:
                ours = getattr(im, "text", {}).get("Software") == SOFTWARE
        except Exception:  # noqa: BLE001 - anything Pillow cannot read as ours is not ours
            ours = False
        if not ours:
            taken.append(name)
    return taken


def run_demo(
    outdir: Path, params: dict[str, Any] | None = None, out: TextIO | None = None, guards: Guards | None = None
) -> int:
    """Writes the demo's files into ``outdir``, reports to ``out`` (stdout); returns the exit status.
    ``guards``: the command's guard options (the defaults when None)."""
    out = out or sys.stdout
    params = params or {}
    outdir.mkdir(parents=True, exist_ok=True)
    titles = {
        "document": "a typed page, scanned faded with a warm cast",
        "colour_photo": COLOUR_CREDIT,
        "low_contrast": f"{PHOTO_CREDIT}, squeezed into grey {LOW_CONTRAST[0]}..{LOW_CONTRAST[1]}",
    }
    print("varnelle demo: three pictures through the guarded fix", file=out)
    written: list[str] = []
    results: dict[str, tuple[RGB8, RGB8, Decision]] = {}
    for name, before in pictures().items():
        after, decision = judge(before, **params, guards=guards or Guards())
        library = varnelle.monochrome(before, **params)
        results[name] = (before, after, decision)
        h, w, _ = before.shape
        print(f"  {name}: {titles[name]}, {w} x {h}", file=out)
        print(f"    {decision.outcome}: {decision.reason}", file=out)
        if not decision.fixed and not np.array_equal(library, before):
            levels = len(np.unique(library[..., 0])) if (library == library[..., :1]).all() else None
            alone = f"grey, {levels} levels" if levels is not None else "changed"
            print(f"    monochrome() alone would have made it {alone}", file=out)
        for suffix, img in (("before", before), ("after", after), ("library", library)):
            # Whole or not at all: a picture cut off by a full disk would not be taken for
            # the demo's own, and the next run would refuse to replace it.
            picture = Image.fromarray(img)
            replace_with_bytes(outdir / f"{name}_{suffix}.png", lambda fh: picture.save(fh, "PNG", pnginfo=_signed()))
            written.append(f"{name}_{suffix}.png")
    before, after, _ = results["document"]
    try:
        histogram_figure(before, after, outdir / "histograms.png", params)
        written.append("histograms.png")
    except ImportError:
        print(
            "  histograms.png skipped: the figure needs matplotlib; "
            "install it with: python -m pip install 'varnelle[plot]'",
            file=out,
        )
    print(f"wrote {', '.join(written)} to {shown(outdir)}", file=out)
    return 0
