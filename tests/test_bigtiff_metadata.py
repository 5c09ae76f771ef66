"""What a BigTIFF keeps of its metadata: the EXIF, GPS and Interoperability directories
and the still-true tags of its picture's directory, in the classic TIFF an 8-bit file is
written as (8-byte integers as 4-byte ones where they fit) and in the BigTIFF a 16-bit
file is written as (as stored). The files are made here with tifffile, their directories
appended as a BigTIFF stores them; the results are read back with a reader of the test's
own, with exiftool and with tifffile."""

from __future__ import annotations

import json
import os
import shutil
import struct
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import TiffTags

from test_cli import FADED

needs_exiftool = pytest.mark.skipif(shutil.which("exiftool") is None, reason="needs exiftool")

EXIF, GPS, INTEROP = 34665, 34853, 40965
LONG8, SLONG8, IFD8 = 16, 17, 18
_ELEMENTS = {1: "B", 3: "H", 4: "I", 5: "II", 6: "b", 8: "h", 9: "i", 10: "ii", 11: "f", 12: "d", 13: "I", 16: "Q", 17: "q", 18: "Q"}
_SIZES = {k: struct.calcsize("<" + f) for k, f in _ELEMENTS.items()}

# A camera's or scanner's EXIF entries, one of each kind of value, and two of the
# BigTIFF's 8-byte types that a classic TIFF holds as LONG and SLONG.
_EXIF = [
    (0x829A, 5, (1, 250)),  # ExposureTime
    (0x9000, 7, b"0232"),  # ExifVersion
    (0x9003, 2, b"1998:07:14 10:20:30\0"),  # DateTimeOriginal
    (0x9101, 7, b"\x01\x02\x03\x00"),  # ComponentsConfiguration
    (0x9204, 10, (-1, 3)),  # ExposureBiasValue
    (0x9286, 7, b"ASCII\0\0\0Caf\xc3\xa9"),  # UserComment
    (0xA001, 3, (65535,)),  # ColorSpace
    (0xA002, LONG8, (3264,)),  # PixelXDimension
    (0xA003, 4, (2448,)),  # PixelYDimension
    (0xA433, 2, b"LensCo\0"),  # LensMake
    (0xA500, 5, (22, 10)),  # Gamma
    (0xC000, SLONG8, (-5,)),  # a private tag
]
_GPS = [
    (0, 1, (2, 3, 0, 0)),  # GPSVersionID
    (1, 2, b"N\0"),  # GPSLatitudeRef
    (2, 5, (48, 1, 30, 1, 0, 1)),  # GPSLatitude
    (6, 5, (1234, 10)),  # GPSAltitude
    (29, 2, b"1998:07:14\0"),  # GPSDateStamp
]
_INTEROP = [(1, 2, b"R98\0"), (2, 7, b"0100")]
_NARROW = {LONG8: 4, SLONG8: 9, IFD8: 13}


def _values(order: str, kind: int, value) -> tuple[int, bytes]:
    if isinstance(value, bytes):
        return len(value), value
    return len(value) // len(_ELEMENTS[kind]), struct.pack(order + _ELEMENTS[kind] * (len(value) // len(_ELEMENTS[kind])), *value)


def _big_directory(order: str, entries, at: int) -> bytes:
    """A BigTIFF directory at ``at`` with its values after it."""
    after = at + 8 + 20 * len(entries) + 8
    head, tail = b"", b""
    for code, kind, value in sorted(entries):
        count, raw = _values(order, kind, value)
        if len(raw) <= 8:
            field = raw.ljust(8, b"\0")
        else:
            field = struct.pack(order + "Q", after + len(tail))
            tail += raw + b"\0" * (len(raw) % 2)
        head += struct.pack(order + "HHQ", code, kind, count) + field
    return struct.pack(order + "Q", len(entries)) + head + struct.pack(order + "Q", 0) + tail


def make_bigtiff(path: Path, pixels, *, exif=(), gps=(), interop=(), tags=(), byteorder="<", pointer=IFD8, **options) -> Path:
    """A BigTIFF of ``pixels`` written by tifffile with the extra ``tags`` and the EXIF,
    GPS and Interoperability directories appended, hung from IFD8 (or LONG8) pointers:
    tifffile writes no such pointer itself."""
    extratags = [(code, kind, _values(byteorder, kind, value)[0], value, True) for code, kind, value in tags]
    path.parent.mkdir(parents=True, exist_ok=True)
    tifffile.imwrite(path, pixels, bigtiff=True, byteorder=byteorder, metadata=None, extratags=extratags, **options)
    data = bytearray(path.read_bytes())
    o = byteorder
    pointers = {}
    for code, entries in ((GPS, list(gps)), (EXIF, list(exif))):
        if not entries:
            continue
        if code == EXIF and interop:
            data += b"\0" * (len(data) % 2)
            at = len(data)
            data += _big_directory(o, list(interop), at)
            entries.append((INTEROP, pointer, (at,)))
        data += b"\0" * (len(data) % 2)
        pointers[code] = len(data)
        data += _big_directory(o, entries, len(data))
    (first,) = struct.unpack_from(o + "Q", data, 8)
    (count,) = struct.unpack_from(o + "Q", data, first)
    old = [bytes(data[first + 8 + 20 * i : first + 28 + 20 * i]) for i in range(count)]
    new = [struct.pack(o + "HHQQ", code, pointer, 1, at) for code, at in pointers.items()]
    merged = sorted(old + new, key=lambda e: struct.unpack_from(o + "H", e)[0])
    data += b"\0" * (len(data) % 2)
    struct.pack_into(o + "Q", data, 8, len(data))
    data += struct.pack(o + "Q", len(merged)) + b"".join(merged) + struct.pack(o + "Q", 0)
    path.write_bytes(data)
    return path


def stored(path: Path) -> tuple[bool, dict[tuple[int, int], tuple[int, object]]]:
    """Whether the TIFF at ``path`` is a BigTIFF, and (directory, tag) -> (type, values) of
    its first directory's entries (directory 0) and of its EXIF, GPS and Interoperability
    directories, as a reader of the test's own finds them; a pointer's value is None."""
    data = path.read_bytes()
    order = "<" if data[:2] == b"II" else ">"
    (version,) = struct.unpack_from(order + "H", data, 2)
    big = version == 43
    count_format, entry, field = ("Q", 20, "Q") if big else ("H", 12, "I")
    found: dict[tuple[int, int], tuple[int, object]] = {}

    def walk(group: int, at: int) -> None:
        (count,) = struct.unpack_from(order + count_format, data, at)
        at += struct.calcsize(count_format)
        for i in range(count):
            code, kind = struct.unpack_from(order + "HH", data, at + entry * i)
            (number,) = struct.unpack_from(order + field, data, at + entry * i + 4)
            size = _SIZES.get(kind, 1) * number
            place = at + entry * i + 4 + struct.calcsize(field)
            if size > struct.calcsize(field):
                (place,) = struct.unpack_from(order + field, data, place)
            raw = data[place : place + size]
            if (group, code) in ((0, EXIF), (0, GPS), (EXIF, INTEROP)):
                found[group, code] = kind, None
                (pointer,) = struct.unpack_from(order + _ELEMENTS[kind], raw)
                walk(code, pointer)
            elif group == 0:
                found[group, code] = kind, raw
            elif kind in (1, 2, 7):
                found[group, code] = kind, raw
            else:
                values = struct.unpack(order + _ELEMENTS[kind] * number, raw)
                if kind in (5, 10):
                    values = tuple(Fraction(n, d) for n, d in zip(values[::2], values[1::2]))
                found[group, code] = kind, values

    walk(0, struct.unpack_from(order + field, data, 8 if big else 4)[0])
    return big, found


def sub_directories(path: Path) -> dict[tuple[int, int], tuple[int, object]]:
    """The EXIF, GPS and Interoperability entries of ``stored``."""
    return {key: value for key, value in stored(path)[1].items() if key[0] != 0}


def expected_sub_directories(exif, gps, interop, pointer: int, narrow: bool) -> dict:
    """What a result's sub-directories hold of these entries: as they are, or (``narrow``)
    with BigTIFF's 8-byte types as the classic TIFF's 4-byte ones."""
    def kind_of(kind: int) -> int:
        return _NARROW.get(kind, kind) if narrow else kind

    found = {}
    for group, entries in ((EXIF, exif), (GPS, gps), (INTEROP, interop)):
        for code, kind, value in entries:
            if isinstance(value, bytes) or kind == 1:
                found[group, code] = kind, bytes(value)
            elif kind in (5, 10):  # rationals as their values: Pillow's writer reduces them (1234/10 as 617/5)
                found[group, code] = kind, tuple(Fraction(n, d) for n, d in zip(value[::2], value[1::2]))
            else:
                found[group, code] = kind_of(kind), tuple(value)
    if interop:
        found[EXIF, INTEROP] = (4 if narrow else (IFD8 if pointer in (13, IFD8) else LONG8)), None
    return found


def interoperability(tif: tifffile.TiffFile) -> dict:
    """The Interoperability directory of the open file's EXIF directory, as tifffile reads it."""
    fh = tif.filehandle
    fh.seek(tif.pages.first.tags[EXIF].value["InteroperabilityTag"])
    return tifffile.tifffile.read_tags(fh, tif.byteorder, tif.tiff.offsetsize, tifffile.TIFF.IOP_TAGS, maxifds=1)[0]


def varnelle(*args, cwd: Path) -> subprocess.CompletedProcess:
    env = {**os.environ, "PYTHONIOENCODING": "utf-8"}
    return subprocess.run(
        [sys.executable, "-m", "varnelle_cli", *map(str, args)], capture_output=True, text=True, cwd=cwd, env=env, check=False
    )


def report_of(path: Path) -> dict:
    (line,) = path.read_text().splitlines()
    return json.loads(line)


def exiftool_tags(path: Path) -> dict[str, str]:
    done = subprocess.run(["exiftool", "-a", "-G1", "-s", "-s", "-s", "-f", "-n", "-j", str(path)], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)[0]


def exiftool_warnings(path: Path) -> list[str]:
    done = subprocess.run(["exiftool", "-validate", "-warning", "-a", "-s", "-s", str(path)], capture_output=True, text=True, check=True)
    return [line for line in done.stdout.splitlines() if line.startswith("Warning")]


GREY = np.ascontiguousarray(FADED[:, :, 0])


# ---------------------------------------------------------------- 8-bit: a classic TIFF


@needs_exiftool
@pytest.mark.parametrize(
    "pixels, options, pointer",
    [
        pytest.param(GREY, dict(photometric="minisblack"), IFD8, id="grey-uncompressed-IFD8-pointers"),
        pytest.param(GREY, dict(photometric="minisblack"), LONG8, id="grey-uncompressed-LONG8-pointers"),
        pytest.param(FADED, dict(photometric="rgb", compression="lzw"), IFD8, id="rgb-lzw-IFD8-pointers"),
        pytest.param(FADED, dict(photometric="rgb", compression="zlib", tile=(16, 16)), IFD8, id="rgb-deflate-tiles"),
    ],
)
def test_an_8_bit_bigtiff_keeps_its_exif_gps_and_interoperability_directories(tmp_path: Path, pixels, options, pointer):
    """Before, Pillow skipped the IFD8 pointers: the three directories vanished without a
    note. With LONG8 pointers they were kept, their LONG8 entries written as type 16 into
    the classic TIFF ("Bad format (16) for ExifIFD entry 7") and the SLONG8 one lost."""
    source = make_bigtiff(
        tmp_path / "in" / "scan.tif", pixels, exif=_EXIF, gps=_GPS, interop=_INTEROP, pointer=pointer,
        tags=[(271, 2, b"Scanner Co\0")], **options,
    )
    with tifffile.TiffFile(source) as tif:  # the file as tifffile reads it
        assert tif.is_bigtiff
        assert tif.pages.first.tags[EXIF].value["DateTimeOriginal"] == "1998:07:14 10:20:30"
        assert interoperability(tif)["InteroperabilityIndex"] == "R98"
    done = varnelle(source, "-o", tmp_path / "out", "--report", tmp_path / "plan.jsonl", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    record = report_of(tmp_path / "plan.jsonl")
    assert record["outcome"] == "fixed"
    assert "dropped" not in (record["conversion"] or "")
    result = tmp_path / "out" / "scan.tif"
    big, _ = stored(result)
    assert not big
    assert sub_directories(result) == expected_sub_directories(_EXIF, _GPS, _INTEROP, pointer, narrow=True)
    found = exiftool_tags(result)
    assert found["ExifIFD:DateTimeOriginal"] == "1998:07:14 10:20:30"
    assert found["ExifIFD:UserComment"] == "Café"
    assert found["ExifIFD:ExifImageWidth"] == 3264
    assert found["ExifIFD:ExposureTime"] == 0.004
    assert found["InteropIFD:InteropIndex"] == "R98"
    assert found["GPS:GPSLatitude"] == 48.5 and found["GPS:GPSLatitudeRef"] == "N"
    assert found["GPS:GPSAltitude"] == 123.4
    assert found["IFD0:Make"] == "Scanner Co"
    assert not [w for w in exiftool_warnings(result) if "Bad format" in w or "Bad offset" in w or "Error" in w]
    with tifffile.TiffFile(result) as tif:
        exif = tif.pages.first.tags[EXIF].value
        assert exif["PixelXDimension"] == 3264 and exif["ExposureBiasValue"] == (-1, 3)
        assert tif.pages.first.tags[GPS].value["GPSDateStamp"] == "1998:07:14"
        fixed = tif.pages.first.asarray()
    assert not np.array_equal(fixed, pixels)


# Pillow 13's tag table names it, 12.0's does not; the tool then gives the number alone.
_GPS_31 = "GPSHPositioningError (31)" if TiffTags.lookup(31, 34853).name == "GPSHPositioningError" else "31"


@pytest.mark.parametrize(
    "group, code, kind, value, note",
    [
        pytest.param(EXIF, 0xA002, LONG8, (2**32 - 1,), None, id="LONG8-at-the-top-of-LONG"),
        pytest.param(EXIF, 0xA002, LONG8, (2**32,), "EXIF tag PixelXDimension (40962), whose LONG8 value 4294967296", id="LONG8-beyond-LONG"),
        pytest.param(EXIF, 0xC004, SLONG8, (-(2**31),), None, id="SLONG8-at-the-bottom-of-SLONG"),
        pytest.param(EXIF, 0xC004, SLONG8, (-(2**31) - 1,), "EXIF tag 49156, whose SLONG8 value -2147483649", id="SLONG8-below-SLONG"),
        pytest.param(EXIF, 0xC001, IFD8, (7, 2**40), "EXIF tag 49153, whose IFD8 value 1099511627776", id="IFD8-of-two-one-too-wide"),
        pytest.param(EXIF, 0xC001, IFD8, (7, 2**31), None, id="IFD8-of-two-that-fit"),
        pytest.param(GPS, 31, LONG8, (2**33,), f"GPS tag {_GPS_31}, whose LONG8 value 8589934592", id="GPS-LONG8-beyond"),
        pytest.param(INTEROP, 0x1001, LONG8, (2**45,), "Interoperability tag 4097, whose LONG8 value 35184372088832", id="interop-LONG8-beyond"),
        pytest.param(INTEROP, 0x1002, SLONG8, (3,), None, id="interop-SLONG8-that-fits"),
    ],
)
def test_an_8_byte_value_the_classic_tiff_cannot_hold_is_dropped_with_a_note(tmp_path: Path, group, code, kind, value, note):
    exif, gps, interop = list(_EXIF), list(_GPS), list(_INTEROP)
    {EXIF: exif, GPS: gps, INTEROP: interop}[group].append((code, kind, value))
    source = make_bigtiff(tmp_path / "scan.tif", GREY, exif=exif, gps=gps, interop=interop, photometric="minisblack")
    done = varnelle(source, "-o", tmp_path / "out", "--report", tmp_path / "plan.jsonl", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    record = report_of(tmp_path / "plan.jsonl")
    assert record["outcome"] == "fixed"
    dropped = [n for n in (record["conversion"] or "").split("; ") if n.startswith("dropped")]
    expected = expected_sub_directories(exif, gps, interop, IFD8, narrow=True)
    if note is None:
        assert dropped == []
    else:
        assert dropped == [f"dropped {note} the classic TIFF written cannot hold"]
        del expected[group, code]
        assert note in done.stdout  # the summary names it too
    assert sub_directories(tmp_path / "out" / "scan.tif") == expected


@needs_exiftool
@pytest.mark.parametrize(
    "tags, kept, note",
    [
        pytest.param(
            [(18246, LONG8, (3,)), (18249, SLONG8, (50,))], {18246: (4, 3), 18249: (9, 50)}, None,
            id="Rating-LONG8-and-RatingPercent-SLONG8-that-fit",
        ),
        pytest.param(
            [(18246, LONG8, (2**40,)), (18249, 3, (50,))], {18249: (3, 50)},
            "dropped TIFF tag 18246 (Rating), whose LONG8 value 1099511627776 the classic TIFF written cannot hold",
            id="Rating-beyond-LONG",
        ),
        pytest.param(
            [(34735, LONG8, (1, 1, 0, 1, 1024, 0, 1, 2)), (286, 5, (3, 2))], {34735: (4, (1, 1, 0, 1, 1024, 0, 1, 2)), 286: (5, (3, 2))},
            None, id="GeoKeyDirectory-LONG8-and-XPosition",
        ),
        pytest.param(
            [(18246, LONG8, ()), (18249, SLONG8, (50,))], {18249: (9, 50)}, None,
            id="Rating-LONG8-of-no-value-beside-RatingPercent",
        ),
        pytest.param(
            [(297, SLONG8, (1, 2)), (18246, 3, (4,))], {18246: (3, 4)},
            "dropped PageNumber, stored as TIFF type 17 rather than as numbers", id="PageNumber-SLONG8-as-LONG8-is",
        ),
    ],
)
def test_an_8_bit_bigtiffs_still_true_tags_of_8_byte_integers_are_kept_where_they_fit(tmp_path: Path, tags, kept, note):
    """Before, Rating stored as LONG8 was dropped ("dropped TIFF tag 18246, stored as TIFF
    type 16, which the written TIFF cannot hold") and RatingPercent as SLONG8 was lost
    without a note."""
    source = make_bigtiff(tmp_path / "scan.tif", GREY, tags=tags, photometric="minisblack")
    done = varnelle(source, "-o", tmp_path / "out", "--report", tmp_path / "plan.jsonl", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    record = report_of(tmp_path / "plan.jsonl")
    assert record["outcome"] == "fixed"
    dropped = [n for n in (record["conversion"] or "").split("; ") if n.startswith("dropped")]
    assert dropped == ([note] if note else [])
    result = tmp_path / "out" / "scan.tif"
    big, entries = stored(result)
    assert not big
    order = "<"
    for code, (kind, value) in kept.items():
        values = value if isinstance(value, tuple) else (value,)
        count = len(values) // len(_ELEMENTS[kind])
        assert entries[0, code] == (kind, struct.pack(order + _ELEMENTS[kind] * count, *values))
    for code, _, _ in tags:
        if code not in kept:
            assert (0, code) not in entries
    assert not [w for w in exiftool_warnings(result) if "Bad format" in w]


# ---------------------------------------------------------------- 16-bit: a BigTIFF again


# 8-byte values a BigTIFF holds and a classic TIFF would not: kept as they are.
_WIDE_EXIF = [*_EXIF, (0xC001, LONG8, (2**40,)), (0xC002, IFD8, (2**33,)), (0xC003, SLONG8, (-(2**40),))]


@pytest.mark.parametrize(
    "pixels, byteorder, pointer, extra",
    [
        pytest.param(GREY.astype(np.uint16) * 257, "<", IFD8, [], id="grey-little-endian-IFD8"),
        pytest.param(GREY.astype(np.uint16) * 257, ">", IFD8, [], id="grey-big-endian-IFD8"),
        pytest.param(FADED.astype(np.uint16) * 257, ">", LONG8, [], id="rgb-big-endian-LONG8"),
        pytest.param(FADED.astype(np.uint16) * 257, "<", IFD8, ["--depth", "8"], id="rgb-depth-8"),
    ],
)
def test_a_16_bit_bigtiff_keeps_its_sub_directories_as_stored(tmp_path: Path, pixels, byteorder, pointer, extra):
    """Before, the 16-bit path read no sub-directory of a BigTIFF: its EXIF, GPS and
    Interoperability directories were lost without a note."""
    photometric = "minisblack" if pixels.ndim == 2 else "rgb"
    source = make_bigtiff(
        tmp_path / "scan.tif", pixels, exif=_WIDE_EXIF, gps=_GPS, interop=_INTEROP, byteorder=byteorder,
        pointer=pointer, photometric=photometric, compression="zlib",
    )
    done = varnelle(source, "-o", tmp_path / "out", "--report", tmp_path / "plan.jsonl", *extra, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    record = report_of(tmp_path / "plan.jsonl")
    assert record["outcome"] == "fixed"
    assert "dropped" not in (record["conversion"] or "")
    result = tmp_path / "out" / "scan.tif"
    big, entries = stored(result)
    assert big
    assert entries[0, EXIF][0] == pointer and entries[0, GPS][0] == pointer
    assert sub_directories(result) == expected_sub_directories(_WIDE_EXIF, _GPS, _INTEROP, pointer, narrow=False)
    with tifffile.TiffFile(result) as tif:
        assert tif.byteorder == byteorder
        page = tif.pages.first
        assert page.tags[EXIF].value["DateTimeOriginal"] == "1998:07:14 10:20:30"
        assert interoperability(tif) == {"InteroperabilityIndex": "R98", "InteroperabilityVersion": b"0100"}
        assert page.tags[GPS].value["GPSLatitude"] == (48, 1, 30, 1, 0, 1)
        assert page.asarray().dtype == (np.uint8 if extra else np.uint16)


@pytest.mark.parametrize(
    "pixels, photometric",
    [pytest.param(GREY, "minisblack", id="grey"), pytest.param(FADED, "rgb", id="rgb")],
)
def test_a_big_endian_8_bit_bigtiff_fails_saying_why_not_called_damaged(tmp_path: Path, pixels, photometric):
    """Pillow cannot open a big-endian BigTIFF; the failure said "not an image Pillow can
    identify (an unknown format, or a damaged or empty file)" of a sound file."""
    from PIL import Image, UnidentifiedImageError

    source = make_bigtiff(tmp_path / "scan.tif", pixels, exif=_EXIF, byteorder=">", photometric=photometric)
    with tifffile.TiffFile(source) as tif:
        assert np.array_equal(tif.pages.first.asarray(), pixels)  # sound
    try:
        Image.open(source).close()
    except UnidentifiedImageError:
        pass
    else:
        pytest.skip("this Pillow opens big-endian BigTIFFs")
    done = varnelle(source, "-o", tmp_path / "out", "--report", tmp_path / "plan.jsonl", cwd=tmp_path)
    assert done.returncode != 0
    record = report_of(tmp_path / "plan.jsonl")
    assert record["outcome"] == "failed"
    assert record["reason"].startswith("cannot read image: big-endian BigTIFF, which Pillow ")
    assert record["reason"].endswith(" cannot open (it takes the header for a classic TIFF's)")
    assert "damaged" not in record["reason"]
    assert not (tmp_path / "out" / "scan.tif").exists()
