"""Eight-bit TIFF output with its strips compressed on several threads.

Pillow's TIFF writer hands the pixels to libtiff, which compresses strip after
strip on one thread: about a second of LZW for a 24 MP scan, the largest part
of the time such a file takes, while cores that have run out of files sit idle.
tifffile compresses the strips with imagecodecs on a small thread pool instead.

Written this way: RGB and grey pictures without alpha, in LZW or Deflate (the
compressions the source had). The file keeps what the Pillow path keeps: the
predictor, the descriptive tags, white point, primaries and page number,
resolution and unit, the ICC profile; the EXIF and GPS
sub-directories are hung on afterwards as for every TIFF. A file without a
resolution stays without one.
"""

from __future__ import annotations

import io
from fractions import Fraction
from typing import Any

import numpy as np
import numpy.typing as npt

from varnelle_cli.tiff_directory import RESOLUTION_TAGS, drop_entries

# Compressions taken over from Pillow's names: (tifffile's name, Deflate level).
# libtiff's Deflate default is zlib's level 6; taken as it is.
_CODECS: dict[str, tuple[str, int | None]] = {
    "tiff_lzw": ("lzw", None),
    "tiff_adobe_deflate": ("adobe_deflate", 6),
}
# Strips of about this many bytes: large enough that the threads have work
# each, small enough that a reader needs little memory for one.
STRIP_BYTES = 1 << 19
THREADS = 4
# Classic TIFF offsets end at 4 GiB; larger pictures stay with Pillow's writer.
_LARGEST = 2**32 - 2**25
_ASCII = 2
_UNDEFINED = 7
_ICC_PROFILE = 34675
_PREDICTOR = 317  # horizontal differencing, as the loader found it; tifffile applies it
_RATIONAL, _SRATIONAL = 5, 10


def takes(pixels: npt.NDArray[np.uint8], save_options: dict[str, Any]) -> bool:
    """Whether ``(H, W, 3)`` RGB or ``(H, W)`` grey ``pixels``, to be written with these
    ``save`` arguments, go this way."""
    return save_options.get("compression") in _CODECS and pixels.nbytes < _LARGEST


def threads() -> int:
    """Threads for one file's strips: a few, never more than the process may use."""
    from varnelle_cli.parser import available_cores  # here: the parser imports this module's caller

    return min(THREADS, available_cores())


def _rational(value: Any) -> tuple[int, int]:
    f = Fraction(value).limit_denominator(2**32 - 1)
    return f.numerator, f.denominator


def extratag(code: int, kind: int, value: Any) -> tuple[int, int, int, Any, bool]:
    """A tag of Pillow's reading as a tifffile ``extratags`` entry: code, type, count,
    values (rationals as numerator, denominator pairs), written once."""
    if kind == _ASCII:
        # Pillow read the bytes as Latin-1; the same bytes go back (its own writer
        # would turn anything beyond ASCII into question marks).
        raw = value if isinstance(value, bytes) else str(value).encode("latin-1", "replace")
        return code, kind, 0, raw, True
    if isinstance(value, (bytes, bytearray)):
        return code, kind, len(value), bytes(value), True
    values = value if isinstance(value, tuple) else (value,)
    if kind in (_RATIONAL, _SRATIONAL):
        return code, kind, len(values), tuple(n for v in values for n in _rational(v)), True
    return code, kind, len(values), tuple(values), True


def encode(pixels: npt.NDArray[np.uint8], save_options: dict[str, Any]) -> bytes:
    """``(H, W, 3)`` RGB or ``(H, W)`` grey ``pixels`` as a TIFF file.

    ``save_options`` are the ``Image.save`` arguments the loader chose for the
    file (compression, ``tiffinfo`` tags, ICC profile); :func:`takes` says which.
    """
    import tifffile

    name, level = _CODECS[save_options["compression"]]
    options: dict[str, Any] = {"compression": name}
    if level is not None:
        options["compressionargs"] = {"level": level}
    tags = save_options.get("tiffinfo")
    extratags = []
    if tags is not None:
        for code in sorted(tags):
            if code == _PREDICTOR:
                options["predictor"] = int(tags[code])
            elif code not in RESOLUTION_TAGS:
                extratags.append(extratag(code, tags.tagtype.get(code, _ASCII), tags[code]))
        if 282 in tags and 283 in tags:
            options["resolution"] = (_rational(tags[282]), _rational(tags[283]))
            options["resolutionunit"] = int(tags[296]) if 296 in tags else 2
    icc = save_options.get("icc_profile")
    if icc:
        # As a tag of its own: tifffile's iccprofile argument is newer than the oldest release taken.
        extratags.append((_ICC_PROFILE, _UNDEFINED, len(icc), bytes(icc), True))
    row = pixels.shape[1] * (pixels.shape[2] if pixels.ndim == 3 else 1)
    # Into memory: tifffile takes a file object's name for a path, and an unnamed
    # temporary file's name is its descriptor.
    buffer = io.BytesIO()
    with tifffile.TiffWriter(buffer, byteorder="<") as writer:
        writer.write(
            np.ascontiguousarray(pixels),
            photometric="rgb" if pixels.ndim == 3 else "minisblack",
            planarconfig="contig",
            rowsperstrip=max(1, STRIP_BYTES // max(1, row)),
            extratags=extratags,
            software=False,
            metadata=None,
            maxworkers=threads(),
            **options,
        )
    if "resolution" not in options:
        with buffer.getbuffer() as data:
            drop_entries(data, RESOLUTION_TAGS)
    return buffer.getvalue()
