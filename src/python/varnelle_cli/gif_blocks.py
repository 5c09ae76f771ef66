"""The parts of a single-frame GIF that Pillow's writer does not put back.

Pillow writes the screen descriptor, a palette, a graphic control extension for
a transparent index and the picture. A file's comments and application
extensions (XMP, an ICC profile, the loop count, ImageMagick's IPTC, ...) would
be lost, and so would its pixel aspect ratio, the delay, disposal and user-input
flag of its frame and its background colour. Those still true after a change of
tones go back from here: comment and application extensions byte for byte,
before or after the picture as the file had them, and the frame's control
fields around the transparent index Pillow chose. The background index names an
entry of the old palette; the loader maps it to the written one (see
:func:`varnelle_cli.images.left_out`). A plain-text extension (text drawn in
colours of the old palette), an extension of an unknown kind and an ICC profile
of a colour space other than RGB (a GIF's palette is RGB) are dropped, and the
file's note says so. A picture smaller than the logical screen, or placed off its
corner, goes back at its own place on a screen of the file's size: Pillow reads it
filled out to the screen and would write the fill as picture. Bytes after the trailer
follow the new trailer, as a JPEG's after its picture do.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import IO

_EXTENSION = 0x21
_IMAGE = 0x2C
_TRAILER = 0x3B
_CONTROL = 0xF9
_COMMENT = 0xFE
_APPLICATION = 0xFF
_PLAIN_TEXT = 0x01
_ICC_APPLICATION = b"ICCRGBG1012"
# Graphic control fields kept: disposal method (bits 2 to 4) and user-input flag (bit 1).
_KEPT_CONTROL_BITS = 0b00011110


@dataclass
class GifBlocks:
    """What a GIF holds beside its pixels, as the file stores it."""

    aspect: int = 0
    """The screen descriptor's pixel aspect ratio byte (0: not given)."""
    background: int | None = None
    """The background index, when the file has a global palette."""
    background_colour: tuple[int, int, int] | None = None
    """The colour of that index in the file's palette, or None when it lies beyond it."""
    control: tuple[int, int] | None = None
    """The frame's graphic control fields: the packed byte and the delay, in 1/100 s."""
    transparent: int | None = None
    """The frame's transparent index, if its control extension gives one."""
    interlaced: bool = False
    screen: tuple[int, int] = (0, 0)
    """The logical screen's width and height, as stored."""
    frame: tuple[int, int, int, int] | None = None
    """The picture's left, top, width and height on the screen, from its image descriptor."""
    before: list[bytes] = field(default_factory=list)
    """Comment and application extensions before the picture, each whole."""
    after: list[bytes] = field(default_factory=list)
    """The same after the picture."""
    dropped: list[str] = field(default_factory=list)
    trailing: bytes = b""
    """What follows the trailer (appended data readers pass over), kept as it was."""


def _sub_blocks(fh: IO[bytes]) -> list[bytes] | None:
    """The data sub-blocks at the reading position, each with its size byte, up to and
    including the terminator; None when the file ends first."""
    blocks = []
    while True:
        size = fh.read(1)
        if not size:
            return None
        data = fh.read(size[0])
        if len(data) < size[0]:
            return None
        blocks.append(size + data)
        if size[0] == 0:
            return blocks


def read(fh: IO[bytes]) -> GifBlocks:
    """The blocks of the GIF in ``fh`` (read from its start; the picture is passed over)."""
    found = GifBlocks()
    fh.seek(0)
    head = fh.read(13)
    if len(head) < 13:
        return found
    flags, found.aspect = head[10], head[12]
    screen_width, screen_height = struct.unpack("<2H", head[6:10])
    found.screen = (screen_width, screen_height)
    if flags & 0x80:
        table = fh.read(3 << ((flags & 7) + 1))
        found.background = head[11]
        at = 3 * head[11]
        if at + 3 <= len(table):
            found.background_colour = (table[at], table[at + 1], table[at + 2])
    seen_image = False
    while True:
        at = fh.tell()
        kind = fh.read(1)
        if not kind or kind[0] == _TRAILER:
            found.trailing = fh.read()
            return found  # a file cut off after its picture loses nothing here
        if kind[0] == _IMAGE:
            descriptor = fh.read(9)
            if len(descriptor) < 9:
                return found
            if not seen_image:
                found.interlaced = bool(descriptor[8] & 0x40)
                left, top, width, height = struct.unpack("<4H", descriptor[:8])
                found.frame = (left, top, width, height)
            if descriptor[8] & 0x80:
                fh.seek(3 << ((descriptor[8] & 7) + 1), 1)
            fh.read(1)  # the LZW code size
            if _sub_blocks(fh) is None:
                return found
            seen_image = True
            continue
        if kind[0] != _EXTENSION:
            if fh.read().strip(b"\0;") or kind[0] not in (0, _TRAILER):
                found.dropped.append(f"GIF blocks from offset {at} on, where the file is damaged")
            return found  # padding where the trailer should be loses nothing
        label = fh.read(1)
        blocks = _sub_blocks(fh) if label else None
        if blocks is None:
            found.dropped.append(f"GIF blocks from offset {at} on, where the file is damaged")
            return found
        whole = kind + label + b"".join(blocks)
        _take(found, label[0], blocks, whole, seen_image)


def size_fault(fh: IO[bytes]) -> str | None:
    """Why the size the GIF's first picture declares cannot be its size: its LZW data, at
    the most a code can hold (4096 pixels, in codes of one bit more than the code size),
    holds fewer pixels, or it declares no pixel at all. None when it could hold them, or the
    picture is not found."""
    fh.seek(0)
    head = fh.read(13)
    if len(head) < 13:
        return None
    if head[10] & 0x80:
        fh.seek(3 << ((head[10] & 7) + 1), 1)
    while True:
        kind = fh.read(1)
        if not kind:
            return None
        if kind[0] == _EXTENSION:
            if not fh.read(1) or _sub_blocks(fh) is None:
                return None
            continue
        if kind[0] != _IMAGE:
            return None
        descriptor = fh.read(9)
        if len(descriptor) < 9:
            return None
        width, height = struct.unpack_from("<HH", descriptor, 4)
        if not width or not height:
            # Damage, however large the screen it is on: raising the limit would not help.
            return f"damaged GIF: its picture is {width} x {height} pixels, no pixel to judge"
        if descriptor[8] & 0x80:
            fh.seek(3 << ((descriptor[8] & 7) + 1), 1)
        code_size = fh.read(1)
        if not code_size:
            return None
        held = 0
        while (size := fh.read(1)) and size[0]:
            held += len(fh.read(size[0]))
        most = held * 4096 * 8 // (max(1, code_size[0]) + 1)
        if width * height <= most:
            return None
        return (
            f"damaged GIF: its picture declares {width} x {height} pixels, where its {held} bytes "
            f"of LZW data hold at most {most}"
        )


def _take(found: GifBlocks, label: int, blocks: list[bytes], whole: bytes, seen_image: bool) -> None:
    if label == _CONTROL:
        first = blocks[0]
        # Pillow reads the last of several (the format allows one) and a longer one's
        # first four bytes; the fields kept must be those of the transparency it read.
        if not seen_image and len(first) >= 5:
            found.control = (first[1], first[2] | first[3] << 8)
            if first[1] & 1:
                found.transparent = first[4]
        return
    if label == _PLAIN_TEXT:
        found.dropped.append("GIF plain-text extension (text drawn in colours of the old palette)")
        return
    if label == _APPLICATION and blocks[0][1:] == _ICC_APPLICATION:
        profile = b"".join(block[1:] for block in blocks[1:])
        if profile[36:40] != b"acsp":
            found.dropped.append("damaged ICC profile (no profile signature where it should be)")
            return
        if profile[16:20] != b"RGB ":
            found.dropped.append("ICC profile of another colour space")
            return
    elif label not in (_COMMENT, _APPLICATION):
        found.dropped.append(f"GIF extension of unknown kind 0x{label:02X}")
        return
    (found.after if seen_image else found.before).append(whole)


def splice(encoded: bytes, blocks: GifBlocks, background: int) -> bytes:
    """Pillow's single-frame GIF ``encoded`` with the file's ``blocks`` put back and
    ``background`` as its background index. Pillow's output is a screen descriptor with
    a global palette, at most a control extension, then the picture and the trailer.
    A picture of the size of the file's frame goes back to the frame's place on a screen
    of the file's size."""
    out = bytearray(encoded)
    out[11] = background
    out[12] = blocks.aspect
    at = 13 + (3 << ((out[10] & 7) + 1)) if out[10] & 0x80 else 13
    packed, delay, transparent = 0, 0, 0
    if out[at] == _EXTENSION and out[at + 1] == _CONTROL:
        if out[at + 3] & 1:  # Pillow's transparent index, the one its palette needs
            packed, transparent = 1, out[at + 6]
        del out[at : at + 8]
    if blocks.frame is not None and out[at] == _IMAGE:
        left, top, width, height = blocks.frame
        if out[at + 5 : at + 9] == struct.pack("<HH", width, height):
            out[6:10] = struct.pack("<HH", *blocks.screen)
            out[at + 1 : at + 5] = struct.pack("<HH", left, top)
    if blocks.control is not None:
        packed |= blocks.control[0] & _KEPT_CONTROL_BITS
        delay = blocks.control[1]
    control = b""
    if packed or delay:
        control = bytes([_EXTENSION, _CONTROL, 4, packed, delay & 255, delay >> 8, transparent, 0])
    before = b"".join(blocks.before) + control
    after = b"".join(blocks.after)
    end = len(out) - 1 if out[-1] == _TRAILER else len(out)
    out[end:end] = after
    out[at:at] = before
    if before or after:
        out[3:6] = b"89a"
    return bytes(out) + blocks.trailing
