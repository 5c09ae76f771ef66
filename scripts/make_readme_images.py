"""Regenerates the pictures of the README from the demo.

Writes docs/images/before_after.png (the faded print and varnelle's fix, side
by side) and docs/images/histograms.png (the channel histograms before and
after, black and white points marked). Needs the package installed with the
plot extra:

    python -m pip install '.[plot]' && python scripts/make_readme_images.py
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import varnelle
from PIL import Image

from varnelle_cli.demo import bundled_photo, fade, histogram_figure

IMAGES = Path(__file__).resolve().parent.parent / "docs" / "images"
WIDTH = 240  # of each half of the pair
GAP = 8


def main() -> None:
    IMAGES.mkdir(parents=True, exist_ok=True)
    before = fade(bundled_photo())
    after = varnelle.monochrome(before)

    halves = []
    for pixels in (before, after):
        im = Image.fromarray(pixels)
        height = round(im.height * WIDTH / im.width)
        halves.append(im.resize((WIDTH, height), Image.Resampling.LANCZOS))
    pair = Image.new("RGB", (2 * WIDTH + GAP, halves[0].height), "white")
    pair.paste(halves[0], (0, 0))
    pair.paste(halves[1], (WIDTH + GAP, 0))
    # Faded print and grey fix together need fewer than 256 distinct colours to
    # look right; a palette keeps the file small.
    pair.quantize(colors=256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE).save(
        IMAGES / "before_after.png", optimize=True
    )

    histogram_figure(before, after, IMAGES / "histograms.png")
    # The figure's few flat colours fit a palette, which makes the file a third as large.
    with Image.open(IMAGES / "histograms.png") as fig:
        small = fig.convert("RGB").quantize(colors=64, method=Image.Quantize.MEDIANCUT)
    small.save(IMAGES / "histograms.png", optimize=True)

    for name in ("before_after.png", "histograms.png"):
        print(f"wrote {IMAGES / name} ({(IMAGES / name).stat().st_size} bytes)")
    assert not np.array_equal(before, after), "the demo print was not fixed"


if __name__ == "__main__":
    main()
