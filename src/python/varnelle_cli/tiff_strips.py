"""Eight-bit TIFF output with its strips (or tiles) compressed on several threads.

Pillow's TIFF writer hands the pixels to libtiff, which compresses strip after
strip on one thread: about a second of LZW for a 24 MP scan, the largest part
of the time such a file takes, while cores that have run out of files sit idle.
tifffile compresses the strips with imagecodecs on a small thread pool instead.

Written this way: RGB and grey pictures without alpha, in LZW or Deflate (the
compressions the source had); and every RGB or grey picture, with or without
alpha, whose layout Pillow's writer would not keep (tiles, separate colour
planes, big-endian byte order; it writes strips, samples interleaved,
little-endian), uncompressed or in LZW, either Deflate, PackBits, Zstandard or
LZMA; and a JPEG-compressed RGB picture the file stored in YCbCr, written in YCbCr
with the file's chroma subsampling at the quality the loader found (Pillow's writer
stores RGB, unsubsampled, two to three times the size). Such a file keeps its tile
size, planar layout and byte order. The file
keeps what the Pillow path keeps: the predictor, the descriptive tags, white
point, primaries and page number, resolution and unit, the ICC profile; the
EXIF and GPS sub-directories are hung on afterwards as for every TIFF. A file
without a resolution stays without one.
"""

from __future__ import annotations

import io
from dataclasses import dataclass
from fractions import Fraction
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from varnelle_cli.tiff_directory import RESOLUTION_TAGS, drop_entries

# Compressions taken over from Pillow's names: (tifffile's name, level).
# libtiff's Deflate default is zlib's level 6; taken as it is.
_CODECS: dict[str | None, tuple[str | int | None, int | None]] = {
    "tiff_lzw": ("lzw", None),
    "tiff_adobe_deflate": ("adobe_deflate", 6),
}
# The further compressions written here for a file whose layout is kept (None: no
# compression, which Pillow's reading names "raw"). Zstandard at libtiff's level 9, not
# zstd's own 3, which made larger files than Pillow's writer; LZMA at its default preset.
_LAYOUT_CODECS: dict[str | None, tuple[str | int | None, int | None]] = {
    **_CODECS,
    None: (None, None),
    "tiff_deflate": (32946, 6),  # the old Deflate code, as the file has it
    "packbits": (32773, None),
    "zstd": (50000, 9),
    "lzma": (34925, None),
}
_JPEG = 7
_YCBCR = 6
_JPEG_NAMES = frozenset({"jpeg", "tiff_jpeg"})
# The chroma subsamplings libjpeg (through imagecodecs) writes.
_SUBSAMPLINGS = frozenset({(1, 1), (2, 1), (2, 2), (4, 1)})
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


@dataclass(frozen=True)
class Layout:
    """How a TIFF stores its pixel data, where Pillow's writer would store it otherwise."""

    byteorder: Literal["<", ">"] = "<"
    """``"<"`` (II) or ``">"`` (MM)."""
    tile: tuple[int, int] | None = None
    """Tile length and width, or None for strips."""
    planar: bool = False
    """Each sample in a plane of its own (PlanarConfiguration 2), with more than one sample."""
    odd_tile: tuple[int, int] | None = None
    """Tiles whose sides are no multiple of 16, as TIFF requires: no writer keeps those."""
    ycbcr: tuple[int, int] | None = None
    """A JPEG-compressed file's chroma subsampling (horizontal, vertical) when it stores
    YCbCr; None for any other file."""

    def kept(self) -> bool:
        """Whether anything here differs from what Pillow's writer makes."""
        return self.byteorder == ">" or self.tile is not None or self.planar

    def parts(self) -> list[str]:
        tile = [f"{self.tile[1]} x {self.tile[0]} tiles"] if self.tile else []
        planar = ["separate colour planes"] if self.planar else []
        order = ["big-endian byte order"] if self.byteorder == ">" else []
        return tile + planar + order


def layout(tags: Any, byteorder: str, samples: int) -> Layout:
    """The layout of a TIFF from its first directory (Pillow's ``tag_v2``) and header, for a
    picture written with ``samples`` samples per pixel."""
    width, length = tags.get(322), tags.get(323)
    tile = odd = None
    if isinstance(width, int) and isinstance(length, int) and width > 0 and length > 0:
        if width % 16 or length % 16:
            odd = (length, width)
        else:
            tile = (length, width)
    planar = tags.get(284) == 2 and samples > 1
    ycbcr = None
    if tags.get(259) == _JPEG and tags.get(262) == _YCBCR and samples == 3 and not planar:
        # Subsampled 2 by 2 where the tag is missing, as TIFF has it.
        factors = tags.get(530, (2, 2))
        ycbcr = tuple(factors) if tuple(factors) in _SUBSAMPLINGS else None
    return Layout(byteorder=">" if byteorder == ">" else "<", tile=tile, planar=planar, odd_tile=odd, ycbcr=ycbcr)


def takes(
    pixels: npt.NDArray[np.uint8],
    save_options: dict[str, Any],
    kept: Layout | None = None,
    alpha: npt.NDArray[np.uint8] | None = None,
) -> bool:
    """Whether ``(H, W, 3)`` RGB or ``(H, W)`` grey ``pixels`` (with ``alpha``), to be
    written with these ``save`` arguments in the layout ``kept``, go this way."""
    size = pixels.nbytes + (0 if alpha is None else alpha.nbytes)
    return size < _LARGEST and _writes(save_options.get("compression"), kept, alpha is not None)


def _writes(compression: str | None, kept: Layout | None, alpha: bool) -> bool:
    if compression in _JPEG_NAMES:
        # Pillow's writer stores RGB samples, about twice the size of subsampled YCbCr
        # ones; imagecodecs writes YCbCr as the file had it.
        return kept is not None and kept.ycbcr is not None and not alpha
    if kept is not None and kept.kept():
        return compression in _LAYOUT_CODECS
    return compression in _CODECS and not alpha


def layout_lost(
    kept: Layout | None, save_options: dict[str, Any], nbytes: int, alpha: bool
) -> str | None:
    """What of the layout ``kept`` the written file cannot keep, and why, as items of the
    file's "dropped ..." note (", " between them); None when nothing."""
    if kept is None:
        return None
    notes = []
    if kept.odd_tile is not None:
        notes.append(
            f"{kept.odd_tile[1]} x {kept.odd_tile[0]} tiles, whose sides are not multiples of 16 "
            "as TIFF requires (written in strips)"
        )
    if kept.kept():
        if nbytes >= _LARGEST:
            why = "4 GiB of pixels or more are written by Pillow"
        elif _writes(save_options.get("compression"), kept, alpha):
            return ", ".join(notes) or None
        else:
            name = save_options.get("compression")
            kind = "JPEG" if name in _JPEG_NAMES else str(name)
            why = f"a {kind}-compressed TIFF is written by Pillow"
        notes.append(f"{' and '.join(kept.parts())} ({why}, in strips, samples interleaved, little-endian)")
    return ", ".join(notes) or None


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
    if isinstance(value, tuple) and len(value) == 1 and isinstance(value[0], (bytes, bytearray)):
        # Pillow holds an UNDEFINED block of a tag it does not know (Photoshop's image
        # resources) as a 1-tuple of bytes, which tifffile would take for one number.
        value = value[0]
    if isinstance(value, (bytes, bytearray)):
        return code, kind, len(value), bytes(value), True
    values = value if isinstance(value, tuple) else (value,)
    if kind in (_RATIONAL, _SRATIONAL):
        return code, kind, len(values), tuple(n for v in values for n in _rational(v)), True
    return code, kind, len(values), tuple(values), True


def encode(
    pixels: npt.NDArray[np.uint8],
    save_options: dict[str, Any],
    alpha: npt.NDArray[np.uint8] | None = None,
    kept: Layout | None = None,
) -> bytes:
    """``(H, W, 3)`` RGB or ``(H, W)`` grey ``pixels`` (with ``alpha``, ``(H, W)``, as an
    unassociated alpha sample) as a TIFF file in the layout ``kept``.

    ``save_options`` are the ``Image.save`` arguments the loader chose for the
    file (compression, ``tiffinfo`` tags, ICC profile); :func:`takes` says which.
    """
    import tifffile

    kept = kept or Layout()
    options: dict[str, Any] = {}
    if save_options.get("compression") in _JPEG_NAMES and kept.ycbcr is not None:
        # RGB in, YCbCr with the file's subsampling out, at the quality of its tables.
        options["compression"] = "jpeg"
        options["compressionargs"] = {"level": int(save_options.get("quality", 75))}
        options["subsampling"] = kept.ycbcr
    else:
        name, level = _LAYOUT_CODECS[save_options.get("compression")]
        if name is not None:
            options["compression"] = name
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
    photometric = "rgb" if pixels.ndim == 3 else "minisblack"
    samples = pixels if pixels.ndim == 3 else pixels[:, :, None]
    if alpha is not None:
        samples = np.concatenate([samples, alpha[:, :, None]], axis=2)
        options["extrasamples"] = (2,)  # unassociated, as the fix sees it (and Pillow writes it)
    if samples.shape[2] == 1:
        samples = samples[:, :, 0]
    planar = kept.planar and samples.ndim == 3
    if planar:
        samples = np.moveaxis(samples, -1, 0)  # (S, H, W): one plane a sample
    if kept.tile is not None:
        options["tile"] = kept.tile
    else:
        row = pixels.shape[1] * (1 if planar else (samples.shape[2] if samples.ndim == 3 else 1))
        rows = max(1, STRIP_BYTES // max(1, row))
        if kept.ycbcr is not None:
            # Whole blocks of subsampled chroma in each strip, as JPEG in TIFF requires.
            block = 8 * kept.ycbcr[1]
            rows = -(-rows // block) * block
        options["rowsperstrip"] = rows
    # Into memory: tifffile takes a file object's name for a path, and an unnamed
    # temporary file's name is its descriptor.
    buffer = io.BytesIO()
    with tifffile.TiffWriter(buffer, byteorder=kept.byteorder) as writer:
        writer.write(
            np.ascontiguousarray(samples),
            photometric=photometric,
            planarconfig="separate" if planar else "contig",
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
