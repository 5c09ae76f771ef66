"""A damaged file fails in the tool's words, naming what is damaged, not in Pillow's,
tifffile's or the system's ("OSError: image file is truncated (57 bytes not processed)",
"ValueError: Invalid dimensions", "TiffFileError: suspicious number of tags 65000",
"Invalid argument"); nothing is written for it. And an EXIF or GPS pointer that points
back at the picture's own directory is dropped, not written as an EXIF directory holding
the picture's StripOffsets."""

from __future__ import annotations

import io
import re
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image

from pictures import document

SKIMAGE = Path(__import__("skimage").__file__).parent / "data"
SCAN = document(seed=5)[..., 0].copy()  # a faded typed page the tool fixes


def _varnelle(*argv) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "varnelle_cli", *map(str, argv)], capture_output=True, text=True, timeout=300
    )


def _failed_with(tmp_path: Path, source: Path) -> str:
    """The reason the tool gives for failing ``source``; checks that nothing was written."""
    done = _varnelle("-o", tmp_path / "out", source)
    assert done.returncode == 1, done.stderr
    assert "0 fixed, 0 left unchanged, 1 failed" in done.stderr + done.stdout
    (line,) = [x for x in done.stderr.splitlines() if x.startswith(f"varnelle: {source}: cannot read image: ")]
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())
    return line.removeprefix(f"varnelle: {source}: cannot read image: ")


def _library_words(reason: str) -> bool:
    return bool(re.search(r"Error\b|Truncated|truncated|Invalid|suspicious|not processed", reason))


# ---------------------------------------------------------------- files cut short


def _png(folder: Path) -> bytes:
    return (SKIMAGE / "camera.png").read_bytes()


def _jpeg(folder: Path) -> bytes:
    return (SKIMAGE / "hubble_deep_field.jpg").read_bytes()


def _gif(folder: Path) -> bytes:
    out = io.BytesIO()
    Image.open(SKIMAGE / "camera.png").save(out, format="GIF")
    return out.getvalue()


def _bmp(folder: Path) -> bytes:
    out = io.BytesIO()
    Image.open(SKIMAGE / "camera.png").save(out, format="BMP")
    return out.getvalue()


def _libtiff_tiff(folder: Path) -> bytes:
    # tiffcp, as libtiff writes: the directory after the pixels.
    plain = folder / "plain.tif"
    tifffile.imwrite(plain, SCAN, photometric="minisblack", metadata=None)
    subprocess.run(["tiffcp", "-c", "lzw", str(plain), str(folder / "lzw.tif")], check=True)
    return (folder / "lzw.tif").read_bytes()


def _png16(folder: Path) -> bytes:
    import imagecodecs

    return bytes(imagecodecs.png_encode(SCAN.astype(np.uint16) * 257))


def _bmp_pixels(data: bytes, size: int) -> str:
    (offset,) = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    end = offset + (width + 3) // 4 * 4 * abs(height)  # 8 bits a pixel
    return f"damaged BMP: its pixels run past the end of the file (bytes {offset} to {end}, of a file of {size} bytes)"


# (suffix, the whole file, where it is cut (a share of it or a byte count), the message
# as a function of the cut file's bytes). Pillow's words were "OSError: image file is
# truncated", "... (57 bytes not processed)" or "OSError: Truncated File Read".
CUT = [
    pytest.param(
        "png", _png, 0.5,
        lambda d, n: rf"damaged PNG: its IDAT chunk runs past the end of the file \(bytes \d+ to \d+, of a file of {n} bytes\)",
        id="png-pixels",
    ),
    pytest.param(
        "png", _png, 20, lambda d, n: rf"damaged PNG: its IHDR chunk runs past the end of the file \(bytes 8 to 33, of a file of {n} bytes\)",
        id="png-header",
    ),
    pytest.param(
        "jpg", _jpeg, 0.5,
        lambda d, n: rf"damaged JPEG: the file ends after {n} bytes, before its picture's end-of-image marker", id="jpeg-scan",
    ),
    pytest.param(
        "jpg", _jpeg, 100,
        lambda d, n: rf"damaged JPEG: its segment with marker 0x[0-9A-F]{{2}} runs past the end of the file \(of {n} bytes\)",
        id="jpeg-header",
    ),
    pytest.param("gif", _gif, 0.5, lambda d, n: rf"damaged GIF: its data runs past the end of the file \(of {n} bytes\)", id="gif-pixels"),
    pytest.param(
        "gif", _gif, 300,
        lambda d, n: rf"damaged GIF: the file ends after {n} bytes, inside its header \(which with its colour table runs to byte 781\)",
        id="gif-colour-table",
    ),
    pytest.param("bmp", _bmp, 0.5, lambda d, n: re.escape(_bmp_pixels(d, n)), id="bmp-pixels"),
    pytest.param("bmp", _bmp, 30, lambda d, n: rf"damaged BMP: the file ends after {n} bytes, inside its header", id="bmp-header"),
    pytest.param(
        "tif", _libtiff_tiff, 0.9,
        lambda d, n: rf"damaged TIFF: its first directory's offset \(\d+\) lies past the end of the file \(of {n} bytes\)",
        id="libtiff-tiff",
    ),
    # Too short for the 16-bit path to tell it is one: read by Pillow.
    pytest.param(
        "png", _png16, 24, lambda d, n: rf"damaged PNG: its IHDR chunk runs past the end of the file \(bytes 8 to 33, of a file of {n} bytes\)",
        id="png16-header",
    ),
]


@pytest.mark.parametrize("suffix, whole, cut, words", CUT)
def test_a_file_cut_short_says_where_it_ends(tmp_path, suffix, whole, cut, words):
    data = whole(tmp_path)
    at = int(len(data) * cut) if isinstance(cut, float) else cut
    source = tmp_path / f"cut.{suffix}"
    source.write_bytes(data[:at])
    reason = _failed_with(tmp_path, source)
    assert re.fullmatch(words(data, at), reason), reason


def test_a_cut_16_bit_png_is_named_on_its_own_path(tmp_path):
    """The 16-bit path's reading, which already said where: its words stand."""
    data = _png16(tmp_path)
    source = tmp_path / "cut.png"
    source.write_bytes(data[: len(data) // 2])
    assert _failed_with(tmp_path, source) == "PNG chunk 'IDAT' runs past the end of the file"


def test_in_place_a_cut_file_stays_as_it_was(tmp_path):
    data = _jpeg(tmp_path)
    source = tmp_path / "scan.jpg"
    source.write_bytes(data[: len(data) // 3])
    before = source.read_bytes()
    done = _varnelle("--in-place", source)
    assert done.returncode == 1
    assert "damaged JPEG: the file ends after" in done.stderr
    assert source.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scan.jpg"]


# ---------------------------------------------------------------- TIFF directories


def _tiff(path: Path, bits: int = 8, compression: str | None = None, extratags=()) -> Path:
    pixels = SCAN.astype(np.uint16) * 257 if bits == 16 else SCAN
    options = {"compression": compression} if compression else {}
    tifffile.imwrite(path, pixels, photometric="minisblack", metadata=None, extratags=extratags, **options)
    return path


def _entries(data: bytes) -> tuple[int, list[tuple[int, int, int, int]]]:
    """The first directory's offset, and (place, tag, type, count) of each of its entries."""
    (offset,) = struct.unpack_from("<I", data, 4)
    (count,) = struct.unpack_from("<H", data, offset)
    places = [offset + 2 + 12 * i for i in range(count)]
    return offset, [(at, *struct.unpack_from("<HHI", data, at)) for at in places]


def _retyped(path: Path, code: int, kind: int, value: bytes) -> None:
    """The entry ``code`` of ``path``'s first directory stored as ``kind``, its one value
    (``value``'s bytes) appended to the file."""
    data = bytearray(path.read_bytes())
    _, entries = _entries(data)
    at = next(at for at, tag, _, _ in entries if tag == code)
    count = 4 if kind == 2 else 1
    if len(value) <= 4:
        data[at : at + 12] = struct.pack("<HHI", code, kind, count) + value.ljust(4, b"\0")
    else:
        data[at : at + 12] = struct.pack("<HHII", code, kind, count, len(data))
        data += value
    path.write_bytes(bytes(data))


@pytest.mark.parametrize(
    "code, kind, value, stored",
    [
        (256, 5, struct.pack("<II", SCAN.shape[1], 1), "ImageWidth is stored as a RATIONAL (type 5)"),
        (257, 12, struct.pack("<d", SCAN.shape[0]), "ImageLength is stored as a DOUBLE (type 12)"),
        (256, 2, b"480\0", "ImageWidth is stored as an ASCII (type 2)"),
    ],
    ids=["width-rational", "length-double", "width-text"],
)
def test_a_picture_size_of_another_type_is_named(tmp_path, code, kind, value, stored):
    """Pillow's words were "ValueError: Invalid dimensions" (the 16-bit path names such a
    size in words of its own)."""
    source = _tiff(tmp_path / "scan.tif")
    _retyped(source, code, kind, value)
    reason = _failed_with(tmp_path, source)
    assert reason == f"damaged TIFF: its {stored}, where one SHORT or LONG belongs"


@pytest.mark.parametrize("count, padding", [(65000, 0), (5000, 70000)], ids=["past-the-end", "more-than-read"])
def test_a_directory_of_too_many_entries_is_named(tmp_path, count, padding):
    """tifffile's words were "TiffFileError: suspicious number of tags 65000"."""
    source = _tiff(tmp_path / "scan.tif")
    data = bytearray(source.read_bytes()) + bytes(padding)
    offset, _ = _entries(data)
    data[offset : offset + 2] = struct.pack("<H", count)
    source.write_bytes(bytes(data))
    reason = _failed_with(tmp_path, source)
    where = f"damaged TIFF: its first directory (at byte {offset}) gives {count} entries"
    end = offset + 2 + 12 * count + 4
    if end > len(data):
        assert reason == f"{where}, which run past the end of the file (bytes {offset} to {end}, of a file of {len(data)} bytes)"
    else:
        assert reason == f"{where}, more than the 4096 a TIFF reader takes"


def _pointing(path: Path, code: int, kind: int, value: int | str, **options) -> Path:
    """``path``, a TIFF whose first directory's last entry is ``code`` of type ``kind``
    holding ``value`` ("self": the directory's own offset)."""
    _tiff(path, extratags=[(65000, 4, 1, 1, True)], **options)
    data = bytearray(path.read_bytes())
    offset, entries = _entries(data)
    at = next(at for at, tag, _, _ in entries if tag == 65000)
    held = offset if value == "self" else value
    data[at : at + 12] = struct.pack("<HHI", code, kind, 1) + struct.pack("<i" if kind == 9 else "<I", held)
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize("compression", [None, "zlib"], ids=["uncompressed", "deflate"])
@pytest.mark.parametrize(
    "code, name, value",
    [(34665, "EXIF", -16), (34853, "GPS", -(2**31)), (330, "SubIFDs", -16)],
    ids=["exif", "gps", "subifds"],
)
def test_a_pointer_to_no_place_in_the_file_is_named(tmp_path, compression, code, name, value):
    """A negative (SLONG) pointer: the seek to it failed, in the system's bare words
    "Invalid argument" (Pillow reads the EXIF and GPS directories as it ends loading)."""
    source = _pointing(tmp_path / "scan.tif", code, 9, value, compression=compression)
    reason = _failed_with(tmp_path, source)
    size = source.stat().st_size
    assert reason == f"damaged TIFF: its {name} pointer ({code}) holds {value}, which is no place in the file (of {size} bytes)"


@pytest.mark.parametrize("compression", [None, "zlib"], ids=["uncompressed", "deflate"])
@pytest.mark.parametrize("value", [3, 100], ids=["into-the-header", "into-the-pixels"])
def test_a_subifds_pointer_into_other_data_is_named(tmp_path, compression, value):
    """The bytes there, read as a directory, were called "a full-resolution 0 x 0 image in
    its SubIFDs"."""
    source = _pointing(tmp_path / "scan.tif", 330, 4, value, compression=compression)
    reason = _failed_with(tmp_path, source)
    assert reason == f"damaged TIFF: its SubIFDs pointer (330) leads to a directory of no picture (0 x 0, at byte {value})"


@pytest.mark.parametrize("bits", [8, 16])
@pytest.mark.parametrize("code, name", [(34665, "EXIF"), (34853, "GPS")])
def test_a_pointer_back_at_the_picture_directory_is_dropped(tmp_path, bits, code, name):
    """The EXIF directory written was the picture's own directory read again: ImageWidth,
    StripOffsets (into nothing in the result) and the rest."""
    source = tmp_path / "scan.tif"
    _tiff(source, bits, extratags=[(65000, 4, 1, 1, True)])
    data = bytearray(source.read_bytes())
    offset, entries = _entries(data)
    at = next(at for at, tag, _, _ in entries if tag == 65000)
    data[at : at + 12] = struct.pack("<HHII", code, 4, 1, offset)
    source.write_bytes(bytes(data))
    done = _varnelle("-v", "-o", tmp_path / "out", source)
    assert done.returncode == 0, done.stderr
    assert f"dropped {name} directory, whose pointer ({code}) points at a directory of the picture itself (damaged)" in done.stdout + done.stderr
    result = tmp_path / "out" / "scan.tif"
    with tifffile.TiffFile(result) as tif:
        page = tif.pages.first
        assert code not in page.tags
        assert page.asarray().dtype == (np.uint16 if bits == 16 else np.uint8)
    if shutil.which("exiftool"):
        seen = subprocess.run(
            ["exiftool", "-a", "-G1", "-s", str(result)], capture_output=True, text=True, timeout=60
        ).stdout
        strips = [line for line in seen.splitlines() if "StripOffsets" in line or "ImageWidth" in line]
        assert [line.split()[0] for line in strips] == ["[IFD0]", "[IFD0]"], seen


# ---------------------------------------------------------------- other damage in Pillow's words


def _changed(data: bytes, at: int, value: bytes) -> bytes:
    return data[:at] + value + data[at + len(value) :]


def _noise_in_pixels(data: bytes, start: bytes) -> bytes:
    at = data.index(start) + 40
    return _changed(data, at, bytes(range(0, 256, 7)) * 4)


def _png_chunk_at(data: bytes, kind: bytes) -> int:
    return data.index(kind) - 4


# (suffix, the whole file, the damage, the message). Pillow's words, as seen before:
DAMAGED = [
    # "not an image Pillow can identify (...)": Pillow checks the chunks before the pixels.
    pytest.param(
        "png", _png, lambda d: _changed(d, 20, b"\x07"), lambda d: "damaged PNG: its IHDR chunk does not match its checksum (CRC)",
        id="png-ihdr-checksum",
    ),
    # "SyntaxError: broken PNG file (chunk b'\xae\x12\xd8\x04')"
    pytest.param(
        "png", _png, lambda d: _changed(d, _png_chunk_at(d, b"IDAT") + 4, b"ID\xffT"),
        lambda d: f"damaged PNG: the chunk at byte {_png_chunk_at(d, b'IDAT')} has no type, where four letters belong (its bytes 49 44 FF 54)",
        id="png-chunk-type",
    ),
    # "ValueError: Truncated IHDR chunk"
    pytest.param(
        "png", _png, lambda d: _changed(d, 8, b"\0\0\0\x0c"), lambda d: "damaged PNG: its IHDR chunk holds 12 bytes, where 13 belong",
        id="png-short-ihdr",
    ),
    # "OSError: broken data stream when reading image file": a Huffman table's counts changed.
    pytest.param(
        "jpg", _jpeg, lambda d: _changed(d, d.index(b"\xff\xc4") + 6, b"\0"),
        lambda d: "damaged JPEG: its picture's data cannot be decoded (broken data stream)",
        id="jpeg-scan-noise",
    ),
    # "OSError: Unsupported BMP header type (41)"
    pytest.param(
        "bmp", _bmp, lambda d: _changed(d, 14, b"\x29"),
        lambda d: "damaged BMP: its header gives its own size as 41 bytes, which no BMP header has (12, 40, 52, 56, 64, 108, 124)",
        id="bmp-header-size",
    ),
    # "OSError: Unsupported BMP compression (9)"
    pytest.param(
        "bmp", _bmp, lambda d: _changed(d, 30, b"\x09"),
        lambda d: "damaged BMP: its header gives compression 9, which names no BMP compression", id="bmp-compression",
    ),
    # "OSError: Unsupported BMP pixel depth (7)"
    pytest.param(
        "bmp", _bmp, lambda d: _changed(d, 28, b"\x07"), lambda d: "damaged BMP: its header gives 7 bits per pixel, which no BMP has",
        id="bmp-bits",
    ),
    # "PngError: IDAT: invalid distance too far back" and the like, from libpng.
    pytest.param(
        "png", _png16, lambda d: _noise_in_pixels(d, b"IDAT"),
        lambda d: r"damaged PNG: its picture's data cannot be decoded \(IDAT: [^)]+\)", id="png16-pixels",
    ),
]


@pytest.mark.parametrize("suffix, whole, damage, words", DAMAGED)
def test_damage_is_named_in_the_tools_words(tmp_path, suffix, whole, damage, words):
    data = whole(tmp_path)
    source = tmp_path / f"bad.{suffix}"
    source.write_bytes(damage(data))
    reason = _failed_with(tmp_path, source)
    expected = words(data)
    if suffix == "png" and whole is _png16:
        assert re.fullmatch(expected, reason), reason
    else:
        assert reason == expected
    assert not _library_words(reason.split(" (")[0]), reason
