"""What differs between the oldest packages pyproject.toml allows and the newest: Pillow's
tiles (plain tuples before Pillow 11, named ones since), read by place; tifffile's logger
(its module's name in 2023.7.10, the package's in 2024.8.30 and later)."""

from __future__ import annotations

import logging
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image

from pictures import skimage_picture
from varnelle_cli import batch, images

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


@pytest.mark.parametrize("logger", ["tifffile", "tifffile.tifffile"])  # newer; 2023.7.10
def test_a_tifffile_complaint_is_told_as_tifffile_whichever_module_logged_it(logger):
    notes = batch._Notes()
    record = logging.LogRecord(logger, logging.WARNING, "tifffile.py", 1,
                               "<tifffile.TiffPage 0 @8> incorrect StripOffsets count (3 != 48)", None, None)
    notes.emit(record)
    assert notes.lines == ["tifffile: incorrect StripOffsets count (3 != 48)"]
