"""A size over --max-pixels that the file's data cannot hold (a TIFF's strips or tiles, an
uncompressed BMP's rows, a GIF's LZW data) is called damage, with the declared size set
against what the data holds, not a picture to raise the limit for; a picture that is
simply large keeps the advice."""

from __future__ import annotations

import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image

from pictures import document, skimage_picture

SCAN = document(seed=5)  # 480 x 640, RGB
CAMERA = skimage_picture("camera")[..., 0].copy()  # 512 x 512, grey
WIDE = 0xFFFFFFF0
# What a stored byte can hold at the most: uncompressed, LZW, Deflate, PackBits.
RATIOS = {"uncompressed": 1, "LZW": 3641, "Deflate": 1032, "PackBits": 64}


def _varnelle(*argv) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "varnelle_cli", *map(str, argv)], capture_output=True, text=True, timeout=300
    )


def _failure(done: subprocess.CompletedProcess) -> str:
    assert done.returncode == 1, done.stderr
    return next(x for x in done.stderr.splitlines() if "cannot read image" in x)


def _tiff(path: Path, pixels: np.ndarray, compression, bits: int = 8, tiles: bool = False) -> Path:
    data = pixels.astype(np.uint16) * 257 if bits == 16 else pixels
    layout = {"tile": (64, 64)} if tiles else {"rowsperstrip": 64}
    options = {"compression": compression} if compression else {}
    photometric = "rgb" if pixels.ndim == 3 else "minisblack"
    tifffile.imwrite(path, data, photometric=photometric, metadata=None, **layout, **options)
    return path


def _claim(path: Path, tag: int, value: int) -> Path:
    """``path`` with its ImageWidth (256) or ImageLength (257) entry saying ``value``."""
    with tifffile.TiffFile(path) as tif:
        at = tif.pages.first.tags[tag].offset
        order = tif.byteorder
    data = bytearray(path.read_bytes())
    struct.pack_into(order + "HHII", data, at, tag, 4, 1, value)
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize(
    "compression, bits, held",
    [
        pytest.param(None, 8, "uncompressed", id="uncompressed"),
        pytest.param("lzw", 8, "LZW", id="lzw"),
        pytest.param("adobe_deflate", 8, "Deflate", id="deflate"),
        pytest.param("packbits", 8, "PackBits", id="packbits"),
        pytest.param(None, 16, "uncompressed", id="16-bit-uncompressed"),
        pytest.param("adobe_deflate", 16, "Deflate", id="16-bit-deflate"),
    ],
)
def test_a_tiff_width_no_strip_can_hold_is_damage(tmp_path, compression, bits, held):
    source = _claim(_tiff(tmp_path / "scan.tif", SCAN, compression, bits), 256, WIDE)
    with tifffile.TiffFile(source) as tif:
        stored = sum(tif.pages.first.databytecounts)
    need = SCAN.shape[0] * WIDE * 3 * bits // 8
    assert _failure(_varnelle("-o", tmp_path / "out", source)) == (
        f"varnelle: {source}: cannot read image: damaged TIFF: it declares {WIDE} x {SCAN.shape[0]} pixels, "
        f"whose samples take {need} bytes, where its 10 strips of {stored} bytes ({held}) hold at most "
        f"{stored * RATIOS[held]}"
    )
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "compression, tiles, tag, expected",
    [
        # JPEG and Zstandard set no bound on what a byte holds: the count of strips or tiles does.
        pytest.param("jpeg", True, 256, f"it declares {WIDE} x 640 pixels, which take 671088640 tiles", id="jpeg-tiles"),
        pytest.param("zstd", False, 257, f"it declares 480 x {WIDE} pixels, which take 67108864 strips", id="zstd-strips"),
        pytest.param(None, True, 257, f"it declares 480 x {WIDE} pixels, which take 536870912 tiles", id="tiles"),
    ],
)
def test_a_tiff_size_of_other_strips_or_tiles_than_it_has_is_damage(tmp_path, compression, tiles, tag, expected):
    source = _claim(_tiff(tmp_path / "scan.tif", SCAN, compression, tiles=tiles), tag, WIDE)
    count = 80 if tiles else 10
    line = _failure(_varnelle("-o", tmp_path / "out", source))
    assert line == f"varnelle: {source}: cannot read image: damaged TIFF: {expected}, where its directory gives {count}"


def _bmp(path: Path, pixels: np.ndarray, offset: int, value: int) -> Path:
    Image.fromarray(pixels).save(path)
    data = bytearray(path.read_bytes())
    struct.pack_into("<i", data, offset, value)
    path.write_bytes(bytes(data))
    return path


def _picture_at(data: bytes | bytearray) -> int:
    """Where a GIF's first image descriptor is (after its palette and extensions)."""
    at = 13 + (3 << ((data[10] & 7) + 1) if data[10] & 0x80 else 0)
    while data[at] == 0x21:
        at += 2
        while data[at]:
            at += data[at] + 1
        at += 1
    assert data[at] == 0x2C
    return at


def _gif(path: Path, pixels: np.ndarray, size: tuple[int, int]) -> Path:
    """A GIF of ``pixels`` whose screen and picture both declare ``size``."""
    Image.fromarray(pixels).save(path)
    data = bytearray(path.read_bytes())
    struct.pack_into("<HH", data, 6, *size)
    struct.pack_into("<HH", data, _picture_at(data) + 5, *size)
    path.write_bytes(bytes(data))
    return path


def _saved(path: Path, pixels: np.ndarray) -> Path:
    Image.fromarray(pixels).save(path)
    return path


@pytest.mark.parametrize(
    "make, expected",
    [
        pytest.param(
            lambda p: _bmp(p.with_suffix(".bmp"), CAMERA, 18, 0x7FFFFFF0),
            # Rows of one byte a pixel, padded to 4 bytes.
            f"damaged BMP: it declares 2147483632 x 512 pixels, whose rows take {2147483632 * 512} bytes, where the "
            "file holds 262144 from its pixels' offset on",
            id="bmp-width",
        ),
        pytest.param(
            lambda p: _bmp(p.with_suffix(".bmp"), SCAN, 22, -0x7FFFFFF0),  # negative: rows stored top down
            f"damaged BMP: it declares 480 x 2147483632 pixels, whose rows take {480 * 3 * 2147483632} bytes, where "
            "the file holds 921600 from its pixels' offset on",
            id="bmp-height-top-down",
        ),
        pytest.param(
            lambda p: _gif(p.with_suffix(".gif"), CAMERA, (0xFFF0, 0xFFF0)),
            "damaged GIF: its picture declares 65520 x 65520 pixels, where its ",
            id="gif",
        ),
    ],
)
def test_a_bmp_or_gif_size_its_data_cannot_hold_is_damage(tmp_path, make, expected):
    source = make(tmp_path / "scan.tif")
    line = _failure(_varnelle("-o", tmp_path / "out", source))
    assert line.startswith(f"varnelle: {source}: cannot read image: {expected}")
    assert "--max-pixels" not in line


def _core_bmp(path: Path, pixels: np.ndarray, rows: int) -> Path:
    """A BMP of ``pixels`` (grey, written as 24-bit) with the oldest, 12-byte header, whose
    sizes are unsigned 16-bit numbers, holding only its first ``rows`` rows (stored bottom up)."""
    height, width = pixels.shape
    row = (width * 24 + 31) // 32 * 4
    data = b"".join(np.repeat(line[:, None], 3, axis=1).tobytes().ljust(row, b"\0") for line in pixels[::-1])
    head = struct.pack("<2sIHHI", b"BM", 26 + len(data), 0, 0, 26) + struct.pack("<IHHHH", 12, width, height, 1, 24)
    path.write_bytes(head + data[: row * rows])
    return path


# A camera picture made taller than 32767 rows: the 12-byte header's height is unsigned.
TALL = np.tile(CAMERA[:, :4], (80, 1))  # 40960 x 4


@pytest.mark.parametrize(
    "rows, expected",
    [
        # Cut short: a height read as signed (-24576) gave rows the data held, and the advice.
        pytest.param(30000, "cannot read image: damaged BMP: it declares 4 x 40960 pixels, whose rows take 491520 bytes, "
                     "where the file holds 360000 from its pixels' offset on", id="cut-short"),
        pytest.param(40960, "more than --max-pixels allows (1000); raise it (--max-pixels 163840) for files you trust",
                     id="whole"),
    ],
)
def test_a_bmp_with_the_oldest_header_and_a_height_over_32767(tmp_path, rows, expected):
    source = _core_bmp(tmp_path / "tall.bmp", TALL, rows)
    with Image.open(source) as im:
        assert im.size == (4, 40960)  # as Pillow reads the header
    line = _failure(_varnelle("--max-pixels", 1000, "-o", tmp_path / "out", source))
    assert line.endswith(expected), line


def test_a_cut_bmp_with_the_oldest_header_and_a_height_over_32767_names_its_rows(tmp_path):
    # Within the limit the file is read and runs out; the message gives the rows' true end
    # (a height read as signed gave 24576 rows, which the data holds).
    source = _core_bmp(tmp_path / "tall.bmp", TALL, 30000)
    line = _failure(_varnelle("-o", tmp_path / "out", source))
    assert line == (
        f"varnelle: {source}: cannot read image: damaged BMP: its pixels run past the end of the file "
        "(bytes 26 to 491546, of a file of 360026 bytes)"
    ), line
    assert not (tmp_path / "out").exists() or not list((tmp_path / "out").iterdir())


def test_a_gif_says_how_much_its_data_could_hold(tmp_path):
    source = _gif(tmp_path / "scan.gif", CAMERA, (0xFFF0, 0xFFF0))
    data = source.read_bytes()
    at = _picture_at(data)
    if data[at + 9] & 0x80:
        at += 3 << ((data[at + 9] & 7) + 1)
    code_size, held, pos = data[at + 10], 0, at + 11
    while data[pos]:
        held += data[pos]
        pos += data[pos] + 1
    line = _failure(_varnelle("-o", tmp_path / "out", source))
    assert line.endswith(f"where its {held} bytes of LZW data hold at most {held * 4096 * 8 // (code_size + 1)}")


def _empty_gif(path: Path, pixels: np.ndarray, screen: tuple[int, int], picture: tuple[int, int]) -> Path:
    """A GIF of ``pixels`` whose screen declares ``screen`` and whose picture ``picture``."""
    Image.fromarray(pixels).save(path)
    data = bytearray(path.read_bytes())
    struct.pack_into("<HH", data, 6, *screen)
    struct.pack_into("<HH", data, _picture_at(data) + 5, *picture)
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize("limit", [None, "3600000000", "0"], ids=["default-limit", "limit-raised", "no-limit"])
@pytest.mark.parametrize("picture", [(0, 512), (512, 0)], ids=["zero-width", "zero-height"])
def test_a_gif_picture_of_no_pixels_on_a_huge_screen_is_damage(tmp_path, picture, limit):
    """Its screen is over the limit, but no limit would let a picture of no pixels be read:
    the damage is said, as on a screen of ordinary size, not the advice to raise the limit."""
    source = _empty_gif(tmp_path / "scan.gif", CAMERA, (60000, 60000), picture)
    argv = ["-o", tmp_path / "out", source] + (["--max-pixels", limit] if limit else [])
    line = _failure(_varnelle(*argv))
    width, height = picture
    assert line == f"varnelle: {source}: cannot read image: damaged GIF: its picture is {width} x {height} pixels, no pixel to judge"
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


@pytest.mark.parametrize(
    "make, pixels",
    [
        pytest.param(lambda p: _tiff(p, SCAN, "lzw"), 480 * 640, id="tiff-lzw"),
        pytest.param(lambda p: _tiff(p, SCAN, "adobe_deflate", bits=16), 480 * 640, id="tiff-16-bit"),
        pytest.param(lambda p: _tiff(p, SCAN, "zstd", tiles=True), 480 * 640, id="tiff-zstd-tiles"),
        pytest.param(lambda p: _tiff(p, SCAN, "jpeg"), 480 * 640, id="tiff-jpeg"),
        pytest.param(lambda p: _tiff(p, CAMERA, None), 512 * 512, id="tiff-uncompressed"),
        pytest.param(lambda p: _saved(p.with_suffix(".bmp"), CAMERA), 512 * 512, id="bmp"),
        pytest.param(lambda p: _saved(p.with_suffix(".gif"), CAMERA), 512 * 512, id="gif"),
    ],
)
def test_a_picture_larger_than_the_limit_keeps_the_advice(tmp_path, make, pixels):
    source = make(tmp_path / "scan.tif")
    line = _failure(_varnelle("--max-pixels", pixels - 1, "-o", tmp_path / "out", source))
    assert line.endswith(f"more than --max-pixels allows ({pixels - 1}); raise it (--max-pixels {pixels}) for files you trust")


def test_a_width_a_jpeg_tiff_could_hold_keeps_the_advice(tmp_path):
    """JPEG sets no bound on what a byte holds, and strips count rows: the size may be real."""
    source = _claim(_tiff(tmp_path / "scan.tif", SCAN, "jpeg"), 256, WIDE)
    assert "raise it (--max-pixels" in _failure(_varnelle("-o", tmp_path / "out", source))
