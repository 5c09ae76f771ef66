"""16-bit TIFF and PNG files read and written back at full precision, with their metadata.

The files are written by independent writers (tifffile, libpng through
imagecodecs, pypng, Pillow) from real pictures widened to 16 bits with
sub-level detail, so that a reader that drops the low byte shows.
"""

from __future__ import annotations

import struct
import zlib
from pathlib import Path

import imagecodecs
import numpy as np
import png
import pytest
import tifffile
from PIL import Image, ImageCms
from skimage import data as skdata

from varnelle_cli import deep

# ---------------------------------------------------------------- pictures


def _widen(img8: np.ndarray, seed: int) -> np.ndarray:
    """A real 8-bit picture at 16 bits, with a random low byte (detail between the levels)."""
    rng = np.random.default_rng(seed)
    wide = img8.astype(np.uint32) * 256 + rng.integers(0, 256, img8.shape)
    return np.clip(wide, 0, 65535).astype(np.uint16)


def grey16(seed: int = 0) -> np.ndarray:
    return _widen(skdata.camera()[::8, ::8], seed)  # 64 x 64


def rgb16(seed: int = 0) -> np.ndarray:
    return _widen(skdata.astronaut()[::8, ::8], seed)  # 64 x 64 x 3


def alpha16(shape: tuple[int, int], seed: int = 5) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return rng.integers(0, 65536, shape, dtype=np.uint16)


def _srgb_profile() -> bytes:
    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


SRGB = _srgb_profile()  # made once: the header carries the time of making


def srgb_profile() -> bytes:
    return SRGB


def grey_profile() -> bytes:
    """A minimal ICC header naming the grey colour space."""
    header = bytearray(128)
    header[0:4] = (128).to_bytes(4, "big")
    header[12:16] = b"mntr"
    header[16:20] = b"GRAY"
    header[36:40] = b"acsp"
    return bytes(header)


def chunk(kind: bytes, payload: bytes) -> bytes:
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))


def with_chunks(blob: bytes, before: list[bytes], after: list[bytes] = ()) -> bytes:
    """A PNG with extra chunks after IHDR and before IEND."""
    ihdr_end = 8 + 25
    iend = blob.rindex(b"IEND") - 4
    return blob[:ihdr_end] + b"".join(before) + blob[ihdr_end:iend] + b"".join(after) + blob[iend:]


def png_chunk_list(path: Path) -> list[tuple[bytes, bytes]]:
    blob = path.read_bytes()
    return [(k, d) for k, d, _ in deep._png_chunks(blob)]


def ihdr(path: Path) -> tuple[int, int]:
    """(bit depth, colour type) of a PNG file."""
    head = path.read_bytes()[:33]
    return head[24], head[25]


# ---------------------------------------------------------------- TIFF


TIFF_CASES = {
    # name: (samples, tifffile write options, tags expected back)
    "rgb deflate+predictor, little-endian, text tags": (
        rgb16(),
        dict(
            photometric="rgb",
            compression="zlib",
            predictor=2,
            description="Scan 14 \u2013 caf\xe9".encode("utf-8"),
            software="ScanStation 3",
            resolution=(118.11, 118.11),
            resolutionunit="CENTIMETER",
            iccprofile=srgb_profile(),
            extratags=[(271, 2, 0, "Epson", True), (274, 3, 1, 6, True), (700, 1, 9, b"<x:xmp/>", True)],
        ),
        {270, 271, 274, 282, 283, 296, 305, 700, 34675},
    ),
    "grey lzw, big-endian, tiled": (
        grey16(),
        dict(photometric="minisblack", compression="lzw", tile=(32, 32), byteorder=">",
             extratags=[(33432, 2, 0, "(c) Archive", True)]),
        {33432},
    ),
    "rgba planar, uncompressed, strips": (
        np.dstack([rgb16(1), alpha16((64, 64))]),
        dict(photometric="rgb", planarconfig="separate", extrasamples=[2], rowsperstrip=16,
             resolution=(300, 300), resolutionunit="INCH"),
        {282, 283, 296, 338},
    ),
    "grey with alpha, packbits": (
        np.dstack([grey16(2), alpha16((64, 64))]),
        dict(photometric="minisblack", compression="packbits", extrasamples=[2]),
        {338},
    ),
}


def _write_tiff(path: Path, samples: np.ndarray, opts: dict) -> None:
    opts = dict(opts)
    byteorder = opts.pop("byteorder", "<")
    if "iccprofile" in opts:  # as a tag: the oldest tifffile taken has no such argument
        icc = opts.pop("iccprofile")
        opts["extratags"] = [*opts.get("extratags", ()), (34675, 7, len(icc), icc, True)]
    data = samples
    if opts.get("planarconfig") == "separate":
        data = np.ascontiguousarray(np.moveaxis(samples, -1, 0))
    with tifffile.TiffWriter(path, byteorder=byteorder) as w:
        w.write(data, metadata=None, **opts)


def _tiff_tags(path: Path) -> dict[int, object]:
    with tifffile.TiffFile(path) as tif:
        return {t.code: t.value for t in tif.pages.first.tags.values()}


def _tiff_samples(path: Path) -> np.ndarray:
    with tifffile.TiffFile(path) as tif:
        page = tif.pages.first
        a = page.asarray()
        if page.axes.startswith("S"):
            a = np.moveaxis(a, 0, -1)
        return a if a.ndim == 3 else a[:, :, None]


@pytest.mark.parametrize("name", list(TIFF_CASES))
def test_tiff_round_trip_keeps_depth_layout_and_tags(tmp_path, name):
    samples, opts, expected_tags = TIFF_CASES[name]
    src = tmp_path / "in.tif"
    _write_tiff(src, samples, opts)
    samples = samples.reshape(64, 64, -1)
    assert deep.sniff(src) == "TIFF"
    image = deep.read(src)
    colour = 1 if opts["photometric"] == "minisblack" else 3
    assert image.grey == (colour == 1)
    assert np.array_equal(image.rgb, np.repeat(samples[:, :, :colour], 3 // colour, axis=2))
    out = tmp_path / "out.tif"
    out.write_bytes(deep.encode(image, image.rgb))
    assert np.array_equal(_tiff_samples(out), samples)
    before, after = _tiff_tags(src), _tiff_tags(out)
    for code in expected_tags | {258, 259, 262, 277, 284, 317, 322}:
        assert after.get(code) == before.get(code), code
    with tifffile.TiffFile(src) as a, tifffile.TiffFile(out) as b:
        assert a.byteorder == b.byteorder
        assert a.pages.first.is_tiled == b.pages.first.is_tiled


@pytest.mark.parametrize(
    ("compression", "code", "note"),
    [
        ("zstd", 50000, None),
        ("lzma", 34925, None),
        ("deflate", 32946, None),
        ("jpeg2000", 8, "written with Deflate compression instead of JPEG2000"),
    ],
)
def test_tiff_compression_kept_or_replaced_by_deflate(tmp_path, compression, code, note):
    src = tmp_path / "in.tif"
    samples = rgb16(8)
    tifffile.imwrite(src, samples, photometric="rgb", compression=compression, metadata=None)
    image = deep.read(src)
    assert image.notes == ([note] if note else [])
    out = tmp_path / "out.tif"
    out.write_bytes(deep.encode(image, image.rgb))
    with tifffile.TiffFile(out) as tif:
        assert int(tif.pages.first.compression) == code
    assert np.array_equal(_tiff_samples(out), samples)


def test_tiff_non_ascii_description_kept_byte_for_byte(tmp_path):
    src = tmp_path / "in.tif"
    text = "Fotografie \u010c. 7, \xfcberarbeitet".encode("utf-8")
    _write_tiff(src, grey16(), dict(photometric="minisblack", description=text))
    out = tmp_path / "out.tif"
    image = deep.read(src)
    out.write_bytes(deep.encode(image, image.rgb))
    with tifffile.TiffFile(out) as tif:
        tag = tif.pages.first.tags[270]
        tif.filehandle.seek(tag.valueoffset)
        assert tif.filehandle.read(tag.valuebytecount).rstrip(b"\x00") == text


def test_tiff_icc_profile_of_another_space_dropped_with_a_note(tmp_path):
    src = tmp_path / "in.tif"
    _write_tiff(src, grey16(), dict(photometric="minisblack", iccprofile=srgb_profile()))
    image = deep.read(src)
    assert "dropped ICC profile of another colour space" in image.notes
    out = tmp_path / "out.tif"
    out.write_bytes(deep.encode(image, image.rgb))
    assert 34675 not in _tiff_tags(out)


def test_pillow_written_16_bit_grey_tiff_read_exactly(tmp_path):
    g = grey16(3)
    src = tmp_path / "pillow.tif"
    Image.fromarray(g).save(src, compression="tiff_lzw")
    image = deep.read(src)
    assert image.grey and np.array_equal(image.rgb[:, :, 2], g)


def test_tiff_without_resolution_written_without_one(tmp_path):
    # Pillow writes no resolution unless told; tifffile would add 1 x 1 with no unit.
    src = tmp_path / "pillow.tif"
    Image.fromarray(grey16(4)).save(src, compression="tiff_lzw")
    assert not {282, 283, 296} & set(_tiff_tags(src))
    image = deep.read(src)
    out = tmp_path / "out.tif"
    out.write_bytes(deep.encode(image, image.rgb))
    assert not {282, 283, 296} & set(_tiff_tags(out))
    assert np.array_equal(_tiff_samples(out)[:, :, 0], grey16(4))


@pytest.mark.parametrize(
    ("samples", "photometric", "why"),
    [
        (grey16().astype(np.uint8), "minisblack", "8-bit"),
        (grey16().astype(np.int16), "minisblack", "signed"),
        (np.dstack([rgb16(), alpha16((64, 64)), alpha16((64, 64))]), "rgb", "two extra samples"),
        (np.stack([grey16(), grey16(1)]), "minisblack", "two pages"),
    ],
)
def test_tiffs_not_for_the_16_bit_path_are_left_to_the_8_bit_one(tmp_path, samples, photometric, why):
    src = tmp_path / "in.tif"
    tifffile.imwrite(src, samples, photometric=photometric, metadata=None,
                     **({"extrasamples": [2, 2]} if why == "two extra samples" else {}))
    assert deep.sniff(src) is None


# ---------------------------------------------------------------- PNG


def _itxt(key: str, text: str) -> bytes:
    return key.encode("latin-1") + b"\x00\x00\x00\x00\x00" + text.encode("utf-8")


def _iccp(profile: bytes) -> bytes:
    return b"scanner\x00\x00" + zlib.compress(profile)


PNG_KEPT = [
    chunk(b"gAMA", struct.pack(">I", 45455)),
    chunk(b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)),
    chunk(b"pHYs", struct.pack(">IIB", 23622, 23622, 1)),
    chunk(b"tEXt", b"Title\x00Letter from the mayor"),
    chunk(b"iTXt", _itxt("Description", "Brief an den B\xfcrgermeister \u2013 1912")),
    chunk(b"eXIf", b"MM\x00*\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00"),
    chunk(b"prVt", b"private, safe to copy"),
]
PNG_DROPPED = [
    chunk(b"tIME", struct.pack(">HBBBBB", 2024, 5, 6, 7, 8, 9)),
    chunk(b"sBIT", b"\x0c"),
    chunk(b"prVT", b"private, unsafe to copy"),
]
PNG_AFTER = [chunk(b"zTXt", b"Comment\x00\x00" + zlib.compress(b"written after the image data"))]


def _kept_payloads(path: Path) -> dict[bytes, list[bytes]]:
    out: dict[bytes, list[bytes]] = {}
    for kind, payload in png_chunk_list(path):
        out.setdefault(kind, []).append(payload)
    return out


PNG_CASES = {
    # name: (samples as written, extra chunks before IDAT, colour type)
    "grey": (grey16().reshape(64, 64, 1), [chunk(b"iCCP", _iccp(grey_profile()))], 0),
    "grey+alpha": (np.dstack([grey16(), alpha16((64, 64))]), [], 4),
    "rgb": (rgb16(), [chunk(b"sRGB", b"\x00"), chunk(b"bKGD", struct.pack(">3H", 65535, 32768, 1))], 2),
    "rgba": (np.dstack([rgb16(), alpha16((64, 64))]), [chunk(b"iCCP", _iccp(srgb_profile()))], 6),
}


@pytest.mark.parametrize("name", list(PNG_CASES))
def test_png_round_trip_keeps_depth_and_chunks(tmp_path, name):
    samples, extra, colour_type = PNG_CASES[name]
    src = tmp_path / "in.png"
    blob = bytes(imagecodecs.png_encode(np.ascontiguousarray(samples)))
    src.write_bytes(with_chunks(blob, PNG_KEPT + extra + PNG_DROPPED, PNG_AFTER))
    assert deep.sniff(src) == "PNG"
    image = deep.read(src)
    assert image.notes == ["dropped tIME chunk, sBIT chunk, prVT chunk"]
    out = tmp_path / "out.png"
    out.write_bytes(deep.encode(image, image.rgb))
    assert ihdr(out) == (16, colour_type)
    assert np.array_equal(imagecodecs.png_decode(out.read_bytes()).reshape(samples.shape), samples)
    kinds = [k for k, _ in png_chunk_list(out)]
    before, after = _kept_payloads(src), _kept_payloads(out)
    for c in PNG_KEPT + extra + PNG_AFTER:
        kind = c[4:8]
        assert after[kind] == before[kind], kind
        # Colour and text chunks before the data, the comment written after it stays after it.
        assert (kinds.index(kind) > kinds.index(b"IDAT")) == (c in PNG_AFTER), kind
    for c in PNG_DROPPED:
        assert c[4:8] not in after


@pytest.mark.parametrize(("samples", "key", "alpha_type"), [
    (grey16(), struct.pack(">H", 600), 4),
    (rgb16(), struct.pack(">3H", 1, 2, 3), 6),
])
def test_png_transparent_value_becomes_alpha(tmp_path, samples, key, alpha_type):
    flat = samples.reshape(64, 64, -1).copy()
    values = struct.unpack(f">{len(key) // 2}H", key)
    flat[:8, :8] = values  # 64 transparent pixels
    src = tmp_path / "in.png"
    src.write_bytes(with_chunks(bytes(imagecodecs.png_encode(flat)), [chunk(b"tRNS", key)]))
    image = deep.read(src)
    assert image.alpha is not None
    assert int((image.alpha == 0).sum()) == 64 and int((image.alpha == 65535).sum()) == 64 * 64 - 64
    assert "tRNS transparent value written as an alpha channel" in image.notes
    out = tmp_path / "out.png"
    out.write_bytes(deep.encode(image, image.rgb))
    assert ihdr(out) == (16, alpha_type)
    assert b"tRNS" not in [k for k, _ in png_chunk_list(out)]


def _pypng_pixels(blob: bytes) -> np.ndarray:
    width, height, rows, info = png.Reader(bytes=blob).asDirect()
    return np.vstack([np.asarray(r, dtype=np.uint16) for r in rows]).reshape(height, width, info["planes"])


@pytest.mark.parametrize(
    ("greyscale", "alpha", "depth"),
    [(False, False, 16), (True, False, 16), (False, True, 16), (True, True, 16), (False, False, 8)],
)
def test_interlaced_png_read_exactly_and_written_interlaced(tmp_path, greyscale, alpha, depth):
    planes = (1 if greyscale else 3) + alpha
    samples = np.random.default_rng(planes).integers(0, 65536, (64, 61, planes), dtype=np.uint16)
    src = tmp_path / "interlaced.png"
    with src.open("wb") as fh:
        png.Writer(61, 64, greyscale=greyscale, alpha=alpha, bitdepth=16, interlace=True).write(
            fh, samples.reshape(64, -1).tolist()
        )
    image = deep.read(src)
    colour = samples[:, :, : 1 if greyscale else 3]
    assert np.array_equal(image.rgb, np.repeat(colour, 3, axis=2) if greyscale else colour)
    assert not any("interlac" in n for n in image.notes)
    blob = deep.encode(image, image.rgb, depth)
    assert blob[28] == 1  # interlace method: Adam7, as the source
    assert blob[24] == depth
    expected = samples if depth == 16 else deep.to_eight(samples)
    assert np.array_equal(_pypng_pixels(blob), expected)


def test_pillow_written_16_bit_grey_png_read_exactly(tmp_path):
    g = grey16(6)
    src = tmp_path / "pillow.png"
    Image.fromarray(g).save(src)
    image = deep.read(src)
    assert image.grey and np.array_equal(image.rgb[:, :, 0], g)


def test_damaged_chunk_dropped_with_a_note(tmp_path):
    bad = bytearray(chunk(b"tEXt", b"Title\x00x"))
    bad[-1] ^= 0xFF
    src = tmp_path / "in.png"
    src.write_bytes(with_chunks(bytes(imagecodecs.png_encode(grey16())), [bytes(bad)]))
    assert deep.read(src).notes == ["dropped damaged tEXt chunk"]


@pytest.mark.parametrize("kind", [b"ZZZZ", b"QxAB"])
def test_an_unknown_critical_chunk_is_refused_by_name(tmp_path, kind):
    # A critical chunk changes how the picture is to be read; guessing could write a wrong one.
    src = tmp_path / "in.png"
    src.write_bytes(with_chunks(bytes(imagecodecs.png_encode(rgb16())), [chunk(kind, b"meaning unknown")]))
    with pytest.raises(deep.DeepError, match=f"PNG chunk '{kind.decode()}' is critical and unknown to the reader"):
        deep.read(src)


def test_a_known_critical_palette_chunk_does_not_stop_the_read(tmp_path):
    src = tmp_path / "in.png"
    src.write_bytes(with_chunks(bytes(imagecodecs.png_encode(rgb16())), [chunk(b"PLTE", bytes(range(6)))]))
    assert deep.read(src).rgb.dtype == np.uint16


@pytest.mark.parametrize("data", [
    lambda: bytes(imagecodecs.png_encode(grey16().astype(np.uint8))),  # 8-bit
    lambda: b"\x89PNG\r\n\x1a\n",  # a bare signature
    lambda: b"not an image at all",
])
def test_files_not_for_the_16_bit_path(tmp_path, data):
    src = tmp_path / "x.png"
    src.write_bytes(data())
    assert deep.sniff(src) is None


def test_truncated_png_fails_with_a_clear_error(tmp_path):
    blob = bytes(imagecodecs.png_encode(rgb16()))
    src = tmp_path / "cut.png"
    src.write_bytes(blob[: len(blob) // 2])
    with pytest.raises(deep.DeepError, match="runs past the end of the file"):
        deep.read(src)


# ---------------------------------------------------------------- 8-bit access copies


def test_eight_bit_view_divides_by_257_rounded():
    v = np.arange(65536, dtype=np.uint16)
    expected = np.floor(v / 257 + 0.5).astype(np.uint8)
    assert np.array_equal(deep.to_eight(v), expected)


@pytest.mark.parametrize("fmt", ["TIFF", "PNG"])
def test_depth_8_writes_eight_bit_copies_with_the_metadata(tmp_path, fmt):
    samples = rgb16(7)
    src = tmp_path / f"in.{fmt.lower()}"
    if fmt == "TIFF":
        _write_tiff(src, samples, dict(photometric="rgb", compression="zlib", iccprofile=srgb_profile(),
                                       resolution=(600, 600), resolutionunit="INCH"))
    else:
        src.write_bytes(with_chunks(bytes(imagecodecs.png_encode(samples)),
                                    PNG_KEPT + [chunk(b"bKGD", struct.pack(">3H", 65535, 32896, 128))]))
    image = deep.read(src)
    out = tmp_path / f"out.{fmt.lower()}"
    out.write_bytes(deep.encode(image, image.rgb, depth=8))
    with Image.open(out) as im:
        assert im.mode == "RGB"
        assert np.array_equal(np.asarray(im), deep.to_eight(samples))
        if fmt == "TIFF":
            assert im.info["icc_profile"] == srgb_profile()
            assert im.info["dpi"] == (600, 600)
        else:
            assert im.info["gamma"] == pytest.approx(0.45455)
            assert im.text["Title"] == "Letter from the mayor"
    if fmt == "PNG":
        # The background colour follows the samples down to 8 bits.
        assert _kept_payloads(out)[b"bKGD"] == [struct.pack(">3H", 255, 128, 0)]


@pytest.mark.parametrize("kind", [b"a; b", b"a\nb;", b"IH\0R"])
def test_a_chunk_type_that_is_not_four_letters_fails_with_a_clear_message(tmp_path, capsys, kind):
    # libpng refuses such a file too, in a message that reached the user as a UnicodeDecodeError.
    from varnelle_cli import cli

    src = tmp_path / "in.png"
    src.write_bytes(with_chunks(bytes(imagecodecs.png_encode(rgb16())), [chunk(kind, b"xyz")]))
    assert cli.main([str(src), "--dry-run"]) == 1
    err = capsys.readouterr().err
    assert err == f"varnelle: {src}: cannot read image: PNG chunk type {kind!r} at offset 37 is not four letters: the file is damaged\n"
