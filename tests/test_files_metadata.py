"""What the batch tool keeps of a file: EXIF sub-directories, PNG colour
chunks, transparency, exact copies of unchanged files, and a word on every
loss of precision."""

from __future__ import annotations

import io
import json
import os
import shutil
import struct
import subprocess
import zlib
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, PngImagePlugin, TiffImagePlugin, TiffTags

import varnelle
from test_cli import COLOUR, FADED, counts, digest, fake_profile, grey_scene, pixels_of, run, save, srgb_profile


def _tiff_with_exif_directories(path: Path) -> Path:
    tags = TiffImagePlugin.ImageFileDirectory_v2()
    tags[271] = "Scanner Co"
    tags[34665] = {0x9003: "1998:07:14 10:20:30", 0x829A: 0.004}  # DateTimeOriginal, ExposureTime
    tags.tagtype[34665] = TiffTags.LONG
    tags[34853] = {1: "N", 2: (48.0, 51.0, 30.0), 3: "E", 4: (2.0, 21.0, 7.0)}  # GPS
    tags.tagtype[34853] = TiffTags.LONG
    save(path, FADED, tiffinfo=tags)  # Pillow's own writer (no compression) writes them
    with Image.open(path) as im:
        assert im.getexif().get_ifd(0x8769)[0x9003] == "1998:07:14 10:20:30"
    return path


@pytest.mark.parametrize("mode", ["-o", "--in-place"])
def test_tiff_keeps_its_exif_and_gps_directories(capsys, tmp_path: Path, mode):
    src = _tiff_with_exif_directories(tmp_path / "scan.tif")
    rc, out, _ = run(capsys, src, *(["-o", tmp_path / "out"] if mode == "-o" else ["--in-place"]))
    assert rc == 0 and counts(out)["fixed"] == 1
    result = tmp_path / "out" / "scan.tif" if mode == "-o" else src
    with Image.open(result) as im:
        exif = im.getexif()
        assert exif[271] == "Scanner Co"
        assert exif.get_ifd(0x8769)[0x9003] == "1998:07:14 10:20:30"
        assert float(exif.get_ifd(0x8769)[0x829A]) == pytest.approx(0.004)
        gps = exif.get_ifd(0x8825)
        assert (gps[1], gps[3]) == ("N", "E")
        assert tuple(map(float, gps[2])) == (48.0, 51.0, 30.0)
        assert np.array_equal(np.asarray(im.convert("RGB")), varnelle.monochrome(FADED))


@pytest.mark.parametrize(
    "chunks, expected",
    [
        pytest.param(
            [(b"gAMA", struct.pack(">I", 45455)),
             (b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000))],
            {"gamma": 0.45455, "chromaticity": (0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06)},
            id="gAMA-cHRM",
        ),
        pytest.param([(b"sRGB", b"\x00"), (b"gAMA", struct.pack(">I", 45455))], {"srgb": 0, "gamma": 0.45455}, id="sRGB-gAMA"),
    ],
)
def test_png_keeps_its_colour_chunks(capsys, tmp_path: Path, chunks, expected):
    info = PngImagePlugin.PngInfo()
    for cid, data in chunks:
        info.add(cid, data)
    src = save(tmp_path / "scan.png", FADED, pnginfo=info)
    rc, out, _ = run(capsys, src, "-o", tmp_path / "out")
    assert rc == 0 and counts(out)["fixed"] == 1
    with Image.open(tmp_path / "out" / "scan.png") as im:
        assert {k: im.info.get(k) for k in expected} == expected


def test_sixteen_bit_grey_keeps_its_transparent_value(capsys, tmp_path: Path):
    wide = grey_scene().astype(np.uint16) * 257
    wide[:13, :43] = 70 * 257 + 1  # a value no other pixel has (8-bit 70): 559 pixels
    transparent = int(wide[0, 0])
    assert (wide == transparent).sum() == 559
    src = tmp_path / "deep.png"
    Image.fromarray(wide).save(src, transparency=transparent)
    with Image.open(src) as im:
        assert im.mode == "I;16" and im.info["transparency"] == transparent

    rc, out, _ = run(capsys, src, "-o", tmp_path / "out")

    assert rc == 0 and counts(out)["fixed"] == 1
    # A 16-bit master stays 16-bit: grey and alpha at 16 bits (which Pillow reads only at 8).
    import imagecodecs

    written = imagecodecs.png_decode((tmp_path / "out" / "deep.png").read_bytes())
    assert written.dtype == np.uint16 and written.shape == (*wide.shape, 2)
    assert np.array_equal(written[..., 1] == 0, wide == transparent)
    assert "tRNS transparent value written as an alpha channel" in out


def _png16_rgb(path: Path, pixels: np.ndarray) -> Path:
    h, w, _ = pixels.shape
    raw = b"".join(b"\0" + pixels[y].astype(">u2").tobytes() for y in range(h))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", w, h, 16, 2, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    return path


def _tiff16_rgb(path: Path, pixels: np.ndarray) -> Path:
    """An uncompressed little-endian 16-bit-per-channel RGB TIFF, by hand."""
    h, w, _ = pixels.shape
    data = pixels.astype("<u2").tobytes()
    entries = [  # tag, type, count, value
        (256, 4, 1, w), (257, 4, 1, h), (258, 3, 3, None), (259, 3, 1, 1), (262, 3, 1, 2),
        (273, 4, 1, None), (277, 3, 1, 3), (278, 4, 1, h), (279, 4, 1, len(data)), (284, 3, 1, 1),
    ]
    ifd_at = 8
    bits_at = ifd_at + 2 + 12 * len(entries) + 4
    data_at = bits_at + 6
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        if tag == 258:
            ifd += struct.pack("<HHII", tag, kind, count, bits_at)
        elif kind == 3:
            ifd += struct.pack("<HHIHH", tag, kind, count, value, 0)
        else:
            ifd += struct.pack("<HHII", tag, kind, count, data_at if tag == 273 else value)
    path.write_bytes(b"II*\0" + struct.pack("<I", ifd_at) + ifd + b"\0\0\0\0" + struct.pack("<3H", 16, 16, 16) + data)
    return path


@pytest.mark.parametrize("writer, name", [(_png16_rgb, "deep.png"), (_tiff16_rgb, "deep.tif")])
def test_sixteen_bit_colour_reduced_to_eight_bits_is_reported(capsys, tmp_path: Path, writer, name):
    src = writer(tmp_path / name, FADED.astype(np.uint16) * 257)
    with Image.open(src) as im:
        assert im.mode == "RGB"  # Pillow keeps 8 of the 16 bits; the tool reads all 16
    rc, out, _ = run(capsys, src, "-o", tmp_path / "out", "--depth", "8")
    assert rc == 0 and counts(out)["fixed"] == 1
    assert "16 bits per channel reduced to 8" in out


@pytest.mark.parametrize(
    "name, options",
    [
        pytest.param("colour.jpg", {"quality": 70, "subsampling": 2}, id="jpeg"),
        pytest.param("colour.png", {"compress_level": 1, "pnginfo": "chunks"}, id="png-other-compression-and-chunks"),
    ],
)
def test_unchanged_files_are_copied_not_encoded_again(capsys, tmp_path: Path, name, options):
    if options.get("pnginfo") == "chunks":
        info = PngImagePlugin.PngInfo()
        info.add_text("Title", "box 3")
        info.add(b"gAMA", struct.pack(">I", 45455))
        options = dict(options, pnginfo=info)
    src = save(tmp_path / "src" / name, COLOUR, **options)
    os.utime(src, ns=(1_000_000_000_000_000_000, 1_100_000_000_123_456_789))
    assert np.array_equal(varnelle.monochrome(pixels_of(src)), pixels_of(src))

    rc, out, _ = run(capsys, tmp_path / "src", "-o", tmp_path / "out")

    assert rc == 0 and counts(out)["unchanged"] == 1
    copy = tmp_path / "out" / name
    assert digest(copy) == digest(src)
    assert copy.stat().st_mtime_ns == src.stat().st_mtime_ns


def _rgba(pixels: np.ndarray) -> np.ndarray:
    alpha = np.linspace(0, 255, pixels.shape[0] * pixels.shape[1]).reshape(pixels.shape[:2])
    return np.dstack([pixels, alpha.astype(np.uint8)])


@pytest.mark.parametrize("orientation", range(1, 9))
@pytest.mark.parametrize(
    "compression, as_written",
    [("tiff_lzw", lambda rgb: rgb), (None, lambda rgb: rgb), ("tiff_lzw", _rgba)],
    ids=["lzw", "raw", "rgba"],
)
def test_tiff_orientation_keeps_the_stored_layout_and_its_tag(capsys, tmp_path: Path, orientation, compression, as_written):
    # Pillow turns a TIFF upright as it reads it; the result must be the file's own layout,
    # fixed, with its Orientation, as 16-bit TIFFs and JPEGs are written.
    import tifffile

    stored = as_written(FADED[:, :-7])  # not square, so that a turn shows in the shape
    tags = TiffImagePlugin.ImageFileDirectory_v2()
    tags[274] = orientation
    tags.tagtype[274] = TiffTags.SHORT
    src = save(tmp_path / "scan.tif", stored, compression=compression, tiffinfo=tags)

    rc, out, _ = run(capsys, src, "-o", tmp_path / "out")

    assert rc == 0 and counts(out)["fixed"] == 1
    with tifffile.TiffFile(tmp_path / "out" / "scan.tif") as tif:
        page = tif.pages[0]
        written = page.asarray()
        tag = page.tags.get(274)
    expected = varnelle.monochrome(np.ascontiguousarray(stored[:, :, :3]))
    assert np.array_equal(written[:, :, :3], expected)
    if stored.shape[2] == 4:
        assert np.array_equal(written[:, :, 3], stored[:, :, 3])
    if orientation > 1:
        assert tag is not None and tag.value == orientation


_IPTC = b"\x1c\x02\x00\x00\x02\x00\x04\x1c\x02\x19\x00\x07archive\x1c\x02\x5a\x00\x06Leiden\x00\x00"


def _stored(path: Path, code: int) -> bytes:
    import tifffile

    with tifffile.TiffFile(path) as tif:
        tag = tif.pages.first.tags[code]
        tif.filehandle.seek(tag.valueoffset)
        return tif.filehandle.read(tag.valuebytecount)


@pytest.mark.parametrize("alpha", [False, True], ids=["RGB", "RGBA"])
@pytest.mark.parametrize("compression", ["none", "packbits", "lzw", "adobe_deflate", "zstd"])
def test_eight_bit_tiff_text_and_iptc_kept_byte_for_byte(capsys, tmp_path: Path, compression, alpha):
    import tifffile

    pixels = np.dstack([FADED, np.full(FADED.shape[:2], 255, np.uint8)]) if alpha else FADED
    longs = tuple(int(v) for v in np.frombuffer(_IPTC, "<u4"))
    source = tmp_path / "scan.tif"
    tifffile.imwrite(
        source, pixels, photometric="rgb", compression=None if compression == "none" else compression,
        extrasamples=(2,) if alpha else None, metadata=None,
        extratags=[
            (33723, 4, len(longs), longs, True),  # IPTC as LONGs, as Photoshop writes it
            (315, 2, 0, "Café".encode(), True),  # UTF-8 artist
            (270, 2, 0, "één oude foto".encode("latin-1"), True),  # Latin-1 description
        ],
    )
    rc, out, _ = run(capsys, source, "-o", tmp_path / "out")
    assert rc == 0 and counts(out)["fixed"] == 1
    result = tmp_path / "out" / "scan.tif"
    assert _stored(result, 33723) == _IPTC
    assert _stored(result, 315).rstrip(b"\0") == "Café".encode()
    assert _stored(result, 270).rstrip(b"\0") == "één oude foto".encode("latin-1")


def _png_with_chunks(path: Path, pixels: np.ndarray, before: list, after: list = (), **options) -> Path:
    import io

    buffer = io.BytesIO()
    Image.fromarray(pixels).save(buffer, "PNG", **options)
    data = buffer.getvalue()

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    first = data.index(b"IDAT") - 4
    end = data.index(b"IEND") - 4
    path.write_bytes(
        data[:first] + b"".join(chunk(k, b) for k, b in before) + data[first:end]
        + b"".join(chunk(k, b) for k, b in after) + data[end:]
    )
    return path


def _chunk_list(path: Path) -> list[tuple[bytes, bytes]]:
    data = path.read_bytes()
    pos, found = 8, []
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        found.append((data[pos + 4 : pos + 8], data[pos + 8 : pos + 8 + length]))
        pos += 12 + length
    return found


BKGD_RGB = struct.pack(">HHH", 10, 20, 30)
ASPECT = struct.pack(">IIB", 2, 1, 0)  # pixels twice as wide as high, no unit


@pytest.mark.parametrize(
    ("pixels", "before", "after", "kept", "note"),
    [
        (FADED, [(b"bKGD", BKGD_RGB), (b"pHYs", ASPECT), (b"prVt", b"private")], [(b"prVa", b"late")],
         [(b"bKGD", BKGD_RGB), (b"pHYs", ASPECT), (b"prVt", b"private"), (b"prVa", b"late")], None),
        (FADED, [(b"sBIT", b"\x07\x07\x07"), (b"tIME", struct.pack(">HBBBBB", 2020, 1, 2, 3, 4, 5)), (b"prVT", b"x")],
         [], [], "dropped sBIT chunk, tIME chunk, prVT chunk"),
        (FADED[:, :, 0], [(b"bKGD", struct.pack(">H", 200)), (b"oFFs", struct.pack(">iiB", 5, 7, 0))], [],
         [(b"bKGD", struct.pack(">H", 200)), (b"oFFs", struct.pack(">iiB", 5, 7, 0))], None),
    ],
    ids=["kept where they were", "stale ones dropped", "grey file"],
)
def test_eight_bit_png_keeps_the_chunks_pillow_does_not_write(capsys, tmp_path, pixels, before, after, kept, note):
    source = _png_with_chunks(tmp_path / "scan.png", pixels, before, after)
    rc, out, _ = run(capsys, source, "-o", tmp_path / "out", "-v")
    assert rc == 0 and counts(out)["fixed"] == 1
    written = _chunk_list(tmp_path / "out" / "scan.png")
    kinds = [k for k, _ in written]
    extra = [(k, b) for k, b in written if k not in (b"IHDR", b"IDAT", b"IEND")]
    assert extra == kept
    data_at = kinds.index(b"IDAT")
    for kind, _ in before:
        assert kind not in kinds[data_at:]
    for kind, _ in after:
        assert kinds.index(kind) > data_at
    if note:
        assert note in out


_TEXTS = [
    (b"tEXt", b"Author\x00first hand"),
    (b"tEXt", b"Author\x00second hand"),  # a keyword may come more than once
    (b"zTXt", b"Comment\x00\x00" + zlib.compress(b"kept compressed")),
    (b"iTXt", b"Title\x00\x01\x00de\x00Titel\x00" + zlib.compress("Brief an den B\u00fcrgermeister".encode())),
]


@pytest.mark.parametrize(
    ("before", "after"),
    [(_TEXTS, []), (_TEXTS[:1], _TEXTS[1:])],
    ids=["before the image data", "some after it"],
)
def test_eight_bit_png_keeps_its_text_chunks_byte_for_byte(capsys, tmp_path, before, after):
    source = _png_with_chunks(tmp_path / "scan.png", FADED, before, after)
    rc, out, _ = run(capsys, source, "-o", tmp_path / "out")
    assert rc == 0 and counts(out)["fixed"] == 1
    written = _chunk_list(tmp_path / "out" / "scan.png")
    kinds = [k for k, _ in written]
    assert [c for c in written if c[0] in (b"tEXt", b"zTXt", b"iTXt")] == _TEXTS
    for kind, body in after:
        assert written.index((kind, body)) > kinds.index(b"IDAT")


def _interlaced_png(path: Path, pixels: np.ndarray, alpha: np.ndarray | None, grey: bool) -> Path:
    import png  # pypng: Pillow writes no interlaced PNG

    planes = [pixels[:, :, :1] if grey else pixels] + ([] if alpha is None else [alpha[:, :, None]])
    data = np.concatenate(planes, axis=2)
    height, width, depth = data.shape
    with open(path, "wb") as fh:
        writer = png.Writer(width, height, greyscale=grey, alpha=alpha is not None, bitdepth=8, interlace=True)
        writer.write(fh, data.reshape(height, width * depth))
    return path


@pytest.mark.parametrize("grey", [False, True], ids=["rgb", "grey"])
@pytest.mark.parametrize("with_alpha", [False, True], ids=["opaque", "alpha"])
def test_eight_bit_interlaced_png_is_written_interlaced(capsys, tmp_path, grey, with_alpha):
    pixels = np.repeat(FADED[:, :, :1], 3, axis=2) if grey else FADED
    alpha = (np.arange(pixels.shape[0] * pixels.shape[1]) % 251).astype(np.uint8).reshape(pixels.shape[:2])
    alpha = alpha if with_alpha else None
    source = _interlaced_png(tmp_path / "scan.png", pixels, alpha, grey)
    text = (b"tEXt", b"Title\x00interlaced scan")
    data = source.read_bytes()
    at = data.index(b"IDAT") - 4
    source.write_bytes(data[:at] + struct.pack(">I", len(text[1])) + text[0] + text[1]
                       + struct.pack(">I", zlib.crc32(text[0] + text[1])) + data[at:])
    rc, out, _ = run(capsys, source, "-o", tmp_path / "out")
    assert rc == 0 and counts(out)["fixed"] == 1
    result = tmp_path / "out" / "scan.png"
    written = _chunk_list(result)
    assert written[0][0] == b"IHDR" and written[0][1][12] == 1  # Adam7, as the file was stored
    colour_type = {(True, False): 0, (False, False): 2, (True, True): 4, (False, True): 6}[grey, with_alpha]
    assert written[0][1][8:10] == bytes([8, colour_type])  # the same depth and colour type
    assert text in written
    with Image.open(result) as im:
        assert im.info.get("interlace") == 1
        assert np.array_equal(np.asarray(im.convert("RGB")), varnelle.monochrome(pixels))
        if alpha is not None:
            assert np.array_equal(np.asarray(im.getchannel("A")), alpha)


def test_eight_bit_png_not_interlaced_stays_so(capsys, tmp_path):
    source = save(tmp_path / "scan.png", FADED)
    rc, out, _ = run(capsys, source, "-o", tmp_path / "out")
    assert rc == 0 and counts(out)["fixed"] == 1
    assert _chunk_list(tmp_path / "out" / "scan.png")[0][1][12] == 0


def test_palette_background_is_dropped_with_its_colour_type(capsys, tmp_path):
    palette_image = Image.fromarray(FADED).quantize(64)
    source = tmp_path / "scan.png"
    import io

    buffer = io.BytesIO()
    palette_image.save(buffer, "PNG")
    data = buffer.getvalue()
    at = data.index(b"IDAT") - 4
    body = b"\x03"
    source.write_bytes(data[:at] + struct.pack(">I", 1) + b"bKGD" + body + struct.pack(">I", zlib.crc32(b"bKGD" + body)) + data[at:])
    rc, out, _ = run(capsys, source, "-o", tmp_path / "out", "-v")
    assert rc == 0 and counts(out)["fixed"] == 1
    assert b"bKGD" not in (tmp_path / "out" / "scan.png").read_bytes()
    assert "dropped bKGD chunk of another colour type" in out


@pytest.mark.parametrize("writer", ["tifffile", "Pillow"])
def test_jpeg_compressed_tiff_is_written_again_at_its_own_quality(capsys, tmp_path: Path, writer):
    import io

    import tifffile

    source = tmp_path / "scan.tif"
    if writer == "tifffile":  # tables in every strip, YCbCr
        tifffile.imwrite(source, FADED, photometric="rgb", compression="jpeg", compressionargs={"level": 92}, metadata=None)
    else:  # tables once, in JPEGTables
        save(source, FADED, compression="jpeg", quality=92)
    with Image.open(source) as im:
        decoded = np.asarray(im.convert("RGB"))
    rc, out, _ = run(capsys, source, "-o", tmp_path / "out")
    assert rc == 0 and counts(out)["fixed"] == 1
    written = pixels_of(tmp_path / "out" / "scan.tif").astype(float)
    error = np.sqrt(((written - varnelle.monochrome(decoded)) ** 2).mean())
    # At libtiff's default quality (75) the error was 4 to 6 levels.
    assert error < 2.5, error


@pytest.mark.parametrize(("pixels", "fixed"), [(FADED, True), (COLOUR, False)], ids=["fixed", "unchanged"])
def test_what_writing_drops_is_told_only_for_a_file_written_again(capsys, tmp_path, pixels, fixed):
    time_chunk = (b"tIME", struct.pack(">HBBBBB", 2020, 1, 2, 3, 4, 5))
    (tmp_path / "in").mkdir()
    source = _png_with_chunks(tmp_path / "in" / "scan.png", pixels, [time_chunk])
    master = tmp_path / "in" / "master.png"
    import imagecodecs

    wide = pixels.astype(np.uint16) * 257
    master.write_bytes(imagecodecs.png_encode(wide))
    data = master.read_bytes()
    at = data.index(b"IDAT") - 4
    body = b"\x0c\x0c\x0c"
    master.write_bytes(data[:at] + struct.pack(">I", 3) + b"sBIT" + body + struct.pack(">I", zlib.crc32(b"sBIT" + body)) + data[at:])
    rc, out, _ = run(capsys, tmp_path / "in", "-o", tmp_path / "out", "-v")
    assert rc == 0 and counts(out)["fixed"] == (2 if fixed else 0)
    assert ("dropped tIME chunk" in out) == fixed
    assert ("dropped sBIT chunk" in out) == fixed
    if not fixed:
        assert digest(tmp_path / "out" / "scan.png") == digest(source)


@pytest.mark.parametrize(
    ("pixels", "converted"),
    [(FADED, None), (FADED[:, :, 1], "  1 x 8-bit grey read as RGB")],
    ids=["rgb8", "grey"],
)
def test_the_summary_tells_dropped_metadata_apart_from_conversions(capsys, tmp_path, pixels, converted):
    # An RGB8 file that only lost its tIME chunk was not "not RGB8 and converted".
    time_chunk = (b"tIME", struct.pack(">HBBBBB", 2020, 1, 2, 3, 4, 5))
    source = _png_with_chunks(tmp_path / "scan.png", pixels, [time_chunk])
    rc, out, _ = run(capsys, source, "-o", tmp_path / "out")
    assert rc == 0 and counts(out)["fixed"] == 1
    lines = out.splitlines()
    blocks = {line: lines[i + 1] for i, line in enumerate(lines) if line.endswith(":") and i + 1 < len(lines)}
    assert blocks.get("varnelle: 1 file(s) were not RGB8 and were converted:") == converted
    assert blocks["varnelle: 1 file(s) with metadata left out of the result:"] == "  1 x dropped tIME chunk"


# ---------------------------------------------------------------- transparency in palette and BMP files


def _faded_scan() -> np.ndarray:
    """The bundled photograph as a faded scan with a warm cast and a little noise."""
    from varnelle_cli.demo import bundled_photo

    rng = np.random.default_rng(3)
    g = 70 + bundled_photo().astype(np.float64) / 255 * 120
    rgb = np.stack([g * 1.08, g, g * 0.85], axis=-1) + rng.normal(0, 3, g.shape + (3,))
    return np.clip(np.rint(rgb), 0, 255).astype(np.uint8)


def _hole(shape) -> np.ndarray:
    """Where the made files are transparent: a block and a scattered line of pixels."""
    mask = np.zeros(shape, bool)
    mask[12:22, 20:60] = True
    mask[100, ::7] = True
    return mask


def _grey_gif(path: Path, transparent: bool) -> Path:
    grey = np.asarray(Image.fromarray(_faded_scan()).convert("L")).copy()
    options = {"optimize": False}  # the whole grey ramp, so that Pillow reads it as L
    if transparent:
        index = int(np.setdiff1d(np.arange(256), grey)[0])
        grey[_hole(grey.shape)] = index
        options["transparency"] = index
    Image.fromarray(grey).save(path, **options)
    return path


def _colour_gif(path: Path, transparent: bool) -> Path:
    picture = Image.fromarray(_faded_scan()).quantize(255 if transparent else 256)
    if transparent:
        indices = np.asarray(picture).copy()
        indices[_hole(indices.shape)] = 255
        palette = picture.getpalette()[: 3 * 255] + [0, 255, 0]
        picture = Image.fromarray(indices, "P")
        picture.putpalette(palette)
        picture.save(path, transparency=255)
    else:
        picture.save(path)
    return path


@pytest.mark.parametrize(
    ("writer", "transparent", "mode"),
    [
        (_grey_gif, True, "L"),
        (_grey_gif, False, "L"),
        (_colour_gif, True, "P"),
        (_colour_gif, False, "P"),
    ],
    ids=["grey-transparent", "grey", "colour-transparent", "colour"],
)
def test_gif_is_written_with_the_exact_grey_and_its_transparent_pixels(capsys, tmp_path, writer, transparent, mode):
    (tmp_path / "in").mkdir()
    src = writer(tmp_path / "in" / "scan.gif", transparent)
    with Image.open(src) as im:
        assert im.mode == mode and ("transparency" in im.info) == transparent
        rgba = np.asarray(im.convert("RGBA"))
    expected = varnelle.monochrome(np.ascontiguousarray(rgba[..., :3]))
    opaque = rgba[..., 3] == 255

    rc, out, _ = run(capsys, src, "-o", tmp_path / "out")

    assert rc == 0 and counts(out)["fixed"] == 1
    result = tmp_path / "out" / "scan.gif"
    assert result.read_bytes()[:6] == (b"GIF89a" if transparent else b"GIF87a")
    with Image.open(result) as im:
        assert im.mode in ("L", "P")
        written = np.asarray(im.convert("RGBA"))
    # The same pixels transparent, and every other one the grey the fix gave it.
    assert np.array_equal(written[..., 3], rgba[..., 3])
    assert np.array_equal(written[..., :3][opaque], expected[opaque])
    assert np.unique(written[..., 0][opaque]).size == np.unique(expected[..., 0][opaque]).size > 50


@pytest.mark.parametrize(
    ("writer", "levels", "written"),
    [(_grey_gif, 255, True), (_grey_gif, 256, False), (_colour_gif, 256, True)],
    ids=["transparent-255", "transparent-256", "opaque-256"],
)
def test_a_gif_result_that_leaves_no_palette_slot_for_its_transparency_is_refused(tmp_path, writer, levels, written):
    from varnelle_cli import images

    # A GIF's own pixels leave room for its transparent index; a result with all 256
    # levels cannot come from the tool, so the writer is given one directly.
    transparent = writer is _grey_gif
    loaded = images.load_image(writer(tmp_path / "scan.gif", transparent))
    opaque = ~_hole(loaded.rgb.shape[:2]) if transparent else np.ones(loaded.rgb.shape[:2], bool)
    grey = loaded.rgb[..., 0].copy()
    grey[opaque] = np.resize(np.arange(levels, dtype=np.uint8), int(opaque.sum()))
    fixed = np.repeat(grey[..., None], 3, axis=2)
    buffer = io.BytesIO()
    if not written:
        with pytest.raises(images.ImageError, match="needs 256 grey levels and a slot for the transparent pixels"):
            images.encode_image(loaded, fixed, buffer)
        return
    images.encode_image(loaded, fixed, buffer)
    with Image.open(buffer) as im:
        rgba = np.asarray(im.convert("RGBA"))
    assert np.array_equal(rgba[..., 3] == 255, opaque)
    assert np.array_equal(rgba[..., 0][opaque], grey[opaque])


# ---------------------------------------------------------------- what a GIF holds beside its pixels


def _sub_blocks(data: bytes) -> bytes:
    return b"".join(bytes([len(data[i : i + 255])]) + data[i : i + 255] for i in range(0, len(data), 255)) + b"\0"


def _comment(text: bytes) -> bytes:
    return b"!\xfe" + _sub_blocks(text)


def _application(name: bytes, data: bytes) -> bytes:
    return b"!\xff\x0b" + name + _sub_blocks(data)


_XMP = _application(b"XMP DataXMP", b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><dc:title>Harbour</dc:title></x:xmpmeta>' + bytes(range(255, -1, -1)) + b"\0")
_LOOP = b"!\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
_RGB_ICC = _application(b"ICCRGBG1012", srgb_profile())
_GREY_ICC = _application(b"ICCRGBG1012", fake_profile(b"GRAY"))
_PLAIN_TEXT = b"!\x01" + _sub_blocks(bytes(12)) + b""
_UNKNOWN = b"!\x02" + _sub_blocks(b"whatever this is")
_LONG_COMMENT = _comment(b"Scanned 1998 by the city archive; box 14, folder 3. " * 8)  # several sub-blocks


def _gif_parts(data: bytes) -> tuple[bytes, list[bytes], bytes | None, list[bytes], bool]:
    """A GIF's screen descriptor, the extensions before its picture (its control extension
    apart), that control extension, the extensions after the picture, and whether the
    picture is interlaced."""
    at = 13 + (3 << ((data[10] & 7) + 1) if data[10] & 0x80 else 0)
    before: list[bytes] = []
    after: list[bytes] = []
    control = None
    interlaced = False
    seen = False
    while data[at] != 0x3B:
        start = at
        if data[at] == 0x2C:
            interlaced = bool(data[at + 9] & 0x40)
            at += 10 + (3 << ((data[at + 9] & 7) + 1) if data[at + 9] & 0x80 else 0) + 1
        else:
            at += 2
        while data[at]:
            at += 1 + data[at]
        at += 1
        block = data[start:at]
        if block[0] == 0x2C:
            seen = True
        elif block[1] == 0xF9 and not seen:
            control = block
        else:
            (after if seen else before).append(block)
    return data[:13], before, control, after, interlaced


def _gif_with(path: Path, picture: Image.Image, before=(), after=(), control: int | None = None, background: int = 0, aspect: int = 0, **options) -> Path:
    """``picture`` saved by Pillow, with the blocks put in around its picture, the control
    extension's packed byte set to ``control`` (its transparent bit kept) and the screen's
    background and aspect bytes."""
    buffer = io.BytesIO()
    picture.save(buffer, "GIF", optimize=False, **options)
    data = bytearray(buffer.getvalue())
    data[11], data[12] = background, aspect
    at = 13 + (3 << ((data[10] & 7) + 1))
    if control is not None:
        assert data[at : at + 2] == b"!\xf9"
        data[at + 3] = control | (data[at + 3] & 1)
    data[-1:-1] = b"".join(after)
    data[at:at] = b"".join(before)
    data[3:6] = b"89a"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(bytes(data))
    return path


def _grey_picture(transparent: bool) -> tuple[Image.Image, dict]:
    grey = np.asarray(Image.fromarray(_faded_scan()).convert("L")).copy()
    options: dict = {}
    if transparent:
        index = int(np.setdiff1d(np.arange(256), grey)[0])
        grey[_hole(grey.shape)] = index
        options["transparency"] = index
    return Image.fromarray(grey), options


def _colour_picture(transparent: bool) -> tuple[Image.Image, dict]:
    picture = Image.fromarray(_faded_scan()).quantize(255 if transparent else 256)
    if not transparent:
        return picture, {}
    indices = np.asarray(picture).copy()
    indices[_hole(indices.shape)] = 255
    palette = picture.getpalette()[: 3 * 255] + [0, 255, 0]
    picture = Image.fromarray(indices, "P")
    picture.putpalette(palette)
    return picture, {"transparency": 255}


@pytest.mark.parametrize(
    ("picture", "transparent", "interlace"),
    [
        (_grey_picture, False, True),
        (_grey_picture, False, False),  # Pillow's writer interlaces unless told not to
        (_grey_picture, True, True),
        (_colour_picture, False, True),
        (_colour_picture, True, False),
    ],
    ids=["grey", "grey-not-interlaced", "grey-transparent", "colour", "colour-transparent-not-interlaced"],
)
def test_gif_keeps_its_comments_application_extensions_and_frame_fields(capsys, tmp_path, picture, transparent, interlace):
    image, options = picture(transparent)
    options["interlace"] = interlace
    before = [_LONG_COMMENT, _LOOP, _XMP, _RGB_ICC, _application(b"MGK8BIM0000", b"8BIM\x04\x04" + bytes(10))]
    after = [_comment(b"checked 2003"), _XMP]
    # Delay 2.5 s, disposal 2 (restore to background), user-input flag set.
    src = _gif_with(tmp_path / "in" / "scan.gif", image, before, after, control=0b00001010, aspect=49, duration=2500, **options)
    source = _gif_parts(src.read_bytes())
    assert source[1] == before and source[3] == after and source[2][3] & 0b00011110 == 0b00001010
    assert source[4] == interlace
    with Image.open(src) as im:
        rgba = np.asarray(im.convert("RGBA"))
    expected = varnelle.monochrome(np.ascontiguousarray(rgba[..., :3]))

    rc, out, _ = run(capsys, src, "-o", tmp_path / "out", "-v")

    assert rc == 0 and counts(out)["fixed"] == 1
    assert "dropped" not in out
    result = (tmp_path / "out" / "scan.gif").read_bytes()
    screen, kept_before, control, kept_after, interlaced = _gif_parts(result)
    assert result[:6] == b"GIF89a"
    assert screen[12] == 49
    assert kept_before == before and kept_after == after
    assert interlaced == interlace
    assert control is not None
    assert control[3] & 0b00011110 == 0b00001010 and control[4:6] == (250).to_bytes(2, "little")
    assert bool(control[3] & 1) == transparent
    with Image.open(io.BytesIO(result)) as im:
        written = np.asarray(im.convert("RGBA"))
    opaque = rgba[..., 3] == 255
    assert np.array_equal(written[..., 3], rgba[..., 3])
    assert np.array_equal(written[..., :3][opaque], expected[opaque])


def _background_colour(data: bytes) -> tuple[int, int, int]:
    """The colour a GIF's background index names in its global palette."""
    at = 13 + 3 * data[11]
    return tuple(data[at : at + 3])


def _palette_index(image: Image.Image, where) -> int:
    """The palette index of the picture's pixels at ``where``."""
    return int(np.asarray(image)[where])


def _colour_picture_with_red(transparent: bool) -> tuple[Image.Image, dict]:
    picture = Image.fromarray(_faded_scan()).quantize(255)
    picture.putpalette(picture.getpalette()[: 3 * 255] + [255, 0, 0])
    assert 255 not in np.asarray(picture)
    return picture, {}


def _background_cases():
    grey, _ = _grey_picture(False)
    levels = np.asarray(grey)
    ink = np.unravel_index(np.argmin(levels), levels.shape)
    paper = np.unravel_index(np.argmax(levels), levels.shape)
    return [
        # A colour the picture has: the grey its pixels become.
        pytest.param(_grey_picture, False, lambda im: _palette_index(im, paper), "pixel", id="grey-paper"),
        pytest.param(_grey_picture, False, lambda im: _palette_index(im, ink), "pixel", id="grey-ink"),
        pytest.param(_colour_picture, False, lambda im: _palette_index(im, (60, 60)), "pixel", id="colour-pixel"),
        # Black and white, lighter and darker than every black and white point: black and white.
        pytest.param(_grey_picture, False, lambda im: 0, 0, id="grey-black-not-in-the-picture"),
        pytest.param(_grey_picture, False, lambda im: 255, 255, id="grey-white-not-in-the-picture"),
        # The transparent index: the written one.
        pytest.param(_grey_picture, True, lambda im: None, "transparent", id="grey-transparent"),
        pytest.param(_colour_picture, True, lambda im: None, "transparent", id="colour-transparent"),
        # A red that no pixel has: nothing tells what grey the fix would give it.
        pytest.param(_colour_picture_with_red, False, lambda im: 255, None, id="colour-unknown"),
    ]


@pytest.mark.parametrize(("picture", "transparent", "index", "becomes"), _background_cases())
def test_gif_background_names_the_colour_the_fix_gives_its_old_colour(capsys, tmp_path, picture, transparent, index, becomes):
    image, options = picture(transparent)
    background = options["transparency"] if index(image) is None else index(image)
    src = _gif_with(tmp_path / "in" / "scan.gif", image, background=background, **options)
    old_colour = _background_colour(src.read_bytes())
    old_rgb = pixels_of(src)

    rc, out, _ = run(capsys, src, "-o", tmp_path / "out", "-v")

    assert rc == 0 and counts(out)["fixed"] == 1
    result = tmp_path / "out" / "scan.gif"
    data = result.read_bytes()
    new_index, new_colour = data[11], _background_colour(data)
    with Image.open(result) as im:
        new_rgb = np.asarray(im.convert("RGB"))
        new_transparent = im.info.get("transparency")
    if becomes is None:
        assert "dropped GIF background colour" in out
        return
    assert "dropped" not in out
    if becomes == "transparent":
        assert new_index == new_transparent
    elif becomes == "pixel":
        same = (old_rgb == old_colour).all(axis=-1)
        assert same.any()
        assert set(map(tuple, new_rgb[same])) == {new_colour}
    else:
        assert new_colour == (becomes,) * 3


@pytest.mark.parametrize(
    ("before", "after", "note"),
    [
        ([_PLAIN_TEXT], [], "GIF plain-text extension (text drawn in colours of the old palette)"),
        ([_UNKNOWN], [], "GIF extension of unknown kind 0x02"),
        ([_GREY_ICC], [], "ICC profile of another colour space"),
        # What follows damage after the picture cannot be told from the damage; zeros
        # where the trailer should be hide nothing.
        ([], [b"\x99junk", _comment(b"lost")], "GIF blocks from offset {} on, where the file is damaged"),
        ([], [b"\0\0\0"], None),
    ],
    ids=["plain-text", "unknown", "grey-icc", "damaged", "padded"],
)
def test_gif_extensions_that_the_fix_makes_untrue_are_dropped_with_a_note(capsys, tmp_path, before, after, note):
    image, _ = _colour_picture(False)
    src = _gif_with(tmp_path / "in" / "scan.gif", image, [_comment(b"kept"), *before, _XMP], after)

    rc, out, _ = run(capsys, src, "-o", tmp_path / "out", "-v")

    assert rc == 0 and counts(out)["fixed"] == 1
    if note is None:
        assert "dropped" not in out
    else:
        damage = src.read_bytes().find(b"\x99junk")
        assert f"dropped {note.format(damage)}" in out
    _, kept_before, _, kept_after, _ = _gif_parts((tmp_path / "out" / "scan.gif").read_bytes())
    assert kept_before == [_comment(b"kept"), _XMP] and kept_after == []


@pytest.mark.skipif(shutil.which("exiftool") is None or shutil.which("identify") is None, reason="needs exiftool and ImageMagick")
def test_gif_metadata_that_exiftool_writes_reads_back_the_same(capsys, tmp_path):
    image, _ = _colour_picture(False)
    src = _gif_with(tmp_path / "in" / "scan.gif", image, [_LOOP], background=_palette_index(image, (60, 60)), duration=500)
    subprocess.run(
        ["exiftool", "-q", "-overwrite_original", "-Comment=Scanned 1998", "-XMP-dc:Title=Harbour at dawn",
         "-XMP-dc:Creator=A. Person", str(src)],
        check=True,
    )

    def read_back(path: Path) -> list[str]:
        found = subprocess.run(
            ["exiftool", "-s", "-s", "-Comment", "-XMP:all", "-AnimationIterations", "-Duration", "-GIFVersion", str(path)],
            capture_output=True, text=True, check=True,
        )
        return found.stdout.splitlines()

    rc, out, _ = run(capsys, src, "-o", tmp_path / "out")

    assert rc == 0 and counts(out)["fixed"] == 1
    result = tmp_path / "out" / "scan.gif"
    assert read_back(result) == read_back(src)
    assert any(line.startswith("Title: Harbour at dawn") for line in read_back(result))
    # ImageMagick reads the file whole, the comment included, and shows the background
    # as the grey its pixels became.
    shown = subprocess.run(["identify", "-format", "%c|%[fx:p{60,60}.r*255]", str(result)], capture_output=True, text=True, check=True)
    comment, grey = shown.stdout.split("|")
    assert comment == "Scanned 1998"
    assert _background_colour(result.read_bytes()) == (round(float(grey)),) * 3


def test_webp_keeps_the_colour_under_transparent_pixels(capsys, tmp_path):
    rgb = _faded_scan()
    alpha = np.where(_hole(rgb.shape[:2]), 0, 255).astype(np.uint8)
    src = save(tmp_path / "in" / "scan.webp", np.dstack([rgb, alpha]), lossless=True, exact=True)

    rc, out, _ = run(capsys, src, "-o", tmp_path / "out")

    assert rc == 0 and counts(out)["fixed"] == 1
    with Image.open(tmp_path / "out" / "scan.webp") as im:
        written = np.asarray(im)
    assert np.array_equal(written[..., 3], alpha)
    assert np.array_equal(written[..., :3], varnelle.monochrome(rgb))


def _riff_chunk(kind: bytes, body: bytes) -> bytes:
    return kind + struct.pack("<I", len(body)) + body + (b"\0" if len(body) & 1 else b"")


def _webp_chunks(data: bytes) -> list[tuple[bytes, bytes]]:
    """A WebP's chunks, (kind, body), the picture's own data apart."""
    found, at = [], 12
    while at + 8 <= len(data):
        kind, size = data[at : at + 4], struct.unpack("<I", data[at + 4 : at + 8])[0]
        if kind not in (b"VP8 ", b"VP8L", b"ALPH", b"VP8X"):
            found.append((kind, data[at + 8 : at + 8 + size]))
        at += 8 + size + (size & 1)
    return found


def _riff(chunks: list[bytes]) -> bytes:
    body = b"WEBP" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def _one_frame_animation(still: bytes, width: int, height: int) -> bytes:
    """The still's picture as the one frame of an animation: loop 3 times, a background
    colour, 0.7 s."""
    picture = still[12:]  # its VP8L chunk
    size = (width - 1).to_bytes(3, "little") + (height - 1).to_bytes(3, "little")
    return _riff([
        _riff_chunk(b"VP8X", bytes([0x02, 0, 0, 0]) + size),
        _riff_chunk(b"ANIM", bytes([30, 20, 10, 255]) + struct.pack("<H", 3)),
        _riff_chunk(b"ANMF", bytes(6) + size + (700).to_bytes(3, "little") + b"\0" + picture),
    ])


_WEBP_XMP = b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><dc:title>Harbour</dc:title></x:xmpmeta>'


@pytest.mark.parametrize(
    ("kind", "note"),
    [
        ("still", None),
        ("unknown-chunk", "WebP 'ZZZZ' chunk"),
        ("animation", "WebP animation fields (loop count, background colour and frame duration of a single frame, written as a still)"),
    ],
    ids=["still", "unknown-chunk", "animation"],
)
def test_webp_keeps_its_profile_exif_and_xmp_and_names_what_it_cannot_keep(capsys, tmp_path, kind, note):
    rgb = _faded_scan()
    exif = Image.Exif()
    exif[0x010F] = "Scanner Co"
    src = tmp_path / "in" / "scan.webp"
    if kind == "animation":
        save(src, rgb, lossless=True)
        src.write_bytes(_one_frame_animation(src.read_bytes(), rgb.shape[1], rgb.shape[0]))
    else:
        save(src, rgb, quality=90, exif=exif.tobytes(), xmp=_WEBP_XMP, icc_profile=srgb_profile())
        if kind == "unknown-chunk":
            data = src.read_bytes()
            src.write_bytes(_riff([data[12:], _riff_chunk(b"ZZZZ", b"private")]))
    with Image.open(src) as im:
        assert getattr(im, "n_frames", 1) == 1
        before = np.asarray(im.convert("RGB"))
    kept = [c for c in _webp_chunks(src.read_bytes()) if c[0] in (b"ICCP", b"EXIF", b"XMP ")]
    assert len(kept) == (0 if kind == "animation" else 3)

    rc, out, _ = run(capsys, src, "-o", tmp_path / "out", "-v")

    assert rc == 0 and counts(out)["fixed"] == 1
    result = tmp_path / "out" / "scan.webp"
    assert _webp_chunks(result.read_bytes()) == kept
    assert (f"dropped {note}" in out) if note else ("dropped" not in out)
    assert np.array_equal(pixels_of(result), varnelle.monochrome(before))


@pytest.mark.skipif(shutil.which("convert") is None, reason="needs ImageMagick's convert")
@pytest.mark.parametrize("alpha", ["-evaluate set 80%", "-fx 'i/w'"], ids=["flat", "ramp"])
def test_bmp_with_alpha_is_written_with_an_alpha_that_readers_see(capsys, tmp_path, alpha):
    rgb = _faded_scan()
    png = save(tmp_path / "scan.png", rgb)
    src = tmp_path / "in" / "scan.bmp"
    src.parent.mkdir()
    command = f"convert {png} -alpha set -channel A {alpha} +channel -define bmp:format=bmp4 {src}"
    subprocess.run(command, shell=True, check=True)
    with Image.open(src) as im:
        assert im.mode == "RGBA"
        before = np.asarray(im)

    rc, out, _ = run(capsys, src, "-o", tmp_path / "out")

    assert rc == 0 and counts(out)["fixed"] == 1
    result = tmp_path / "out" / "scan.bmp"
    with Image.open(result) as im:
        assert im.mode == "RGBA"
        written = np.asarray(im)
    assert np.array_equal(written[..., 3], before[..., 3])
    assert np.array_equal(written[..., :3], varnelle.monochrome(np.ascontiguousarray(before[..., :3])))
    # ImageMagick, another reader, sees the alpha it wrote.
    def mean_alpha(path):
        found = subprocess.run(["identify", "-format", "%A %[fx:mean.a]", str(path)], capture_output=True, text=True, check=True)
        return found.stdout

    assert mean_alpha(result) == mean_alpha(src)


# ---------------------------------------------------------------- a BMP's colour space and profile


def _bmp_fields(data: bytes) -> dict:
    """What a BMP's header says of its colour: header size, resolution, colour space
    (type, endpoints and gammas as stored), rendering intent and profile."""
    size = struct.unpack("<I", data[14:18])[0]
    fields = {"header": size, "ppm": struct.unpack("<ii", data[38:46])}
    if size >= 108:
        fields["space"] = data[70:122]
    if size >= 124:
        fields["intent"] = data[122:126]
        offset, length = struct.unpack("<II", data[126:134])
        fields["profile"] = data[14 + offset : 14 + offset + length] if length else b""
    return fields


def _grey_bmp_v5(path: Path, grey: np.ndarray, profile: bytes) -> Path:
    """An 8-bit grey BMP (a palette of the 256 greys, which Pillow reads as L) with a
    version 5 header and an embedded profile, written from scratch."""
    height, width = grey.shape
    stride = (width + 3) & ~3
    rows = np.zeros((height, stride), np.uint8)
    rows[:, :width] = grey[::-1]
    palette = bytes(b for i in range(256) for b in (i, i, i, 0))
    pixels_at = 14 + 124 + len(palette)
    profile_at = pixels_at + rows.size
    header = struct.pack("<IiiHHIIiiII", 124, width, height, 1, 8, 0, rows.size, 7874, 7874, 256, 256)
    header += bytes(16) + b"DEBM" + bytes(48) + struct.pack("<IIII", 4, profile_at - 14, len(profile), 0)
    data = b"BM" + struct.pack("<IHHI", profile_at + len(profile), 0, 0, pixels_at) + header + palette + rows.tobytes() + profile
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def _imagemagick_bmp(tmp_path: Path, options: str, patch=None) -> Path:
    # A palette of 256 colours keeps the two masses of FADED; the photograph's would have more peaks.
    picture = FADED if "Palette" in options else _faded_scan()
    png = save(tmp_path / "scan.png", picture, dpi=(300, 300), icc_profile=srgb_profile())
    src = tmp_path / "in" / "scan.bmp"
    src.parent.mkdir(exist_ok=True)
    subprocess.run(f"convert {png} {options} {src}", shell=True, check=True)
    if patch is not None:
        src.write_bytes(patch(bytearray(src.read_bytes())))
    return src


def _calibrated(data: bytearray) -> bytes:
    # Calibrated RGB: type 0, endpoints of sRGB's primaries and a gamma of 2.2 per channel (16.16).
    data[70:74] = bytes(4)
    data[74:110] = struct.pack("<9i", 0x28F5C28, 0x151EB852, 0x1C28F5C, 0x13333333, 0x26666666, 0x6666666, 0x999999A, 0x3D70A3D, 0x3C28F5C3)
    data[110:122] = struct.pack("<3I", 0x23333, 0x23333, 0x23333)
    return bytes(data)


def _linked_profile(data: bytearray) -> bytes:
    # A profile named by its file, in place of the embedded one (which ends the file).
    offset = struct.unpack("<I", data[126:130])[0]
    name = b"C:\\Windows\\System32\\spool\\drivers\\color\\scanner.icc\0"
    data[70:74] = b"KNIL"
    data[130:134] = struct.pack("<I", len(name))
    data[14 + offset :] = name
    data[2:6] = struct.pack("<I", len(data))
    return bytes(data)


def _grey_profile(data: bytearray) -> bytes:
    offset = struct.unpack("<I", data[126:130])[0]
    data[14 + offset + 16 : 14 + offset + 20] = b"GRAY"
    return bytes(data)


@pytest.mark.skipif(shutil.which("convert") is None, reason="needs ImageMagick's convert")
@pytest.mark.parametrize(
    ("options", "patch", "kept"),
    [
        ("", None, True),  # version 5, the profile embedded
        ("-alpha set -channel A -evaluate set 80% +channel", None, True),  # the same with alpha
        ("-colors 256 -type Palette -profile {icc}", None, True),  # 8-bit RLE palette
        ("-define bmp:format=bmp4 +profile icc", None, True),  # version 4: sRGB
        ("-define bmp:format=bmp4 +profile icc", _calibrated, True),
        ("", _linked_profile, True),
        ("", _grey_profile, False),
    ],
    ids=["v5-profile", "v5-profile-alpha", "v5-palette", "v4-srgb", "v4-calibrated", "v5-linked", "grey-profile"],
)
def test_bmp_keeps_its_colour_space_and_profile(capsys, tmp_path, options, patch, kept):
    icc = tmp_path / "srgb.icc"
    icc.write_bytes(srgb_profile())
    src = _imagemagick_bmp(tmp_path, options.format(icc=icc), patch)
    before = _bmp_fields(src.read_bytes())
    assert before["header"] in (108, 124) and before["ppm"] == (11811, 11811)
    with Image.open(src) as im:
        rgba = np.asarray(im.convert("RGBA"))

    rc, out, _ = run(capsys, src, "-o", tmp_path / "out", "-v")

    assert rc == 0 and counts(out)["fixed"] == 1
    result = tmp_path / "out" / "scan.bmp"
    after = _bmp_fields(result.read_bytes())
    if kept:
        assert "dropped" not in out
        assert after == before
    else:
        assert "dropped ICC profile of another colour space" in out
        assert after == {"header": 40, "ppm": (11811, 11811)}
    with Image.open(result) as im:
        written = np.asarray(im.convert("RGBA"))
    assert np.array_equal(written[..., 3], rgba[..., 3])
    assert np.array_equal(written[..., :3], varnelle.monochrome(np.ascontiguousarray(rgba[..., :3])))
    if before.get("profile") and kept and before["space"][:4] == b"DEBM":
        # ImageMagick, another reader, finds the profile in the result.
        found = subprocess.run(["convert", str(result), "icc:-"], capture_output=True, check=True)
        assert found.stdout == before["profile"]


def test_grey_bmp_keeps_its_version_5_header_and_profile(capsys, tmp_path):
    grey = np.asarray(Image.fromarray(_faded_scan()).convert("L"))
    src = _grey_bmp_v5(tmp_path / "in" / "scan.bmp", grey, srgb_profile())
    with Image.open(src) as im:
        assert im.mode == "L" and np.array_equal(np.asarray(im), grey)
    before = _bmp_fields(src.read_bytes())

    rc, out, _ = run(capsys, src, "-o", tmp_path / "out", "-v")

    assert rc == 0 and counts(out)["fixed"] == 1 and "dropped" not in out
    result = tmp_path / "out" / "scan.bmp"
    assert _bmp_fields(result.read_bytes()) == before
    with Image.open(result) as im:
        assert im.mode == "L"
        written = np.asarray(im)
    assert np.array_equal(written, varnelle.monochrome(np.repeat(grey[..., None], 3, axis=2))[..., 0])


@pytest.mark.parametrize("alpha", [False, True], ids=["RGB", "RGBA"])
@pytest.mark.parametrize("dpi", [None, (300, 150)], ids=["none", "300x150"])
def test_bmp_keeps_its_resolution_or_the_lack_of_one(capsys, tmp_path, dpi, alpha):
    rgb = _faded_scan()
    pixels = np.dstack([rgb, np.full(rgb.shape[:2], 200, np.uint8)]) if alpha else rgb
    src = save(tmp_path / "in" / "scan.bmp", pixels, **({"dpi": dpi} if dpi else {}))
    data = bytearray(src.read_bytes())
    if dpi is None:
        data[38:46] = bytes(8)  # Pillow writes 96 dpi when given none
        src.write_bytes(bytes(data))
    if alpha:
        # Pillow's own RGBA BMP names no alpha; one that names it, as ImageMagick's do.
        from varnelle_cli import images

        src.write_bytes(images._bmp_with_alpha(rgb, pixels[..., 3], dpi))
        if dpi is None:
            data = bytearray(src.read_bytes())
            data[38:46] = bytes(8)
            src.write_bytes(bytes(data))
    ppm = struct.unpack("<ii", src.read_bytes()[38:46])

    rc, out, _ = run(capsys, src, "-o", tmp_path / "out")

    assert rc == 0 and counts(out)["fixed"] == 1
    assert struct.unpack("<ii", (tmp_path / "out" / "scan.bmp").read_bytes()[38:46]) == ppm


# WhitePoint (D65 as 3127/10000 and 329/1000: libtiff would write back 0.3127 as a
# float's nearest fraction), primaries in hundredths (a reduced fraction would make
# 64/100 16/25) and page 3 of 7; each as the file stores it.
_COLOUR_AND_PAGE_TAGS = {
    318: (5, 2, (3127, 10000, 329, 1000)),
    319: (5, 6, (64, 100, 33, 100, 30, 100, 60, 100, 15, 100, 6, 100)),
    297: (3, 2, (2, 7)),
}


# Compressions whose data the predictor applies to; the others have none to keep.
_PREDICTED = ("lzw", "adobe_deflate", "zstd")


def _page_tiff(path: Path, bits: int, mode: str, compression: str, byteorder: str = "<", kept: bool = True) -> Path:
    """FADED (its red channel for grey) as a TIFF made by tifffile; with ``kept``, with the
    horizontal-differencing predictor and the colour and page tags."""
    import tifffile

    path.parent.mkdir(parents=True, exist_ok=True)
    colour = FADED if mode.startswith("RGB") else FADED[:, :, 0]
    samples = colour.astype(np.uint16) * 257 if bits == 16 else colour
    alpha = mode.endswith("A")
    if alpha:
        samples = np.dstack([samples, np.full(FADED.shape[:2], np.iinfo(samples.dtype).max, samples.dtype)])
    tifffile.imwrite(
        path, samples, byteorder=byteorder, photometric="rgb" if mode.startswith("RGB") else "minisblack",
        compression=None if compression == "none" else compression,
        predictor=2 if kept and compression in _PREDICTED else None, extrasamples=(2,) if alpha else None, metadata=None,
        extratags=[(code, kind, count, value, True) for code, (kind, count, value) in _COLOUR_AND_PAGE_TAGS.items()] if kept else [],
    )
    return path


@pytest.mark.parametrize("byteorder", ["<", ">"], ids=["II", "MM"])
@pytest.mark.parametrize("compression", [*_PREDICTED, "packbits", "none"])
@pytest.mark.parametrize(
    "bits, mode",
    [(8, "RGB"), (8, "L"), (8, "RGBA"), (8, "LA"), (16, "RGB"), (16, "L")],
    ids=["8-bit RGB", "8-bit grey", "8-bit RGBA (Pillow)", "8-bit grey+alpha (Pillow)", "16-bit RGB", "16-bit grey"],
)
def test_tiff_keeps_its_predictor_white_point_primaries_and_page_number(capsys, tmp_path: Path, bits, mode, compression, byteorder):
    import tifffile

    src = _page_tiff(tmp_path / "in" / "scan.tif", bits, mode, compression, byteorder)
    plain = _page_tiff(tmp_path / "plain" / "scan.tif", bits, mode, compression, byteorder, kept=False)
    for folder, out in ((src.parent, "out"), (plain.parent, "plain_out")):
        rc, stdout, _ = run(capsys, folder, "-o", tmp_path / out)
        assert rc == 0 and counts(stdout)["fixed"] == 1
    with tifffile.TiffFile(src) as before, tifffile.TiffFile(tmp_path / "out" / "scan.tif") as after:
        page = after.pages.first
        assert page.compression == before.pages.first.compression
        assert page.bitspersample == bits
        assert page.predictor == (tifffile.PREDICTOR.HORIZONTAL if compression in _PREDICTED else tifffile.PREDICTOR.NONE)
        assert {code: (int(page.tags[code].dtype), page.tags[code].count, page.tags[code].value) for code in _COLOUR_AND_PAGE_TAGS} == _COLOUR_AND_PAGE_TAGS
        written = page.asarray()
    # The same pixels as the fix writes for the file without predictor and tags, and
    # libtiff (Pillow's reading) undoes the predictor the same way.
    assert np.array_equal(written, tifffile.imread(tmp_path / "plain_out" / "scan.tif"))
    assert not np.array_equal(written, tifffile.imread(src))
    if bits == 8:
        with Image.open(tmp_path / "out" / "scan.tif") as im:
            assert np.array_equal(np.asarray(im), written)


@pytest.mark.skipif(shutil.which("convert") is None or shutil.which("exiftool") is None, reason="needs ImageMagick and exiftool")
@pytest.mark.parametrize("compression", ["lzw", "zip"])
@pytest.mark.parametrize("depth", [8, 16])
@pytest.mark.parametrize("colour", ["rgb", "grey"])
def test_imagemagick_tiff_tags_read_back_the_same_with_exiftool(capsys, tmp_path: Path, colour, depth, compression):
    png = save(tmp_path / "faded.png", FADED if colour == "rgb" else FADED[:, :, 0])
    src = tmp_path / "in" / "scan.tif"
    src.parent.mkdir()
    subprocess.run(
        ["convert", str(png), "-depth", str(depth), "-compress", compression, "-define", "tiff:predictor=2", str(src)],
        check=True,
    )
    rc, out, _ = run(capsys, src, "-o", tmp_path / "out")
    assert rc == 0 and counts(out)["fixed"] == 1

    def tags(path: Path) -> dict[str, str]:
        names = ["-Compression", "-Predictor", "-WhitePoint", "-PrimaryChromaticities", "-PageNumber", "-BitsPerSample"]
        done = subprocess.run(["exiftool", "-n", "-s", "-s", *names, str(path)], capture_output=True, text=True, check=True)
        return dict(line.split(": ", 1) for line in done.stdout.splitlines())

    before = tags(src)
    # ImageMagick writes a page number into every TIFF, and the sRGB primaries into RGB ones.
    expected = {"Predictor", "PageNumber"} | ({"WhitePoint", "PrimaryChromaticities"} if colour == "rgb" else set())
    assert expected <= before.keys() and before["Predictor"] == "2"
    assert tags(tmp_path / "out" / "scan.tif") == before


@pytest.mark.parametrize("compression", ["lzw", "zstd"], ids=["tifffile writer", "Pillow writer"])
@pytest.mark.parametrize(
    "bigtiff, kind, value",
    [(True, 16, (2, 7)), (False, 2, b"2 7")],
    ids=["BigTIFF LONG8", "text"],
)
def test_a_page_number_stored_as_no_numbers_is_dropped_with_a_note(capsys, tmp_path: Path, compression, bigtiff, kind, value):
    import tifffile

    src = tmp_path / "in" / "scan.tif"
    src.parent.mkdir()
    tifffile.imwrite(
        src, FADED, bigtiff=bigtiff, photometric="rgb", compression=compression, metadata=None,
        extratags=[(297, kind, 0 if kind == 2 else len(value), value, True)],
    )
    rc, out, err = run(capsys, "-v", src, "-o", tmp_path / "out")
    assert rc == 0 and counts(out)["fixed"] == 1
    assert f"dropped PageNumber, stored as TIFF type {kind} rather than as numbers" in err
    with tifffile.TiffFile(tmp_path / "out" / "scan.tif") as tif:
        assert 297 not in tif.pages.first.tags
        assert np.array_equal(tif.pages.first.asarray(), pixels_of(tmp_path / "out" / "scan.tif"))


# Tags of scanner, archive and map software beside the picture: the still-true ones go
# back as stored, the others are named in the file's note.
_STILL_TRUE = [
    (286, 5, 1, (3, 2)),  # XPosition, a rational
    (18246, 3, 1, (4,)),  # Rating
    (40091, 1, 12, "Oude haven".encode("utf-16-le")[:12]),  # XPTitle, UCS-2 bytes
    (33550, 12, 3, (0.5, 0.25, 0.0)),  # ModelPixelScale
    (34735, 3, 8, (1, 1, 0, 1, 1024, 0, 1, 2)),  # GeoKeyDirectory
    (34737, 2, 0, b"WGS 84|"),  # GeoAsciiParams
]
_UNLISTED = [
    (37724, 7, 16, b"8BIMlayers of old"),  # ImageSourceData: Photoshop's layers
    (50341, 7, 12, b"PrintIM\x000300"),
    (65000, 2, 0, b"box 12"),
]
_UNLISTED_NOTE = "dropped TIFF tags 37724 (ImageSourceData), 50341 (PrintImageMatching), 65000"


def _tagged_tiff(path: Path, pixels: np.ndarray, tags, **options) -> Path:
    import tifffile

    extratags = [(code, kind, count if kind != 2 else 0, value, True) for code, kind, count, value in tags]
    tifffile.imwrite(path, pixels, extratags=extratags, metadata=None, **options)
    return path


def _stored_values(path: Path) -> dict[int, object]:
    import tifffile

    with tifffile.TiffFile(path) as tif:
        return {t.code: (_stored(path, t.code) if t.dtype == 2 else t.value) for t in tif.pages.first.tags}


@pytest.mark.parametrize(
    "pixels, options",
    [
        pytest.param(FADED, {"photometric": "rgb"}, id="8-bit-pillow"),
        pytest.param(FADED, {"photometric": "rgb", "compression": "lzw"}, id="8-bit-lzw-threads"),
        pytest.param(FADED[:, :, 0], {"photometric": "minisblack", "compression": "packbits"}, id="8-bit-grey"),
        pytest.param(FADED, {"photometric": "rgb", "tile": (16, 16)}, id="8-bit-tiles"),
        pytest.param(FADED, {"photometric": "rgb", "compression": "jpeg"}, id="8-bit-jpeg"),
        pytest.param(FADED.astype(np.uint16) * 257, {"photometric": "rgb", "compression": "zlib"}, id="16-bit"),
    ],
)
def test_tiff_tags_beside_the_listed_ones_are_kept_when_still_true_else_named(capsys, tmp_path, pixels, options):
    source = _tagged_tiff(tmp_path / "scan.tif", pixels, _STILL_TRUE + _UNLISTED, **options)
    report = tmp_path / "plan.jsonl"
    rc, out, _ = run(capsys, source, "-o", tmp_path / "out", "--report", report)
    assert rc == 0 and counts(out)["fixed"] == 1
    before, after = _stored_values(source), _stored_values(tmp_path / "out" / "scan.tif")
    for code, *_ in _STILL_TRUE:
        assert after[code] == before[code], code
    assert not {code for code, *_ in _UNLISTED} & set(after)
    record = json.loads(report.read_text())
    assert _UNLISTED_NOTE in record["conversion"].split("; ")


@pytest.mark.parametrize(
    "pixels, ranges, note",
    [
        pytest.param(FADED, [(280, 3, 3, (0, 0, 0)), (281, 3, 3, (255, 255, 255))], None, id="full-8"),
        pytest.param(FADED, [(281, 3, 3, (200, 200, 200))], "dropped TIFF tag 281 (MaxSampleValue)", id="narrow-8"),
        pytest.param(FADED.astype(np.uint16) * 257, [(281, 3, 3, (65535,) * 3)], None, id="full-16"),
        pytest.param(FADED.astype(np.uint16) * 257, [(280, 3, 3, (90,) * 3)], "dropped TIFF tag 280 (MinSampleValue)", id="narrow-16"),
    ],
)
def test_a_declared_sample_range_is_named_only_when_the_fix_makes_it_untrue(capsys, tmp_path, pixels, ranges, note):
    source = _tagged_tiff(tmp_path / "scan.tif", pixels, ranges, photometric="rgb", compression="lzw")
    report = tmp_path / "plan.jsonl"
    rc, out, _ = run(capsys, source, "-o", tmp_path / "out", "--report", report)
    assert rc == 0 and counts(out)["fixed"] == 1
    conversion = json.loads(report.read_text())["conversion"] or ""
    notes = [n for n in conversion.split("; ") if n.startswith("dropped TIFF tag")]
    assert notes == ([note] if note else [])


def _exif_types(path: Path) -> dict[tuple[int, int], int]:
    """(directory, tag) -> stored type of every entry of a TIFF's EXIF, Interoperability and
    GPS directories, as a reader of its own finds them."""
    found = {}
    with open(path, "rb") as fh:
        with Image.open(fh) as im:
            first = dict(im.tag_v2)
        head = fh.seek(0) or fh.read(8)

        def walk(group: int, offset: int) -> None:
            directory = TiffImagePlugin.ImageFileDirectory_v2(ifh=head, group=group)
            fh.seek(offset)
            directory.load(fh)
            for code in directory:
                found[group, code] = directory.tagtype[code]
                if (group, code) == (34665, 40965):
                    walk(40965, directory[code])

        for group in (34665, 34853):
            if group in first:
                walk(group, first[group])
    return found


@pytest.mark.skipif(shutil.which("exiftool") is None, reason="needs exiftool")
@pytest.mark.parametrize(
    "pixels, compression",
    [
        pytest.param(FADED, None, id="8-bit-pillow"),
        pytest.param(FADED, "lzw", id="8-bit-lzw-threads"),
        pytest.param(FADED.astype(np.uint16) * 257, "zlib", id="16-bit"),
    ],
)
def test_tiff_exif_entries_keep_the_types_they_were_stored_as(capsys, tmp_path, pixels, compression):
    import tifffile

    source = tmp_path / "scan.tif"
    tifffile.imwrite(source, pixels, photometric="rgb", compression=compression, metadata=None)
    subprocess.run(
        ["exiftool", "-q", "-overwrite_original", "-ComponentsConfiguration=1 2 3 0", "-ExifVersion=0232",
         "-DateTimeOriginal=1998:07:14 10:20:30", "-UserComment=Café", "-InteropIndex=R98",
         "-GPSLatitude=48.5", "-GPSLatitudeRef=N", str(source)],
        check=True, capture_output=True,
    )

    def warnings_of(path: Path) -> list[str]:
        found = subprocess.run(["exiftool", "-validate", "-warning", "-a", "-s", "-s", str(path)], capture_output=True, text=True, check=True)
        return sorted(line for line in found.stdout.splitlines() if line.startswith("Warning"))

    rc, out, _ = run(capsys, source, "-o", tmp_path / "out")
    assert rc == 0 and counts(out)["fixed"] == 1
    result = tmp_path / "out" / "scan.tif"
    stored = _exif_types(source)
    assert stored[34665, 0x9101] == TiffTags.UNDEFINED and (40965, 1) in stored
    assert _exif_types(result) == stored
    # "Non-standard format (int8u) for ExifIFD 0x9101 ComponentsConfiguration" came with BYTE.
    assert warnings_of(result) == warnings_of(source)


_NIKON_NOTE = b"Nikon\0\x02\x10\0\0" + b"II*\0\x08\0\0\0" + b"\x01\x00" + struct.pack("<HHII", 1, 7, 4, 0x30313230) + b"\0" * 4
_FUJIFILM_NOTE = b"FUJIFILM\x0c\0\0\0" + b"\x01\x00" + struct.pack("<HHII", 0, 7, 4, 0x30313330) + b"\0" * 4
# Canon's kind: a bare directory whose values lie at offsets from the file's header.
_HEADER_RELATIVE_NOTE = b"\x01\x00" + struct.pack("<HHII", 6, 2, 24, 0x200) + b"\0" * 4


@pytest.mark.parametrize(
    "note, kept",
    [
        pytest.param(_NIKON_NOTE, True, id="nikon-own-header"),
        pytest.param(_FUJIFILM_NOTE, True, id="fujifilm-from-its-start"),
        pytest.param(_HEADER_RELATIVE_NOTE, False, id="from-the-file-header"),
    ],
)
def test_tiff_maker_note_is_kept_only_where_its_offsets_stay_true(capsys, tmp_path, note, kept):
    tags = TiffImagePlugin.ImageFileDirectory_v2()
    tags[271] = "Camera Co"
    tags[34665] = {0x9003: "1998:07:14 10:20:30", 37500: note}
    tags.tagtype[34665] = TiffTags.LONG
    source = save(tmp_path / "scan.tif", FADED, tiffinfo=tags)  # Pillow's own writer writes the EXIF
    with Image.open(source) as im:
        assert im.getexif().get_ifd(0x8769)[37500] == note
    report = tmp_path / "plan.jsonl"
    rc, out, _ = run(capsys, source, "-o", tmp_path / "out", "--report", report)
    assert rc == 0 and counts(out)["fixed"] == 1
    with Image.open(tmp_path / "out" / "scan.tif") as im:
        exif = im.getexif().get_ifd(0x8769)
    assert exif[0x9003] == "1998:07:14 10:20:30"
    assert exif.get(37500) == (note if kept else None)
    dropped = f"dropped EXIF MakerNote ({len(note)} bytes), whose offsets count from the old file's start"
    assert (dropped in (json.loads(report.read_text())["conversion"] or "").split("; ")) == (not kept)
