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

from helpers import skip_where_pillow_cannot_open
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


# ---------------------------------------------------------------- layouts kept

from test_cli import FADED, counts, run  # noqa: E402
from test_files_faults import tool  # noqa: E402

import shutil  # noqa: E402
import subprocess  # noqa: E402

import varnelle  # noqa: E402

# Several tiles and strips: FADED four times as large each way (192 x 256).
SCAN = np.kron(FADED, np.ones((4, 4, 1), np.uint8))
_MODES = {"RGB": 3, "L": 1, "RGBA": 4, "LA": 2}


def _samples(mode: str) -> np.ndarray:
    colour = SCAN if mode.startswith("RGB") else SCAN[:, :, 0]
    if not mode.endswith("A"):
        return colour
    ramp = np.linspace(0, 255, SCAN.shape[1]).astype(np.uint8)[None, :].repeat(SCAN.shape[0], 0)
    return np.dstack([colour, ramp])


def _expected(samples: np.ndarray, mode: str) -> np.ndarray:
    """The tool's result as tifffile reads it: the fix of the colour, the alpha unchanged."""
    colour = samples[:, :, :3] if mode.startswith("RGB") else np.repeat(samples[..., :1] if samples.ndim == 3 else samples[:, :, None], 3, 2)
    fixed = varnelle.monochrome(np.ascontiguousarray(colour))
    out = fixed if mode.startswith("RGB") else fixed[:, :, :1]
    if mode.endswith("A"):
        out = np.dstack([out, samples[:, :, -1]])
    return out[:, :, 0] if out.shape[2] == 1 else out


def _layout(path: Path) -> dict:
    with tifffile.TiffFile(path) as tif:
        page = tif.pages.first
        return {
            "byteorder": tif.byteorder,
            "tile": (page.tilelength, page.tilewidth) if page.is_tiled else None,
            "planar": int(page.planarconfig) == 2 and page.samplesperpixel > 1,
            "compression": int(page.compression),
            "predictor": int(page.predictor),
            "samples": page.samplesperpixel,
            "extrasamples": tuple(int(e) for e in page.extrasamples),
        }


def _read_as_stored(path: Path) -> np.ndarray:
    with tifffile.TiffFile(path) as tif:
        page = tif.pages.first
        data = page.asarray()
        return np.moveaxis(data, 0, -1) if page.axes.startswith("S") else data


# Tiles of 32 rows by 48 columns: a length and width swapped would show.
_LAYOUTS = {
    "tiles, LZW with predictor": dict(tile=(32, 48), compression="lzw", predictor=2),
    "separate planes, Deflate with predictor": dict(planarconfig="separate", compression="adobe_deflate", predictor=2),
    "big-endian, PackBits": dict(byteorder=">", compression="packbits"),
    "big-endian tiled planes, Zstandard": dict(byteorder=">", tile=(64, 64), planarconfig="separate", compression="zstd", predictor=2),
    "tiles, uncompressed": dict(tile=(32, 48)),
    "big-endian planes, LZMA": dict(byteorder=">", planarconfig="separate", compression="lzma"),
    "tiles, old Deflate code": dict(tile=(64, 32), compression=32946),
}


def _write(path: Path, samples: np.ndarray, mode: str, opts: dict, **extra) -> Path:
    opts = dict(opts)
    byteorder = opts.pop("byteorder", "<")
    data = samples
    if opts.get("planarconfig") == "separate" and samples.ndim == 3:
        data = np.moveaxis(samples, -1, 0)
    elif samples.ndim == 2:
        opts.pop("planarconfig", None)
    path.parent.mkdir(parents=True, exist_ok=True)
    with tifffile.TiffWriter(path, byteorder=byteorder) as w:
        w.write(
            data, photometric="rgb" if mode.startswith("RGB") else "minisblack",
            extrasamples=(2,) if mode.endswith("A") else None, metadata=None, **opts, **extra,
        )
    return path


@pytest.mark.parametrize(
    "mode, layout",
    [
        (mode, layout)
        for mode in _MODES
        for layout in _LAYOUTS
        # Pillow misreads grey with alpha in planes (the check below reads with it); the
        # tool reads them with tifffile (tested below).
        if not (mode == "LA" and _LAYOUTS[layout].get("planarconfig") == "separate")
    ],
)
def test_fixed_eight_bit_tiff_keeps_its_tiles_planes_and_byte_order(capsys, tmp_path: Path, mode, layout):
    samples = _samples(mode)
    src = _write(tmp_path / "in" / "scan.tif", samples, mode, _LAYOUTS[layout])
    rc, out, err = run(capsys, "-v", src, "-o", tmp_path / "out")
    assert rc == 0 and counts(out)["fixed"] == 1, err
    result = tmp_path / "out" / "scan.tif"
    assert _layout(result) == _layout(src)
    expected = _expected(samples, mode)
    assert np.array_equal(_read_as_stored(result), expected)
    with Image.open(result) as im:  # libtiff, behind Pillow, reads it the same
        assert np.array_equal(np.asarray(im), expected)
    assert "dropped" not in err and "dropped" not in out


def test_a_kept_layout_keeps_the_tags_and_the_stored_order_of_a_turned_picture(capsys, tmp_path: Path):
    """Big-endian tiles: the tags as stored, EXIF-free; Orientation 6 leaves the pixels as stored."""
    samples = _samples("RGB")
    tags = [
        (270, 2, 0, b"Caf\xe9 n\xb0 3", True),
        (274, 3, 1, 6, True),
        (297, 3, 2, (2, 7), True),
        (318, 5, 2, (3127, 10000, 329, 1000), True),
        (33723, 7, 7, b"\x1c\x02\x00\x00\x02\x00\x04", True),
        (34675, 7, len(srgb_profile()), srgb_profile(), True),
    ]
    src = _write(
        tmp_path / "in" / "scan.tif", samples, "RGB", dict(byteorder=">", tile=(32, 48), compression="lzw", predictor=2),
        extratags=tags, resolution=((1180, 10), (595, 10)), resolutionunit=3,
    )
    rc, out, _ = run(capsys, src, "-o", tmp_path / "out")
    assert rc == 0 and counts(out)["fixed"] == 1
    result = tmp_path / "out" / "scan.tif"
    assert _layout(result) == _layout(src)
    assert np.array_equal(_read_as_stored(result), _expected(samples, "RGB"))
    with tifffile.TiffFile(src) as before, tifffile.TiffFile(result) as after:
        old, new = before.pages.first.tags, after.pages.first.tags
        for code in (270, 274, 297, 318, 33723, 34675, 282, 283, 296):
            assert (new[code].dtype, new[code].count, new[code].value) == (old[code].dtype, old[code].count, old[code].value), code


@pytest.mark.skipif(shutil.which("exiftool") is None, reason="needs exiftool")
def test_a_big_endian_tiled_tiff_keeps_its_exif_and_gps_directories(tmp_path: Path):
    src = _write(tmp_path / "in" / "scan.tif", _samples("L"), "L", dict(byteorder=">", tile=(32, 48), compression="lzw"))
    subprocess.run(
        ["exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=1998:07:14 10:20:30",
         "-GPSLatitude=48.8575", "-GPSLatitudeRef=N", str(src)],
        check=True,
    )
    done = tool(src, "-o", tmp_path / "out")
    assert done.returncode == 0, done.stderr
    result = tmp_path / "out" / "scan.tif"
    assert _layout(result) == _layout(src)
    with Image.open(result) as im:
        exif = im.getexif()
        assert exif.get_ifd(0x8769)[0x9003] == "1998:07:14 10:20:30"
        gps = exif.get_ifd(0x8825)
        assert gps[1] == "N" and float(gps[2][0]) == 48.0
        assert np.array_equal(np.asarray(im), _expected(_samples("L"), "L"))


# ImageMagick's own ways of writing these layouts; the predictor is its default for LZW and Zip.
_MAGICK = {
    "tiles": ["-define", "tiff:tile-geometry=64x64", "-compress", "lzw"],
    "big-endian": ["-define", "tiff:endian=msb", "-compress", "zip"],
    "separate planes": ["-interlace", "plane", "-compress", "lzw"],
    "all three, RLE": ["-interlace", "plane", "-define", "tiff:tile-geometry=64x64", "-define", "tiff:endian=msb", "-compress", "rle"],
}


@pytest.mark.skipif(
    shutil.which("convert") is None or shutil.which("exiftool") is None, reason="needs ImageMagick and exiftool"
)
@pytest.mark.parametrize("colour", ["rgb", "grey", "rgba"])
@pytest.mark.parametrize("made", list(_MAGICK))
def test_imagemagick_layouts_are_kept_and_read_back_by_other_readers(tmp_path: Path, made, colour):
    mode = {"rgb": "RGB", "grey": "L", "rgba": "RGBA"}[colour]
    samples = _samples(mode)
    png = tmp_path / "scan.png"
    Image.fromarray(samples).save(png)
    src = tmp_path / "in" / "scan.tif"
    src.parent.mkdir()
    subprocess.run(["convert", str(png), *_MAGICK[made], str(src)], check=True)
    done = tool("-v", src, "-o", tmp_path / "out")
    assert done.returncode == 0 and "fixed: " in done.stderr, done.stderr
    result = tmp_path / "out" / "scan.tif"

    def described(path: Path) -> dict[str, str]:
        names = ["-TileWidth", "-TileLength", "-PlanarConfiguration", "-Compression", "-Predictor", "-SamplesPerPixel"]
        shown = subprocess.run(["exiftool", "-n", "-s", "-s", *names, str(path)], capture_output=True, text=True, check=True)
        found = dict(line.split(": ", 1) for line in shown.stdout.splitlines())
        if found["SamplesPerPixel"] == "1":
            found.pop("PlanarConfiguration", None)  # one sample a pixel: the same either way, and 1 by default
        endian = subprocess.run(["identify", "-verbose", str(path)], capture_output=True, text=True, check=True)
        found["Endianness"] = next(line.split(":")[1].strip() for line in endian.stdout.splitlines() if "Endianness:" in line)
        return found

    before = described(src)
    assert described(result) == before
    expected = _expected(samples, mode)
    assert np.array_equal(_read_as_stored(result), expected)
    with Image.open(result) as im:
        assert np.array_equal(np.asarray(im), expected)
    channels = {"rgb": "rgb", "grey": "gray", "rgba": "rgba"}[colour]
    magick = subprocess.run(["convert", str(result), "-depth", "8", f"{channels}:-"], capture_output=True, check=True)
    assert magick.stdout == expected.tobytes() and not magick.stderr


# Colours in steps of 5 and alpha 51 (one fifth) or 255: stored premultiplied, they divide
# back exactly, so associated and unassociated files hold the same picture.
_STEPPED = (SCAN // 5 * 5).astype(np.uint8)
_FIFTHS = np.where(np.arange(SCAN.shape[1])[None, :] % 3 == 0, 51, 255).repeat(SCAN.shape[0], 0).astype(np.uint8)


@pytest.mark.parametrize(
    "mode, extrasamples, opts",
    [
        ("LA", 2, dict(compression="lzw")),
        ("LA", 1, dict(compression="packbits")),
        ("LA", 2, dict()),
        ("LA", 1, dict(tile=(32, 48), compression="adobe_deflate", predictor=2)),
        ("RGBA", 2, dict()),
        ("RGBA", 1, dict()),
        ("RGBA", 1, dict(compression="lzw", byteorder=">")),
        ("RGBA", 2, dict(tile=(64, 64), compression="zstd")),
    ],
    ids=[
        "grey, unassociated, LZW", "grey, associated, PackBits", "grey, unassociated, uncompressed",
        "grey, associated, Deflate tiles", "RGB, unassociated, uncompressed", "RGB, associated, uncompressed",
        "RGB, associated, big-endian LZW", "RGB, unassociated, Zstandard tiles",
    ],
)
def test_alpha_in_separate_planes_is_read_and_kept_exactly(capsys, tmp_path: Path, mode, extrasamples, opts):
    """Pillow cannot open some of these ("unknown raw mode") and reads a grey file's alpha
    plane as 0: the fixed file came out all transparent. Read by tifffile, they are fixed
    as the same picture stored interleaved, in their own layout, the alpha as it was."""
    colour = _STEPPED if mode == "RGBA" else _STEPPED[:, :, :1]
    stored = (colour // np.where(_FIFTHS == 51, 5, 1)[:, :, None]).astype(np.uint8) if extrasamples == 1 else colour
    opts = dict(opts)
    byteorder = opts.pop("byteorder", "<")
    src = tmp_path / "in" / "scan.tif"
    src.parent.mkdir()
    with tifffile.TiffWriter(src, byteorder=byteorder) as w:
        w.write(
            np.moveaxis(np.dstack([stored, _FIFTHS]), -1, 0), photometric="rgb" if mode == "RGBA" else "minisblack",
            planarconfig="separate", extrasamples=(extrasamples,), metadata=None,
            extratags=[(274, 3, 1, 6, True)], **opts,
        )
    rc, out, err = run(capsys, "-v", src, "-o", tmp_path / "out")
    skip_where_pillow_cannot_open(src, rc, err, tmp_path / "out" / "scan.tif")
    assert rc == 0 and counts(out)["fixed"] == 1, err
    result = tmp_path / "out" / "scan.tif"
    assert _layout(result) == _layout(src) | {"extrasamples": (2,)}  # the colours are no longer premultiplied
    fixed = varnelle.monochrome(np.ascontiguousarray(np.repeat(colour, 3, 2) if mode == "LA" else colour))
    expected = np.dstack([fixed if mode == "RGBA" else fixed[:, :, :1], _FIFTHS])
    assert np.array_equal(_read_as_stored(result), expected)  # as stored: Orientation 6 not applied
    with tifffile.TiffFile(result) as tif:
        assert tif.pages.first.tags[274].value == 6
    assert "dropped" not in err and "dropped" not in out


@pytest.mark.parametrize(
    "opts, note",
    [
        pytest.param(
            # Stored in RGB (as ImageMagick writes it): YCbCr ones keep their layout (below).
            dict(byteorder=">", tile=(32, 48), compression="jpeg", compressionargs={"outcolorspace": "rgb"}),
            "dropped 48 x 32 tiles and big-endian byte order (a JPEG-compressed TIFF is written by Pillow, "
            "in strips, samples interleaved, little-endian)",
            id="JPEG",
        ),
    ],
)
def test_a_layout_that_cannot_be_kept_is_named_in_the_note(capsys, tmp_path: Path, opts, note):
    src = _write(tmp_path / "in" / "scan.tif", _samples("RGB"), "RGB", opts)
    rc, out, err = run(capsys, "-v", src, "-o", tmp_path / "out")
    assert rc == 0 and counts(out)["fixed"] == 1
    assert note in err and f"1 x {note}" in out
    assert _layout(tmp_path / "out" / "scan.tif")["tile"] is None


@pytest.mark.parametrize(
    "tags, order, samples, note",
    [
        ({322: 40, 323: 24}, "<", 3, "40 x 24 tiles, whose sides are not multiples of 16 as TIFF requires (written in strips)"),
        ({322: 40, 323: 24, 284: 2}, ">", 3, "40 x 24 tiles, whose sides are not multiples of 16 as TIFF requires (written in strips)"),
        ({284: 2}, "<", 1, None),  # one sample a pixel: no planes to keep
        ({322: 64, 323: 32}, "<", 3, None),
    ],
    ids=["odd tiles", "odd tiles, planes and MM kept", "grey planes", "tiles"],
)
def test_layout_notes(tags, order, samples, note):
    kept = tiff_strips.layout(tags, order, samples)
    assert tiff_strips.layout_lost(kept, {"compression": "tiff_lzw"}, 1000, False) == note


# ---------------------------------------------------------------- JPEG-compressed

from pictures import fade, skimage_picture  # noqa: E402


def _greyed(name: str) -> np.ndarray:
    """A scikit-image sample turned grey with a warm cast, as a faded print scanned in colour."""
    grey = np.round(skimage_picture(name) @ np.array([0.299, 0.587, 0.114])).astype(np.uint8)
    return fade(grey, "warm", noise=0)


def _jpeg_tables(path: Path) -> list[bytes]:
    """The DQT segments of a JPEG-compressed TIFF: from its JPEGTables, else its first strip or tile."""
    with tifffile.TiffFile(path) as tif:
        page = tif.pages.first
        data = bytes(page.jpegtables or b"")
        if b"\xff\xdb" not in data:
            tif.filehandle.seek(page.dataoffsets[0])
            data = tif.filehandle.read(page.databytecounts[0])
    found, at = [], data.find(b"\xff\xdb")
    while at >= 0:
        end = at + 2 + int.from_bytes(data[at + 2 : at + 4], "big")
        found.append(data[at:end])
        at = data.find(b"\xff\xdb", end)
    return found


def _photometric(path: Path) -> tuple[int, tuple[int, ...] | None]:
    with tifffile.TiffFile(path) as tif:
        tags = tif.pages.first.tags
        return int(tags[262].value), (tuple(tags[530].value) if 530 in tags else None)


@pytest.mark.parametrize(
    "picture, opts",
    [
        ("coffee", dict(rowsperstrip=64, compressionargs={"level": 85})),
        ("astronaut", dict(tile=(128, 128), compressionargs={"level": 85})),
        ("coffee", dict(byteorder=">", subsampling=(2, 1), compressionargs={"level": 60})),
    ],
    ids=["coffee, strips, 4:2:0, quality 85", "astronaut, tiles, 4:2:0, quality 85", "coffee, big-endian, 4:2:2, quality 60"],
)
def test_a_ycbcr_jpeg_tiff_stays_ycbcr_subsampled_at_its_own_quality(capsys, tmp_path: Path, picture, opts):
    """Written by Pillow, such a file came back in RGB, unsubsampled: scikit-image's coffee,
    greyed with a warm cast, from 47 to 92 KB (astronaut: 46 to 146 KB)."""
    cast = _greyed(picture)
    opts = dict(opts)
    byteorder = opts.pop("byteorder", "<")
    src = tmp_path / "in" / "scan.tif"
    src.parent.mkdir()
    with tifffile.TiffWriter(src, byteorder=byteorder) as w:  # stored as YCbCr, as libjpeg converts it
        w.write(cast, photometric="rgb", compression="jpeg", metadata=None, **opts)
    assert _photometric(src)[0] == 6
    rc, out, err = run(capsys, "-v", src, "-o", tmp_path / "out")
    assert rc == 0 and counts(out)["fixed"] == 1, err
    result = tmp_path / "out" / "scan.tif"
    assert _photometric(result) == _photometric(src)
    assert _jpeg_tables(result) == _jpeg_tables(src)  # the same quantisation: the quality of the input
    assert _layout(result) == _layout(src)
    with Image.open(src) as im:
        expected = varnelle.monochrome(np.asarray(im.convert("RGB"))).astype(np.int16)
    with Image.open(result) as im:  # libtiff reads it, within one encoding's loss of the fix
        assert np.abs(np.asarray(im.convert("RGB")).astype(np.int16) - expected).mean() < 1.5
    if shutil.which("convert") is not None:
        # ImageMagick, given the fixed picture at the same quality, writes one grey sample.
        quality = str(opts["compressionargs"]["level"])
        again = tmp_path / "magick.tif"
        subprocess.run(["convert", str(result), "-compress", "jpeg", "-quality", quality, str(again)], check=True)
        assert result.stat().st_size < 1.5 * again.stat().st_size


@pytest.mark.skipif(shutil.which("convert") is None, reason="needs ImageMagick")
@pytest.mark.parametrize("quality", [30, 75, 100])
@pytest.mark.parametrize("kind", ["rgb", "grey"])
def test_a_jpeg_tiff_by_imagemagick_is_written_with_its_own_tables(tmp_path: Path, quality, kind):
    """Quality 100 (every luminance step 1) was taken for 99, whose tables are coarser."""
    cast = _greyed("coffee")
    png = tmp_path / "scan.png"
    Image.fromarray(cast if kind == "rgb" else cast[:, :, 1]).save(png)
    src = tmp_path / "in" / "scan.tif"
    src.parent.mkdir()
    subprocess.run(["convert", str(png), "-compress", "jpeg", "-quality", str(quality), str(src)], check=True)
    done = tool("-v", src, "-o", tmp_path / "out")
    assert done.returncode == 0 and "fixed: " in done.stderr, done.stderr
    result = tmp_path / "out" / "scan.tif"
    assert _photometric(result) == _photometric(src)
    assert _jpeg_tables(result) == _jpeg_tables(src)
