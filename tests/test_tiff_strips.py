"""Eight-bit TIFFs written with their strips compressed on threads keep what
the file had: pixels, compression, descriptive tags, resolution, ICC profile,
EXIF and GPS directories; what that writer does not take goes through Pillow."""

from __future__ import annotations

import io
import os
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image, TiffImagePlugin, TiffTags

from test_cli import fake_profile, srgb_profile
from varnelle_cli import tiff_strips
from varnelle_cli.tiff_directory import drop_entries
from varnelle_cli.images import TIFF_DESCRIPTIVE_TAGS, encode_image, load_image

RNG = np.random.default_rng(20261219)
# Several strips for both modes: the threads each get some.
SHAPE = (900, 700)


def _pixels(mode: str) -> np.ndarray:
    grey = RNG.integers(30, 220, SHAPE, dtype=np.uint8)
    if mode == "L":
        return grey
    return np.dstack([grey, (grey * 0.9).astype(np.uint8), RNG.integers(0, 256, SHAPE, dtype=np.uint8)])


def _tags(kind: str, mode: str) -> tuple[TiffImagePlugin.ImageFileDirectory_v2, dict]:
    tags = TiffImagePlugin.ImageFileDirectory_v2()
    extra: dict = {}
    if kind == "descriptive":
        tags[270] = "Box 12, print 7"
        tags[271] = "Scanner Co"
        tags[305] = "ScanSoft 4.2"
        tags[306] = "1998:07:14 10:20:30"
        tags[315] = "Studio Archive"
        tags[33432] = "(c) the archive"
        tags[700] = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"
        tags.tagtype[700] = TiffTags.BYTE
        tags[33723] = b"\x1c\x02\x00\x00\x02\x00\x04"
        tags.tagtype[33723] = TiffTags.UNDEFINED
        extra["dpi"] = (400, 400)
        extra["icc_profile"] = srgb_profile() if mode == "RGB" else fake_profile(b"GRAY")
    elif kind == "centimetres":
        tags[296] = 3
        tags[282] = 118.0
        tags[283] = 59.5
    elif kind == "latin-1 text":
        # Bytes beyond ASCII, as older scanner software writes them.
        tags[270] = b"Caf\xe9 de la Paix, n\xb0 3"
        tags[315] = b"Jos\xe9"
    elif kind == "exif and gps":
        tags[271] = "Scanner Co"
        tags[34665] = {0x9003: "1998:07:14 10:20:30", 0x829A: 0.004}
        tags.tagtype[34665] = TiffTags.LONG
        tags[34853] = {1: "N", 2: (48.0, 51.0, 30.0), 3: "E", 4: (2.0, 21.0, 7.0)}
        tags.tagtype[34853] = TiffTags.LONG
    return tags, extra


def _source(tmp_path: Path, mode: str, compression: str, kind: str) -> tuple[Path, np.ndarray]:
    pixels = _pixels(mode)
    tags, extra = _tags(kind, mode)
    path = tmp_path / "scan.tif"
    if kind == "exif and gps":
        # Pillow writes these sub-directories only uncompressed (its libtiff
        # path drops them); the output's compression is chosen by the test.
        Image.fromarray(pixels).save(path, tiffinfo=tags)
    else:
        Image.fromarray(pixels).save(path, compression=compression, tiffinfo=tags, **extra)
    return path, pixels


def _kept(im: Image.Image) -> dict:
    tags = im.tag_v2
    kept = {t: tags[t] for t in (*TIFF_DESCRIPTIVE_TAGS, 296) if t in tags}
    kept.update({t: float(tags[t]) for t in (282, 283) if t in tags})
    exif = im.getexif()
    for ifd in (0x8769, 0x8825):
        kept[ifd] = {k: (tuple(map(float, v)) if isinstance(v, tuple) else v) for k, v in exif.get_ifd(ifd).items()}
    kept["icc"] = im.info.get("icc_profile")
    return kept


@pytest.mark.parametrize("kind", ["descriptive", "centimetres", "latin-1 text", "exif and gps", "none"])
@pytest.mark.parametrize("compression", ["tiff_lzw", "tiff_adobe_deflate"])
@pytest.mark.parametrize("mode", ["RGB", "L"])
def test_threaded_strips_keep_the_pixels_and_metadata(tmp_path: Path, mode, compression, kind):
    src, pixels = _source(tmp_path, mode, compression, kind)
    loaded = load_image(src)
    if kind == "exif and gps":
        loaded.save_options["compression"] = compression
    fixed = np.ascontiguousarray(255 - loaded.rgb)  # any new pixels will do
    out = io.BytesIO()
    encode_image(loaded, fixed, out)

    row = SHAPE[1] * (3 if mode == "RGB" else 1)
    with tifffile.TiffFile(io.BytesIO(out.getvalue())) as tif:
        page = tif.pages[0]
        assert page.rowsperstrip == tiff_strips.STRIP_BYTES // row  # the threaded writer made it
        assert len(page.dataoffsets) > 1
    with Image.open(src) as before, Image.open(io.BytesIO(out.getvalue())) as after:
        assert after.mode == mode
        assert after.info["compression"] == compression
        expected = fixed if mode == "RGB" else fixed[:, :, 0]
        assert np.array_equal(np.asarray(after), expected)
        assert _kept(after) == _kept(before)
        if kind == "descriptive":
            assert tuple(round(x) for x in after.info["dpi"]) == (400, 400)


def test_text_beyond_ascii_keeps_its_bytes(tmp_path: Path):
    src, _ = _source(tmp_path, "RGB", "tiff_lzw", "latin-1 text")
    loaded = load_image(src)
    out = io.BytesIO()
    encode_image(loaded, loaded.rgb, out)
    with tifffile.TiffFile(io.BytesIO(out.getvalue())) as tif:
        tag = tif.pages[0].tags[270]
        tif.filehandle.seek(tag.valueoffset)
        assert tif.filehandle.read(tag.valuebytecount).rstrip(b"\0") == b"Caf\xe9 de la Paix, n\xb0 3"


@pytest.mark.parametrize(
    "mode, compression",
    [
        ("RGBA", "tiff_lzw"),  # alpha: Pillow's writer
        ("LA", "tiff_adobe_deflate"),
        ("RGB", "packbits"),  # compressions the threaded writer does not take
        ("RGB", "jpeg"),
        ("RGB", "raw"),
    ],
)
def test_other_tiffs_still_go_through_pillow(tmp_path: Path, mode, compression):
    pixels = _pixels("RGB")
    if mode == "RGBA":
        pixels = np.dstack([pixels, RNG.integers(0, 256, SHAPE, dtype=np.uint8)])
    elif mode == "LA":
        pixels = np.dstack([pixels[:, :, 0], RNG.integers(0, 256, SHAPE, dtype=np.uint8)])
    src = tmp_path / "scan.tif"
    Image.fromarray(pixels, mode).save(src, compression=compression)
    loaded = load_image(src)
    out = io.BytesIO()
    encode_image(loaded, loaded.rgb, out)
    with Image.open(src) as before, Image.open(io.BytesIO(out.getvalue())) as after:
        assert after.mode == before.mode
        assert after.info["compression"] == before.info["compression"]
        if compression != "jpeg":
            assert np.array_equal(np.asarray(after), np.asarray(before))
        assert after.tag_v2[278] == before.tag_v2[278]  # Pillow's own strips


def test_strip_threads_stay_within_the_cpus_the_process_may_use(monkeypatch):
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1}, raising=False)
    assert tiff_strips.threads() == 2
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(64)), raising=False)
    assert tiff_strips.threads() == tiff_strips.THREADS


@pytest.mark.parametrize("byteorder, bigtiff", [("<", False), (">", False), ("<", True), (">", True)],
                         ids=["little", "big", "BigTIFF little", "BigTIFF big"])
def test_entries_dropped_in_place_keep_the_file_readable(tmp_path, byteorder, bigtiff):
    pixels = _pixels("RGB")
    buffer = io.BytesIO()
    with tifffile.TiffWriter(buffer, byteorder=byteorder, bigtiff=bigtiff) as w:
        w.write(pixels, photometric="rgb", compression="zlib", rowsperstrip=64, description="kept",
                extratags=[(33432, 2, 0, "(c) Archive", True)], metadata=None)
    data = bytearray(buffer.getvalue())
    size = len(data)
    drop_entries(data, (282, 283, 296))
    assert len(data) == size
    out = tmp_path / "out.tif"
    out.write_bytes(data)
    with tifffile.TiffFile(out) as tif:
        page = tif.pages.first
        assert tif.byteorder == byteorder and tif.is_bigtiff == bigtiff
        assert not {282, 283, 296} & set(page.tags.keys())
        assert (page.tags[270].value, page.tags[33432].value) == ("kept", "(c) Archive")
        assert np.array_equal(page.asarray(), pixels)
