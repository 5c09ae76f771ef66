"""A JPEG's own header segments, carried over to the file written again.

Pillow reads a few kinds of metadata out of a JPEG header (EXIF, one XMP packet,
the last comment, the ICC profile, the JFIF density) and writes back only what
it is given, so the rest would be lost: IPTC in the Photoshop segment, extended
XMP, JUMBF, Ducky and other application segments, all comments but the last;
and the JFIF density would come back recomputed from a rounded dpi. Instead the
APPn and COM segments are read from the file as they are, and once Pillow has
encoded the fixed picture they take the place of the ones Pillow wrote. Pillow's
tables, frame header and scans stay as Pillow wrote them.

Not carried over: the Adobe segment (APP14), which names the colour transform of
the old encoding and would mislead a decoder of the new one (Pillow writes its
own when its encoding needs one); an MPF segment (APP2), whose offsets point at
images that are not written again (``mpf_index`` reads what it lists, so that the caller
can tell previews and gain maps from second views); and the ICC profile when the caller says it
no longer describes the written colour space. The EXIF thumbnail shows the
picture before the fix: it is unlinked and its bytes cleared, the rest of the
EXIF block stays byte for byte.

``read_stream`` follows the file past its header: the frame (arithmetic coding and
the chroma sampling, which Pillow cannot always write again), the restart interval
(which it can), and where the picture ends, so that what follows (a Motion Photo's
video) can be written after the new picture.
"""

from __future__ import annotations

import io
import mmap
import re
import struct
from collections.abc import Sequence
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, NoReturn

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer

SOI = b"\xff\xd8"
_SOS = 0xDA
_COM = 0xFE
_APP0, _APP15 = 0xE0, 0xEF
# Frame headers: SOF0..SOF15 without DHT (C4), JPG (C8) and DAC (CC); DHP too.
_FRAMES = (frozenset(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}) | {0xDE}
_ADOBE = (0xEE, b"Adobe")
_MPF = (0xE2, b"MPF\0")
_ICC = (0xE2, b"ICC_PROFILE\0")
_EXIF = (0xE1, b"Exif\0\0")


@dataclass(frozen=True)
class Header:
    """The APPn and COM segments of a JPEG header, in file order."""

    segments: tuple[bytes, ...]
    """Each whole: marker, length and payload."""
    damaged_at: int | None = None
    """Where reading stopped on damaged data (a byte offset), or None."""
    starts: tuple[int, ...] = ()
    """Where each segment starts in the file, in the same order."""


def _is(segment: bytes, kind: tuple[int, bytes]) -> bool:
    marker, signature = kind
    return segment[1] == marker and segment[4:].startswith(signature)


def _is_metadata(marker: int) -> bool:
    return _APP0 <= marker <= _APP15 or marker == _COM


def read_header(fh: IO[bytes], start: int = 0) -> Header:
    """The APPn and COM segments of the JPEG in ``fh``, read from its start (or from
    ``start``, where a picture an MPF index lists begins) up to the frame header or
    first scan. Stray bytes between segments are passed over, as decoders do. Reading
    stops where the data can no longer be followed (a length below two or running past
    the end, a second SOI, the end of the file); what came before is kept and the
    offset reported."""
    fh.seek(start)
    if fh.read(2) != SOI:
        return Header((), start)
    found: list[bytes] = []
    starts: list[int] = []
    while True:
        at = fh.tell()
        byte = fh.read(1)
        while byte and byte != b"\xff":
            byte = fh.read(1)
        while byte == b"\xff":  # fill bytes may stand before any marker
            byte = fh.read(1)
        if not byte:
            return Header(tuple(found), at, tuple(starts))
        marker = byte[0]
        begins = fh.tell() - 2  # at the 0xFF right before the marker
        if marker in _FRAMES or marker in (_SOS, 0xD9):  # 0xD9: EOI
            return Header(tuple(found), None, tuple(starts))
        if marker in (0x00, 0x01) or 0xD0 <= marker <= 0xD7:
            continue  # a stuffed zero (stray data), TEM or RSTn: no length, nothing to keep
        if marker == 0xD8:
            return Header(tuple(found), at, tuple(starts))
        length_field = fh.read(2)
        length = struct.unpack(">H", length_field)[0] if len(length_field) == 2 else 0
        payload = fh.read(length - 2) if length >= 2 else b""
        if length < 2 or len(payload) != length - 2:
            return Header(tuple(found), at, tuple(starts))
        if _is_metadata(marker):
            found.append(bytes([0xFF, marker]) + length_field + payload)
            starts.append(begins)


@dataclass(frozen=True)
class Stream:
    """What a JPEG's encoding says beyond its header segments, and what follows it."""

    frame: int | None
    """The frame header's marker (0xC0 baseline, 0xC2 progressive, 0xC9 arithmetic...)."""
    bits: int | None
    """The frame's sample precision (8, or 12 or 16 in extended and lossless frames)."""
    sampling: tuple[tuple[int, int], ...]
    """Each component's horizontal and vertical sampling factors, in frame order."""
    restart_interval: int
    """MCUs between restart markers in the first scan (0: none)."""
    end: int | None
    """Where the picture's end (EOI) is followed by the rest of the file; None when the
    picture runs to the end of the file or cannot be followed to its end."""
    huffman: tuple[tuple[int, bytes], ...] = ()
    """The Huffman tables its DHT segments define, each as its class (0 DC, 1 AC) and its
    16 code counts followed by its symbols."""


# In entropy-coded data a 0xFF is followed by a stuffed zero or a restart marker; any
# other byte after it starts the next segment.
_NEXT_MARKER = re.compile(rb"\xff[^\x00\xd0-\xd7]")
_ARITHMETIC_FRAMES = frozenset(range(0xC9, 0xD0)) - {0xCC}


def is_arithmetic(frame: int | None) -> bool:
    return frame in _ARITHMETIC_FRAMES


def read_stream(fh: IO[bytes]) -> Stream:
    """The frame, restart interval and picture end of the JPEG in ``fh``, followed
    segment by segment and through its scans to the first EOI."""
    fh.seek(0, io.SEEK_END)
    if fh.tell() == 0:
        return Stream(None, None, (), 0, None)
    try:
        number = fh.fileno()
    except (AttributeError, io.UnsupportedOperation):
        fh.seek(0)
        return _stream(fh.read())
    # Mapped, not read: the scans of a large scan need not be copied to be passed over.
    with mmap.mmap(number, 0, access=mmap.ACCESS_READ) as data:
        return _stream(data)


def _stream(data: mmap.mmap | bytes) -> Stream:
    frame: int | None = None
    bits: int | None = None
    sampling: tuple[tuple[int, int], ...] = ()
    restart, first_scan_restart = 0, None
    huffman: list[tuple[int, bytes]] = []
    at, size = 2, len(data)
    while at + 1 < size:
        if data[at] != 0xFF:
            at += 1  # stray bytes, as in the header
            continue
        marker = data[at + 1]
        if marker == 0xFF:
            at += 1
            continue
        if marker == 0xD9:
            rest = at + 2
            return Stream(frame, bits, sampling, first_scan_restart or 0, rest if rest < size else None, tuple(huffman))
        if marker in (0x00, 0x01) or 0xD0 <= marker <= 0xD8:
            at += 2
            continue
        if at + 4 > size:
            break
        length = struct.unpack_from(">H", data, at + 2)[0]
        if length < 2 or at + 2 + length > size:
            break
        payload = data[at + 4 : at + 2 + length]
        if marker in _FRAMES and frame is None and len(payload) >= 6:
            frame, bits = marker, payload[0]
            count = payload[5]
            sampling = tuple(
                (payload[7 + 3 * i] >> 4, payload[7 + 3 * i] & 15) for i in range(count) if 8 + 3 * i < len(payload)
            )
        elif marker == 0xDD and len(payload) >= 2:
            restart = struct.unpack_from(">H", payload)[0]
        elif marker == 0xC4:
            huffman.extend(_huffman_tables(bytes(payload)))
        at += 2 + length
        if marker == _SOS:
            if first_scan_restart is None:
                first_scan_restart = restart
            found = _NEXT_MARKER.search(data, at)
            if found is None:
                break
            at = found.start()
    return Stream(frame, bits, sampling, first_scan_restart or 0, None, tuple(huffman))


def _huffman_tables(payload: bytes) -> list[tuple[int, bytes]]:
    """The tables of one DHT segment's ``payload``, as ``Stream.huffman`` holds them."""
    tables = []
    at = 0
    while at + 17 <= len(payload):
        count = sum(payload[at + 1 : at + 17])
        if at + 17 + count > len(payload):
            break
        tables.append((payload[at] >> 4, payload[at + 1 : at + 17 + count]))
        at += 17 + count
    return tables


def holds_mpf(header: Header) -> bool:
    return any(_is(s, _MPF) for s in header.segments)


@dataclass(frozen=True)
class Listed:
    """One picture of those an MPF index lists."""

    kind: int
    """Its MP Type, the low 24 bits of its attribute: 0x01xxxx a preview (Large
    Thumbnail), 0x020001 a panorama's frame, 0x020002 a view for depth (disparity),
    0x020003 a view from another angle, 0x030000 the primary picture, 0 undefined."""
    start: int
    """Where it starts in the file (0 for the first picture, whose header holds the index)."""
    size: int


_MP_NUMBER_OF_IMAGES, _MP_ENTRY = 0xB001, 0xB002
_TIFF_SHORT, _TIFF_LONG, _TIFF_UNDEFINED = 3, 4, 7


def mpf_index(header: Header) -> tuple[Listed, ...] | None:
    """The pictures the header's MPF index lists, in its order; None when it has no
    index or the index cannot be read. The last MPF segment counts, as for Pillow."""
    found = [(s, at) for s, at in zip(header.segments, header.starts) if _is(s, _MPF)]
    if not found:
        return None
    segment, at = found[-1]
    data = segment[8:]  # marker, length, "MPF\0"
    base = at + 8  # the offsets count from the byte-order mark that follows
    order = {b"II*\0": "<", b"MM\0*": ">"}.get(data[:4])
    if order is None:
        return None
    try:
        (ifd,) = struct.unpack_from(order + "I", data, 4)
        (count,) = struct.unpack_from(order + "H", data, ifd)
        number = entries = None
        for i in range(count):
            tag, kind, n, value = struct.unpack_from(order + "HHI4s", data, ifd + 2 + 12 * i)
            if tag == _MP_NUMBER_OF_IMAGES and kind in (_TIFF_SHORT, _TIFF_LONG) and n == 1:
                (number,) = struct.unpack_from(order + ("H" if kind == _TIFF_SHORT else "I"), value)
            elif tag == _MP_ENTRY and kind == _TIFF_UNDEFINED and n > 4:
                entries = (n, struct.unpack(order + "I", value)[0])
        if number is None or entries is None or entries[0] < 16 * number:
            return None
        listed = []
        for k in range(number):
            attribute, size, offset, _, _ = struct.unpack_from(order + "IIIHH", data, entries[1] + 16 * k)
            listed.append(Listed(attribute & 0xFFFFFF, 0 if k == 0 else base + offset, size))
    except struct.error:
        return None
    return tuple(listed)


# What marks HDR gain-map metadata: Adobe's XMP namespace (Ultra HDR), the ISO segment,
# and Apple's XMP (its gain map's auxiliary type, its primary's namespace).
_GAIN_MAP_MARKS = (
    b"http://ns.adobe.com/hdr-gain-map/1.0/",
    b' hdrgm:Version="',
    b"urn:iso:std:iso:ts:21496:-1",
    b"urn:com:apple:photo:2020:aux:hdrgainmap",
    b"http://ns.apple.com/HDRGainMap/1.0/",
)


def names_gain_map(header: Header) -> bool:
    """Whether the header's APPn segments carry HDR gain-map metadata: in a primary
    picture's, that it has a gain map; in another picture's, that it is one."""
    return any(mark in s for s in header.segments if _APP0 <= s[1] <= _APP15 for mark in _GAIN_MAP_MARKS)


def holds_icc(header: Header) -> bool:
    return any(_is(s, _ICC) for s in header.segments)


def kept(header: Header, icc: bool) -> tuple[bytes, ...]:
    """The segments to write back: all but the Adobe and MPF ones, the ICC profile's
    only with ``icc``, the EXIF block without its thumbnail."""
    out: list[bytes] = []
    for segment in header.segments:
        if _is(segment, _ADOBE) or _is(segment, _MPF) or (not icc and _is(segment, _ICC)):
            continue
        out.append(_without_thumbnail(segment) if _is(segment, _EXIF) else segment)
    return tuple(out)


def _without_thumbnail(segment: bytes) -> bytes:
    """An EXIF segment whose first directory no longer leads to the thumbnail's, with
    the thumbnail's bytes cleared; unchanged when its layout is not as expected."""
    tiff = 10  # marker, length, "Exif\0\0"
    order = {b"II": "<", b"MM": ">"}.get(segment[tiff : tiff + 2])
    if order is None:
        return segment
    data = bytearray(segment)
    try:
        (first,) = struct.unpack_from(order + "I", data, tiff + 4)
        (count,) = struct.unpack_from(order + "H", data, tiff + first)
        link = tiff + first + 2 + 12 * count
        (second,) = struct.unpack_from(order + "I", data, link)
        if second == 0:
            return segment
        (entries,) = struct.unpack_from(order + "H", data, tiff + second)
        where: dict[int, int] = {}
        for i in range(entries):
            entry = tiff + second + 2 + 12 * i
            tag, kind = struct.unpack_from(order + "HH", data, entry)
            if tag in (0x0201, 0x0202):  # JPEGInterchangeFormat, its length
                (where[tag],) = struct.unpack_from(order + ("H" if kind == 3 else "I"), data, entry + 8)
    except struct.error:
        return segment
    start, size = tiff + where.get(0x0201, 0), where.get(0x0202, 0)
    if where.get(0x0201) and size and data[start : start + 2] == SOI and start + size <= len(data):
        data[start : start + size] = bytes(size)  # only where a JPEG starts: nothing else is hit
    data[link : link + 4] = bytes(4)
    return bytes(data)


class Spliced(io.BytesIO):
    """A file for Pillow's JPEG encoder that passes what it writes on to ``out``, with
    ``segments`` in place of the APPn and COM segments Pillow writes (Pillow's Adobe
    segment stays: it describes this encoding). Only the header up to the first scan,
    a few hundred bytes, is held back; the scans go straight through. A BytesIO only
    for its interface: it has no file number, so Pillow writes through ``write``."""

    def __init__(self, out: IO[bytes], segments: Sequence[bytes]) -> None:
        super().__init__()
        self._out = out
        self._segments = segments
        self._head: bytearray | None = bytearray()

    def write(self, data: ReadableBuffer, /) -> int:
        piece = memoryview(data).cast("B")
        if self._head is None:
            self._out.write(piece)
            return len(piece)
        self._head += piece
        found = _pillow_header(self._head)
        if found is not None:
            tables, scan = found
            self._out.write(b"".join((SOI, *self._segments, *tables)))
            self._out.write(self._head[scan:])
            self._head = None
        return len(piece)

    def finish(self) -> None:
        """ValueError unless Pillow wrote a whole header and a scan."""
        if self._head is not None:
            raise ValueError("Pillow's JPEG output ended before its first scan")


def _pillow_header(head: bytearray) -> tuple[list[bytes], int] | None:
    """The segments of Pillow's header to keep, and where its first scan starts; None
    while the header is not all there."""
    if len(head) < 2:
        return None
    if head[:2] != SOI:
        _unexpected()
    tables: list[bytes] = []
    at = 2
    while at + 4 <= len(head):
        if head[at] != 0xFF:
            _unexpected()
        marker = head[at + 1]
        if marker == _SOS:
            return tables, at
        (length,) = struct.unpack_from(">H", head, at + 2)
        if at + 2 + length > len(head):
            return None
        segment = bytes(head[at : at + 2 + length])
        if not _is_metadata(marker) or _is(segment, _ADOBE):
            tables.append(segment)
        at += 2 + length
    return None


def _unexpected() -> NoReturn:
    raise ValueError("Pillow's JPEG output is not laid out as expected")
