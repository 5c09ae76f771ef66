"""The colour space of a BMP, which Pillow neither reads nor writes.

A version 4 or 5 header names the colour space of the pixels (sRGB, the
system's, or calibrated primaries with a gamma per channel), and a version 5
header adds a rendering intent and an ICC profile, embedded after the pixels
or linked by file name. Pillow writes a version 1 header (40 bytes) and would
leave all of it out. The fix changes tones, not the colour space, so what the
file had goes back from here: Pillow's header is widened to the version the
file had, with the file's fields, and an embedded profile follows the pixels
again. A profile of another colour space than RGB (a BMP's pixels and palette
are RGB) is dropped, and the file's note says so.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import IO

_V4 = 108
_V5 = 124
_EMBEDDED = b"DEBM"  # PROFILE_EMBEDDED, stored backwards like the other type codes
_LINKED = b"KNIL"
_ZERO_SPACE = bytes(4 + 36 + 12)


@dataclass(frozen=True)
class BmpColour:
    """The colour fields of a version 4 or 5 header, as the file stores them."""

    space: bytes
    """Colour space type, endpoints and gammas: 52 bytes."""
    intent: bytes | None = None
    """The version 5 rendering intent (4 bytes), or None for a version 4 header."""
    profile: bytes = b""
    """An embedded profile, or the name of a linked one, as stored."""


def read(fh: IO[bytes]) -> tuple[BmpColour | None, list[str]]:
    """The colour fields of the BMP in ``fh``, and what of them cannot be kept."""
    fh.seek(14)
    head = fh.read(_V5)
    if len(head) < _V4 or struct.unpack("<I", head[:4])[0] not in (_V4, _V5):
        return None, []
    space = head[56:108]
    if space == _ZERO_SPACE:
        return None, []  # calibrated RGB with no endpoints and no gamma: nothing said
    if len(head) < _V5 or struct.unpack("<I", head[:4])[0] != _V5:
        return BmpColour(space), []
    intent = head[108:112]
    offset, size = struct.unpack("<II", head[112:120])
    if space[:4] not in (_EMBEDDED, _LINKED) or size == 0:
        return BmpColour(space, intent), []
    fh.seek(14 + offset)
    profile = fh.read(size)
    # Without its profile the header would name none: the colour space goes as a whole.
    if len(profile) < size:
        kind = "embedded" if space[:4] == _EMBEDDED else "linked"
        return None, [f"{kind} ICC profile, cut off at the end of the file"]
    if space[:4] == _EMBEDDED and profile[36:40] != b"acsp":
        return None, ["damaged embedded ICC profile (no profile signature where its offset points)"]
    if space[:4] == _EMBEDDED and profile[16:20] != b"RGB ":
        return None, ["ICC profile of another colour space"]
    return BmpColour(space, intent, profile), []


def left_after(fh: IO[bytes], length: int) -> str | None:
    """A note on bytes after the pixels (and profile) of an uncompressed BMP of ``length``
    bytes: appended data Pillow's writer does not put back. Run-length pixels end where
    their decoding does, so no such count is made for them."""
    fh.seek(0)
    head = fh.read(14 + _V5)
    if len(head) < 54:
        return None
    (offset,) = struct.unpack("<I", head[10:14])
    size, width, height, _, bits, compression = struct.unpack("<IiiHHI", head[14:34])
    if size < 40 or compression not in (0, 3, 6) or bits < 1:
        return None
    end = offset + (width * bits + 31) // 32 * 4 * abs(height)
    if size >= _V5 and len(head) >= 14 + 120 and head[70:74] in (_EMBEDDED, _LINKED):
        at, stored = struct.unpack("<II", head[126:134])
        if stored:
            end = max(end, 14 + at + stored)
    extra = length - end
    return f"{extra} bytes after the BMP's pixels" if extra > 0 else None


def check_width(fh: IO[bytes]) -> str | None:
    """What is wrong with the width the BMP's header gives, or None. A width is signed in
    the headers of 40 bytes and more; Pillow reads it unsigned, so -5 came out as
    4294967291 and the file as one too large for --max-pixels, which no limit would help."""
    fh.seek(14)
    head = fh.read(8)
    if len(head) < 8 or struct.unpack("<I", head[:4])[0] < 40:
        return None  # the oldest header's 16-bit width is unsigned
    (width,) = struct.unpack("<i", head[4:8])
    if width < 1:
        return f"damaged BMP: its header gives a width of {width} pixels"
    return None


def size_fault(fh: IO[bytes]) -> str | None:
    """Why the size an uncompressed BMP declares cannot be its size: its rows take more bytes
    than the file holds from its pixel offset on. None when they fit, or for a compressed
    (RLE, JPEG, PNG) BMP, whose data sets no such bound."""
    fh.seek(0, 2)
    size = fh.tell()
    fh.seek(0)
    head = fh.read(14 + 40)
    if len(head) < 14 + 12:
        return None
    (offset,) = struct.unpack_from("<I", head, 10)
    (header,) = struct.unpack_from("<I", head, 14)
    if header == 12:  # the oldest header: 16-bit sizes, no compression
        width, height, _, bits = struct.unpack_from("<HHHH", head, 18)  # unsigned, as Pillow reads them
        compression = 0
    elif header >= 40 and len(head) >= 14 + 20:
        width, height, _, bits, compression = struct.unpack_from("<iiHHI", head, 18)
    else:
        return None
    if compression not in (0, 3, 6) or width < 1 or bits not in (1, 2, 4, 8, 16, 24, 32):
        return None  # 0, 3, 6: BI_RGB, BI_BITFIELDS, BI_ALPHABITFIELDS
    rows = abs(height)
    need = (width * bits + 31) // 32 * 4 * rows
    held = max(0, size - offset)
    if need <= held:
        return None
    return (
        f"damaged BMP: it declares {width} x {rows} pixels, whose rows take {need} bytes, "
        f"where the file holds {held} from its pixels' offset on"
    )


def widen(data: bytes, colour: BmpColour) -> bytes:
    """The BMP ``data`` (Pillow's version 1 header, or the tool's own version 4 one) with
    the version 4 or 5 header that holds ``colour``, and its profile after the pixels."""
    size = struct.unpack("<I", data[14:18])[0]
    info = bytearray(data[14 : 14 + size])
    if size == 40:
        info += bytes(16)  # masks: unused without BI_BITFIELDS
    info[56:108] = colour.space
    if colour.intent is not None:
        info[108:] = colour.intent + bytes(12)
    info[:4] = struct.pack("<I", len(info))
    grown = len(info) - size
    (offset,) = struct.unpack("<I", data[10:14])
    rest = data[14 + size :]
    if colour.intent is not None and colour.profile:
        profile_at = 14 + len(info) + len(rest)
        info[112:120] = struct.pack("<II", profile_at - 14, len(colour.profile))
    total = 14 + len(info) + len(rest) + (len(colour.profile) if colour.intent is not None else 0)
    if total > 0xFFFFFFFF:
        raise ValueError("too large for a BMP file with its colour space (4 GiB at most)")
    head = b"BM" + struct.pack("<IHHI", total, 0, 0, offset + grown)
    return head + bytes(info) + rest + (colour.profile if colour.intent is not None else b"")
