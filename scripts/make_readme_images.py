"""Regenerates the pictures of the README from the demo.

Writes docs/images/before_after.png (the demo's three pictures: as they came,
what the tool made of them with its guards, and what ``varnelle.monochrome``
alone would have made of them, each with the tool's reason) and
docs/images/histograms.png (the faded document's channel histograms as the
engine smooths them, before and after, black and white points marked).
Needs the package installed with the plot extra:

    python -m pip install '.[plot]' && python scripts/make_readme_images.py
"""

from __future__ import annotations

import textwrap
from pathlib import Path

import varnelle
from matplotlib.figure import Figure
from PIL import Image

from varnelle_cli.demo import histogram_figure, pictures
from varnelle_cli.judge import judge

IMAGES = Path(__file__).resolve().parent.parent / "docs" / "images"
TITLES = {
    "document": "faded scan of a typed page",
    "colour_photo": "colour photograph (fundus)",
    "low_contrast": "low-contrast grey portrait",
}


def _palette(path: Path, colours: int) -> None:
    # The figures' flat colours fit a palette, which makes the files a third as large.
    with Image.open(path) as fig:
        small = fig.convert("RGB").quantize(colors=colours, method=Image.Quantize.MEDIANCUT)
    small.save(path, optimize=True)


def main() -> None:
    IMAGES.mkdir(parents=True, exist_ok=True)
    inputs = pictures()
    fig = Figure(figsize=(9.0, 10.4), layout="constrained")
    # The reasons below the middle pictures are outside the layout's reckoning: room for
    # up to four lines of them between the rows.
    fig.get_layout_engine().set(hspace=0.12)
    axes = fig.subplots(len(inputs), 3)
    for row, (name, before) in zip(axes, inputs.items()):
        after, decision = judge(before)
        library = varnelle.monochrome(before)
        captions = (
            TITLES[name],
            "varnelle: " + decision.outcome,
            "monochrome() alone",
        )
        for ax, img, caption in zip(row, (before, after, library), captions):
            ax.imshow(img, interpolation="lanczos")
            ax.set_title(caption, fontsize=10)
            ax.set_axis_off()
        row[1].text(
            0.5, -0.04, textwrap.fill(decision.reason, 40), transform=row[1].transAxes,
            ha="center", va="top", fontsize=8,
        )
    fig.savefig(IMAGES / "before_after.png", dpi=80, bbox_inches="tight", pad_inches=0.15)
    _palette(IMAGES / "before_after.png", 256)

    document = inputs["document"]
    histogram_figure(document, judge(document)[0], IMAGES / "histograms.png")
    _palette(IMAGES / "histograms.png", 64)
    for name in ("before_after.png", "histograms.png"):
        print(f"wrote {IMAGES / name} ({(IMAGES / name).stat().st_size} bytes)")


if __name__ == "__main__":
    main()
