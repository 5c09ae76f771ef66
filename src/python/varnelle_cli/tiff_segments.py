"""Damage in a TIFF's strips or tiles that its readers let through, and a picture size
its strips or tiles cannot hold.

libtiff decodes a Deflate strip until its output is full, whatever follows, and a
PackBits strip by dropping what would overrun; libjpeg decodes a JPEG strip whose scan
is cut short or overwritten with no more than a warning. Pillow keeps libtiff's warnings
to itself, so such a file read without a word, and was judged, and fixed, from partly
wrong pixels. Here each such segment is decoded again by imagecodecs (through
tifffile), which takes a stream only when it decodes to exactly the segment's size, and
a JPEG segment is followed marker by marker through its scans. A segment that runs past
the end of the file is damaged whatever its compression.

Nothing here finds damage where no decoder can: an uncompressed strip overwritten, or a
Zstandard or LZMA one whose overwritten bytes still decode to the right size.

Each function returns what is damaged, as the words after "damaged TIFF: ", or None.
"""

from __future__ import annotations

import math
import numbers
import re
import struct
from typing import IO, Any

from varnelle_cli import tiff_pages

# tifffile's error for a segment that decodes to too few or too many samples.
_SHORT = re.compile(r"cannot be reshaped from \((\d+),\) to \(([\d, ]+)\)")
_NONE = 1
_JPEG = 7
# Compressions libtiff decodes without noticing damage: Deflate (both codes), PackBits.
_LENIENT = frozenset({8, 32946, 32773})
# The largest number of bytes a stored byte can decode to, where a compression has one:
# a PackBits run is 2 bytes for 128, a Deflate stream at most 1032 bytes a byte (258 a
# length code of 2 bits), an LZW code at least 9 bits for at most 4096 bytes.
_LARGEST_RATIO = {_NONE: 1, 32773: 64, 8: 1032, 32946: 1032, 5: 3641}
# Start-of-frame markers: 0xC0 to 0xCF but DHT (0xC4), JPG (0xC8) and DAC (0xCC).
_FRAMES = frozenset(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}
_NAMES = {_NONE: "uncompressed", 32773: "PackBits", 8: "Deflate", 32946: "Deflate", 5: "LZW"}


def _kind(page: Any) -> str:
    return "tile" if page.is_tiled else "strip"


def _segments(page: Any) -> list[tuple[int, int]]:
    return list(zip((int(o) for o in page.dataoffsets), (int(c) for c in page.databytecounts)))


def _counts_stored(page: Any) -> bool:
    """Whether the file gives the byte counts of ``page``'s strips or tiles. Where it does
    not, tifffile stands in the bytes uncompressed, which are no claim of the file's: a
    compressed stream may end before them or run on past them (PackBits and LZW grow a
    grainy photograph), and libtiff reads each to its end."""
    return (325 if page.is_tiled else 279) in page.tags


def past_end(page: Any, size: int) -> str | None:
    """The first strip or tile of the tifffile ``page`` that runs past the end of a file of
    ``size`` bytes (tifffile reads what there is and decodes the rest as zeros)."""
    if int(page.compression) != _NONE and not _counts_stored(page):
        return None  # uncompressed, the size follows from the picture: a stand-in is exact
    segments = list(zip(page.dataoffsets, page.databytecounts))
    for number, (offset, count) in enumerate(segments):
        if not isinstance(offset, numbers.Integral) or not isinstance(count, numbers.Integral):
            continue  # text where numbers belong: refused elsewhere (uncompressed, counts are not read)
        offset, count = int(offset), int(count)
        if count and offset + count > size:
            return (
                f"its {_kind(page)} {number} of {len(segments)} runs past the end of the file "
                f"(bytes {offset} to {offset + count}, of a file of {size} bytes)"
            )
    return None


def scan_fault(data: bytes) -> str | None:
    """What breaks the JPEG stream of one strip or tile, followed from its SOI through its
    segments and scans to its EOI; None when it holds together."""
    size = len(data)
    if data[:2] != b"\xff\xd8":
        return "its JPEG data does not start with a start-of-image marker"
    at, scanned = 2, False
    while True:
        if at >= size:
            return "its JPEG data ends before its end-of-image marker"
        if data[at] != 0xFF:
            return f"its JPEG data holds stray bytes at {at}, where a marker belongs"
        while at < size and data[at] == 0xFF:
            at += 1  # fill bytes before a marker
        if at >= size:
            return "its JPEG data ends before its end-of-image marker"
        marker = data[at]
        at += 1
        if marker == 0xD9:
            return None
        # After a scan only tables, comments, further scans and the end may come: a frame
        # header there is a scan's bytes overwritten.
        if marker < 0xC0 or 0xD0 <= marker <= 0xD8 or (scanned and marker in _FRAMES):
            return f"its JPEG data holds marker 0x{marker:02X} at {at - 2}, where none belongs"
        if at + 2 > size:
            return "its JPEG data ends before its end-of-image marker"
        (length,) = struct.unpack_from(">H", data, at)
        if length < 2 or at + length > size:
            return f"its JPEG data holds a segment (marker 0x{marker:02X}) that runs past its end"
        at += length
        if marker != 0xDA:
            continue
        scanned = True
        # Entropy-coded data: a 0xFF is followed by a stuffed zero, a restart marker (the
        # next in turn), more fill, or the marker after the scan.
        restart = 0
        while True:
            at = data.find(b"\xff", at)
            if at < 0:
                return "its JPEG data ends before its end-of-image marker"
            following = data[at + 1] if at + 1 < size else None
            if following == 0x00:
                at += 2
            elif following is not None and 0xD0 <= following <= 0xD7:
                if following != 0xD0 + restart:
                    return (
                        f"its JPEG data holds restart marker {following - 0xD0} at {at}, "
                        f"where restart marker {restart} belongs"
                    )
                restart = (restart + 1) % 8
                at += 2
            elif following == 0xFF:
                at += 1
            else:
                break


def _decode_fault(page: Any, fh: IO[bytes], number: int, offset: int, count: int) -> str | None:
    # The bytes are read before the decoder is asked for: tifffile reads the file to set
    # up some decoders (JPEG), which moves it away from the segment.
    fh.seek(offset)
    data = fh.read(count)
    decode = page.decode
    try:
        decode(data, number, jpegtables=page.jpegtables)
    except Exception as exc:  # noqa: BLE001 - the codecs raise many kinds; each is damage
        text = str(exc)
        short = _SHORT.search(text)
        if short is None:
            return text or type(exc).__name__
        # tifffile's words: "corrupted strip cannot be reshaped from (14599,) to (1, 64, 480, 1)".
        belong = math.prod(int(n) for n in short[2].split(","))
        return f"it decodes to {short[1]} samples, where {belong} belong"
    return None


def segment_fault(fh: IO[bytes], index: int, every: bool = False, decode: bool = True) -> str | None:
    """What is damaged in the strips or tiles of the picture of the TIFF ``fh`` (directory
    ``index`` of its chain), as "its strip 5 of 24 cannot be decoded (...)": one that runs
    past the end of the file, or (with ``decode``) a JPEG one whose stream breaks, or one
    that imagecodecs cannot decode (with ``every`` any compressed one, else those whose
    damage libtiff lets through). None when nothing is found, or tifffile cannot read the
    file that far."""
    import tifffile

    try:
        fh.seek(0, 2)
        size = fh.tell()
        fh.seek(0)
        with tifffile.TiffFile(fh) as tif:
            page = tiff_pages.picture(tif, index)
            ended = past_end(page, size)
            if ended is not None:
                return ended
            compression = int(page.compression)
            if compression == _NONE or not decode:
                return None
            stored = _counts_stored(page)
            segments = _segments(page)
            for number, (offset, count) in enumerate(segments):
                if not count:
                    continue  # a segment without data is refused elsewhere, in its own words
                where = f"its {_kind(page)} {number} of {len(segments)} cannot be decoded"
                if compression == _JPEG:
                    fh.seek(offset)
                    # Without a stored count, up to the end of the file: a scan is followed to its EOI.
                    broken = scan_fault(fh.read(count if stored else size - offset))
                    if broken is not None:
                        return f"{where} ({broken})"
                # Without stored counts a lenient decoder's reading stands (after a decoder
                # failed, ``every``, the segment is still named).
                if every or (stored and compression in _LENIENT):
                    fault = _decode_fault(page, fh, number, offset, count)
                    if fault is not None:
                        return f"{where} ({fault})"
    except Exception:  # noqa: BLE001 - not even tifffile reads it: the caller's word stands
        return None
    finally:
        fh.seek(0)
    return None


def size_fault(fh: IO[bytes], index: int) -> str | None:
    """Why the size the picture of the TIFF ``fh`` (directory ``index``) declares cannot be
    its size: it takes another number of strips or tiles than the directory gives, or its
    strips or tiles, at the most their compression can hold, hold fewer bytes than its
    samples take. None when neither, and where the compression (JPEG, Zstandard, LZMA...)
    sets no bound on what a byte holds."""
    import tifffile

    try:
        fh.seek(0)
        with tifffile.TiffFile(fh) as tif:
            page = tiff_pages.picture(tif, index)
            width, length = int(page.imagewidth), int(page.imagelength)
            planes = int(page.samplesperpixel) if int(page.planarconfig) == 2 else 1
            kind = _kind(page)
            counts = [int(c) for c in page.databytecounts]
            if page.is_tiled:
                tiles = -(-width // int(page.tilewidth)) * -(-length // int(page.tilelength))
                expected = tiles * planes
            else:
                rows = int(page.rowsperstrip) if page.rowsperstrip else length
                expected = -(-length // max(1, min(rows, length))) * planes
            if len(counts) != expected:
                return (
                    f"it declares {width} x {length} pixels, which take {expected} {kind}s, "
                    f"where its directory gives {len(counts)}"
                )
            compression = int(page.compression)
            ratio = _LARGEST_RATIO.get(compression)
            if ratio is None:
                return None
            bits = page.bitspersample
            bits = sum(bits) if isinstance(bits, tuple) else int(bits) * int(page.samplesperpixel)
            if page.is_tiled:
                # Each tile holds a whole tile's samples, at the picture's edge too.
                need = tiles * int(page.tilewidth) * int(page.tilelength) * bits // 8
            else:
                need = length * (-(-width * bits // 8))
            held = sum(counts)
            if held * ratio >= need:
                return None
            return (
                f"it declares {width} x {length} pixels, whose samples take {need} bytes, where its "
                f"{len(counts)} {kind}s of {held} bytes ({_NAMES[compression]}) hold at most {held * ratio}"
            )
    except Exception:  # noqa: BLE001 - not read this far: the size is all there is to go on
        return None
    finally:
        fh.seek(0)
