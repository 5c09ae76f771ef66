"""Entries taken out of the first directory of a TIFF file that was just written.

tifffile writes XResolution 1, YResolution 1 and ResolutionUnit "none" into
every file it is not given a resolution for; some programs read that as 1 pixel
per inch. A picture that had no resolution must come back without one, so both
of the tool's tifffile writers take those entries out again.
"""

from __future__ import annotations

import struct
from collections.abc import Collection

RESOLUTION_TAGS = (282, 283, 296)  # XResolution, YResolution, ResolutionUnit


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
