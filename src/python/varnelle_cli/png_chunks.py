"""The chunks of an 8-bit PNG that Pillow neither reads into ``info`` nor writes.

Pillow writes the text, eXIf, colour and (from a DPI) pHYs chunks the loader
hands it; everything else in the file would be lost when it writes the result.
The same rules as for 16-bit masters decide what goes back: chunks still true
after a change of tones (bKGD of the same colour type, a pHYs giving only the
pixels' aspect, oFFs, sCAL, cICP, mDCv, cLLi, unknown chunks marked safe to
copy) are put back where the file had them; sBIT, hIST, sPLT, pCAL, tIME and
unknown chunks marked unsafe to copy are dropped, and the file's note says so.
"""

from __future__ import annotations

from varnelle_cli import deep

# What Pillow's own save writes from the loader's arguments (or the pixels).
_PILLOW_WRITES = frozenset(
    {b"IHDR", b"PLTE", b"tRNS", b"IDAT", b"IEND", b"tEXt", b"zTXt", b"iTXt", b"eXIf", b"gAMA", b"cHRM", b"sRGB", b"iCCP"}
)
_GREY_TYPES = (0, 4)
_RGB_TYPES = (2, 6)


def extra_chunks(blob: bytes, grey: bool) -> tuple[list[deep.PngChunk], list[str]]:
    """The chunks of the PNG ``blob`` to write back beside Pillow's (the result is grey or
    RGB, 8 bits), and the names of those dropped."""
    chunks = deep._png_chunks(blob)
    header = chunks[0][1] if chunks and chunks[0][0] == b"IHDR" and len(chunks[0][1]) == 13 else b""
    depth, colour = (header[8], header[9]) if header else (0, -1)
    same_type = depth == 8 and colour in (_GREY_TYPES if grey else _RGB_TYPES)
    kept: list[deep.PngChunk] = []
    dropped: list[str] = []
    seen_data = False
    for kind, data, crc_ok in chunks[1:]:
        if kind == b"IDAT":
            seen_data = True
            continue
        if kind in _PILLOW_WRITES or not kind[0] & 0x20:
            continue  # Pillow's to write, or critical (Pillow read the picture with them)
        name = kind.decode("latin-1")
        if not crc_ok:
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
    those from before the image data before its first IDAT, the others before IEND."""
    written = deep._png_chunks(encoded)
    present = {kind for kind, _, _ in written}
    before = [c for c in extra if not c.after_data and c.kind not in present]
    after = [c for c in extra if c.after_data and c.kind not in present]
    if not before and not after:
        return encoded
    out = [deep.PNG_SIGNATURE]
    placed = False
    for kind, data, _ in written:
        if kind == b"IDAT" and not placed:
            out += [deep._png_chunk(c.kind, c.data) for c in before]
            placed = True
        if kind == b"IEND":
            out += [deep._png_chunk(c.kind, c.data) for c in after]
        out.append(deep._png_chunk(kind, data))
    return b"".join(out)
