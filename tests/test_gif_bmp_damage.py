"""Damaged GIF and BMP files that Pillow opens but cannot lay out.

Pillow raises its own errors for these ("IndexError: index out of range", "ValueError:
tile cannot extend outside image", "not enough image data", ...). The command names the
damage in its own words and fails the file (exit 1), and a file whose only oddity is a
resolution field Pillow reads unsigned is fixed and written with that field as it was.
"""

from __future__ import annotations

import io
import json
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from helpers import gif_descriptor_at
from varnelle_cli.demo import bundled_photo

# Python's and Pillow's words, which a per-file message must not be left in.
_FOREIGN = ("Error", "index out of range", "tile cannot extend", "not enough image data", "raw mode", "palette size")


def _grey(height: int = 60, width: int = 80) -> np.ndarray:
    """A piece of the bundled photograph as a faded two-tone print (two histogram peaks)."""
    photo = bundled_photo()[100 : 100 + height, 100 : 100 + width].astype(np.float64)
    g = 70 + (photo > 110) * 90 + photo / 255 * 20
    return np.rint(g).astype(np.uint8)


def _run(tmp_path: Path, picture: Path, talk: str = "-q") -> tuple[subprocess.CompletedProcess[str], dict]:
    report = tmp_path / "report.jsonl"
    done = subprocess.run(
        [sys.executable, "-m", "varnelle_cli", talk, "-o", str(tmp_path / "out"), "--report", str(report), str(picture)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    (record,) = [json.loads(line) for line in report.read_text().splitlines()]
    return done, record


# ---------------------------------------------------------------- GIF


def _gif() -> bytearray:
    buffer = io.BytesIO()
    Image.fromarray(_grey()).convert("P", palette=Image.Palette.ADAPTIVE, colors=64).save(buffer, format="GIF")
    return bytearray(buffer.getvalue())


def _short_control_after(data: bytearray) -> bytearray:
    # A control extension of 2 bytes (of 4) after the picture, its transparency flag set.
    assert data[-1] == 0x3B
    return data[:-1] + bytes([0x21, 0xF9, 2, 1, 0, 0]) + b";"


def _width(value: int):
    def damage(data: bytearray) -> bytearray:
        at = gif_descriptor_at(data)
        data[at + 5 : at + 7] = struct.pack("<H", value)
        return data

    return damage


def _height(value: int):
    def damage(data: bytearray) -> bytearray:
        at = gif_descriptor_at(data)
        data[at + 7 : at + 9] = struct.pack("<H", value)
        return data

    return damage


@pytest.mark.parametrize(
    ("damage", "said"),
    [
        (
            _short_control_after,
            "damaged GIF: a block after its first picture is cut short, so whether more pictures follow cannot be told",
        ),
        (_width(0), "damaged GIF: its picture is 0 x 60 pixels, no pixel to judge"),
        (_height(0), "damaged GIF: its picture is 80 x 0 pixels, no pixel to judge"),
    ],
    ids=["control-extension-cut-short", "zero-width", "zero-height"],
)
def test_damaged_gif_is_named(tmp_path: Path, damage, said: str) -> None:
    picture = tmp_path / "scan.gif"
    picture.write_bytes(damage(_gif()))
    done, record = _run(tmp_path, picture)
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr
    assert record["outcome"] == "failed"
    assert record["reason"] == f"cannot read image: {said}"
    assert not any(word in record["reason"] for word in _FOREIGN), record["reason"]
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


# ---------------------------------------------------------------- BMP


def _rle8(indices: np.ndarray) -> bytes:
    """Run-length (BI_RLE8) pixels, bottom row first: runs of one index, an end of line
    after each row and an end of bitmap."""
    out = bytearray()
    for row in indices[::-1]:
        at = 0
        while at < len(row):
            run = 1
            while at + run < len(row) and run < 255 and row[at + run] == row[at]:
                run += 1
            out += bytes([run, row[at]])
            at += run
        out += b"\0\0"
    return bytes(out + b"\0\1")


def _bmp_rle8() -> bytearray:
    """An 8-bit BMP of the picture with its pixels run-length compressed."""
    grey = _grey()
    height, width = grey.shape
    pixels = _rle8(grey)
    palette = b"".join(bytes([i, i, i, 0]) for i in range(256))
    offset = 14 + 40 + len(palette)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1, len(pixels), 2835, 2835, 256, 0)
    return bytearray(b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + info + palette + pixels)


def _bmp_24() -> bytearray:
    buffer = io.BytesIO()
    Image.fromarray(_grey()).convert("RGB").save(buffer, format="BMP")
    return bytearray(buffer.getvalue())


def _cut_pixels(data: bytearray) -> bytearray:
    return data[: len(data) - (len(data) - 1078) // 2]


def _compression(value: int, bits: int | None = None):
    def damage(data: bytearray) -> bytearray:
        data[30:34] = struct.pack("<I", value)
        if bits is not None:
            data[28:30] = struct.pack("<H", bits)
        return data

    return damage


def _colours_used(value: int):
    def damage(data: bytearray) -> bytearray:
        data[46:50] = struct.pack("<I", value)
        return data

    return damage


@pytest.mark.parametrize(
    ("make", "damage", "said"),
    [
        (_bmp_rle8, _cut_pixels, "damaged BMP: its run-length compressed pixels end before the picture does"),
        (_bmp_24, _compression(1), "damaged BMP: run-length compression does not go with its bits per pixel"),
        (_bmp_rle8, _compression(1, 16), "damaged BMP: run-length compression does not go with its bits per pixel"),
        (_bmp_rle8, _colours_used(300), "damaged BMP: its header gives more palette colours than its bits per pixel can name"),
    ],
    ids=["rle8-cut-short", "rle8-on-24-bit", "rle8-on-16-bit", "300-colours-for-8-bits"],
)
def test_damaged_bmp_is_named(tmp_path: Path, make, damage, said: str) -> None:
    picture = tmp_path / "scan.bmp"
    picture.write_bytes(damage(make()))
    done, record = _run(tmp_path, picture)
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr
    assert record["outcome"] == "failed"
    assert record["reason"] == f"cannot read image: {said}"
    assert not any(word in record["reason"] for word in _FOREIGN), record["reason"]


def test_sound_rle8_bmp_is_fixed(tmp_path: Path) -> None:
    # The same run-length BMP undamaged: the fixture reads, and the command fixes it.
    picture = tmp_path / "scan.bmp"
    picture.write_bytes(_bmp_rle8())
    with Image.open(picture) as im:
        assert np.array_equal(np.asarray(im.convert("L")), _grey())
    done, record = _run(tmp_path, picture)
    assert done.returncode == 0, done.stderr
    assert record["outcome"] == "fixed"


@pytest.mark.skipif(shutil.which("convert") is None, reason="needs ImageMagick")
@pytest.mark.parametrize("per_metre", [0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 3780])
def test_bmp_with_alpha_keeps_a_resolution_pillow_reads_unsigned(tmp_path: Path, per_metre: int) -> None:
    # A 32-bit BMP with alpha (ImageMagick's, bit fields naming the alpha byte) whose
    # pixels-per-metre fields hold values of the signed field's far end.
    grey = _grey()
    alpha = np.full(grey.shape, 255, np.uint8)
    alpha[:10, :10] = 0
    png = tmp_path / "scan.png"
    Image.fromarray(np.dstack([grey, alpha]), "LA").save(png)
    picture = tmp_path / "scan.bmp"
    subprocess.run(["convert", str(png), "-type", "TrueColorAlpha", str(picture)], check=True)
    data = bytearray(picture.read_bytes())
    assert struct.unpack("<H", data[28:30])[0] == 32
    data[38:46] = struct.pack("<II", per_metre, per_metre)
    picture.write_bytes(data)
    done, record = _run(tmp_path, picture)
    assert done.returncode == 0, done.stderr
    assert record["outcome"] == "fixed", record
    written = (tmp_path / "out" / "scan.bmp").read_bytes()
    assert struct.unpack("<II", written[38:46]) == (per_metre, per_metre)
    with Image.open(tmp_path / "out" / "scan.bmp") as im:
        assert im.mode == "RGBA"
        assert np.array_equal(np.asarray(im)[..., 3], alpha)
    subprocess.run(["identify", str(tmp_path / "out" / "scan.bmp")], check=True, capture_output=True)


# ---------------------------------------------------------------- what a fixed file keeps


def _controls(data: bytes) -> list[bytes]:
    """The graphic control extensions before the first picture, each's four data bytes."""
    at, found = 13 + (3 << ((data[10] & 7) + 1) if data[10] & 0x80 else 0), []
    while data[at] == 0x21:
        if data[at + 1] == 0xF9:
            found.append(data[at + 3 : at + 7])
        at += 2
        while data[at]:
            at += 1 + data[at]
        at += 1
    return found


def _with_controls(*controls: bytes) -> bytes:
    # Pillow's GIF of the picture with no control extension of its own, then these before it.
    data = _gif()
    assert not _controls(data)
    at = gif_descriptor_at(data)
    return bytes(data[:at] + b"".join(controls) + data[at:])


def _control(packed: int, delay: int, size: int = 4) -> bytes:
    return bytes([0x21, 0xF9, size, packed]) + struct.pack("<H", delay) + bytes(size - 3) + b"\0"


@pytest.mark.parametrize(
    ("controls", "kept"),
    [
        # Two before one picture: Pillow reads the last one's delay (and transparency).
        ((_control(0, 0), _control(2 << 2, 50)), (2 << 2, 50)),
        ((_control(1 << 2, 7), _control(3 << 2, 120)), (3 << 2, 120)),
        # One of 6 bytes: Pillow reads its first four.
        ((_control(2 << 2, 50, size=6),), (2 << 2, 50)),
        # One of the usual size: as before.
        ((_control(2 << 2, 50),), (2 << 2, 50)),
    ],
    ids=["two-no-fields-then-delay", "two-both-with-fields", "six-bytes", "one"],
)
def test_fixed_gif_keeps_the_control_fields_pillow_read(tmp_path: Path, controls, kept) -> None:
    picture = tmp_path / "scan.gif"
    picture.write_bytes(_with_controls(*controls))
    with Image.open(picture) as im:
        assert im.info["duration"] == kept[1] * 10
    done, record = _run(tmp_path, picture)
    assert done.returncode == 0, done.stderr
    assert record["outcome"] == "fixed", record
    result = (tmp_path / "out" / "scan.gif").read_bytes()
    (control,) = _controls(result)
    assert (control[0] & 0b00011110, control[1] | control[2] << 8) == kept
    with Image.open(tmp_path / "out" / "scan.gif") as im:
        assert im.info["duration"] == kept[1] * 10


def _icc(space: str) -> bytes:
    from PIL import ImageCms

    return ImageCms.ImageCmsProfile(ImageCms.createProfile(space)).tobytes()


def _gif_with_icc(profile: bytes) -> bytes:
    data = _gif()
    at = gif_descriptor_at(data)
    pieces = b"".join(bytes([len(profile[i : i + 255])]) + profile[i : i + 255] for i in range(0, len(profile), 255))
    extension = b"\x21\xff\x0bICCRGBG1012" + pieces + b"\0"
    return bytes(data[:at] + extension + data[at:])


def _bmp_v5_with_icc(profile: bytes, shift: int = 0) -> bytes:
    # Pillow's 24-bit BMP widened to a version 5 header with an embedded profile; ``shift``
    # moves the profile's offset off its start.
    data = _bmp_24()
    offset = struct.unpack("<I", data[10:14])[0]
    pixels = bytes(data[offset:])
    info = bytearray(data[14:54]) + bytes(124 - 40)
    info[0:4] = struct.pack("<I", 124)
    info[56:60] = b"DEBM"
    info[108:112] = struct.pack("<I", 4)
    at = 14 + 124 + len(pixels)
    info[112:120] = struct.pack("<II", at - 14 + shift, len(profile))
    return b"BM" + struct.pack("<IHHI", at + len(profile), 0, 0, 14 + 124) + bytes(info) + pixels + profile


@pytest.mark.parametrize(
    ("make", "note"),
    [
        (lambda: _gif_with_icc(b"abcd"), "damaged ICC profile (no profile signature where it should be)"),
        (lambda: _gif_with_icc(_icc("sRGB")[:-4][:30] + bytes(200)), "damaged ICC profile (no profile signature where it should be)"),
        (lambda: _gif_with_icc(_icc("LAB")), "ICC profile of another colour space"),
        (
            lambda: _bmp_v5_with_icc(_icc("sRGB"), shift=-12),
            "damaged embedded ICC profile (no profile signature where its offset points)",
        ),
        (lambda: _bmp_v5_with_icc(_icc("LAB")), "ICC profile of another colour space"),
    ],
    ids=["gif-not-a-profile", "gif-profile-head-cut", "gif-lab-profile", "bmp-offset-off-the-profile", "bmp-lab-profile"],
)
def test_a_dropped_profile_is_named_for_what_it_is(tmp_path: Path, make, note: str) -> None:
    data = make()
    picture = tmp_path / ("scan.gif" if data[:3] == b"GIF" else "scan.bmp")
    picture.write_bytes(data)
    done, record = _run(tmp_path, picture, "-v")
    assert done.returncode == 0, done.stderr
    assert record["outcome"] == "fixed", record
    assert f"dropped {note}" in done.stdout + done.stderr
    wrong = "ICC profile of another colour space" if "damaged" in note else "damaged"
    assert wrong not in done.stdout + done.stderr


def test_bmp_v5_profile_is_kept_byte_for_byte(tmp_path: Path) -> None:
    # The fixture's sound file: its profile goes back as it was, and nothing is dropped.
    profile = _icc("sRGB")
    picture = tmp_path / "scan.bmp"
    picture.write_bytes(_bmp_v5_with_icc(profile))
    done, record = _run(tmp_path, picture, "-v")
    assert done.returncode == 0, done.stderr
    assert record["outcome"] == "fixed", record
    assert "dropped" not in done.stdout + done.stderr
    result = (tmp_path / "out" / "scan.bmp").read_bytes()
    offset, size = struct.unpack("<II", result[14 + 112 : 14 + 120])
    assert result[14 + offset : 14 + offset + size] == profile


# ---------------------------------------------------------------- bytes after the picture


@pytest.mark.parametrize(
    "appended",
    [b"PK\x03\x04 an archive appended to the picture", b"\0" * 10, b";", b"\x21\xfe\x03abc\x00;"],
    ids=["archive", "zero-padding", "second-trailer", "extension-after-trailer"],
)
def test_fixed_gif_keeps_bytes_after_its_trailer(tmp_path: Path, appended: bytes) -> None:
    whole = bytes(_gif())
    picture = tmp_path / "scan.gif"
    picture.write_bytes(whole + appended)
    done, record = _run(tmp_path, picture)
    assert done.returncode == 0, done.stderr
    assert record["outcome"] == "fixed", record
    result = (tmp_path / "out" / "scan.gif").read_bytes()
    assert result.endswith(b";" + appended)
    with Image.open(tmp_path / "out" / "scan.gif") as im:
        assert getattr(im, "n_frames", 1) == 1
        assert im.size == (80, 60)
    # The picture before the appended bytes is the one written without them.
    (tmp_path / "plain").mkdir()
    plain = tmp_path / "plain" / "scan.gif"
    plain.write_bytes(whole)
    _run(tmp_path / "plain", plain)
    assert result == (tmp_path / "plain" / "out" / "scan.gif").read_bytes() + appended


@pytest.mark.parametrize(
    ("make", "appended", "note"),
    [
        (_bmp_24, b"appended bytes", "dropped 14 bytes after the BMP's pixels"),
        (lambda: bytearray(_bmp_v5_with_icc(_icc("sRGB"))), b"\0" * 7, "dropped 7 bytes after the BMP's pixels"),
        (_bmp_24, b"", None),
        (lambda: bytearray(_bmp_v5_with_icc(_icc("sRGB"))), b"", None),
        (_bmp_rle8, b"appended", None),  # run-length pixels: where they end is not counted
    ],
    ids=["24-bit", "v5-with-profile", "24-bit-nothing-after", "v5-nothing-after", "rle8"],
)
def test_bytes_after_a_bmps_pixels_are_noted(tmp_path: Path, make, appended: bytes, note: str | None) -> None:
    picture = tmp_path / "scan.bmp"
    picture.write_bytes(bytes(make()) + appended)
    done, record = _run(tmp_path, picture, "-v")
    assert done.returncode == 0, done.stderr
    assert record["outcome"] == "fixed", record
    said = done.stdout + done.stderr
    if note is None:
        assert "bytes after" not in said
    else:
        assert note in said
