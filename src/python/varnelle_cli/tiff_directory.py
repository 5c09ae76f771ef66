"""Entries taken out of, or added to, the first directory of a TIFF file that was just
written.

tifffile writes XResolution 1, YResolution 1 and ResolutionUnit "none" into
every file it is not given a resolution for; some programs read that as 1 pixel
per inch. A picture that had no resolution must come back without one, so both
of the tool's tifffile writers take those entries out again. Pillow's writer (libtiff)
cannot write some tags as the file stored them; those are added afterwards.
"""

from __future__ import annotations

import struct
from collections.abc import Collection, Sequence
from typing import IO, Any

RESOLUTION_TAGS = (282, 283, 296)  # XResolution, YResolution, ResolutionUnit
# None, inch, centimetre, and tifffile's millimetre and micrometre: the units both writers take.
RESOLUTION_UNITS = frozenset({1, 2, 3, 4, 5})
_RESOLUTION_NAMES = {282: "XResolution", 283: "YResolution", 296: "ResolutionUnit"}


def resolution_damage(entries: dict[int, tuple[Any, ...]]) -> str | None:
    """What makes a TIFF's resolution unfit to write again, or None when nothing does.

    ``entries`` maps each resolution tag the directory has to the values it holds (a
    rational as a numerator, denominator pair or as a number). A unit no writer takes, or
    a resolution without a value, without its other half or over a zero denominator,
    made the writers fail and the failure blame the result; such a resolution is dropped
    with a note instead, as a damaged PNG chunk is."""
    for code in (282, 283):
        values = entries.get(code)
        if values is None:
            continue
        name = _RESOLUTION_NAMES[code]
        if len(values) != 1:
            return f"{name} of {len(values)} values" if values else f"{name} without a value"
        value = values[0]
        if isinstance(value, (str, bytes)):
            return f"{name} of text"  # a damaged type: no writer takes it for a rational
        denominator = value[1] if isinstance(value, tuple) else getattr(value, "denominator", 1)
        if denominator == 0:
            return f"{name} over a zero denominator"
        number = value[0] / value[1] if isinstance(value, tuple) else value
        if not isinstance(number, (int, float)) and not hasattr(number, "denominator") or not 0 <= float(number) < 2**32:
            return f"{name} {number}"  # of an 8-byte or signed type: no rational holds it
    if (282 in entries) != (283 in entries):
        have, lack = (282, 283) if 282 in entries else (283, 282)
        return f"{_RESOLUTION_NAMES[have]} without {_RESOLUTION_NAMES[lack]}"
    # A unit without a value is read as none given, inches (as Pillow and libtiff read it).
    unit = entries.get(296) or ()
    if len(unit) > 1:
        return f"ResolutionUnit of {len(unit)} values"
    if unit and (not isinstance(unit[0], int) or int(unit[0]) not in RESOLUTION_UNITS):
        return f"ResolutionUnit {unit[0]}"
    return None


def drop_entries(data: memoryview | bytearray, codes: Collection[int]) -> None:
    """Takes the entries ``codes`` out of the first directory of TIFF ``data`` (classic or
    BigTIFF, either byte order), in place: the directory shrinks where it stands and is
    padded with zeros, so every offset in the file stays valid."""
    order = "<" if bytes(data[:2]) == b"II" else ">"
    (version,) = struct.unpack_from(order + "H", data, 2)
    if version == 43:  # BigTIFF: 8-byte counts and offsets, 20-byte entries
        (first,) = struct.unpack_from(order + "Q", data, 8)
        count_format, entry_size, next_size = "Q", 20, 8
    else:
        (first,) = struct.unpack_from(order + "I", data, 4)
        count_format, entry_size, next_size = "H", 12, 4
    count_size = struct.calcsize(count_format)
    (count,) = struct.unpack_from(order + count_format, data, first)
    size = count_size + entry_size * count + next_size
    entries = (bytes(data[first + count_size + entry_size * i :][:entry_size]) for i in range(count))
    kept = [e for e in entries if struct.unpack_from(order + "H", e)[0] not in codes]
    next_offset = bytes(data[first + size - next_size : first + size])
    block = struct.pack(order + count_format, len(kept)) + b"".join(kept) + next_offset
    data[first : first + size] = block + bytes(size - len(block))


def entry_counts(fh: IO[bytes] | Any, offset: int | None = None) -> list[tuple[int, int]]:
    """(tag, count of values) of each entry of the directory at ``offset`` (None: the first)
    of the TIFF ``fh`` (classic or BigTIFF; a file object or tifffile's handle), as stored:
    also those a reader skips (an unknown type, a value out of the file). As many as can be
    read of a directory cut short."""
    fh.seek(0)
    head = fh.read(16)
    order = "<" if head[:2] == b"II" else ">"
    big = head[2:4] == (b"+\0" if order == "<" else b"\0+")
    count_format, entry_size, offset_format = ("Q", 20, "Q") if big else ("H", 12, "I")
    if offset is None:
        if len(head) < (16 if big else 8):
            return []
        (offset,) = struct.unpack_from(order + offset_format, head, 8 if big else 4)
    fh.seek(offset)
    raw = fh.read(struct.calcsize(count_format))
    if len(raw) < struct.calcsize(count_format):
        return []
    (count,) = struct.unpack(order + count_format, raw)
    block = fh.read(entry_size * min(count, 4096))
    return [
        (struct.unpack_from(order + "H", block, at)[0], struct.unpack_from(order + offset_format, block, at + 4)[0])
        for at in range(0, len(block) - entry_size + 1, entry_size)
    ]


def entry_codes(fh: IO[bytes] | Any, offset: int) -> list[int]:
    """The tags of the entries of the directory at ``offset``, as ``entry_counts`` reads them."""
    return [code for code, _ in entry_counts(fh, offset)]


# BigTIFF's 8-byte integer types (LONG8, SLONG8, IFD8), each with the 4-byte type of a
# classic TIFF that holds the same values where they fit (LONG, SLONG, IFD).
WIDE_TYPES = {16: 4, 17: 9, 18: 13}
_WIDE_RANGES = {16: (0, 2**32 - 1), 17: (-(2**31), 2**31 - 1), 18: (0, 2**32 - 1)}
WIDE_NAMES = {16: "LONG8", 17: "SLONG8", 18: "IFD8"}
# More values than any tag kept holds (a damaged count would read the whole file).
_MOST_WIDE_VALUES = 1 << 16


def wide_entries(fh: IO[bytes] | Any, offset: int) -> dict[int, tuple[int, tuple[int, ...]]]:
    """tag -> (type, values) of the entries of 8-byte integer types of the BigTIFF
    directory at ``offset`` (none for a classic TIFF): Pillow reads LONG8 but skips
    SLONG8 and IFD8 entries, an EXIF directory's pointer among them. An entry whose
    values lie outside the file, of no value or of more than 65,536 values, is left out."""
    fh.seek(0)
    head = fh.read(16)
    order = "<" if head[:2] == b"II" else ">"
    if head[2:4] != (b"+\0" if order == "<" else b"\0+"):
        return {}
    fh.seek(0, 2)
    size = fh.tell()
    found = {}
    fh.seek(offset)
    raw = fh.read(8)
    if len(raw) < 8:
        return {}
    (count,) = struct.unpack(order + "Q", raw)
    block = fh.read(20 * min(count, 4096))
    for at in range(0, len(block) - 19, 20):
        code, kind, number = struct.unpack_from(order + "HHQ", block, at)
        if kind not in WIDE_TYPES or not 0 < number <= _MOST_WIDE_VALUES or number * 8 > size:
            continue
        if number == 1:
            data = block[at + 12 : at + 20]
        else:
            (where,) = struct.unpack_from(order + "Q", block, at + 12)
            if where + 8 * number > size:
                continue  # beyond the end (a seek that far fails)
            fh.seek(where)
            data = fh.read(8 * number)
            if len(data) < 8 * number:
                continue
        element = "q" if kind == 17 else "Q"
        found[code] = kind, struct.unpack(order + element * number, data)
    return found


def narrowed(kind: int, values: Sequence[int]) -> int | None:
    """The classic TIFF type that holds ``values`` of the 8-byte integer type ``kind``, or
    None when one of them does not fit in its 32 bits."""
    low, high = _WIDE_RANGES[kind]
    return WIDE_TYPES[kind] if all(low <= v <= high for v in values) else None


# Element formats of the numeric types, and the block types whose value is bytes.
_FORMATS = {1: "B", 3: "H", 4: "I", 5: "II", 6: "b", 8: "h", 9: "i", 10: "ii", 11: "f", 12: "d", 13: "I"}
_BYTES = (2, 7)  # ASCII, UNDEFINED


def _entry_value(order: str, kind: int, value: Any) -> tuple[int, bytes]:
    """The count and the stored bytes of an entry's value."""
    if kind in _BYTES or isinstance(value, (bytes, bytearray)):
        raw = bytes(value)
        if kind == 2 and not raw.endswith(b"\0"):
            raw += b"\0"  # text ends in a NUL, which the stored bytes were read without
        # Bytes of a numeric type (a LONG-typed IPTC block) count its elements.
        return len(raw) // (1 if kind in _BYTES else struct.calcsize(_FORMATS[kind])), raw
    element = _FORMATS[kind]
    values = tuple(value) if isinstance(value, (tuple, list)) else (value,)
    count = len(values) // len(element)
    return count, struct.pack(order + element * count, *values)


def add_entries(data: bytes, entries: Sequence[tuple[int, int, int, Any, bool]]) -> bytes:
    """The classic TIFF ``data`` with ``entries`` (tifffile ``extratags`` tuples: code, type,
    count, values, rationals as numerator and denominator) in its first directory.

    The values and a copy of the directory with the entries merged in are appended, and
    the header points to the copy; the pixel data and every offset already written stay
    as they are. An entry of a code the directory has replaces it."""
    if not entries or data[2:4] not in (b"\x2a\x00", b"\x00\x2a"):
        return data  # nothing to add, or BigTIFF
    order = "<" if data[:2] == b"II" else ">"
    out = bytearray(data)
    new: dict[int, bytes] = {}
    for code, kind, _, value, _ in entries:
        count, raw = _entry_value(order, kind, value)
        if len(raw) <= 4:
            field = raw.ljust(4, b"\0")
        else:
            if len(out) % 2:
                out += b"\0"
            field = struct.pack(order + "I", len(out))
            out += raw
        new[code] = struct.pack(order + "HHI", code, kind, count) + field
    return merge_into_first_directory(out, new)


def merge_into_first_directory(out: bytearray, new: dict[int, bytes]) -> bytes:
    """The TIFF ``out`` (what its entries point to already appended) with a copy of its
    first directory, the entries ``new`` (by tag; 12 bytes each, 20 in a BigTIFF) merged
    in, appended, and the header pointing to the copy. An entry of a tag the directory
    has replaces it."""
    order = "<" if out[:2] == b"II" else ">"
    big = bytes(out[2:4]) == (b"+\0" if order == "<" else b"\0+")
    count_format, entry_size, offset_format, pointer_at = ("Q", 20, "Q", 8) if big else ("H", 12, "I", 4)
    (first,) = struct.unpack_from(order + offset_format, out, pointer_at)
    (count,) = struct.unpack_from(order + count_format, out, first)
    at = first + struct.calcsize(count_format)
    old = {}
    for i in range(count):
        entry = bytes(out[at + entry_size * i : at + entry_size * (i + 1)])
        old[struct.unpack_from(order + "H", entry)[0]] = entry
    next_ifd = bytes(out[at + entry_size * count : at + entry_size * count + struct.calcsize(offset_format)])
    merged = {**old, **new}
    if len(out) % 2:
        out += b"\0"
    new_first = len(out)
    out += struct.pack(order + count_format, len(merged)) + b"".join(merged[c] for c in sorted(merged)) + next_ifd
    struct.pack_into(order + offset_format, out, pointer_at, new_first)
    return bytes(out)


# Bytes per value of each type a reader knows; BigTIFF's 8-byte ones in a BigTIFF only.
_TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8, 13: 4}
_BIG_TYPE_SIZES = {**_TYPE_SIZES, 16: 8, 17: 8, 18: 8}


def screened_directory(fh: IO[bytes] | Any, offset: int) -> tuple[int, bytes, list[tuple[int, str]]] | None:
    """The directory at ``offset`` of the TIFF ``fh`` without its unreadable entries: where
    it starts, its bytes with those entries taken out (as long as the stored directory,
    padded with zeros), and (tag, why) of each entry taken out. No bytes when none is.
    None when there is no directory there: an offset into the header or a directory that
    runs past the end of the file (a damaged pointer).

    Pillow stops reading a directory at the first entry whose value runs past the end of
    the file, and once one entry's count is larger than the file it skips every later
    value stored apart: one damaged entry lost all the entries after it, without a word."""
    fh.seek(0)
    head = fh.read(16)
    order = "<" if head[:2] == b"II" else ">"
    big = head[2:4] == (b"+\0" if order == "<" else b"\0+")
    count_format, entry_size, field_format = ("Q", 20, "Q") if big else ("H", 12, "I")
    sizes = _BIG_TYPE_SIZES if big else _TYPE_SIZES
    fh.seek(0, 2)
    file_size = fh.tell()
    count_size = struct.calcsize(count_format)
    if offset < len(head[: 16 if big else 8]) or offset + count_size > file_size:
        return None
    fh.seek(offset)
    (count,) = struct.unpack(order + count_format, fh.read(count_size))
    if offset + count_size + entry_size * count + struct.calcsize(field_format) > file_size:
        return None
    block = fh.read(entry_size * min(count, 4096))
    whole = len(block) // entry_size
    tail = fh.read(struct.calcsize(field_format)) if whole == count else b""
    kept, left = [], []
    for at in range(0, whole * entry_size, entry_size):
        entry = block[at : at + entry_size]
        code, kind, number = struct.unpack_from(order + "HH" + field_format, entry)
        field = struct.calcsize(field_format)
        if kind not in sizes:
            left.append((code, f"of type {kind} ({WIDE_NAMES[kind]}), which only a BigTIFF has" if kind in WIDE_NAMES else f"of unknown type {kind}"))
            continue
        size = sizes[kind] * number
        if size > field:
            (where,) = struct.unpack_from(order + field_format, entry, 4 + field)
            if where + size > file_size:
                left.append((code, "whose value lies beyond the end of the file"))
                continue
        kept.append(entry)
    if not left:
        return offset, b"", []
    screened = struct.pack(order + count_format, len(kept)) + b"".join(kept) + tail.ljust(struct.calcsize(field_format), b"\0")
    return offset, screened.ljust(count_size + len(block) + len(tail), b"\0"), left


class PatchedFile:
    """The file ``fh`` read with ``patch`` in place of the bytes at ``at`` (for Pillow's
    directory reader: read, seek and tell)."""

    def __init__(self, fh: IO[bytes] | Any, at: int, patch: bytes) -> None:
        self._fh, self._at, self._patch = fh, at, patch

    def seek(self, offset: int, whence: int = 0) -> int:
        return int(self._fh.seek(offset, whence))

    def tell(self) -> int:
        return int(self._fh.tell())

    def read(self, size: int = -1) -> bytes:
        start = self._fh.tell()
        data = bytearray(self._fh.read(size))
        end = start + len(data)
        low, high = max(start, self._at), min(end, self._at + len(self._patch))
        if low < high:
            data[low - start : high - start] = self._patch[low - self._at : high - self._at]
        return bytes(data)
