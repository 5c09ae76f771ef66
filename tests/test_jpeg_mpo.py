"""Camera JPEGs whose MPF index lists more pictures (MPO files). Pictures that only show
the first, its previews (MP Type Large Thumbnail) or its HDR gain map, leave the file a
JPEG of its first picture: fixed like any JPEG, with a note for the pictures dropped.
A second view (a stereo pair, multi-angle views, a panorama's frames) or a picture whose
MP Type says nothing is refused, by what it is, before anything is decoded."""

from __future__ import annotations

import io
import json
import shutil
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import varnelle
from helpers import skip_where_pillow_cannot_open
from test_cli import COLOUR, FADED
from test_files_faults import tool
from varnelle_cli import images, jpeg_segments

PREVIEW_VGA, PREVIEW_HD = 0x010001, 0x010002
PANORAMA, DISPARITY, MULTI_ANGLE = 0x020001, 0x020002, 0x020003
PRIMARY, UNDEFINED = 0x030000, 0x000000
REPRESENTATIVE = 1 << 29

# A faded print with a warm cast, 96 x 128, and the camera's EXIF in front of the index.
PRINT = np.ascontiguousarray(np.repeat(np.repeat(FADED, 2, axis=0), 2, axis=1))
MOTION = b"\0\0\0\x18ftypmp42\0\0\0\0mp42isom" + bytes(range(256)) * 4


def jpeg(pixels: np.ndarray, header: bytes = b"", **options) -> bytes:
    """Pillow's JPEG of ``pixels`` with ``header`` (whole segments) after its SOI."""
    buffer = io.BytesIO()
    Image.fromarray(pixels).save(buffer, "JPEG", **{"quality": 88, **options})
    data = buffer.getvalue()
    return data[:2] + header + data[2:]


def segment(marker: int, payload: bytes) -> bytes:
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def exif_block() -> bytes:
    exif = Image.Exif()
    exif[0x010F] = "Archive Camera"  # Make
    exif[0x0110] = "Copy Stand 2"  # Model
    return segment(0xE1, b"Exif\0\0" + exif.tobytes()[6:])


EXIF = exif_block()
ISO_GAIN_MAP = segment(0xE2, b"urn:iso:std:iso:ts:21496:-1\0" + b"\0\0\0\0")
APPLE_GAIN_MAP = segment(
    0xE1,
    b'http://ns.adobe.com/xap/1.0/\0<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF><rdf:Description '
    b'xmlns:apdi="http://ns.apple.com/pixeldatainfo/1.0/" '
    b'apdi:AuxiliaryImageType="urn:com:apple:photo:2020:aux:hdrgainmap"/></rdf:RDF></x:xmpmeta>',
)


def camera_mpo(first: bytes, others: list[tuple[int, bytes]], order: str = ">", primary: int = PRIMARY,
               after: bytes = b"") -> bytes:
    """A file as cameras lay one out: the first picture with an MPF index right after its
    APP0 and APP1 segments, each other picture (MP Type, JPEG) after it in turn, then ``after``."""
    pos = 2
    while first[pos] == 0xFF and first[pos + 1] in (0xE0, 0xE1):
        pos += 2 + int.from_bytes(first[pos + 2 : pos + 4], "big")
    count = 1 + len(others)
    entries_at = 8 + 2 + 12 * 3 + 4  # header, entry count, three entries, next directory
    size = 4 + 4 + entries_at + 16 * count  # marker, length, "MPF\0", the index
    base = pos + 8  # offsets count from the byte-order mark
    primary_size = len(first) + size
    ifd = struct.pack(order + "H", 3) + struct.pack(order + "HHI4s", 0xB000, 7, 4, b"0100")
    ifd += struct.pack(order + "HHII", 0xB001, 4, 1, count) + struct.pack(order + "HHII", 0xB002, 7, 16 * count, entries_at)
    ifd += struct.pack(order + "I", 0)
    entries = struct.pack(order + "IIIHH", REPRESENTATIVE | primary, primary_size, 0, 0, 0)
    start = primary_size
    for kind, picture in others:
        entries += struct.pack(order + "IIIHH", kind, len(picture), start - base, 0, 0)
        start += len(picture)
    mark = b"MM\0*" if order == ">" else b"II*\0"
    index = segment(0xE2, b"MPF\0" + mark + struct.pack(order + "I", 8) + ifd + entries)
    assert len(index) == size
    return first[:pos] + index + first[pos:] + b"".join(p for _, p in others) + after


def pillow_mpo(kinds: list[int], smaller: int = 2) -> bytes:
    """Pillow's own MPO writing of the print and ``len(kinds) - 1`` smaller copies, its
    index rewritten to name ``kinds`` (Pillow writes every other picture as undefined)."""
    buffer = io.BytesIO()
    rest = [Image.fromarray(np.ascontiguousarray(PRINT[::smaller, ::smaller])) for _ in kinds[1:]]
    Image.fromarray(PRINT).save(buffer, "MPO", save_all=True, append_images=rest, quality=88)
    data = bytearray(buffer.getvalue())
    at = data.find(b"MPF\0") + 4
    order = "<" if data[at : at + 2] == b"II" else ">"
    (ifd,) = struct.unpack_from(order + "I", data, at + 4)
    (count,) = struct.unpack_from(order + "H", data, at + ifd)
    entries = next(
        struct.unpack_from(order + "I", data, at + ifd + 2 + 12 * i + 8)[0]
        for i in range(count)
        if struct.unpack_from(order + "H", data, at + ifd + 2 + 12 * i)[0] == 0xB002
    )
    for k, kind in enumerate(kinds):
        (attribute,) = struct.unpack_from(order + "I", data, at + entries + 16 * k)
        struct.pack_into(order + "I", data, at + entries + 16 * k, attribute & 0xFF000000 | kind)
    return bytes(data)


def small(pixels: np.ndarray = PRINT, header: bytes = b"") -> bytes:
    return jpeg(np.ascontiguousarray(pixels[::4, ::4]), header, quality=80)


def canon_like() -> bytes:
    return camera_mpo(jpeg(PRINT, EXIF, restart_marker_blocks=3), [(PREVIEW_HD, small())])


def sony_like() -> bytes:
    half = np.ascontiguousarray(PRINT[::2, ::2])
    return camera_mpo(jpeg(PRINT, EXIF, subsampling=1), [(PREVIEW_VGA, small()), (PREVIEW_HD, jpeg(half))], order="<")


# Each: the file, the bytes after the fixed picture's end (what followed its pictures).
HANDLED = [
    pytest.param(canon_like, b"", id="big-endian-index-full-hd-preview"),
    pytest.param(sony_like, b"", id="little-endian-index-two-previews"),
    pytest.param(lambda: pillow_mpo([PRIMARY, PREVIEW_VGA]), b"", id="pillow-mpo-index-set-to-vga-preview"),
    pytest.param(lambda: camera_mpo(jpeg(PRINT, EXIF), [(UNDEFINED, small(header=ISO_GAIN_MAP))]), b"",
                 id="iso-gain-map-named-by-its-own-segment"),
    pytest.param(lambda: camera_mpo(jpeg(PRINT, EXIF, progressive=True), [(UNDEFINED, small(header=APPLE_GAIN_MAP))]),
                 b"", id="progressive-apple-gain-map-named-by-its-xmp"),
    pytest.param(lambda: camera_mpo(jpeg(PRINT, EXIF + ISO_GAIN_MAP), [(UNDEFINED, small())]), b"",
                 id="gain-map-of-a-primary-that-says-it-has-one"),
    pytest.param(lambda: camera_mpo(jpeg(PRINT, EXIF), [(PREVIEW_HD, small())], after=MOTION), MOTION,
                 id="what-follows-the-last-preview-kept"),
]


@pytest.mark.parametrize("make, after", HANDLED)
def test_an_mpo_of_a_picture_and_its_previews_is_fixed_as_the_jpeg_of_that_picture(tmp_path: Path, make, after):
    data = make()
    src = tmp_path / "in" / "print.jpg"
    src.parent.mkdir()
    src.write_bytes(data)
    with Image.open(src) as im:
        assert im.format == "MPO" and im.n_frames >= 2  # what used to be refused
    end = jpeg_segments.read_stream(io.BytesIO(data)).end
    report = tmp_path / "report.jsonl"

    done = tool(src, "-o", tmp_path / "out", "-v", "--report", report, "--contact-sheet", tmp_path / "sheet.html")

    assert done.returncode == 0, done.stderr
    assert "1 fixed" in done.stdout and "Traceback" not in done.stderr
    note = (f"the {len(data) - end - len(after)} bytes after the picture's end, which its MPF index points into"
            " (pictures made from the picture before the fix)")
    assert note in done.stdout and note in done.stderr
    original = jpeg_segments.read_header(io.BytesIO(data))
    # A primary's ISO segment says a gain map follows: it goes with the gain map.
    iso = [s for s in original.segments if s == ISO_GAIN_MAP]
    record = json.loads(report.read_text())
    iso_note = ", the ISO 21496-1 segment that says a gain map follows" if iso else ""
    assert record["outcome"] == "fixed" and record["conversion"] == f"dropped {note}{iso_note}"
    result = (tmp_path / "out" / "print.jpg").read_bytes()
    written = jpeg_segments.read_stream(io.BytesIO(result))
    assert result[written.end :] == after if written.end is not None else after == b""
    stream = jpeg_segments.read_stream(io.BytesIO(data))
    assert (written.frame, written.restart_interval) == (stream.frame, stream.restart_interval)
    header = jpeg_segments.read_header(io.BytesIO(result))
    assert not jpeg_segments.holds_mpf(header)
    expected = tuple(s for s in jpeg_segments.kept(original, icc=False) if s not in iso)
    assert header.segments == expected  # EXIF and the rest, as they were
    with Image.open(io.BytesIO(result)) as fixed, Image.open(io.BytesIO(data[:end])) as first:
        assert fixed.format == "JPEG" and getattr(fixed, "n_frames", 1) == 1
        assert fixed.quantization == first.quantization
        assert fixed.layer == first.layer  # chroma subsampling
        # The decision and the pixels are those of the first picture alone.
        expected = varnelle.monochrome(np.asarray(first.convert("RGB")))
        loaded = images.load_image(src)
        own = io.BytesIO()
        images.to_pil(loaded, expected).save(own, "JPEG", **loaded.save_options)
        assert np.array_equal(np.asarray(fixed), np.asarray(Image.open(own)))
    assert (tmp_path / "sheet.html").read_text().count("data:image/") == 2  # before and after
    assert src.read_bytes() == data


def test_an_mpo_left_unchanged_is_copied_with_its_previews(tmp_path: Path):
    colour = np.ascontiguousarray(np.repeat(np.repeat(COLOUR, 2, axis=0), 2, axis=1))
    src = tmp_path / "colour.jpg"
    src.write_bytes(camera_mpo(jpeg(colour, EXIF), [(PREVIEW_HD, small(colour))], after=MOTION))

    done = tool(src, "-o", tmp_path / "out")

    assert done.returncode == 0 and "1 left unchanged" in done.stdout, done.stderr
    assert (tmp_path / "out" / "colour.jpg").read_bytes() == src.read_bytes()


def test_in_place_replaces_an_mpo_of_previews_with_the_fixed_jpeg(tmp_path: Path):
    src = tmp_path / "print.jpg"
    src.write_bytes(canon_like())

    done = tool(src, "--in-place")

    assert done.returncode == 0 and "1 fixed" in done.stdout, done.stderr
    with Image.open(src) as im:
        assert im.format == "JPEG" and getattr(im, "n_frames", 1) == 1
        assert not np.array_equal(np.asarray(im.convert("RGB")), PRINT)


FIRST = jpeg(PRINT, EXIF)
VIEW = jpeg(np.ascontiguousarray(PRINT[:, ::-1]))

# Each: the file, the reason it is refused.
REFUSED = [
    pytest.param(lambda: camera_mpo(FIRST, [(DISPARITY, VIEW)], primary=DISPARITY),
                 "MPO file with 2 pictures, a stereo pair (MP Type disparity)", id="stereo-pair"),
    pytest.param(lambda: camera_mpo(FIRST, [(DISPARITY, VIEW), (PREVIEW_VGA, small())], order="<", primary=DISPARITY),
                 "MPO file with 3 pictures, a stereo pair (MP Type disparity)", id="stereo-pair-and-preview"),
    pytest.param(lambda: camera_mpo(FIRST, [(DISPARITY, VIEW)] * 3, primary=DISPARITY),
                 "MPO file with 4 pictures, 4 views of a multi-view camera (MP Type disparity)", id="four-views"),
    pytest.param(lambda: pillow_mpo([MULTI_ANGLE] * 3, smaller=1),
                 "MPO file with 3 pictures, 3 views from different angles (MP Type multi-angle)", id="multi-angle"),
    pytest.param(lambda: camera_mpo(FIRST, [(PANORAMA, VIEW)], primary=PANORAMA),
                 "MPO file with 2 pictures, 2 frames of a panorama (MP Type panorama)", id="panorama"),
    pytest.param(lambda: pillow_mpo([PRIMARY, UNDEFINED]),
                 "MPO file with 2 pictures, picture 2 of undefined MP Type, by its metadata neither a preview nor a gain map",
                 id="pillow-mpo-as-written-undefined"),
    pytest.param(lambda: camera_mpo(jpeg(PRINT, EXIF + ISO_GAIN_MAP), [(UNDEFINED, small()), (UNDEFINED, VIEW)]),
                 "MPO file with 3 pictures, picture 2 of undefined MP Type, by its metadata neither a preview nor a gain map",
                 id="two-undefined-beside-one-declared-gain-map"),
    pytest.param(lambda: camera_mpo(FIRST, [(PRIMARY, VIEW)]),
                 "MPO file with 2 pictures, picture 2 a second primary picture (MP Type baseline primary)",
                 id="second-primary"),
    pytest.param(lambda: camera_mpo(FIRST, [(PREVIEW_HD, small()), (0x040000, VIEW)]),
                 "MPO file with 3 pictures, picture 3 of MP Type 0x040000, not a preview", id="unknown-type"),
]


@pytest.mark.parametrize("make, reason", REFUSED)
def test_an_mpo_with_a_second_view_is_refused_by_what_it_is(tmp_path: Path, make, reason):
    src = tmp_path / "pair.jpg"
    data = make()
    src.write_bytes(data)

    done = tool(src, "-o", tmp_path / "out")
    in_place = tool(src, "--in-place")

    for run in (done, in_place):
        assert run.returncode == 1 and "1 failed" in run.stdout, run.stderr
        assert f"varnelle: {src}: cannot read image: {reason}: only single pictures are handled\n" in run.stderr
        assert "Traceback" not in run.stderr
    assert not (tmp_path / "out" / "pair.jpg").exists()
    assert src.read_bytes() == data


MP_TYPE_NAMES = {  # Pillow's names of the MP Types it knows
    PREVIEW_VGA: "Large Thumbnail (VGA Equivalent)",
    PREVIEW_HD: "Large Thumbnail (Full HD Equivalent)",
    DISPARITY: "Multi-Frame Image: (Disparity)",
    PRIMARY: "Baseline MP Primary Image",
    UNDEFINED: "Undefined",
}


@pytest.mark.parametrize("make", [
    pytest.param(sony_like, id="camera-layout-little-endian"),
    pytest.param(lambda: camera_mpo(FIRST, [(DISPARITY, VIEW), (PREVIEW_HD, small())], primary=DISPARITY),
                 id="camera-layout-big-endian"),
    pytest.param(lambda: pillow_mpo([PRIMARY, PREVIEW_VGA, UNDEFINED]), id="pillow-layout"),
])
def test_the_index_is_read_as_pillow_and_exiftool_read_it(make):
    data = make()
    listed = jpeg_segments.mpf_index(jpeg_segments.read_header(io.BytesIO(data)))
    assert listed is not None
    with Image.open(io.BytesIO(data)) as im:
        assert im.format == "MPO" and im.n_frames == len(listed)
        names = [entry["Attribute"]["MPType"] for entry in im.mpinfo[0xB002]]
        assert names == [MP_TYPE_NAMES[p.kind] for p in listed]
        for k, picture in enumerate(listed):
            im.seek(k)
            size = picture.size if k else jpeg_segments.read_stream(io.BytesIO(data)).end
            with Image.open(io.BytesIO(data[picture.start : picture.start + size])) as alone:
                assert np.array_equal(np.asarray(im), np.asarray(alone))
    if shutil.which("exiftool"):
        shown = subprocess.run(["exiftool", "-n", "-s3", "-a", "-MPImageType", "-MPImageLength", "-"],
                               input=data, capture_output=True, check=True).stdout.split()
        assert [int(v) for v in shown] == [p.kind for p in listed] + [p.size for p in listed]  # tag by tag


def index_of(count: int, entries: int, order: str = ">", mark: bytes = b"MM\0*", cut: int = 0) -> bytes:
    """An MPF segment saying ``count`` pictures, with ``entries`` entries (of previews),
    the last ``cut`` bytes of which are missing."""
    ifd = struct.pack(order + "H", 3) + struct.pack(order + "HHI4s", 0xB000, 7, 4, b"0100")
    ifd += struct.pack(order + "HHII", 0xB001, 4, 1, count) + struct.pack(order + "HHII", 0xB002, 7, 16 * entries, 50)
    ifd += struct.pack(order + "I", 0)
    body = b"".join(struct.pack(order + "IIIHH", PREVIEW_HD, 100, 100 * k, 0, 0) for k in range(entries))
    body = body[: len(body) - cut]
    return segment(0xE2, b"MPF\0" + mark + struct.pack(order + "I", 8) + ifd + body)


@pytest.mark.parametrize("index", [
    pytest.param(index_of(3, 2), id="fewer-entries-than-pictures"),
    pytest.param(index_of(2, 2, mark=b"MM\0+"), id="no-byte-order-mark"),
    pytest.param(index_of(2, 2, cut=6), id="cut-off-in-the-entries"),
    pytest.param(segment(0xE2, b"MPF\0MM\0*\0\0\0\x08\0\0\0\0\0\0"), id="no-number-of-pictures"),
])
def test_an_index_that_cannot_be_read_drops_all_after_the_picture(tmp_path: Path, index):
    data = jpeg(PRINT, EXIF + index) + small() + MOTION
    assert jpeg_segments.mpf_index(jpeg_segments.read_header(io.BytesIO(data))) is None
    src = tmp_path / "bent.jpg"
    src.write_bytes(data)

    done = tool(src, "-o", tmp_path / "out")

    skip_where_pillow_cannot_open(src, done.returncode, done.stderr, tmp_path / "out" / "bent.jpg")
    # Pillow reads it as one JPEG; where its pictures end nobody can tell, so none of it stays.
    assert done.returncode == 0 and "1 fixed" in done.stdout, done.stderr
    rest = len(small() + MOTION)
    assert f"the {rest} bytes after the picture's end, which its MPF index points into" in done.stdout
    result = (tmp_path / "out" / "bent.jpg").read_bytes()
    assert jpeg_segments.read_stream(io.BytesIO(result)).end is None
