"""TIFFs whose strips or tiles are damaged in ways libtiff decodes through (a Deflate
stream that still fills its strip, a PackBits run that overruns, a JPEG scan cut short or
overwritten; Pillow keeps libtiff's warnings to itself) fail as damaged, naming the strip
or tile, and nothing is written for them; so do strips or tiles that run past the end of
the file, on the 8-bit and the 16-bit path."""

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

from pictures import document, skimage_picture

# A made scan of a typed page, which the tool fixes; and a real photograph, which it
# leaves unchanged (and copies to the output folder).
SCAN = document(seed=5)
CAMERA = skimage_picture("camera")[..., 0].copy()


def _tiff(path: Path, pixels: np.ndarray, compression, bits: int = 8, tiles: bool = False, rows: int = 64) -> Path:
    data = pixels.astype(np.uint16) * 257 if bits == 16 else pixels
    layout = {"tile": (64, 64)} if tiles else {"rowsperstrip": rows}
    options = {"compression": compression} if compression else {}
    if compression == "jpeg":
        options["compressionargs"] = {"level": 90}
    photometric = "rgb" if pixels.ndim == 3 else "minisblack"
    tifffile.imwrite(path, data, photometric=photometric, metadata=None, **layout, **options)
    return path


def _segment(path: Path, number: int) -> tuple[int, int, int]:
    with tifffile.TiffFile(path) as tif:
        page = tif.pages.first
        return page.dataoffsets[number], page.databytecounts[number], len(page.dataoffsets)


def _damage(path: Path, how: str, number: int) -> None:
    """Damages strip or tile ``number`` of ``path`` in place: ``noise`` over its middle
    third, ``zeros`` over its second half (a sector lost), ``cut``: the file ends in its
    middle (``number`` is then the last one)."""
    offset, size, _ = _segment(path, number)
    data = bytearray(path.read_bytes())
    if how == "noise":
        noise = np.random.default_rng(number).integers(0, 256, size // 3, dtype=np.uint8)
        data[offset + size // 3 : offset + size // 3 + len(noise)] = noise.tobytes()
    elif how == "zeros":
        data[offset + size // 2 : offset + size] = bytes(size - size // 2)
    else:
        assert offset + size == len(data), "the last segment ends the file"
        del data[offset + size // 2 :]
    path.write_bytes(bytes(data))


def _varnelle(*argv) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "varnelle_cli", *map(str, argv)], capture_output=True, text=True, timeout=300
    )


# (pixels, compression, bits, tiles, damage, segment, what the message says after the
# segment's name). Each of these was read and fixed, or copied unchanged, with exit 0.
DECODED_THROUGH = [
    pytest.param(SCAN, "adobe_deflate", 8, False, "zeros", 5, "cannot be decoded (", id="deflate-strips"),
    pytest.param(CAMERA, "adobe_deflate", 8, True, "zeros", 40, "cannot be decoded (", id="deflate-tiles"),
    pytest.param(SCAN, "deflate", 8, False, "zeros", 5, "cannot be decoded (", id="old-deflate-code"),
    pytest.param(CAMERA, "packbits", 8, False, "noise", 5, "cannot be decoded (", id="packbits-strips"),
    pytest.param(SCAN, "packbits", 8, True, "noise", 40, "cannot be decoded (", id="packbits-tiles"),
    pytest.param(SCAN, "jpeg", 8, False, "noise", 5, "cannot be decoded (its JPEG data ", id="jpeg-strips-noise"),
    pytest.param(
        CAMERA, "jpeg", 8, False, "zeros", 5,
        "cannot be decoded (its JPEG data ends before its end-of-image marker)", id="jpeg-strips-cut-short",
    ),
    pytest.param(
        SCAN, "jpeg", 8, True, "zeros", 40,
        "cannot be decoded (its JPEG data ends before its end-of-image marker)", id="jpeg-tiles-cut-short",
    ),
    pytest.param(SCAN, None, 16, True, "cut", 79, "runs past the end of the file (", id="16-bit-uncompressed-tiles"),
]


@pytest.mark.parametrize("pixels, compression, bits, tiles, how, number, words", DECODED_THROUGH)
def test_damage_libtiff_decodes_through_fails_the_file(tmp_path, pixels, compression, bits, tiles, how, number, words):
    source = _tiff(tmp_path / "scan.tif", pixels, compression, bits, tiles)
    _, _, count = _segment(source, number)
    _damage(source, how, number)
    done = _varnelle("-o", tmp_path / "out", source)
    kind = "tile" if tiles else "strip"
    assert done.returncode == 1, done.stderr
    assert "0 fixed, 0 left unchanged, 1 failed" in done.stdout
    line = next(x for x in done.stderr.splitlines() if "cannot read image" in x)
    assert line.startswith(f"varnelle: {source}: cannot read image: damaged TIFF: its {kind} {number} of {count} {words}")
    assert line.endswith(")")
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


@pytest.mark.parametrize(
    "bits, compression, tiles, how, number, words",
    [
        # tifffile's own words were "DeflateError: libdeflate_zlib_decompress returned ...",
        # "ValueError: failed to read 614400 bytes, got 583680": no strip named, no damage said.
        pytest.param(16, "adobe_deflate", False, "noise", 5, "cannot be decoded (", id="16-bit-deflate"),
        pytest.param(16, "lzw", True, "noise", 40, "cannot be decoded (", id="16-bit-lzw-tiles"),
        # tifffile's words were "corrupted strip cannot be reshaped from (14599,) to (1, 64, 480, 3)".
        pytest.param(16, "packbits", False, "zeros", 5, "cannot be decoded (it decodes to ", id="16-bit-packbits"),
        pytest.param(
            16, "packbits", True, "zeros", 40, "cannot be decoded (it decodes to ", id="16-bit-packbits-tiles"
        ),
        pytest.param(16, "zstd", False, "zeros", 5, "cannot be decoded (", id="16-bit-zstd"),
        pytest.param(16, None, False, "cut", 9, "runs past the end of the file (", id="16-bit-uncompressed-cut"),
        # Pillow's words: "OSError: image file is truncated (0 bytes not processed)".
        pytest.param(8, None, False, "cut", 9, "runs past the end of the file (", id="8-bit-uncompressed-cut"),
        pytest.param(8, "lzw", True, "cut", 79, "runs past the end of the file (", id="8-bit-lzw-tiles-cut"),
    ],
)
def test_a_damaged_segment_is_named_on_either_path(tmp_path, bits, compression, tiles, how, number, words):
    source = _tiff(tmp_path / "scan.tif", SCAN, compression, bits, tiles)
    offset, size, count = _segment(source, number)
    whole = source.stat().st_size
    _damage(source, how, number)
    done = _varnelle("-o", tmp_path / "out", source)
    kind = "tile" if tiles else "strip"
    assert done.returncode == 1, done.stderr
    line = next(x for x in done.stderr.splitlines() if "cannot read image" in x)
    assert line.startswith(f"varnelle: {source}: cannot read image: damaged TIFF: its {kind} {number} of {count} {words}")
    if how == "cut":
        assert line.endswith(f"(bytes {offset} to {offset + size}, of a file of {whole - (size - size // 2)} bytes)")
    if "decodes to" in words:
        samples = 64 * (64 if tiles else SCAN.shape[1]) * 3
        assert re.search(rf"\(it decodes to \d+ samples, where {samples} belong\)$", line), line
    assert not (tmp_path / "out" / "scan.tif").exists()


def test_a_damaged_plane_of_a_picture_with_alpha_is_named(tmp_path):
    """Separate planes with alpha are read by tifffile: its words were the codec's bare
    "DeflateError: libdeflate_zlib_decompress returned LIBDEFLATE_INSUFFICIENT_SPACE"."""
    source = tmp_path / "scan.tif"
    planes = np.concatenate([np.moveaxis(SCAN, -1, 0), np.full((1, *SCAN.shape[:2]), 255, np.uint8)])
    tifffile.imwrite(
        source, planes, photometric="rgb", planarconfig="separate", extrasamples=(2,),
        compression="adobe_deflate", rowsperstrip=64, metadata=None,
    )
    _damage(source, "zeros", 12)
    done = _varnelle("-o", tmp_path / "out", source)
    assert done.returncode == 1
    line = next(x for x in done.stderr.splitlines() if "cannot read image" in x)
    assert line.startswith(f"varnelle: {source}: cannot read image: damaged TIFF: its strip 12 of 40 cannot be decoded (")
    assert not (tmp_path / "out" / "scan.tif").exists()


def test_in_place_a_damaged_scan_stays_as_it_was(tmp_path):
    """The original was replaced by a file made from the strip's garbage."""
    source = _tiff(tmp_path / "scan.tif", SCAN, "adobe_deflate")
    _damage(source, "zeros", 5)
    before = source.read_bytes()
    done = _varnelle("--in-place", source)
    assert done.returncode == 1
    assert "its strip 5 of 10 cannot be decoded" in done.stderr
    assert source.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scan.tif"]


def test_the_damaged_jpeg_strip_is_named_not_the_first(tmp_path):
    """Where libtiff fails on a JPEG strip, the strip named was always the first: setting up
    tifffile's JPEG decoder read the file between the seek and the read of the strip."""
    source = _tiff(tmp_path / "scan.tif", SCAN, "jpeg")
    offset, size, _ = _segment(source, 6)
    data = bytearray(source.read_bytes())
    data[offset : offset + size] = bytes(size)
    source.write_bytes(bytes(data))
    done = _varnelle("-o", tmp_path / "out", source)
    assert done.returncode == 1
    assert "damaged TIFF: its strip 6 of 10 cannot be decoded" in done.stderr


# ---------------------------------------------------------------- sound files stay sound


def _libtiff_copies(source: Path, folder: Path) -> list[Path]:
    """``source`` as libtiff writes it (tiffcp): JPEG (YCbCr and RGB), Deflate with its
    predictor, PackBits; in tiles, big-endian, in separate planes."""
    made = []
    for compression in ("jpeg", "jpeg:r", "zip:2", "packbits"):
        for layout in (["-r", "32"], ["-t", "-w", "64", "-l", "64"], ["-B", "-r", "32"], ["-p", "separate", "-r", "32"]):
            if compression.startswith("jpeg") and "separate" in layout:
                continue
            target = folder / f"{compression.replace(':', '-')}{''.join(layout).replace('-', '_')}.tif"
            subprocess.run(["tiffcp", "-c", compression, *layout, str(source), str(target)], check=True)
            made.append(target)
    return made


@pytest.mark.skipif(shutil.which("tiffcp") is None, reason="needs libtiff's tiffcp")
@pytest.mark.parametrize("picture", ["camera", "astronaut", "scan"])
def test_sound_libtiff_and_pillow_files_are_read_as_before(tmp_path, picture):
    """Files of every compression checked here, as libtiff and Pillow write them, are
    fixed or copied unchanged, none refused."""
    pixels = SCAN if picture == "scan" else skimage_picture(picture)
    folder = tmp_path / "in"
    folder.mkdir()
    base = tmp_path / "base.tif"
    Image.fromarray(pixels).save(base)
    files = _libtiff_copies(base, folder)
    for compression in ("tiff_adobe_deflate", "packbits", "tiff_jpeg"):
        Image.fromarray(pixels).save(folder / f"pillow-{compression}.tif", compression=compression)
    done = _varnelle("-o", tmp_path / "out", folder)
    assert done.returncode == 0, done.stderr
    assert "0 failed" in done.stdout
    assert len(list((tmp_path / "out").iterdir())) == len(files) + 3


# ---------------------------------------------------------------- JPEG streams followed


def _jpeg(**options) -> bytes:
    buffer = io.BytesIO()
    Image.fromarray(SCAN).save(buffer, "JPEG", quality=85, **options)
    return buffer.getvalue()


def _restarts(data: bytes) -> list[int]:
    return [i for i in range(len(data) - 1) if data[i] == 0xFF and 0xD0 <= data[i + 1] <= 0xD7]


def _with_restarts() -> bytes:
    data = _jpeg(restart_marker_blocks=4)
    assert len(_restarts(data)) > 2, "a restart marker every 4 blocks"
    return data


def _swap_two_restarts(data: bytes) -> bytes:
    out = bytearray(data)
    first, second = _restarts(data)[:2]
    out[first + 1], out[second + 1] = out[second + 1], out[first + 1]
    return bytes(out)


def _frame_in_scan(data: bytes) -> bytes:
    at = len(data) // 2
    return data[:at] + b"\xff\xc0" + data[at + 2 :]


@pytest.mark.parametrize(
    "make, fault",
    [
        pytest.param(lambda: _jpeg(), None, id="baseline"),
        pytest.param(lambda: _jpeg(progressive=True), None, id="progressive"),
        pytest.param(_with_restarts, None, id="restart-markers"),
        pytest.param(
            lambda: _swap_two_restarts(_with_restarts()),
            "holds restart marker 1 at", id="restarts-out-of-turn",
        ),
        pytest.param(lambda: _jpeg()[:-2], "ends before its end-of-image marker", id="no-end"),
        pytest.param(lambda: _jpeg()[:5000], "ends before its end-of-image marker", id="cut"),
        pytest.param(lambda: _frame_in_scan(_jpeg()), "holds marker 0xC0 at", id="frame-header-in-scan"),
        pytest.param(lambda: b"\0" * 64, "does not start with a start-of-image marker", id="zeros"),
    ],
)
def test_a_jpeg_stream_is_followed_to_its_end(make, fault):
    from varnelle_cli import tiff_segments

    data = make()
    found = tiff_segments.scan_fault(data)
    if fault is None:
        with Image.open(io.BytesIO(data)) as im:
            im.load()  # a sound stream, as libjpeg reads it
        assert found is None
    else:
        assert found is not None and fault in found


def _without_entry(path: Path, code: int) -> Path:
    """``path`` (a classic little-endian TIFF) with the entry ``code`` taken out of its
    first directory, as writers that leave out StripByteCounts store it."""
    data = bytearray(path.read_bytes())
    with tifffile.TiffFile(path) as tif:
        at = tif.pages.first.tags[code].offset
        first = tif.pages.first.offset
    (count,) = struct.unpack_from("<H", data, first)
    end = first + 2 + 12 * count + 4  # the entries and the next directory's offset
    data[at:end] = data[at + 12 : end] + bytes(12)
    struct.pack_into("<H", data, first, count - 1)
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize(
    "compression, bits",
    [
        pytest.param("adobe_deflate", 8, id="deflate"),
        pytest.param("lzw", 8, id="lzw"),
        pytest.param("jpeg", 8, id="jpeg"),
        pytest.param("adobe_deflate", 16, id="16-bit-deflate"),
        pytest.param("lzw", 16, id="16-bit-lzw"),
        pytest.param("zstd", 16, id="16-bit-zstd"),
    ],
)
def test_a_strip_without_a_byte_count_is_read_to_its_streams_end(tmp_path, compression, bits):
    """tifffile stands in the bytes uncompressed for a byte count the file lacks; that was
    blamed on the file as a strip running past its end, and the scan failed. The decoders
    read it to its stream's end, as they did before that check."""
    whole = _tiff(tmp_path / "whole.tif", SCAN, compression, bits, rows=SCAN.shape[0])
    source = _without_entry(_tiff(tmp_path / "lacking.tif", SCAN, compression, bits, rows=SCAN.shape[0]), 279)
    with tifffile.TiffFile(source) as tif:
        page = tif.pages.first
        assert 279 not in page.tags and page.dataoffsets[0] + page.databytecounts[0] > source.stat().st_size
    done = _varnelle("-o", tmp_path / "out", source, whole)
    assert done.returncode == 0, done.stderr
    assert "2 fixed, 0 left unchanged, 0 failed" in done.stdout
    assert np.array_equal(tifffile.imread(tmp_path / "out" / "lacking.tif"), tifffile.imread(tmp_path / "out" / "whole.tif"))


def test_an_uncompressed_strip_without_a_byte_count_cut_short_runs_past_the_end(tmp_path):
    """Uncompressed, the strip's size follows from the picture: a file cut short is still damage."""
    source = _without_entry(_tiff(tmp_path / "scan.tif", SCAN, None, rows=SCAN.shape[0]), 279)
    offset, size, _ = _segment(source, 0)
    source.write_bytes(source.read_bytes()[: offset + size // 2])
    done = _varnelle("-o", tmp_path / "out", source)
    assert done.returncode == 1, done.stderr
    line = next(x for x in done.stderr.splitlines() if "cannot read image" in x)
    assert line == (
        f"varnelle: {source}: cannot read image: damaged TIFF: its strip 0 of 1 runs past the end of the file "
        f"(bytes {offset} to {offset + size}, of a file of {offset + size // 2} bytes)"
    )


# A real colour photograph whose PackBits stream is longer than its samples (409,190
# bytes for 405,900): tifffile's stand-in byte count cuts it short.
CHELSEA = skimage_picture("chelsea")


def test_a_packbits_strip_longer_than_its_samples_and_without_a_byte_count_is_read(tmp_path):
    """Its stream was decoded again from tifffile's stand-in byte count, which ends inside
    it: the photograph failed as 'cannot be decoded (imcd_packbits_decode returned
    IMCD_INPUT_CORRUPT)', though libtiff reads it whole."""
    whole = _tiff(tmp_path / "whole.tif", CHELSEA, "packbits", rows=CHELSEA.shape[0])
    source = _without_entry(_tiff(tmp_path / "lacking.tif", CHELSEA, "packbits", rows=CHELSEA.shape[0]), 279)
    _, stream, _ = _segment(whole, 0)
    assert stream > CHELSEA.nbytes
    done = _varnelle("-v", "-o", tmp_path / "out", source, whole)
    assert done.returncode == 0, done.stderr
    assert "0 failed" in done.stdout
    verdicts = {Path(x.split(": ")[1]).name: x.split(": ", 2)[2] for x in done.stderr.splitlines() if x.startswith("unchanged: ")}
    assert verdicts["lacking.tif"] == verdicts["whole.tif"]


def test_a_jpeg_strip_without_a_byte_count_cut_short_is_damage(tmp_path):
    """Its scan is followed to the end of the file instead: one cut short is not judged."""
    source = _without_entry(_tiff(tmp_path / "scan.tif", SCAN, "jpeg", rows=SCAN.shape[0]), 279)
    with tifffile.TiffFile(source) as tif:
        offset, size = tif.pages.first.dataoffsets[0], len(source.read_bytes()) - tif.pages.first.dataoffsets[0]
    source.write_bytes(source.read_bytes()[: offset + size // 2])
    done = _varnelle("-o", tmp_path / "out", source)
    assert done.returncode == 1, done.stderr
    line = next(x for x in done.stderr.splitlines() if "cannot read image" in x)
    assert line == (
        f"varnelle: {source}: cannot read image: damaged TIFF: its strip 0 of 1 cannot be decoded "
        "(its JPEG data ends before its end-of-image marker)"
    )
