"""TIFFs that hold, beside their picture, reduced-resolution previews (in the chain of
directories or in SubIFDs) or a transparency mask, and pointers to directories in
their EXIF data: the picture is fixed as in a plain TIFF, what is left out is said,
no pointer is written that points at nothing, and a document of pages is refused."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, TiffImagePlugin, TiffTags

from test_cli import FADED, digest, faded, grey_scene, run

PICTURE = faded(grey_scene(96, 128))
PREVIEW = PICTURE[::4, ::4].copy()
MASK = np.zeros(PICTURE.shape[:2], bool)
MASK[:, :40] = True


def _write(path: Path, bits: int, *, before=0, after=0, subifds=0, masks=0, bigtiff=False, byteorder="<", tile=None) -> Path:
    """The picture with ``before`` previews ahead of it, ``after`` behind it, ``subifds``
    in its SubIFDs and ``masks`` transparency masks behind it, in LZW."""
    import tifffile

    path.parent.mkdir(parents=True, exist_ok=True)
    scale = 257 if bits == 16 else 1
    main = PICTURE.astype(np.uint16 if bits == 16 else np.uint8) * scale
    preview = PREVIEW.astype(main.dtype) * scale
    common = {"photometric": "rgb", "compression": "lzw", "metadata": None}
    with tifffile.TiffWriter(path, bigtiff=bigtiff, byteorder=byteorder) as tif:
        for _ in range(before):
            tif.write(preview, subfiletype=1, **common)
        tif.write(main, subifds=subifds or None, tile=tile, **common)
        for i in range(subifds):
            tif.write(preview[:: 2**i, :: 2**i], subfiletype=1, **common)
        for i in range(after):
            tif.write(preview[:: 2**i, :: 2**i], subfiletype=1, **common)
        for _ in range(masks):
            tif.write(MASK, photometric=4, subfiletype=4, metadata=None)
    return path


_PREVIEW_NOTE = "dropped 1 reduced-resolution preview of the picture before the fix (32 x 24)"
_TWO_NOTE = "dropped 2 reduced-resolution previews of the picture before the fix (32 x 24, 16 x 12)"

CASES = [
    pytest.param({"after": 1}, _PREVIEW_NOTE, id="preview after"),
    pytest.param({"before": 1}, _PREVIEW_NOTE, id="preview before"),
    pytest.param({"after": 2}, _TWO_NOTE, id="two previews after"),
    pytest.param({"subifds": 1}, _PREVIEW_NOTE, id="SubIFDs"),
    pytest.param({"subifds": 2}, _TWO_NOTE, id="two in SubIFDs"),
    pytest.param({"after": 1, "tile": (32, 32), "byteorder": ">"}, _PREVIEW_NOTE, id="tiles big-endian"),
    pytest.param({"after": 1, "bigtiff": True}, _PREVIEW_NOTE, id="BigTIFF"),
    pytest.param({"subifds": 1, "bigtiff": True}, _PREVIEW_NOTE, id="BigTIFF SubIFDs"),
]


@pytest.mark.parametrize("bits", [8, 16])
@pytest.mark.parametrize("kind, note", CASES)
def test_the_picture_is_fixed_as_in_a_plain_tiff_and_what_is_dropped_is_said(capsys, tmp_path: Path, bits, kind, note):
    import tifffile

    layout = {k: kind[k] for k in ("bigtiff", "byteorder", "tile") if k in kind}
    src = _write(tmp_path / "in" / "scan.tif", bits, **kind)
    plain = _write(tmp_path / "plain" / "scan.tif", bits, **layout)
    rc, out, err = run(capsys, "-v", src, "-o", tmp_path / "out")
    assert rc == 0 and "fixed: " in err, err
    assert note in err and note in out  # the -v line and the summary's list
    rc, _, plain_err = run(capsys, plain, "-o", tmp_path / "plain_out")
    assert rc == 0 and "dropped" not in plain_err

    result, expected = tmp_path / "out" / "scan.tif", tmp_path / "plain_out" / "scan.tif"
    with tifffile.TiffFile(result) as got, tifffile.TiffFile(expected) as want:
        assert len(got.pages) == 1 and got.pages.first.subifds is None
        page, ref = got.pages.first, want.pages.first
        assert (page.shape, page.dtype, page.compression, page.is_tiled, got.byteorder) == (
            ref.shape, ref.dtype, ref.compression, ref.is_tiled, want.byteorder
        )
        assert np.array_equal(page.asarray(), ref.asarray())
        assert not np.array_equal(page.asarray(), tifffile.imread(src, key=kind.get("before", 0)))
    with Image.open(result) as im:
        assert getattr(im, "n_frames", 1) == 1
        if bits == 8:
            assert np.array_equal(np.asarray(im), tifffile.imread(expected))


@pytest.mark.skipif(shutil.which("identify") is None, reason="needs ImageMagick")
@pytest.mark.parametrize("bits", [8, 16])
def test_imagemagick_reads_the_result_of_a_file_with_previews_as_one_clean_picture(capsys, tmp_path: Path, bits):
    src = _write(tmp_path / "scan.tif", bits, before=1, subifds=1)
    rc, _, _ = run(capsys, src, "-o", tmp_path / "out")
    assert rc == 0
    done = subprocess.run(["identify", "-verbose", str(tmp_path / "out" / "scan.tif")], capture_output=True, text=True)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert done.stdout.count("Geometry: 128x96+0+0") == 1


@pytest.mark.parametrize(
    "kind, message",
    [
        pytest.param({"pages": 2}, "TIFF file with 2 frames; only single images are handled", id="two pages"),
        pytest.param({"pages": 2, "after": 1}, "TIFF file with 2 pages (and 1 reduced-resolution preview(s)); only single images are handled", id="two pages and a preview"),
        pytest.param({"pages": 1, "full_subifd": True}, "TIFF picture with a full-resolution 128 x 96 image in its SubIFDs", id="full picture in SubIFDs"),
        pytest.param({"pages": 0, "after": 1, "before": 1}, "TIFF file of reduced-resolution previews only", id="previews only"),
    ],
)
@pytest.mark.parametrize("bits", [8, 16])
def test_a_document_of_pages_is_still_refused_and_left_as_it_was(capsys, tmp_path: Path, bits, kind, message):
    import tifffile

    src = tmp_path / "book.tif"
    scale = 257 if bits == 16 else 1
    page = PICTURE.astype(np.uint16 if bits == 16 else np.uint8) * scale
    common = {"photometric": "rgb", "metadata": None}
    with tifffile.TiffWriter(src) as tif:
        for _ in range(kind.get("before", 0)):
            tif.write(page[::4, ::4], subfiletype=1, **common)
        for _ in range(kind["pages"]):
            tif.write(page, subifds=1 if kind.get("full_subifd") else None, **common)
            if kind.get("full_subifd"):
                tif.write(page, **common)  # full size, no preview flag: a second picture
        for _ in range(kind.get("after", 0)):
            tif.write(page[::4, ::4], subfiletype=1, **common)
    before = digest(src)
    rc, _, err = run(capsys, "--in-place", src)
    assert rc == 1 and message in err, err
    assert digest(src) == before


@pytest.mark.parametrize(
    "kind, message",
    [
        pytest.param({"masks": 1}, "TIFF picture with a transparency mask (128 x 96), which the result would not keep", id="mask"),
        pytest.param({"before": 1, "masks": 2}, "TIFF picture with 2 transparency masks (128 x 96, 128 x 96)", id="preview and masks"),
    ],
)
@pytest.mark.parametrize("bits", [8, 16])
def test_a_picture_with_a_transparency_mask_is_refused_and_left_as_it_was(capsys, tmp_path: Path, bits, kind, message):
    src = _write(tmp_path / "scan.tif", bits, **kind)
    before = digest(src)
    rc, _, err = run(capsys, "--in-place", src)
    assert rc == 1 and message in err, err
    assert digest(src) == before


def _exif_tiff(path: Path, bits: int) -> Path:
    import tifffile

    path.parent.mkdir(parents=True, exist_ok=True)
    data = PICTURE.astype(np.uint16) * 257 if bits == 16 else PICTURE
    tifffile.imwrite(path, data, photometric="rgb", compression="lzw", metadata=None)
    subprocess.run(
        ["exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=1998:07:14 10:20:30", "-InteropIndex=R98", str(path)],
        check=True,
    )
    return path


@pytest.mark.skipif(shutil.which("exiftool") is None, reason="needs exiftool")
@pytest.mark.parametrize("bits", [8, 16])
def test_the_interoperability_directory_of_the_exif_data_is_written_again_where_its_pointer_says(capsys, tmp_path: Path, bits):
    src = _exif_tiff(tmp_path / "in" / "scan.tif", bits)
    rc, out, _ = run(capsys, src, "-o", tmp_path / "out")
    assert rc == 0 and "dropped" not in out
    result = tmp_path / "out" / "scan.tif"
    with Image.open(result) as im:
        exif = im.getexif()
        assert exif.get_ifd(0x8769)[0x9003] == "1998:07:14 10:20:30"
        assert exif.get_ifd(0xA005) == {1: "R98", 2: b"0100"}
    done = subprocess.run(["exiftool", "-validate", "-warning", "-a", str(result)], capture_output=True, text=True, check=True)
    assert "Bad InteropIFD" not in done.stdout, done.stdout


def test_a_subifds_pointer_in_the_exif_data_is_left_out_with_a_note(capsys, tmp_path: Path):
    tags = TiffImagePlugin.ImageFileDirectory_v2()
    tags[34665] = {0x9003: "1998:07:14 10:20:30", 330: 1234}  # where a preview was, in the old file
    tags.tagtype[34665] = TiffTags.LONG
    src = tmp_path / "scan.tif"
    Image.fromarray(FADED).save(src, tiffinfo=tags)
    with Image.open(src) as im:
        assert im.getexif().get_ifd(0x8769)[330] == 1234
    rc, out, _ = run(capsys, src, "-o", tmp_path / "out")
    assert rc == 0 and "dropped SubIFDs pointer (330) of the EXIF directory" in out
    with Image.open(tmp_path / "out" / "scan.tif") as im:
        exif = im.getexif().get_ifd(0x8769)
        assert exif[0x9003] == "1998:07:14 10:20:30" and 330 not in exif


@pytest.mark.parametrize("bits", [8, 16])
def test_the_memory_estimate_is_the_pictures_not_its_previews(tmp_path: Path, bits):
    from varnelle_cli.images import image_size

    # The batch charges each file from this size: a preview first must not make a large
    # scan look small.
    src = _write(tmp_path / "scan.tif", bits, before=1)
    assert image_size(src)[:2] == (128, 96)
