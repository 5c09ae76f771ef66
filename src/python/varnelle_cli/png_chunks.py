"""The chunks of an 8-bit PNG that Pillow neither reads into ``info`` nor writes.

Pillow writes the eXIf, colour and (from a DPI) pHYs chunks the loader hands
it; everything else in the file would be lost when it writes the result. The
text chunks (tEXt, zTXt, iTXt) go back from here too, byte for byte: Pillow's
reading keeps one text per keyword, as a dict, and loses the kind of chunk.
The same rules as for 16-bit masters decide what goes back: chunks still true
after a change of tones (text, bKGD of the same colour type, a pHYs giving
only the pixels' aspect, oFFs, sCAL, cICP, mDCv, cLLi, unknown chunks marked
safe to copy) are put back where the file had them; sBIT, hIST, sPLT, pCAL, tIME and
unknown chunks marked unsafe to copy are dropped, and the file's note says so.
A file stored with Adam7 interlacing is written interlaced again (Pillow writes
no interlaced PNG): its image data is made anew, Pillow's other chunks kept as
they are.
"""

from __future__ import annotations

import io
import zlib
from collections.abc import Iterator
from typing import IO

import numpy as np
import numpy.typing as npt
from PIL import Image

from varnelle_cli import deep

# What Pillow's own save writes from the loader's arguments (or the pixels).
_PILLOW_WRITES = frozenset(
    {b"IHDR", b"PLTE", b"tRNS", b"IDAT", b"IEND", b"eXIf", b"gAMA", b"cHRM", b"sRGB", b"iCCP"}
)
_GREY_TYPES = (0, 4)
_RGB_TYPES = (2, 6)


def walk(fh: IO[bytes]) -> Iterator[tuple[bytes, int, int]]:
    """(type, offset of the chunk, length of its data) for each chunk up to IEND, from the
    headers alone: the image data is passed over, not read."""
    fh.seek(len(deep.PNG_SIGNATURE))
    while True:
        at = fh.tell()
        head = fh.read(8)
        if len(head) < 8:
            return
        length, kind = int.from_bytes(head[:4], "big"), head[4:]
        yield kind, at, length
        if kind == b"IEND":
            return
        fh.seek(at + 12 + length)


def extra_chunks(fh: IO[bytes], grey: bool) -> tuple[list[deep.PngChunk], list[str]]:
    """The chunks of the PNG in ``fh`` to write back beside Pillow's (the result is grey or
    RGB, 8 bits), and the names of those dropped."""
    kept: list[deep.PngChunk] = []
    dropped: list[str] = []
    same_type = False
    seen_data = False
    for kind, at, length in walk(fh):
        if kind == b"IDAT":
            seen_data = True
            continue
        if kind == b"IHDR" and length == 13:
            header = fh.read(13)
            same_type = header[8] == 8 and header[9] in (_GREY_TYPES if grey else _RGB_TYPES)
        if kind in _PILLOW_WRITES or not kind[0] & 0x20:
            continue  # Pillow's to write, or critical (Pillow read the picture with them)
        name = kind.decode("latin-1")
        body = fh.read(length + 4)
        data, crc = body[:length], body[length:]
        if len(crc) < 4 or zlib.crc32(kind + data) != int.from_bytes(crc, "big"):
            dropped.append(f"damaged {name} chunk")
        elif kind == b"bKGD" and not same_type:
            # Its samples are those of the old colour type and depth (a palette index, say).
            dropped.append("bKGD chunk of another colour type")
        elif kind in deep.PNG_KEEP_CHUNKS or (kind not in deep.PNG_DROP_CHUNKS and deep._safe_to_copy(kind)):
            kept.append(deep.PngChunk(kind, data, seen_data))
        else:
            dropped.append(f"{name} chunk")
    return kept, dropped


def splice(encoded: bytes, extra: list[deep.PngChunk]) -> bytes:
    """Pillow's PNG ``encoded`` with the ``extra`` chunks of a kind it did not write itself:
    those from before the image data before its first IDAT, the others before IEND.
    Pillow's own chunks are left as they are."""
    first_data = end = len(encoded)
    present: set[bytes] = set()
    for kind, at, _ in walk(io.BytesIO(encoded)):
        present.add(kind)
        if kind == b"IDAT":
            first_data = min(first_data, at)
        elif kind == b"IEND":
            end = at
    before = b"".join(deep._png_chunk(c.kind, c.data) for c in extra if not c.after_data and c.kind not in present)
    after = b"".join(deep._png_chunk(c.kind, c.data) for c in extra if c.after_data and c.kind not in present)
    if not before and not after:
        return encoded
    return encoded[:first_data] + before + encoded[first_data:end] + after + encoded[end:]



def interlace(encoded: bytes, image: Image.Image, level: int = 6) -> bytes:
    """Pillow's PNG ``encoded`` of ``image`` (L, LA, RGB or RGBA) with its pixels stored with
    Adam7 interlacing, each pass filtered by Pillow; every chunk but IHDR and IDAT untouched."""

    def encode(part: npt.NDArray[np.uint8]) -> bytes:
        buffer = io.BytesIO()
        Image.frombytes(image.mode, (part.shape[1], part.shape[0]), part.tobytes()).save(
            buffer, format="PNG", compress_level=0
        )
        return buffer.getvalue()

    data: bytes | None = deep.interlaced_data(np.asarray(image), encode, level)
    parts = [deep.PNG_SIGNATURE]
    for kind, at, length in walk(io.BytesIO(encoded)):
        if kind == b"IHDR":
            header = bytearray(encoded[at + 8 : at + 8 + length])
            header[12] = 1  # interlace method: Adam7
            parts.append(deep._png_chunk(kind, bytes(header)))
        elif kind == b"IDAT":
            if data is not None:  # all of it in place of the first IDAT, nothing for the others
                parts.append(deep._png_chunk(kind, data))
                data = None
        else:
            parts.append(encoded[at : at + 12 + length])
    return b"".join(parts)
