"""What a fixed JPEG keeps of its encoding and of what follows its picture: the restart
interval, data after the end of the picture (a Motion Photo's video, say) byte for byte,
and a note for what Pillow's encoder cannot write again (arithmetic coding, chroma
subsamplings other than 4:4:4, 4:2:2 and 4:2:0, pictures an MPF index points at)."""

from __future__ import annotations

import io
import shutil
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import varnelle
from test_cli import FADED, counts, run
from varnelle_cli import images, jpeg_segments

needs_cjpeg = pytest.mark.skipif(shutil.which("cjpeg") is None, reason="cjpeg (libjpeg-turbo-progs) is not installed")

# A faded print with a warm cast, 96 x 128: 8 MCUs to a row at 4:2:0.
PRINT = np.ascontiguousarray(np.repeat(np.repeat(FADED, 2, axis=0), 2, axis=1))


def pillow(**options) -> bytes:
    buffer = io.BytesIO()
    Image.fromarray(PRINT).save(buffer, "JPEG", quality=88, **options)
    return buffer.getvalue()


def cjpeg(tmp_path: Path, *args: str) -> bytes:
    ppm = tmp_path / "print.ppm"
    Image.fromarray(PRINT).save(ppm)
    done = subprocess.run(["cjpeg", "-quality", "85", *args, str(ppm)], capture_output=True, check=True)
    return done.stdout


def ultra_hdr() -> bytes:
    """A primary picture and a gain map under an MPF index, as Pillow's MPO writer lays
    them out, with the XMP that makes Pillow read the file as one JPEG."""
    buffer = io.BytesIO()
    small = Image.fromarray(np.ascontiguousarray(PRINT[::4, ::4]))
    Image.fromarray(PRINT).save(buffer, "MPO", save_all=True, append_images=[small], quality=88)
    xmp = b'http://ns.adobe.com/xap/1.0/\0<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF><rdf:Description hdrgm:Version="1.0"/></rdf:RDF></x:xmpmeta>'
    data = buffer.getvalue()
    return data[:2] + b"\xff\xe1" + struct.pack(">H", len(xmp) + 2) + xmp + data[2:]


MOTION = b"\0\0\0\x18ftypmp42\0\0\0\0mp42isom" + bytes(range(256)) * 4

# Each: how to make the file, the bytes the fixed file must end with after its EOI, its
# restart interval, and the note the summary must give (None: nothing dropped).
CASES = [
    pytest.param(lambda t: pillow(restart_marker_blocks=3), b"", 3, None, id="restart-every-3-mcus"),
    pytest.param(lambda t: pillow(progressive=True, restart_marker_rows=1), b"", 8, None, id="progressive-restart-rows"),
    pytest.param(lambda t: pillow() + b"garbage after the end" * 3, b"garbage after the end" * 3, 0, None,
                 id="garbage-after-eoi-kept"),
    pytest.param(lambda t: pillow(subsampling=1) + MOTION, MOTION, 0, None, id="motion-photo-video-kept"),
    pytest.param(lambda t: ultra_hdr(), b"", 0, "the {n} bytes after the picture's end, which its MPF index points into",
                 id="mpf-gain-map-dropped-with-note"),
    # A Motion Photo's video follows its pictures (found from the end of the file): it stays.
    pytest.param(lambda t: ultra_hdr() + MOTION, MOTION, 0,
                 "the {n} bytes after the picture's end, which its MPF index points into", id="mpf-gain-map-then-video"),
    pytest.param(lambda t: cjpeg(t, "-restart", "2"), b"", 16, None, marks=needs_cjpeg, id="cjpeg-restart-2-rows"),
    pytest.param(lambda t: cjpeg(t, "-arithmetic"), b"", 0,
                 "dropped arithmetic coding (written with Huffman coding", marks=needs_cjpeg, id="arithmetic"),
    pytest.param(lambda t: cjpeg(t, "-sample", "1x2"), b"", 0, "dropped chroma subsampling 4:4:0 (written as 4:2:0",
                 marks=needs_cjpeg, id="sampling-440"),
    pytest.param(lambda t: cjpeg(t, "-sample", "4x1"), b"", 0, "dropped chroma subsampling 4:1:1 (written as 4:2:0",
                 marks=needs_cjpeg, id="sampling-411"),
    pytest.param(lambda t: cjpeg(t, "-sample", "3x2"), b"", 0,
                 "dropped chroma subsampling 3x2/1x1/1x1 (written as 4:2:0", marks=needs_cjpeg, id="sampling-odd"),
    pytest.param(lambda t: cjpeg(t, "-sample", "2x1", "-progressive"), b"", 0, None, marks=needs_cjpeg,
                 id="progressive-422-kept-silently"),
]


@pytest.mark.parametrize("make, trailer, restart, note", CASES)
def test_fixed_jpeg_keeps_its_encoding_and_what_follows_it(capsys, tmp_path: Path, make, trailer, restart, note):
    src = tmp_path / "print.jpg"
    data = make(tmp_path)
    src.write_bytes(data)
    original = jpeg_segments.read_stream(io.BytesIO(data))

    rc, stdout, stderr = run(capsys, src, "-o", tmp_path / "out", "-v")

    assert rc == 0 and counts(stdout)["fixed"] == 1, stderr
    result = (tmp_path / "out" / "print.jpg").read_bytes()
    written = jpeg_segments.read_stream(io.BytesIO(result))
    assert written.restart_interval == restart
    assert result[written.end :] == trailer if written.end is not None else trailer == b""
    assert written.frame in (0xC0, 0xC2) and (written.frame == 0xC2) == (original.frame in (0xC2, 0xCA))
    if note:
        note = note.format(n=len(data) - (original.end or len(data)) - len(trailer))
        assert note in stdout
        assert note in stderr  # on the file's -v line too
    else:
        assert "dropped" not in stdout
    # The picture is Pillow's encoding of what monochrome gives for the decoded input.
    loaded = images.load_image(src)
    own = io.BytesIO()
    images.to_pil(loaded, varnelle.monochrome(loaded.rgb)).save(own, "JPEG", **loaded.save_options)
    with Image.open(io.BytesIO(result)) as b, Image.open(own) as c, Image.open(src) as a:
        assert np.array_equal(np.asarray(b), np.asarray(c))
        assert b.quantization == a.quantization


def test_a_file_left_unchanged_keeps_its_trailer_in_its_copy(capsys, tmp_path: Path):
    src = tmp_path / "colour.jpg"
    rng = np.random.default_rng(3)
    Image.fromarray(rng.integers(0, 256, (32, 32, 3), dtype=np.uint8)).save(src, quality=90)
    src.write_bytes(src.read_bytes() + MOTION)

    rc, stdout, _ = run(capsys, src, "-o", tmp_path / "out")

    assert rc == 0 and counts(stdout)["unchanged"] == 1
    assert (tmp_path / "out" / "colour.jpg").read_bytes() == src.read_bytes()


FRAME = b"\xff\xc0\x00\x0b\x08\x00\x10\x00\x10\x01\x01\x11\x00"  # 16 x 16 grey, 8 bits
SCAN = b"\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00"


@pytest.mark.parametrize(
    "body, end, restart",
    [
        # Stuffed zeros and restart markers belong to the scan; the first other marker ends it.
        pytest.param(FRAME + SCAN + b"\x12\xff\x00\x34\xff\xd0\x56" + b"\xff\xd9" + b"tail", 0, 0, id="stuffing-and-rst"),
        pytest.param(b"\xff\xdd\x00\x04\x00\x05" + FRAME + SCAN + b"\x12\xff\xff\xd9" + b"tail", 0, 5, id="dri-and-fill"),
        # Progressive: tables between scans; the end is after the last scan.
        pytest.param(FRAME + SCAN + b"\x01\xff\xc4\x00\x02" + SCAN + b"\x02\xff\xd9" + b"MORE", 0, 0, id="two-scans"),
        pytest.param(FRAME + SCAN + b"\x12\x34\xff\xd9", None, 0, id="nothing-after-eoi"),
        pytest.param(FRAME + SCAN + b"\x12\x34", None, 0, id="cut-off-before-eoi"),
        pytest.param(FRAME + b"\xff\xdd\x00\x09", None, 0, id="length-past-the-end"),
    ],
)
def test_the_picture_is_followed_through_its_scans_to_its_end(body, end, restart):
    data = b"\xff\xd8" + body
    found = jpeg_segments.read_stream(io.BytesIO(data))
    if end is None:
        assert found.end is None
    else:
        assert data[found.end :] in (b"tail", b"MORE") and data[found.end - 2 : found.end] == b"\xff\xd9"
    assert found.restart_interval == restart
    assert found.frame == 0xC0 and found.bits == 8 and found.sampling == ((1, 1),)


def test_twelve_bit_jpeg_is_refused_by_its_precision(capsys, tmp_path: Path):
    imagecodecs = pytest.importorskip("imagecodecs")
    src = tmp_path / "deep.jpg"
    try:
        src.write_bytes(imagecodecs.jpeg8_encode(PRINT.astype(np.uint16) * 16, bitspersample=12, level=90))
    except Exception as error:  # noqa: BLE001 - an imagecodecs built without 12-bit JPEG
        pytest.skip(f"imagecodecs cannot write 12-bit JPEG: {error}")

    rc, stdout, stderr = run(capsys, src, "-o", tmp_path / "out")

    assert rc == 1 and counts(stdout)["failed"] == 1
    assert "deep.jpg: cannot read image: 12-bit JPEG; Pillow reads only 8-bit JPEGs" in stderr
    assert "Traceback" not in stderr and not (tmp_path / "out" / "deep.jpg").exists()


def test_a_restart_interval_this_pillow_cannot_write_is_noted(tmp_path: Path, monkeypatch):
    # Pillow before 10.2 ignores the option: the interval would go without a word.
    src = tmp_path / "scan.jpg"
    src.write_bytes(pillow(restart_marker_blocks=3))
    monkeypatch.setattr(images, "_pillow_writes_restarts", lambda: False)
    loaded = images.load_image(src)
    assert "restart_marker_blocks" not in loaded.save_options
    assert "restart interval (this version of Pillow writes none)" in loaded.dropped
    monkeypatch.undo()
    loaded = images.load_image(src)
    assert loaded.save_options["restart_marker_blocks"] == 3 and not any("restart" in d for d in loaded.dropped)
