"""Regenerates the demo photograph bundled with the command line tool.

Source: ``grace_hopper.jpg`` from Matplotlib's sample data (the official U.S.
Navy portrait of Commodore Grace M. Hopper, 1984; a work of the U.S. federal
government, in the public domain). Matplotlib ships it as
``matplotlib/mpl-data/sample_data/grace_hopper.jpg``.

The portrait is turned into 8-bit grey (Pillow's ITU-R 601-2 luma), shrunk to
320 x 375 pixels with a Lanczos filter and stored as an optimised PNG.

Usage: python scripts/make_demo_photo.py   (needs matplotlib and Pillow)
"""

from __future__ import annotations

from pathlib import Path

import matplotlib.cbook
from PIL import Image

SIZE = (320, 375)
TARGET = Path(__file__).resolve().parent.parent / "src/python/varnelle_cli/data/hopper.png"


def main() -> None:
    with matplotlib.cbook.get_sample_data("grace_hopper.jpg") as fh, Image.open(fh) as src:
        grey = src.convert("L").resize(SIZE, Image.Resampling.LANCZOS)
    grey.save(TARGET, optimize=True)
    print(f"wrote {TARGET} ({TARGET.stat().st_size} bytes)")


if __name__ == "__main__":
    main()
