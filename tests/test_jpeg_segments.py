"""A fixed JPEG keeps its own header segments byte for byte: every APPn and COM
segment in its order, but for the Adobe segment, an MPF index, a profile of
another colour space and the EXIF thumbnail; Pillow's tables and scans stay."""

from __future__ import annotations

import io
import shutil
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import ExifTags, Image, JpegImagePlugin

import varnelle
from test_cli import FADED, counts, fake_profile, grey_scene, run
from varnelle_cli import images, jpeg_segments

# ---------------------------------------------------------------- building headers


def seg(marker: int, payload: bytes) -> bytes:
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def header_segments(data: bytes) -> list[bytes]:
    """The APPn and COM segments of a well-formed JPEG, up to its first scan."""
    found, at = [], 2
    while data[at + 1] != 0xDA:
        (length,) = struct.unpack_from(">H", data, at + 2)
        if 0xE0 <= data[at + 1] <= 0xEF or data[at + 1] == 0xFE:
            found.append(data[at : at + 2 + length])
        at += 2 + length
    return found


def encoded(kind: str, **options) -> bytes:
    """A faded scan as Pillow encodes it, less the APPn and COM segments Pillow wrote:
    tables, frame and scans, to put a header of one's own in front of."""
    picture = {
        "rgb": lambda: Image.fromarray(FADED),
        "grey": lambda: Image.fromarray(grey_scene()),
        "cmyk": lambda: Image.fromarray(FADED).convert("CMYK"),
    }[kind]()
    buffer = io.BytesIO()
    picture.save(buffer, "JPEG", quality=90, **options)
    return without_metadata(buffer.getvalue())


def without_metadata(data: bytes) -> bytes:
    """Pillow's JPEG from its first table on: the APPn and COM segments it starts with left out."""
    at = 2
    while 0xE0 <= data[at + 1] <= 0xEF or data[at + 1] == 0xFE:
        at += 2 + struct.unpack_from(">H", data, at + 2)[0]
    return data[at:]


def jfif(unit: int, x: int, y: int) -> bytes:
    return seg(0xE0, b"JFIF\0" + struct.pack(">BBBHHBB", 1, 2, unit, x, y, 0, 0))


def exif(**tags) -> bytes:
    block = Image.Exif()
    for name, value in tags.items():
        block[getattr(ExifTags.Base, name)] = value
    return seg(0xE1, block.tobytes())  # "Exif\0\0" and the TIFF structure


def exif_with_thumbnail(thumb: bytes, linked: bool = True) -> bytes:
    """A camera's EXIF block, big-endian: IFD0 with Make, IFD1 with a JPEG thumbnail."""
    ifd0 = struct.pack(">H", 1) + struct.pack(">HHI4s", 0x010F, 2, 4, b"Cam\0") + struct.pack(">I", 26 if linked else 0)
    ifd1 = struct.pack(">H", 3) + b"".join(
        struct.pack(">HHIHH", 0x0103, 3, 1, 6, 0) if tag == 0x0103 else struct.pack(">HHII", tag, 4, 1, value)
        for tag, value in ((0x0103, 6), (0x0201, 68), (0x0202, len(thumb)))
    ) + struct.pack(">I", 0)
    return seg(0xE1, b"Exif\0\0" + b"MM\0\x2a" + struct.pack(">I", 8) + ifd0 + ifd1 + thumb)


def small_jpeg() -> bytes:
    buffer = io.BytesIO()
    Image.fromarray(FADED[::4, ::4].copy()).save(buffer, "JPEG", quality=60)
    return buffer.getvalue()


def iptc_keywords(word: bytes) -> bytes:
    dataset = b"\x1c\x02\x19" + struct.pack(">H", len(word)) + word  # 2:25 Keywords
    resource = b"8BIM" + struct.pack(">H", 0x0404) + b"\0\0" + struct.pack(">I", len(dataset)) + dataset
    return seg(0xED, b"Photoshop 3.0\0" + resource + b"\0" * (len(dataset) % 2))


def extended_xmp() -> list[bytes]:
    guid = b"0123456789ABCDEF0123456789ABCDEF"
    main = (
        b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
        b'<rdf:Description xmlns:xmpNote="http://ns.adobe.com/xmp/note/" xmpNote:HasExtendedXMP="' + guid + b'"/>'
        b"</rdf:RDF></x:xmpmeta>"
    )
    rest = b"<x:xmpmeta>" + b"long description " * 300 + b"</x:xmpmeta>"
    pieces = [rest[:2000], rest[2000:]]
    return [seg(0xE1, b"http://ns.adobe.com/xap/1.0/\0" + main)] + [
        seg(0xE1, b"http://ns.adobe.com/xmp/extension/\0" + guid + struct.pack(">II", len(rest), offset) + piece)
        for offset, piece in ((0, pieces[0]), (2000, pieces[1]))
    ]


def icc_in_two(space: bytes) -> list[bytes]:
    """A profile of ``space`` too big for one segment, in two, the second first."""
    profile = bytearray(fake_profile(space)) + bytes(70000)
    profile[0:4] = len(profile).to_bytes(4, "big")
    cut = 65519
    return [
        seg(0xE2, b"ICC_PROFILE\0\x02\x02" + bytes(profile[cut:])),
        seg(0xE2, b"ICC_PROFILE\0\x01\x02" + bytes(profile[:cut])),
    ]


def mpf_of_one() -> bytes:
    """An MP index naming one picture (Pillow reads such a file as a plain JPEG)."""
    entries = 3
    entry_at = 8 + 2 + 12 * entries + 4
    ifd = struct.pack(">H", entries) + struct.pack(">HHI4s", 0xB000, 7, 4, b"0100")
    ifd += struct.pack(">HHII", 0xB001, 4, 1, 1) + struct.pack(">HHII", 0xB002, 7, 16, entry_at)
    ifd += struct.pack(">I", 0)
    return seg(0xE2, b"MPF\0" + b"MM\0\x2a" + struct.pack(">I", 8) + ifd + struct.pack(">IIIHH", 0x20030000, 5000, 0, 0, 0))


def adobe(transform: int) -> bytes:
    return seg(0xEE, b"Adobe" + struct.pack(">HHHB", 100, 0, 0, transform))


COMMENT = seg(0xFE, b"scanned 1998, box 12")
CAMERA = exif(Make="Studio Archive", Model="Scanner 9")
THUMB = small_jpeg()

# Each: the picture, Pillow's options for it, the header written in front of it (fill
# bytes included), the segments the fixed file must hold, a note the summary must give.
CASES = [
    pytest.param("rgb", {}, [iptc_keywords(b"archive")], [iptc_keywords(b"archive")], None, id="iptc-app13"),
    pytest.param("rgb", {}, [seg(0xEC, b"Ducky" + struct.pack(">HHI", 1, 4, 80) + b"\0\0")],
                 [seg(0xEC, b"Ducky" + struct.pack(">HHI", 1, 4, 80) + b"\0\0")], None, id="ducky-app12"),
    pytest.param("rgb", {}, [seg(0xE3, b"META\0\0" + bytes(range(40)))], [seg(0xE3, b"META\0\0" + bytes(range(40)))],
                 None, id="app3"),
    pytest.param("rgb", {}, [CAMERA, seg(0xEB, b"JP\0\x01\0\0\0\x01" + struct.pack(">I", 16) + b"jumb" + bytes(8))],
                 [CAMERA, seg(0xEB, b"JP\0\x01\0\0\0\x01" + struct.pack(">I", 16) + b"jumb" + bytes(8))], None,
                 id="jumbf-app11"),
    pytest.param("rgb", {}, [jfif(1, 300, 300), *extended_xmp()], [jfif(1, 300, 300), *extended_xmp()], None,
                 id="extended-xmp"),
    pytest.param("rgb", {}, [COMMENT, seg(0xFE, b"second comment")], [COMMENT, seg(0xFE, b"second comment")], None,
                 id="two-comments"),
    pytest.param("grey", {"progressive": True}, [jfif(2, 118, 118)], [jfif(2, 118, 118)], None,
                 id="jfif-centimetres-grey-progressive"),
    pytest.param("rgb", {}, [jfif(0, 1, 1), exif(XResolution=1.0, YResolution=1.0, ResolutionUnit=1)],
                 [jfif(0, 1, 1), exif(XResolution=1.0, YResolution=1.0, ResolutionUnit=1)], None,
                 id="jfif-aspect-only-exif-unit-none"),
    pytest.param("rgb", {}, [CAMERA], [CAMERA], None, id="no-jfif-stays-without"),
    pytest.param("rgb", {}, [b"\xff\xff", CAMERA, b"\xff", COMMENT], [CAMERA, COMMENT], None, id="fill-bytes"),
    pytest.param("rgb", {}, [jfif(1, 72, 72), *icc_in_two(b"RGB ")], [jfif(1, 72, 72), *icc_in_two(b"RGB ")], None,
                 id="icc-rgb-kept-in-its-order"),
    pytest.param("rgb", {}, [COMMENT, icc_in_two(b"RGB ")[1]], [COMMENT], "dropped ICC profile in damaged pieces",
                 id="icc-missing-a-piece-dropped"),
    pytest.param("cmyk", {}, [COMMENT, *icc_in_two(b"CMYK"), adobe(0)], [COMMENT],
                 "dropped ICC profile of another colour space", id="icc-of-cmyk-dropped"),
    pytest.param("cmyk", {}, [adobe(0), CAMERA], [CAMERA], None, id="adobe-of-cmyk-not-copied"),
    pytest.param("rgb", {"keep_rgb": True}, [adobe(0), COMMENT], [COMMENT], None, id="adobe-of-rgb-not-copied"),
    pytest.param("rgb", {}, [CAMERA, mpf_of_one()], [CAMERA], None, id="mpf-not-copied"),
    pytest.param("rgb", {}, [exif_with_thumbnail(THUMB), COMMENT],
                 [exif_with_thumbnail(bytes(len(THUMB)), linked=False), COMMENT], None, id="exif-thumbnail-removed"),
]


@pytest.mark.parametrize("kind, options, written, expected, note", CASES)
def test_fixed_jpeg_keeps_its_header_segments(capsys, tmp_path: Path, kind, options, written, expected, note):
    src = tmp_path / "scan.jpg"
    src.write_bytes(b"\xff\xd8" + b"".join(written) + encoded(kind, **options))

    rc, stdout, _ = run(capsys, src, "-o", tmp_path / "out")

    assert rc == 0 and counts(stdout)["fixed"] == 1
    result = (tmp_path / "out" / "scan.jpg").read_bytes()
    assert header_segments(result) == expected
    if note:
        assert note in stdout
    else:
        assert "dropped" not in stdout
    # The header changes nothing of the picture: the pixels are those of Pillow's own
    # file through the same options, and the tables, sampling and progression the input's.
    loaded = images.load_image(src)
    own = io.BytesIO()
    images.to_pil(loaded, varnelle.monochrome(loaded.rgb)).save(own, "JPEG", **loaded.save_options)
    with Image.open(src) as a, Image.open(io.BytesIO(result)) as b, Image.open(own) as c:
        assert b.mode == ("RGB" if kind == "cmyk" else a.mode)
        assert np.array_equal(np.asarray(b), np.asarray(c))
        assert b.quantization == a.quantization
        assert bool(b.info.get("progressive")) == bool(options.get("progressive"))
        if kind == "rgb":
            assert JpegImagePlugin.get_sampling(b) == JpegImagePlugin.get_sampling(a)


@pytest.mark.parametrize("piece", [1, 5, 1 << 20])
def test_pillow_output_may_arrive_in_pieces(piece):
    buffer = io.BytesIO()
    Image.fromarray(FADED).save(buffer, "JPEG", quality=90, comment=b"Pillow's own", dpi=(300, 300))
    data = buffer.getvalue()
    out = io.BytesIO()
    spliced = jpeg_segments.Spliced(out, [COMMENT, CAMERA])
    for at in range(0, len(data), piece):
        spliced.write(data[at : at + piece])
    spliced.finish()
    assert out.getvalue() == b"\xff\xd8" + COMMENT + CAMERA + without_metadata(data)

    cut = jpeg_segments.Spliced(io.BytesIO(), [COMMENT])
    cut.write(data[:300])  # no scan yet
    with pytest.raises(ValueError, match="ended before its first scan"):
        cut.finish()


AFTER_COMMENT = 2 + len(COMMENT)  # where the header goes on after SOI and COMMENT


@pytest.mark.parametrize(
    "header, kept, damaged_at",
    [
        pytest.param(COMMENT + b"\xff\xe5\xff\xff" + bytes(10), [COMMENT], AFTER_COMMENT, id="length-past-the-end"),
        pytest.param(COMMENT + b"\xff\xe5\x00\x01" + bytes(10), [COMMENT], AFTER_COMMENT, id="length-below-two"),
        pytest.param(COMMENT + b"\xff\xe5\x00", [COMMENT], AFTER_COMMENT, id="ends-in-a-length"),
        pytest.param(COMMENT + b"\xff\xff\xff", [COMMENT], AFTER_COMMENT, id="ends-in-fill-bytes"),
        pytest.param(COMMENT + b"\xff\xd8" + CAMERA, [COMMENT], AFTER_COMMENT, id="second-soi"),
        pytest.param(COMMENT, [COMMENT], AFTER_COMMENT, id="no-frame"),
        # What decoders pass over: stray bytes, a stuffed zero, markers without a length.
        pytest.param(COMMENT + b"junk" + CAMERA, [COMMENT, CAMERA], None, id="stray-bytes"),
        pytest.param(COMMENT + b"\xff\x00\xff\x01\xff\xd3" + CAMERA, [COMMENT, CAMERA], None, id="markers-without-length"),
        pytest.param(COMMENT + b"\xff\xd9" + CAMERA, [COMMENT], None, id="end-of-image"),
    ],
)
def test_damaged_headers_are_read_as_far_as_they_can_be_followed(header, kept, damaged_at):
    frame = b"" if damaged_at is not None else b"\xff\xc0\x00\x0b\x08\x00\x01\x00\x01\x01\x01\x11\x00"
    found = jpeg_segments.read_header(io.BytesIO(b"\xff\xd8" + header + frame))
    assert list(found.segments) == kept
    assert found.damaged_at == damaged_at


@pytest.mark.parametrize(
    "header, written, note",
    [
        # Pillow and its decoder pass over stray bytes: the file is fixed, nothing lost.
        pytest.param(COMMENT + b"junk" + CAMERA, [COMMENT, CAMERA], None, id="stray-bytes"),
        # A length below two: the decoder goes on, the header is not followed past it.
        pytest.param(COMMENT + b"\xff\xe5\x00\x01" + CAMERA, [COMMENT],
                     f"dropped header segments from offset {AFTER_COMMENT} on, where the JPEG header is damaged",
                     id="length-below-two"),
        # A length running past the end: nothing left to decode, the file is refused.
        pytest.param(COMMENT + b"\xff\xe1\xff\xf0", None, None, id="length-past-the-end"),
    ],
)
def test_damaged_header_is_fixed_or_refused_in_plain_words(capsys, tmp_path: Path, header, written, note):
    src = tmp_path / "scan.jpg"
    rest = encoded("rgb")
    src.write_bytes(b"\xff\xd8" + header + (rest if written is not None else rest[:200]))

    rc, stdout, stderr = run(capsys, src, "-o", tmp_path / "out")

    assert "Traceback" not in stderr
    if written is None:
        assert rc == 1 and counts(stdout)["failed"] == 1
        assert "scan.jpg: cannot read image: " in stderr
    else:
        assert rc == 0 and counts(stdout)["fixed"] == 1
        assert header_segments((tmp_path / "out" / "scan.jpg").read_bytes()) == written
        assert (note in stdout) if note else ("dropped" not in stdout)


@pytest.mark.skipif(shutil.which("exiftool") is None, reason="exiftool is not installed")
def test_what_exiftool_writes_reads_back_the_same(capsys, tmp_path: Path):
    src = tmp_path / "scan.jpg"
    src.write_bytes(b"\xff\xd8" + jfif(2, 118, 118) + exif_with_thumbnail(THUMB) + encoded("rgb"))
    tags = ["-IPTC:Keywords", "-Ducky:Quality", "-XMP-dc:Title", "-Comment", "-JFIF:all", "-EXIF:Make"]
    subprocess.run(
        ["exiftool", "-q", "-overwrite_original", "-IPTC:Keywords=archive", "-Ducky:Quality=80",
         "-XMP-dc:Title=box 12", "-Comment=scanned 1998", str(src)],
        check=True,
    )

    rc, stdout, _ = run(capsys, src, "-o", tmp_path / "out")

    assert rc == 0 and counts(stdout)["fixed"] == 1

    def read(path: Path, *names: str) -> str:
        done = subprocess.run(["exiftool", "-s", "-s", *names, str(path)], capture_output=True, text=True, check=True)
        return done.stdout

    before, after = read(src, *tags), read(tmp_path / "out" / "scan.jpg", *tags)
    assert "Keywords: archive" in before and "Quality: 80" in before and "ResolutionUnit: cm" in before
    assert after == before
    assert read(src, "-ThumbnailImage") and not read(tmp_path / "out" / "scan.jpg", "-ThumbnailImage")

    # No new complaint about the structure (the input's own, of a minimal EXIF, stay).
    def warnings(path: Path) -> set[str]:
        return {line for line in read(path, "-validate", "-warning", "-a").splitlines() if line.startswith("Warning")}

    assert warnings(tmp_path / "out" / "scan.jpg") <= warnings(src)
