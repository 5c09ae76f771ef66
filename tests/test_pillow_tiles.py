"""Pillow's tiles, as each supported Pillow gives them: plain tuples before Pillow 11,
named tuples since. The precision note reads them by place, so both work."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image

from pictures import skimage_picture
from varnelle_cli import images

ASTRONAUT = skimage_picture("astronaut")[:96, :128]


def _write(path: Path, kind: str) -> None:
    if kind == "8-bit RGB":
        Image.fromarray(ASTRONAUT).save(path)
    elif kind == "8-bit grey":
        Image.fromarray(ASTRONAUT[..., 0]).save(path)
    elif kind == "16-bit RGB":
        tifffile.imwrite(path, ASTRONAUT.astype(np.uint16) * 257, photometric="rgb")
    else:
        raise AssertionError(kind)


@pytest.mark.parametrize("plain", [True, False], ids=["plain-tuples", "as-read"])
@pytest.mark.parametrize(("kind", "note"), [
    ("8-bit RGB", None),
    ("8-bit grey", None),
    ("16-bit RGB", "16-bit RGB read as 8 bits per channel (precision lost)"),
])
def test_the_precision_note_reads_tiles_of_every_supported_pillow(tmp_path: Path, kind, note, plain):
    path = tmp_path / "scan.tif"
    _write(path, kind)
    with Image.open(path) as im:
        assert im.tile, "Pillow gave no tiles to read"
        if plain:  # what Pillow 10 keeps in im.tile
            im.tile = [tuple(t) for t in im.tile]
            assert not hasattr(im.tile[0], "args")
        assert images._precision_lost(im) == note
