"""A damaged entry of a TIFF's EXIF or GPS directory (classic or BigTIFF, 8 or 16 bits):
the entries after it are kept and the damaged one is named in the note. Pillow's
directory reader stops at the first value that runs past the end of the file and, once
one count is larger than the file, skips every later value stored apart from its entry;
the result lost them without a word. The files are made with tifffile, their directories
appended and then damaged as found by a mutation campaign over real files."""

from __future__ import annotations

import struct
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
import tifffile

from test_bigtiff_metadata import (
    _EXIF,
    _GPS,
    _INTEROP,
    EXIF,
    GPS,
    GREY,
    INTEROP,
    _values,
    expected_sub_directories,
    exiftool_warnings,
    make_bigtiff,
    needs_exiftool,
    report_of,
    stored,
    varnelle,
)
from test_cli import FADED

# A classic TIFF's EXIF directory: no 8-byte types.
_CLASSIC_EXIF = [(code, {16: 4, 17: 9}.get(kind, kind), value) for code, kind, value in _EXIF]


def _classic_directory(order: str, entries, at: int) -> bytes:
    """A classic TIFF directory at ``at`` with its values after it."""
    after = at + 2 + 12 * len(entries) + 4
    head, tail = b"", b""
    for code, kind, value in sorted(entries):
        count, raw = _values(order, kind, value)
        if len(raw) <= 4:
            field = raw.ljust(4, b"\0")
        else:
            field = struct.pack(order + "I", after + len(tail))
            tail += raw + b"\0" * (len(raw) % 2)
        head += struct.pack(order + "HHI", code, kind, count) + field
    return struct.pack(order + "H", len(entries)) + head + struct.pack(order + "I", 0) + tail


def make_classic(path: Path, pixels, *, exif, gps, interop, byteorder="<", **options) -> Path:
    """A classic TIFF of ``pixels`` written by tifffile, its EXIF, GPS and Interoperability
    directories appended and hung from LONG pointers."""
    path.parent.mkdir(parents=True, exist_ok=True)
    tifffile.imwrite(path, pixels, byteorder=byteorder, metadata=None, **options)
    data = bytearray(path.read_bytes())
    o = byteorder
    pointers = {}
    for code, entries in ((GPS, list(gps)), (EXIF, list(exif))):
        if code == EXIF:
            data += b"\0" * (len(data) % 2)
            at = len(data)
            data += _classic_directory(o, list(interop), at)
            entries.append((INTEROP, 4, (at,)))
        data += b"\0" * (len(data) % 2)
        pointers[code] = len(data)
        data += _classic_directory(o, entries, len(data))
    (first,) = struct.unpack_from(o + "I", data, 4)
    (count,) = struct.unpack_from(o + "H", data, first)
    old = [bytes(data[first + 2 + 12 * i : first + 14 + 12 * i]) for i in range(count)]
    new = [struct.pack(o + "HHII", code, 4, 1, at) for code, at in pointers.items()]
    merged = sorted(old + new, key=lambda e: struct.unpack_from(o + "H", e)[0])
    data += b"\0" * (len(data) % 2)
    struct.pack_into(o + "I", data, 4, len(data))
    data += struct.pack(o + "H", len(merged)) + b"".join(merged) + struct.pack(o + "I", 0)
    path.write_bytes(data)
    return path


def damage(
    path: Path, group: int, code: int, *, kind: int | None = None, count: int | None = None, offset: int | None = None, new_code: int | None = None
) -> None:
    """Overwrites the type, count, value offset or tag of the entry ``code`` of the EXIF or
    GPS directory (group 0: the first directory) of the TIFF at ``path``; an offset of -1
    is the file's size plus 100."""
    data = bytearray(path.read_bytes())
    o = "<" if data[:2] == b"II" else ">"
    big = struct.unpack_from(o + "H", data, 2)[0] == 43
    count_format, entry, field = ("Q", 20, "Q") if big else ("H", 12, "I")

    def entries(at: int):
        (n,) = struct.unpack_from(o + count_format, data, at)
        start = at + struct.calcsize(count_format)
        return {struct.unpack_from(o + "H", data, start + entry * i)[0]: start + entry * i for i in range(n)}

    (first,) = struct.unpack_from(o + field, data, 8 if big else 4)
    if group:
        (sub,) = struct.unpack_from(o + field, data, entries(first)[group] + 4 + struct.calcsize(field))
    at = entries(sub if group else first)[code]
    if new_code is not None:
        struct.pack_into(o + "H", data, at, new_code)
    if kind is not None:
        struct.pack_into(o + "H", data, at + 2, kind)
    if count is not None:
        struct.pack_into(o + field, data, at + 4, count)
    if offset is not None:
        struct.pack_into(o + field, data, at + 4 + struct.calcsize(field), len(data) + 100 if offset == -1 else offset)
    path.write_bytes(data)


def _source(kind: str, path: Path, **more) -> Path:
    """A file of ``kind``: classic or BigTIFF, 8 or 16 bits, either byte order."""
    if kind == "classic-8-le":
        return make_classic(path, GREY, exif=_CLASSIC_EXIF, gps=_GPS, interop=_INTEROP, photometric="minisblack", **more)
    if kind == "classic-16-be":
        return make_classic(
            path, FADED.astype(np.uint16) * 257, exif=_CLASSIC_EXIF, gps=_GPS, interop=_INTEROP, byteorder=">", photometric="rgb", compression="zlib", **more
        )
    if kind == "bigtiff-8-le":
        return make_bigtiff(path, GREY, exif=_EXIF, gps=_GPS, interop=_INTEROP, photometric="minisblack", compression="lzw", **more)
    assert kind == "bigtiff-16-be"
    return make_bigtiff(
        path, FADED.astype(np.uint16) * 257, exif=_EXIF, gps=_GPS, interop=_INTEROP, byteorder=">", photometric="rgb", tile=(16, 16), **more
    )


KINDS = ["classic-8-le", "classic-16-be", "bigtiff-8-le", "bigtiff-16-be"]

# (group, damaged entry, damage, note naming it, entries after it that must be kept).
DAMAGES = [
    pytest.param(
        EXIF, 0x9003, dict(offset=-1), "damaged EXIF tag DateTimeOriginal (36867), whose value lies beyond the end of the file",
        {(EXIF, 0x9286), (EXIF, 0x9204), (EXIF, 0xA001), (EXIF, 0xA433), (EXIF, 0xA500)},
        id="exif-value-past-the-end",
    ),
    pytest.param(
        EXIF, 0x829A, dict(count=1 << 30), "damaged EXIF tag ExposureTime (33434), whose value lies beyond the end of the file",
        {(EXIF, 0x9003), (EXIF, 0x9286), (EXIF, 0x9204), (EXIF, 0xA500)},
        id="exif-count-larger-than-the-file",
    ),
    pytest.param(
        EXIF, 0x9000, dict(kind=99), "damaged EXIF tag ExifVersion (36864), of unknown type 99",
        {(EXIF, 0x9003), (EXIF, 0x9286), (EXIF, 0xA500)},
        id="exif-unknown-type",
    ),
    pytest.param(
        GPS, 2, dict(offset=-1), "damaged GPS tag GPSLatitude (2), whose value lies beyond the end of the file",
        {(GPS, 6), (GPS, 29), (EXIF, 0x9003)},
        id="gps-value-past-the-end",
    ),
]


@needs_exiftool
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("group, code, how, note, kept", DAMAGES)
def test_a_damaged_entry_is_named_and_the_entries_after_it_kept(tmp_path: Path, kind, group, code, how, note, kept):
    source = _source(kind, tmp_path / "in" / "scan.tif")
    damage(source, group, code, **how)
    done = varnelle(source, "-o", tmp_path / "out", "--report", tmp_path / "plan.jsonl", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    record = report_of(tmp_path / "plan.jsonl")
    assert record["outcome"] == "fixed"
    assert note in (record["conversion"] or "")
    result = tmp_path / "out" / "scan.tif"
    _, entries = stored(result)
    expected = expected_sub_directories(_EXIF, _GPS, _INTEROP, 4, narrow=True)
    assert {key: entries.get(key, (None, None))[1] for key in kept} == {key: expected[key][1] for key in kept}
    assert (group, code) not in entries
    assert entries[INTEROP, 1] == (2, b"R98\0")
    assert not [w for w in exiftool_warnings(result) if "Bad format" in w or "Bad offset" in w or "Error" in w]
    with tifffile.TiffFile(result) as tif:
        assert tif.pages.first.asarray().shape[:2] == FADED.shape[:2]


@needs_exiftool
@pytest.mark.parametrize("kind", ["classic-8-le", "classic-16-be"])
@pytest.mark.parametrize("wide", [16, 17, 18])
def test_a_classic_tiffs_entry_of_a_bigtiff_type_is_dropped_with_a_note(tmp_path: Path, kind, wide):
    """An EXIF entry of type LONG8, SLONG8 or IFD8 in a classic TIFF (where no such type
    exists) was read by Pillow and written as it was: exiftool "Bad format (16) for
    ExifIFD entry ..."; or skipped without a note."""
    source = _source(kind, tmp_path / "in" / "scan.tif")
    damage(source, EXIF, 0xA003, kind=wide)  # PixelYDimension, one LONG: half an 8-byte value
    done = varnelle(source, "-o", tmp_path / "out", "--report", tmp_path / "plan.jsonl", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    record = report_of(tmp_path / "plan.jsonl")
    assert record["outcome"] == "fixed"
    names = {16: "LONG8", 17: "SLONG8", 18: "IFD8"}
    assert f"damaged EXIF tag PixelYDimension (40963), of type {wide} ({names[wide]}), which only a BigTIFF has" in record["conversion"]
    result = tmp_path / "out" / "scan.tif"
    assert not [w for w in exiftool_warnings(result) if "Bad format" in w or "Error" in w]
    _, entries = stored(result)
    assert (EXIF, 0xA003) not in entries
    assert entries[EXIF, 0xA433] == (2, b"LensCo\0")


def damage_pointer(path: Path, group: int, where: int) -> None:
    """Points the first directory's EXIF or GPS entry at ``where`` (-1: past the end)."""
    data = bytearray(path.read_bytes())
    o = "<" if data[:2] == b"II" else ">"
    big = struct.unpack_from(o + "H", data, 2)[0] == 43
    count_format, entry, field = ("Q", 20, "Q") if big else ("H", 12, "I")
    (first,) = struct.unpack_from(o + field, data, 8 if big else 4)
    (n,) = struct.unpack_from(o + count_format, data, first)
    start = first + struct.calcsize(count_format)
    (at,) = [start + entry * i for i in range(n) if struct.unpack_from(o + "H", data, start + entry * i)[0] == group]
    struct.pack_into(o + field, data, at + 4 + struct.calcsize(field), len(data) + 1000 if where == -1 else where)
    path.write_bytes(data)


@needs_exiftool
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "group, where, lost, kept",
    [
        pytest.param(EXIF, -1, "EXIF", (GPS, 29), id="exif-pointer-past-the-end"),
        pytest.param(EXIF, 0, "EXIF", (GPS, 29), id="exif-pointer-to-the-header"),
        pytest.param(GPS, -1, "GPS", (EXIF, 0x9003), id="gps-pointer-past-the-end"),
        pytest.param(GPS, 4, "GPS", (EXIF, 0x9003), id="gps-pointer-into-the-header"),
    ],
)
def test_a_directory_that_cannot_be_read_is_named_as_dropped(tmp_path: Path, kind, group, where, lost, kept):
    """A pointer past the end of the file gave an empty directory: the EXIF or GPS
    directory was lost without a note. One into the header read the header as entries:
    hundreds of notes of garbage tags, or (a BigTIFF) the whole file failed,
    'cannot read image: Invalid argument'."""
    source = _source(kind, tmp_path / "in" / "scan.tif")
    damage_pointer(source, group, where)
    done = varnelle(source, "-o", tmp_path / "out", "--report", tmp_path / "plan.jsonl", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    record = report_of(tmp_path / "plan.jsonl")
    assert record["outcome"] == "fixed"
    assert record["conversion"].endswith(f"dropped {lost} directory, which cannot be read (damaged)")
    _, entries = stored(tmp_path / "out" / "scan.tif")
    assert not [key for key in entries if key[0] == group]
    expected = expected_sub_directories(_EXIF, _GPS, _INTEROP, 4, narrow=True)
    assert entries[kept][1] == expected[kept][1]


@needs_exiftool
@pytest.mark.parametrize("kind", ["bigtiff-8-le", "bigtiff-16-be"])
@pytest.mark.parametrize("offset", [2**63, 2**64 - 1, 2**40])
def test_an_8_byte_entry_whose_values_lie_far_beyond_the_file_is_named(tmp_path: Path, kind, offset):
    """Two LONG8 values stored at an offset no file reaches: the seek failed and the
    whole file with it, 'cannot read image: Invalid argument'."""
    source = _source(kind, tmp_path / "in" / "scan.tif")
    damage(source, EXIF, 0xA002, count=2, offset=offset)  # PixelXDimension, LONG8
    done = varnelle(source, "-o", tmp_path / "out", "--report", tmp_path / "plan.jsonl", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    record = report_of(tmp_path / "plan.jsonl")
    assert record["outcome"] == "fixed", record["reason"]
    assert "damaged EXIF tag PixelXDimension (40962), whose value lies beyond the end of the file" in record["conversion"]
    _, entries = stored(tmp_path / "out" / "scan.tif")
    assert (EXIF, 0xA002) not in entries
    assert entries[EXIF, 0xA500][1] == (Fraction(11, 5),)


@needs_exiftool
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "group, code, new_code, note",
    [
        pytest.param(EXIF, 0x9286, 273, "EXIF tag StripOffsets (273), whose value cannot be written again as stored", id="exif-bytes-under-a-number-tag"),
        pytest.param(EXIF, 0x9003, 273, "EXIF tag StripOffsets (273), whose value cannot be written again as stored", id="exif-text-under-a-number-tag"),
    ],
)
def test_an_entry_the_writer_cannot_take_is_dropped_with_a_note_not_failing_the_file(tmp_path: Path, kind, group, code, new_code, note):
    """An entry whose tag says one kind of value and whose type another (UserComment's
    bytes under StripOffsets' tag) made Pillow's writer fail: 'cannot write ...:
    TypeError: ImageFileDirectory_v2.write_undefined() takes 2 positional arguments ...',
    the picture not fixed and the failure blamed on the result."""
    source = _source(kind, tmp_path / "in" / "scan.tif")
    damage(source, group, code, new_code=new_code)
    done = varnelle(source, "-o", tmp_path / "out", "--report", tmp_path / "plan.jsonl", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    record = report_of(tmp_path / "plan.jsonl")
    assert record["outcome"] == "fixed", record["reason"]
    assert note in record["conversion"]
    _, entries = stored(tmp_path / "out" / "scan.tif")
    assert (group, new_code) not in entries
    expected = expected_sub_directories(_EXIF, _GPS, _INTEROP, 4, narrow=True)
    for key in {(EXIF, 0x9003), (EXIF, 0x9286), (GPS, 2), (EXIF, 0xA500)} - {(group, code)}:
        assert entries[key][1] == expected[key][1]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "code, how, note",
    [
        pytest.param(282, dict(kind=2, count=1), "dropped damaged resolution (XResolution of text)", id="x-resolution-as-text"),
        pytest.param(283, dict(kind=9, count=1, offset=2**32 - 5), "dropped damaged resolution (YResolution -5)", id="y-resolution-negative"),
    ],
)
def test_a_resolution_no_rational_holds_is_dropped_with_a_note(tmp_path: Path, kind, code, how, note):
    """A resolution stored as text or as a negative number made the writers fail: 'cannot
    write ...: ValueError: Invalid literal for Fraction', or a result with the garbage in."""
    source = _source(kind, tmp_path / "in" / "scan.tif", resolution=(300, 300), resolutionunit=2)
    if kind.startswith("bigtiff") and how["kind"] == 9:  # a LONG8 no rational holds
        how, note = dict(kind=16, count=1, offset=2**40), note.replace("-5", str(2**40))
    damage(source, 0, code, **how)
    done = varnelle(source, "-o", tmp_path / "out", "--report", tmp_path / "plan.jsonl", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    record = report_of(tmp_path / "plan.jsonl")
    assert record["outcome"] == "fixed", record["reason"]
    assert note in record["conversion"]
    with tifffile.TiffFile(tmp_path / "out" / "scan.tif") as tif:
        assert 282 not in tif.pages.first.tags and 283 not in tif.pages.first.tags


@pytest.mark.parametrize("kind", ["classic-16-be", "bigtiff-16-be", "classic-16-le"])
@pytest.mark.parametrize("past", [10, -1], ids=["strip-after-the-end", "strip-running-past-the-end"])
def test_a_16_bit_picture_whose_data_runs_past_the_end_fails_saying_so(tmp_path: Path, kind, past):
    """A strip whose offset lies past the end of the file, or whose bytes run past it (a
    file cut short): 'cannot read image: TiffFileError: corrupted strip cannot be reshaped
    from (0,) to (1, 8, 64, 3)', or of a single strip 'ValueError: failed to read 18432
    bytes, got 0' (tifffile's words)."""
    source = tmp_path / "in" / "scan.tif"
    source.parent.mkdir(parents=True)
    order = ">" if kind.endswith("be") else "<"
    big = kind.startswith("bigtiff")
    tifffile.imwrite(source, FADED.astype(np.uint16) * 257, bigtiff=big, byteorder=order, photometric="rgb", rowsperstrip=8, metadata=None)
    data = bytearray(source.read_bytes())
    with tifffile.TiffFile(source) as tif:
        table = tif.pages.first.tags[273].valueoffset
        counts = tif.pages.first.databytecounts
    strips = len(counts)
    where = len(data) + past if past > 0 else len(data) - counts[-1] // 2
    struct.pack_into(order + ("Q" if big else "I"), data, table + (8 if big else 4) * (strips - 1), where)
    source.write_bytes(bytes(data))
    done = varnelle(source, "-o", tmp_path / "out", "--report", tmp_path / "plan.jsonl", cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    record = report_of(tmp_path / "plan.jsonl")
    assert record["outcome"] == "failed"
    assert record["reason"].startswith(
        f"cannot read image: damaged TIFF: its strip {strips - 1} of {strips} runs past the end of the file (bytes {where} to "
    )
    assert not (tmp_path / "out" / "scan.tif").exists()


@pytest.mark.parametrize("kind", ["classic-16-be", "bigtiff-16-be", "classic-16-le"])
@pytest.mark.parametrize("value", [0, 60000])
def test_a_16_bit_picture_of_an_unknown_compression_number_fails_saying_so(tmp_path: Path, kind, value):
    """Compression 0 (or a number of no scheme): 'cannot read image: ValueError: 0 is not a
    known COMPRESSION' (tifffile's words)."""
    source = tmp_path / "in" / "scan.tif"
    source.parent.mkdir(parents=True)
    order = ">" if kind.endswith("be") else "<"
    big = kind.startswith("bigtiff")
    tifffile.imwrite(source, FADED.astype(np.uint16) * 257, bigtiff=big, byteorder=order, photometric="rgb", metadata=None)
    data = bytearray(source.read_bytes())
    with tifffile.TiffFile(source) as tif:
        field = tif.pages.first.tags[259].valueoffset
    struct.pack_into(order + "H", data, field, value)
    source.write_bytes(bytes(data))
    done = varnelle(source, "-o", tmp_path / "out", "--report", tmp_path / "plan.jsonl", cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    record = report_of(tmp_path / "plan.jsonl")
    assert record["reason"] == f"cannot read image: damaged TIFF: its Compression holds {value}, which names no compression scheme known"


@pytest.mark.parametrize("kind", ["classic-16-le", "bigtiff-16-be"])
@pytest.mark.parametrize(
    "code, name, compression",
    [(279, "StripByteCounts", "lzw"), (273, "StripOffsets", "lzw"), (273, "StripOffsets", None), (279, None, None)],
)
def test_a_16_bit_picture_whose_strip_table_holds_text_fails_saying_so(tmp_path: Path, kind, code, name, compression):
    """Make's text under the StripByteCounts tag (the entry's own taken out): 'cannot read
    image: TypeError: '>' not supported between instances of 'str' and 'int'' ('str'
    object cannot be interpreted as an integer, for StripOffsets). Uncompressed, the byte
    counts are not read (a strip's size follows from the picture): that file is fixed."""
    source = tmp_path / "in" / "scan.tif"
    source.parent.mkdir(parents=True)
    order = ">" if kind.endswith("be") else "<"
    big = kind.startswith("bigtiff")
    tifffile.imwrite(
        source, FADED.astype(np.uint16) * 257, bigtiff=big, byteorder=order, photometric="rgb", metadata=None, compression=compression,
        extratags=[(271, 2, 0, "Scanner Co", True)],
    )
    data = bytearray(source.read_bytes())
    with tifffile.TiffFile(source) as tif:
        tags = tif.pages.first.tags
        make, table = tags[271].offset, tags[code].offset
    struct.pack_into(order + "H", data, table, 65000)  # the table's own entry goes unknown
    struct.pack_into(order + "H", data, make, code)  # and Make's text takes its tag
    source.write_bytes(bytes(data))
    done = varnelle(source, "-o", tmp_path / "out", "--report", tmp_path / "plan.jsonl", cwd=tmp_path)
    record = report_of(tmp_path / "plan.jsonl")
    if name is None:
        assert done.returncode == 0, done.stderr
        assert record["outcome"] == "fixed"
        assert tifffile.imread(tmp_path / "out" / "scan.tif").shape == FADED.shape
        return
    assert done.returncode == 1, done.stderr
    assert record["reason"] == f"cannot read image: damaged TIFF: its {name} holds text, where numbers belong"
