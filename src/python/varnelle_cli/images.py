"""Reading images into RGB8 arrays and writing results back in their own format.

``varnelle.monochrome`` works on ``(H, W, 3)`` uint8 arrays. Files in other
modes are brought to that form on the way in, and the result goes back in the
closest mode the file had:

========================  =================================  =====================
file mode                 what the level fix sees            written back as
========================  =================================  =====================
RGB                       the pixels as they are             RGB
L (8-bit grey)            grey copied into R, G and B        L
1 (bilevel)               0 and 255 grey                     L
I;16, I (16-bit grey)     value / 257, rounded, as grey      L (8-bit; LA if it had
                          (12-bit TIFF: x 255 / 4095)        a transparent value)
LA, RGBA, PA              colour only; alpha kept aside      LA / RGBA, alpha as it was
                                                             (BMP: 32-bit, bit fields
                                                             naming the alpha)
P (palette)               palette colours as RGB             RGB (RGBA if it had
                                                             a transparent colour)
GIF (P, or L with a       colours; transparency kept aside   P, every level exact and
transparent index)                                           the transparent index
                                                             its own slot
CMYK, YCbCr, LAB, HSV     Pillow's conversion to RGB         RGB
========================  =================================  =====================

Every loss of precision is reported: 16-bit grey reduced to 8 bits, and
16-bit-per-channel colour, which Pillow reads at 8 bits per channel.

Metadata kept where Pillow can write it: EXIF (for TIFF with its EXIF and GPS
sub-directories), ICC profile (only while it
still describes the written colour space: an RGB profile on RGB, a grey one on
grey), DPI, PNG text chunks, colour chunks (gAMA, cHRM,
sRGB) and the chunks Pillow does not write (:mod:`varnelle_cli.png_chunks`), and for TIFF the resolution,
compression (with its horizontal-differencing predictor) and descriptive tags
(description, make, model, software, date/time, artist, copyright, XMP, IPTC,
Photoshop), white point, primary chromaticities and page number, and the other tags still
true after the fix that hold no offsets (``TIFF_STILL_TRUE_TAGS``); any other tag of the
directory is named in the file's note. JPEG files are written
again with their own quantisation tables and chroma subsampling, so the
quality stays that of the input; WebP files are written lossless, the colour under
fully transparent pixels kept. A GIF keeps its comment and application extensions
and its frame's control fields (``gif_blocks``), and its background index names the
grey the fix gave the old background colour; a picture smaller than its logical screen
is judged and written alone, at its place. A BMP keeps the colour space and
profile of a version 4 or 5 header (``bmp_header``) and its resolution, or none.

A JPEG keeps its whole header as it was (``jpeg_segments``): every APPn and COM
segment, byte for byte and in its order, except the Adobe segment (it describes
the old encoding) and a profile of another colour space; the EXIF thumbnail,
which showed the picture before the fix, is removed. Pillow is given none of
it and writes only the picture: tables, frame header and scans, with the file's
restart interval; what followed the picture's end is written after it again, but
for the pictures an MPF index points at, whose traces in the XMP (a container
directory's items, gain-map properties) go with them (``jpeg_xmp``). A camera's MPO whose other pictures only show
the first (its previews, its HDR gain map) is written as the JPEG of that picture; one
with a second view (a stereo pair, say) is refused, named by its MP Type.
"""

from __future__ import annotations

import errno
import functools
import io
import logging
import os
import re
import stat
import struct
import threading
import warnings
import zlib
from collections.abc import Iterable
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any, cast

import numpy as np
import numpy.typing as npt
from PIL import Image, JpegImagePlugin, PngImagePlugin, TiffImagePlugin, TiffTags, UnidentifiedImageError
from PIL import _imaging as _pillow_core  # Image.core: its block allocator's settings

from varnelle_cli import _engine, bmp_header, gif_blocks, jpeg_segments, jpeg_xmp, tiff_pages, tiff_segments, tiff_strips
from varnelle_cli.output import READ_CHANGED_MESSAGE, FileIdentity, changed_while_read, file_identity
from varnelle_cli.tiff_directory import (
    RESOLUTION_TAGS,
    WIDE_NAMES,
    WIDE_TYPES,
    add_entries,
    entry_codes,
    PatchedFile,
    merge_into_first_directory,
    narrowed,
    screened_directory,
    resolution_damage,
    wide_entries,
)

RGB8 = npt.NDArray[np.uint8]

# Folder scans pick up files with these endings; files named on the command
# line are tried whatever their name.
IMAGE_SUFFIXES = frozenset(
    {".jpg", ".jpeg", ".jpe", ".jfif", ".png", ".tif", ".tiff", ".bmp", ".webp", ".gif"}
)

# TIFF tags that describe the picture rather than its encoding (the 16-bit
# path copies the same ones, with Orientation; it writes the resolution itself).
TIFF_DESCRIPTIVE_TAGS = (
    269,  # DocumentName
    270,  # ImageDescription
    271,  # Make
    272,  # Model
    285,  # PageName
    305,  # Software
    306,  # DateTime
    315,  # Artist
    316,  # HostComputer
    700,  # XMP
    33432,  # Copyright
    33723,  # IPTC
    34377,  # Photoshop
)
# Still true after a change of tones: the colour space's white and primaries, and the
# page's place in its document. Written with their values as the file stores them.
TIFF_COLOUR_AND_PAGE_TAGS = (
    297,  # PageNumber
    318,  # WhitePoint
    319,  # PrimaryChromaticities
)
# Also still true, and holding no offsets into the file: where the page lay on the
# scanner, the picture's rating and Windows titles, and where on the earth a scanned map
# lies (GeoTIFF's keys name its other two tags, not places in the file). As stored.
TIFF_STILL_TRUE_TAGS = (
    286,  # XPosition
    287,  # YPosition
    18246,  # Rating
    18249,  # RatingPercent
    33550,  # ModelPixelScale
    33922,  # ModelTiepoint
    34264,  # ModelTransformation
    34735,  # GeoKeyDirectory
    34736,  # GeoDoubleParams
    34737,  # GeoAsciiParams
    40091,  # XPTitle
    40092,  # XPComment
    40093,  # XPAuthor
    40094,  # XPKeywords
    40095,  # XPSubject
)
# Written into the directory after the writer is done, with the values the file stores.
TIFF_AS_STORED_TAGS = (*TIFF_COLOUR_AND_PAGE_TAGS, *TIFF_STILL_TRUE_TAGS)
_TIFF_KEEP_TAGS = (
    *TIFF_DESCRIPTIVE_TAGS,
    *TIFF_AS_STORED_TAGS,
    296,  # ResolutionUnit
    282,  # XResolution
    283,  # YResolution
)
# Entries the writers make anew for the picture they write (its size, samples, layout,
# compression and its tables, a palette or inks read as RGB), or that the loader handles
# itself (orientation, profile, EXIF and GPS, previews in SubIFDs).
_TIFF_WRITTEN_ANEW = frozenset(
    {
        254, 255, 256, 257, 258, 259, 262, 266, 273, 274, 277, 278, 279, 284, 292, 293,
        317, 320, 322, 323, 324, 325, 330, 332, 333, 334, 336, 338, 339, 347,
        *range(512, 522),  # the old JPEG compression's fields
        529, 530, 531,  # YCbCr coefficients, subsampling, positioning
        34665, 34675, 34853,
    }
)
# The range of sample values a directory may declare; the declared full range stays true.
_TIFF_SAMPLE_RANGE = (280, 281, 340, 341)
_TIFF_REFERENCE_BLACK_WHITE = 532  # YCbCr's headroom and footroom, written anew for YCbCr
# Compressions that only bilevel TIFFs can use; grey output falls back to LZW.
_TIFF_BILEVEL_COMPRESSIONS = frozenset({"group3", "group4", "tiff_ccitt", "tiff_raw_16"})
# Compressions written again with the file's horizontal-differencing predictor: without
# it a fixed photograph's LZW data grew by 12 % (scikit-image's camera, fixed unguarded).
_TIFF_PREDICTED = frozenset({"tiff_lzw", "tiff_adobe_deflate", "tiff_deflate", "zstd", "lzma"})
_TIFF_PREDICTOR = 317
# Numeric TIFF types (BYTE to DOUBLE, text and blocks apart): what the page and colour tags hold.
_TIFF_NUMBERS = frozenset({1, 3, 4, 5, 6, 8, 9, 10, 11, 12})
# What the still-true tags may be written back as: numbers, text and blocks.
_TIFF_STORABLE = _TIFF_NUMBERS | {2, 7}
_HORIZONTAL_DIFFERENCING = 2
_SIXTEEN_BIT_GREY = frozenset({"I;16", "I;16L", "I;16B", "I;16N", "I"})
_VIA_PILLOW_TO_RGB = frozenset({"CMYK", "YCbCr", "LAB", "HSV"})
# TIFF sub-directories of EXIF data; Pillow reads them but does not write them.
_TIFF_EXIF_IFD = 34665
_TIFF_GPS_IFD = 34853
_TIFF_INTEROP_IFD = 40965
# Entries whose value is where a directory lies in the old file.
_TIFF_POINTERS = frozenset({330, _TIFF_EXIF_IFD, _TIFF_GPS_IFD, _TIFF_INTEROP_IFD})
# Pillow's own limit, above which it refuses a file as a decompression bomb.
DEFAULT_MAX_PIXELS = 2 * 89478485


class ImageError(Exception):
    """A file that cannot be handled, with a message fit for the user."""


@dataclass
class LoadedImage:
    """One image ready for the level fix, and what is needed to write it back."""

    rgb: RGB8
    """``(H, W, 3)`` uint8 pixels, C-contiguous."""
    alpha: RGB8 | None
    """``(H, W)`` alpha channel set aside, or None."""
    grey: bool
    """The file held one colour channel: write the result back as grey."""
    format: str
    """Pillow's name of the file format (``"JPEG"``, ``"PNG"``, ...)."""
    mode: str
    """Pillow's mode of the file as read."""
    conversions: tuple[str, ...]
    """How the pixels were brought to RGB8, each note whole; none when they were RGB8 already."""
    save_options: dict[str, Any] = field(default_factory=dict)
    """Keyword arguments for ``Image.save`` that keep the file's metadata."""
    tiff_sub_directories: dict[int, dict[int, Any]] = field(default_factory=dict)
    """EXIF and GPS directories of a TIFF, written back after Pillow's save."""
    orientation: int | None = None
    """How viewers turn the stored pixels (EXIF or TIFF Orientation, 2 to 8), or None."""
    reduced: bool = False
    """The file holds more than 8 bits per sample, which the result does not keep."""
    png_chunks: list[Any] = field(default_factory=list)
    """PNG chunks Pillow does not write, put back into the written file."""
    png_interlaced: bool = False
    """A PNG stored with Adam7 interlacing, written back so."""
    dropped: list[str] = field(default_factory=list)
    """What writing the file again leaves out (an ICC profile of another colour space, ...)."""
    jpeg_segments: tuple[bytes, ...] = ()
    """A JPEG's own APPn and COM segments, written in place of those Pillow writes."""
    jpeg_trailer: bytes = b""
    """What followed a JPEG's picture (a Motion Photo's video, say), written after it again."""
    read_as: FileIdentity | None = None
    """The file the pixels were read from, as it was opened (``--in-place`` replaces only that)."""
    tiff_layout: tiff_strips.Layout | None = None
    """A TIFF's tiles, planar layout and byte order, kept where the writer can."""
    gif: gif_blocks.GifBlocks | None = None
    """A GIF's extensions and screen fields, written back beside Pillow's."""
    bmp_colour: bmp_header.BmpColour | None = None
    """A BMP's colour space and profile, from its version 4 or 5 header."""


def _writable_formats() -> frozenset[str]:
    Image.init()
    return frozenset(Image.SAVE)


def _sixteen_to_eight(values: npt.NDArray[Any], top: int = 65535) -> RGB8:
    # Rounded, 0..top onto 0..255 with top -> 255: a division by 257 for 16-bit samples.
    wide = np.clip(values.astype(np.int64), 0, top)
    return ((wide * 255 + top // 2) // top).astype(np.uint8)


def _tiff_bits(tags: Any) -> int:
    """The largest bits per sample a TIFF directory's tags (Pillow's) declare; 1 when none."""
    per_sample = tags.get(258)
    values = per_sample if isinstance(per_sample, tuple) else (per_sample,)
    return max((int(v) for v in values if isinstance(v, int)), default=1)


def _grey_bits(im: Image.Image) -> int:
    """Bits per sample of a grey picture Pillow holds in 16 bits: a TIFF's own (Pillow
    reads 12-bit samples as they are, 0..4095), else 16."""
    per_sample = getattr(im, "tag_v2", {}).get(258) if im.format == "TIFF" else None
    value = per_sample[0] if isinstance(per_sample, tuple) and per_sample else per_sample
    return int(value) if isinstance(value, int) and 8 < value < 16 else 16


# Pillow's largest block (a whole multiple of 4096 below 2 GiB), so that a decoded image
# up to that size lies in one piece of memory and can be seen where it is.
_ONE_BLOCK = (1 << 31) - 4096


class _one_block:
    """Pillow allocates the images it decodes meanwhile in one block each, not in 16 MiB
    ones. The setting is Pillow's, for the whole process: the first of several threads
    inside sets it, the last to leave puts back what it found."""

    _lock = threading.Lock()
    _inside = 0
    _saved = 0

    def __enter__(self) -> None:
        with _one_block._lock:
            if _one_block._inside == 0:
                _one_block._saved = _pillow_core.get_block_size()
                _pillow_core.set_block_size(max(_one_block._saved, _ONE_BLOCK))
            _one_block._inside += 1

    def __exit__(self, *exc: object) -> None:
        with _one_block._lock:
            _one_block._inside -= 1
            if _one_block._inside == 0:
                _pillow_core.set_block_size(_one_block._saved)


def _rgbx_view(im: Image.Image) -> RGB8 | None:
    """The ``(H, W, 4)`` bytes of an RGB image where Pillow keeps them, through its Arrow
    export; None where that export is missing (Pillow before 11.2) or the image is in
    several blocks."""
    try:
        import nanoarrow  # type: ignore[import-untyped]  # ships no type hints

        array = nanoarrow.c_array(im)
        values = array.child(0)
        data = np.frombuffer(values.view().buffer(1), dtype=np.uint8)
    except (ImportError, ValueError, TypeError, AttributeError):
        return None
    if array.offset != 0 or values.offset != 0 or data.size != im.width * im.height * 4:
        return None
    return data.reshape(im.height, im.width, 4)


def _rgb_pixels(im: Image.Image) -> RGB8:
    """An RGB image's pixels as a new C-contiguous array.

    Pillow stores four bytes per pixel. np.asarray goes through tobytes, which
    builds the three-byte copy in 64 KiB pieces and joins them: about 125 ms at
    24 MP, most of it page faults. Seen in place and packed by the engine, the
    same copy takes about 15 ms.
    """
    view = _rgbx_view(im)
    if view is None:
        return np.asarray(im, dtype=np.uint8)
    return _engine.packed(view[:, :, :3])


def _to_rgb8(im: Image.Image) -> tuple[RGB8, RGB8 | None, bool, str | None]:
    """Pixels as RGB8, alpha set aside, whether grey, and a note on the conversion."""
    mode = im.mode
    has_transparency = "transparency" in im.info
    if mode == "RGB" and not has_transparency:
        return _rgb_pixels(im), None, False, None
    if mode == "L" and not has_transparency:
        grey = np.asarray(im, dtype=np.uint8)
        return np.repeat(grey[:, :, None], 3, axis=2), None, True, "8-bit grey read as RGB"
    if mode == "1":
        grey = np.asarray(im.convert("L"), dtype=np.uint8)
        note = "bilevel read as 8-bit grey"
        return np.repeat(grey[:, :, None], 3, axis=2), None, True, note
    if mode in _SIXTEEN_BIT_GREY:
        wide = np.asarray(im)
        bits = _grey_bits(im)
        top = (1 << bits) - 1
        grey = _sixteen_to_eight(wide, top)
        if bits == 16:
            note = f"{mode} grey reduced to 8 bits, each value / 257 rounded"
        else:
            note = f"{bits}-bit grey reduced to 8 bits, each value x 255 / {top} rounded"
        alpha = None
        transparent = im.info.get("transparency")
        if isinstance(transparent, int):
            # The transparent value is a 16-bit one: compare before reducing.
            alpha = np.where(wide == transparent, 0, 255).astype(np.uint8)
            note += ", its transparent value kept as alpha"
        return np.repeat(grey[:, :, None], 3, axis=2), alpha, True, note
    if mode in ("LA", "La") or (mode == "L" and has_transparency):
        la = np.asarray(im.convert("LA"), dtype=np.uint8)
        rgb = np.repeat(la[:, :, :1], 3, axis=2)
        return rgb, np.ascontiguousarray(la[:, :, 1]), True, "grey with alpha: alpha kept aside"
    if mode in ("RGBA", "RGBa", "PA") or (mode in ("P", "RGB") and has_transparency):
        rgba = np.asarray(im.convert("RGBA"), dtype=np.uint8)
        # In words, as the other notes: not "P read as RGB" or "RGB read as RGB".
        note = {
            "P": "palette with a transparent colour read as RGB, alpha kept aside",
            "PA": "palette with alpha read as RGB, alpha kept aside",
            "RGB": "RGB with a transparent colour: alpha kept aside",
        }.get(mode, f"{mode} read as RGB, alpha kept aside")
        return np.ascontiguousarray(rgba[:, :, :3]), np.ascontiguousarray(rgba[:, :, 3]), False, note
    if mode == "P":
        return np.asarray(im.convert("RGB"), dtype=np.uint8), None, False, "palette read as RGB"
    if mode in _VIA_PILLOW_TO_RGB:
        note = f"{mode} converted to RGB by Pillow"
        return np.asarray(im.convert("RGB"), dtype=np.uint8), None, False, note
    raise ImageError(f"unsupported image mode {mode}")


def _icc_space(profile: bytes) -> bytes:
    # Bytes 16..19 of an ICC header name the profile's colour space.
    return profile[16:20] if len(profile) >= 20 else b""


def _save_options(
    im: Image.Image, fmt: str, grey: bool, wide: dict[int, tuple[int, tuple[int, ...]]] | None = None
) -> tuple[dict[str, Any], list[str]]:
    """Metadata-preserving ``save`` arguments, and notes on what had to be dropped.
    ``wide``: a BigTIFF picture directory's 8-byte integer entries (``wide_entries``)."""
    info = im.info
    opts: dict[str, Any] = {}
    dropped: list[str] = []

    icc = info.get("icc_profile")
    if icc:
        if _icc_space(icc) == (b"GRAY" if grey else b"RGB "):
            opts["icc_profile"] = icc
        else:
            dropped.append("ICC profile of another colour space")
    if "dpi" in info:
        opts["dpi"] = info["dpi"]

    if fmt == "JPEG":
        if info.get("progressive") or info.get("progression"):
            opts["progressive"] = True
        qtables = getattr(im, "quantization", None)
        if qtables:
            opts["qtables"] = qtables
            if not grey and im.mode != "CMYK":
                sampling = JpegImagePlugin.get_sampling(im)
                if sampling >= 0:
                    opts["subsampling"] = sampling
        else:
            opts["quality"] = 95
    elif fmt == "PNG":
        if info.get("exif"):
            opts["exif"] = info["exif"]
        chunks = PngImagePlugin.PngInfo()
        for cid, data in _png_colour_chunks(info, "icc_profile" in opts):
            chunks.add(cid, data)
        if isinstance(info.get("srgb"), int) and "icc_profile" in opts:
            # As exiftool leaves a file it gives a profile: pngcheck calls that an error.
            dropped.append("sRGB chunk beside the ICC profile (a PNG may have one of the two)")
        # The text chunks go back as the file has them (png_chunks), not from Pillow's
        # reading, which keeps one text per keyword.
        if chunks.chunks:
            opts["pnginfo"] = chunks
    elif fmt == "TIFF":
        compression = info.get("compression")
        if isinstance(compression, str) and compression != "raw":
            if compression in _TIFF_BILEVEL_COMPRESSIONS:
                compression = "tiff_lzw"
            opts["compression"] = compression
        tags = getattr(im, "tag_v2", None)
        if tags is not None:
            wanted = []
            narrow: dict[int, tuple[int, tuple[int, ...]]] = {}
            wide = wide or {}
            for tag in _TIFF_KEEP_TAGS:
                if tag in TIFF_STILL_TRUE_TAGS and tag in wide:
                    # A BigTIFF's 8-byte integers go into the classic TIFF written as 4-byte
                    # ones where they fit.
                    kind, values = wide[tag]
                    classic = narrowed(kind, values)
                    if classic is None:
                        big = next(v for v in values if narrowed(kind, (v,)) is None)
                        dropped.append(f"TIFF tag {_tag_label(tag)}, whose {WIDE_NAMES[kind]} value {big} the classic TIFF written cannot hold")
                    else:
                        narrow[tag] = classic, values
                elif tag in TIFF_COLOUR_AND_PAGE_TAGS and (tag in tags or tag in wide) and (
                    stored_as := wide[tag][0] if tag in wide else tags.tagtype.get(tag)
                ) not in _TIFF_NUMBERS:
                    # Text, or a BigTIFF's 8-byte integers (SLONG8 and IFD8 ones Pillow does not
                    # read): nothing the writers could put back as it was.
                    name = TiffTags.lookup(tag).name
                    dropped.append(f"{name}, stored as TIFF type {stored_as} rather than as numbers")
                elif tag in TIFF_STILL_TRUE_TAGS and tag in tags and tags.tagtype.get(tag) not in _TIFF_STORABLE:
                    # A BigTIFF's 8-byte integers, which the classic TIFF written cannot hold.
                    dropped.append(f"TIFF tag {tag}, stored as TIFF type {tags.tagtype.get(tag)}, which the written TIFF cannot hold")
                else:
                    wanted.append(tag)
            held = {c: v if isinstance(v, tuple) else (v,) for c in RESOLUTION_TAGS if (v := tags.get(c)) is not None}
            damage = resolution_damage(held)
            if damage is not None:
                wanted = [tag for tag in wanted if tag not in RESOLUTION_TAGS]
                dropped.append(f"damaged resolution ({damage})")
            kept = _directory(tags, wanted)
            for tag, (kind, values) in narrow.items():
                kept[tag] = values if len(values) > 1 else values[0]
                kept.tagtype[tag] = kind
            if info.get("compression") in _TIFF_PREDICTED and tags.get(_TIFF_PREDICTOR) == _HORIZONTAL_DIFFERENCING:
                kept[_TIFF_PREDICTOR] = _HORIZONTAL_DIFFERENCING
                kept.tagtype[_TIFF_PREDICTOR] = TiffTags.SHORT
            if len(kept):
                opts["tiffinfo"] = kept
            # The TIFF writer takes resolution from the tags above; a dpi
            # argument would override a centimetre unit with inches.
            opts.pop("dpi", None)
    elif fmt == "BMP" and "dpi" not in opts:
        # A file that gives no resolution: Pillow's writer would claim 96 dpi.
        opts["dpi"] = (0, 0)
    elif fmt == "WEBP":
        for key in ("exif", "xmp"):
            if info.get(key):
                opts[key] = info[key]
        # Pillow cannot tell a lossy WebP from a lossless one; lossless loses nothing.
        opts["lossless"] = True
        # libwebp would otherwise clear the colour under fully transparent pixels.
        opts["exact"] = True
    return opts, dropped


# What Pillow's WebP writer puts back of a still picture: its data, alpha, profile, EXIF and XMP.
_WEBP_WRITTEN = frozenset({b"VP8 ", b"VP8L", b"VP8X", b"ALPH", b"ICCP", b"EXIF", b"XMP "})


def _webp_left_out(fh: IO[bytes]) -> list[str]:
    """What of a WebP Pillow's writer leaves out: an animation's loop count, background
    colour and frame duration (a file of one frame is written as a still) and chunks of
    other kinds, from the chunk headers alone."""
    fh.seek(12)
    found: list[str] = []
    while True:
        head = fh.read(8)
        if len(head) < 8:
            return found
        kind, size = head[:4], int.from_bytes(head[4:], "little")
        if kind == b"ANIM":
            found.append("WebP animation fields (loop count, background colour and frame duration of a single frame, written as a still)")
        elif kind not in _WEBP_WRITTEN and kind != b"ANMF":
            found.append(f"WebP {kind.decode('latin-1').strip()!r} chunk")
        fh.seek(size + (size & 1), 1)


def tiff_tags_left_out(codes: Iterable[int], value: Any, bits: int, photometric: Any) -> str | None:
    """The file's "dropped ..." item naming the entries of a TIFF's picture directory
    (``codes``, as stored) that the result does not hold, or None: any entry that is
    neither written anew nor kept (a scanner's or archive program's private tags, say). A
    declared range of sample values (``value(code)`` gives its values) is left out silently
    when it is the full range, which stays true."""
    import tifffile

    left = []
    for code in sorted(set(codes)):
        if code in _TIFF_WRITTEN_ANEW or code in _TIFF_KEEP_TAGS:
            continue
        if code == _TIFF_REFERENCE_BLACK_WHITE and photometric == 6:
            continue
        if code in _TIFF_SAMPLE_RANGE:
            held = value(code)
            held = held if isinstance(held, (tuple, list)) else (held,)
            full = 0 if code in (280, 340) else (1 << bits) - 1
            if held and all(isinstance(v, int) and v == full for v in held):
                continue
        name = tifffile.TIFF.TAGS.get(code, None)
        left.append(f"{code} ({name})" if name else str(code))
    if not left:
        return None
    return ("TIFF tags " if len(left) > 1 else "TIFF tag ") + ", ".join(left)


def _tag_label(code: int) -> str:
    """A TIFF tag's number with its name, where tifffile knows one."""
    import tifffile

    name = tifffile.TIFF.TAGS.get(code, None)
    return f"{code} ({name})" if name else str(code)


def _png_colour_chunks(info: dict[Any, Any], has_icc: bool) -> list[tuple[bytes, bytes]]:
    """The gAMA, cHRM and sRGB chunks as Pillow read them, encoded again."""
    chunks: list[tuple[bytes, bytes]] = []
    gamma = info.get("gamma")
    if isinstance(gamma, (int, float)):
        chunks.append((b"gAMA", struct.pack(">I", round(gamma * 100000))))
    chroma = info.get("chromaticity")
    if isinstance(chroma, tuple) and len(chroma) == 8:
        chunks.append((b"cHRM", struct.pack(">8I", *(round(v * 100000) for v in chroma))))
    intent = info.get("srgb")
    if isinstance(intent, int) and not has_icc:  # PNG allows sRGB or iCCP, not both
        chunks.append((b"sRGB", bytes([intent])))
    return chunks


def _precision_lost(im: Image.Image) -> str | None:
    """A note when Pillow decodes the file at fewer bits than it holds."""
    tile = getattr(im, "tile", None)
    if im.mode in _SIXTEEN_BIT_GREY or not tile:
        return None
    args = tile[0][3]  # by place: a plain tuple before Pillow 11, a named one since
    rawmode = args if isinstance(args, str) else (args[0] if isinstance(args, tuple) and args else "")
    bits: Any = None
    if isinstance(rawmode, str) and (";16" in rawmode or ";32" in rawmode):
        bits = 32 if ";32" in rawmode else 16
    tags = getattr(im, "tag_v2", None)
    if bits is None and tags is not None:
        per_sample = tags.get(258)
        values = per_sample if isinstance(per_sample, tuple) else (per_sample,)
        wide = [int(v) for v in values if isinstance(v, int) and v > 8]
        bits = max(wide) if wide else None
    if bits is None:
        return None
    return f"{bits}-bit {im.mode} read as 8 bits per channel (precision lost)"


class StoredDirectory(dict[int, Any]):
    """A TIFF directory's entries as read, with the type each is stored as (``types``),
    so that it is written again with the same types rather than with Pillow's guesses
    (which store ComponentsConfiguration as BYTE, say, not UNDEFINED)."""

    def __init__(self, entries: dict[int, Any], types: dict[int, int]) -> None:
        super().__init__(entries)
        self.types = dict(types)
        self.pointed_as = TiffTags.LONG
        """The type of the entry that pointed to the directory (IFD8 or LONG8 in a BigTIFF)."""
        self.left_out: list[tuple[int, str]] = []
        """(tag, why) of the entries that could not be read (``screened_directory``)."""


# MakerNotes whose offsets count from the note itself or from a TIFF header of its own:
# they stay true wherever the EXIF directory is written. Other makers' (Canon's, Sony's,
# ...) count from the file's header, so in a directory written at a new place they
# would point at whatever lies there.
_SELF_CONTAINED_MAKER_NOTES = (
    b"Nikon\0\x02",  # Nikon's third kind: a TIFF header of its own at byte 10
    b"FUJIFILM",
    b"OLYMPUS\0II", b"OLYMPUS\0MM",  # Olympus's newer kind, from the note's start
    b"OM SYSTEM\0",
)
_MAKER_NOTE = 37500


def _sub_directories(fh: IO[bytes], im: Image.Image) -> tuple[dict[int, dict[int, Any]], list[str]]:
    """The EXIF and GPS sub-directories of a TIFF, as tag -> value, and what of them
    cannot be written again (into the classic TIFF written)."""
    tags = getattr(im, "tag_v2", None)
    if tags is None:
        return {}, []
    try:
        if _is_bigtiff(fh) and isinstance(getattr(tags, "offset", None), int):
            # Pillow skips the IFD8 pointers a BigTIFF's directories are hung from.
            first = _read_directory(fh, tags.offset, 0)
            return _exif_directories(fh, first, narrow=True) if first is not None else ({}, [])
        return _exif_directories(fh, tags)
    finally:
        fh.seek(0)


def _is_bigtiff(fh: IO[bytes]) -> bool:
    fh.seek(0)
    return fh.read(4) in (b"II+\0", b"MM\0+")


def _read_directory(fh: IO[bytes], offset: Any, group: int) -> StoredDirectory | None:
    """The directory at ``offset`` of the TIFF ``fh`` with its stored types, or None when
    it cannot be read."""
    fh.seek(0)
    head = fh.read(16)
    if not isinstance(offset, int) or head[:4] not in (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+"):
        return None
    directory = _pillow_directory(head, group)
    try:
        # Unreadable entries are taken out first: Pillow's reader lost the ones after them.
        screened = screened_directory(fh, offset)
        if screened is None:
            return None
        at, patch, left_out = screened
        fh.seek(offset)
        directory.load(cast(IO[bytes], PatchedFile(fh, at, patch)) if patch else fh)
        entries = {code: directory[code] for code in directory}
        # A BigTIFF's 8-byte integers as stored, also those Pillow skips (SLONG8, IFD8).
        wide = wide_entries(fh, offset)
    except Exception:  # noqa: BLE001 - a damaged directory is left out, as Pillow's reading did
        return None
    types = {code: directory.tagtype[code] for code in entries if code in directory.tagtype}
    for code, (kind, values) in wide.items():
        entries[code] = values[0] if len(values) == 1 else values
        types[code] = kind
    stored = StoredDirectory(entries, types)
    stored.left_out = left_out
    return stored


def _exif_directories(fh: IO[bytes], first: Any, narrow: bool = False) -> tuple[dict[int, dict[int, Any]], list[str]]:
    """The EXIF and GPS directories hung from ``first`` (the picture's directory's tags),
    and the notes on what of them cannot be written again.

    A pointer's value is an offset into the old file: the Interoperability directory is
    read and written again beneath the EXIF one; any other (SubIFDs, which hold previews,
    or a directory of no known layout) is left out, not written pointing at nothing. So is
    a MakerNote whose offsets count from the old file's header. With ``narrow`` (a
    BigTIFF's directories, written into a classic TIFF) 8-byte integers become 4-byte
    ones where they fit; an entry with one that does not is left out."""
    found: dict[int, dict[int, Any]] = {}
    notes: list[str] = []
    stored = getattr(first, "types", None) or getattr(first, "tagtype", {})
    fh.seek(0)
    head = fh.read(16)
    if narrow or head[:4] not in (b"II+\0", b"MM\0+"):
        head = head[:2] + (b"*\0" if head[:2] == b"II" else b"\0*") + b"\0\0\0\x08"  # the classic TIFF written
    chain = _chain_offsets(fh)
    for tag in (_TIFF_EXIF_IFD, _TIFF_GPS_IFD):
        if tag not in first:
            continue
        if first[tag] in chain:
            # Read as EXIF, the picture's own entries (its StripOffsets among them) would
            # be written into the result's EXIF directory, pointing at nothing there.
            name = "EXIF" if tag == _TIFF_EXIF_IFD else "GPS"
            notes.append(f"{name} directory, whose pointer ({tag}) points at a directory of the picture itself (damaged)")
            continue
        content = _read_directory(fh, first[tag], tag)
        if content is None:
            notes.append(f"{'EXIF' if tag == _TIFF_EXIF_IFD else 'GPS'} directory, which cannot be read (damaged)")
            continue
        content.pointed_as = stored.get(tag, TiffTags.LONG)
        where = "EXIF" if tag == _TIFF_EXIF_IFD else "GPS"
        notes += _left_out(content, where)
        for code in sorted(set(content) & _TIFF_POINTERS):
            pointer = content.pop(code)
            kind = content.types.pop(code, TiffTags.LONG)
            interop = _read_directory(fh, pointer, code) if (tag, code) == (_TIFF_EXIF_IFD, _TIFF_INTEROP_IFD) else None
            if interop and not set(interop) & _TIFF_POINTERS:
                interop.pointed_as = kind
                notes += _left_out(interop, "Interoperability")
                if narrow:
                    notes += _narrowed(interop, "Interoperability")
                content[code] = interop
            else:
                notes.append(f"{TiffTags.lookup(code).name} pointer ({code}) of the {where} directory")
        if narrow:
            notes += _narrowed(content, where)
        notes += _unwritable(head, content, where)
        if isinstance(content.get(_TIFF_INTEROP_IFD), StoredDirectory):
            notes += _unwritable(head, content[_TIFF_INTEROP_IFD], "Interoperability")
        note = content.get(_MAKER_NOTE) if tag == _TIFF_EXIF_IFD else None
        if isinstance(note, bytes) and not note.startswith(_SELF_CONTAINED_MAKER_NOTES):
            del content[_MAKER_NOTE]
            notes.append(f"EXIF MakerNote ({len(note)} bytes), whose offsets count from the old file's start")
        if content:
            found[tag] = content
    return found, notes


def _chain_offsets(fh: IO[bytes]) -> frozenset[int]:
    """Where the directories of the TIFF ``fh``'s chain start (the first 64 of them)."""
    fh.seek(0)
    head = fh.read(16)
    order = "<" if head[:2] == b"II" else ">"
    big = head[2:4] in (b"+\0", b"\0+")
    count_format, entry_size, pointer = ("Q", 20, "Q") if big else ("H", 12, "I")
    count_size = struct.calcsize(count_format)
    found: set[int] = set()
    if len(head) < (16 if big else 8):
        return frozenset()
    (offset,) = struct.unpack_from(order + pointer, head, 8 if big else 4)
    while offset and offset not in found and len(found) < 64:
        fh.seek(offset)
        raw = fh.read(count_size)
        if len(raw) < count_size:
            break
        found.add(offset)
        (count,) = struct.unpack(order + count_format, raw)
        fh.seek(offset + count_size + count * entry_size)
        raw = fh.read(struct.calcsize(pointer))
        if len(raw) < struct.calcsize(pointer):
            break
        (offset,) = struct.unpack(order + pointer, raw)
    fh.seek(0)
    return frozenset(found)


def _narrowed(content: StoredDirectory, where: str) -> list[str]:
    """Gives the 8-byte integer entries of ``content`` (of a BigTIFF) the classic TIFF's
    4-byte types where their values fit; takes out, and names, those whose values do not."""
    notes = []
    for code in sorted(code for code, kind in content.types.items() if kind in WIDE_TYPES and code in content):
        kind = content.types[code]
        value = content[code]
        values = value if isinstance(value, tuple) else (value,)
        classic = narrowed(kind, values)
        if classic is not None:
            content.types[code] = classic
            continue
        del content[code], content.types[code]
        name = TiffTags.lookup(code, _WHERE_GROUPS[where]).name
        label = f"{name} ({code})" if name != "unknown" else str(code)
        wide = next(v for v in values if narrowed(kind, (v,)) is None)
        notes.append(f"{where} tag {label}, whose {WIDE_NAMES[kind]} value {wide} the classic TIFF written cannot hold")
    return notes


def _left_out(content: StoredDirectory, where: str) -> list[str]:
    """Notes naming the entries of ``content`` that could not be read."""
    notes = []
    for code, why in content.left_out[:_MOST_NAMED]:
        name = TiffTags.lookup(code, _WHERE_GROUPS[where]).name
        notes.append(f"damaged {where} tag {f'{name} ({code})' if name != 'unknown' else code}, {why}")
    if len(content.left_out) > _MOST_NAMED:
        # A pointer into other data reads it as entries: a few names tell as much.
        notes.append(f"{len(content.left_out) - _MOST_NAMED} more damaged entries of the {where} directory")
    return notes


_MOST_NAMED = 5


_WHERE_GROUPS = {"EXIF": _TIFF_EXIF_IFD, "GPS": _TIFF_GPS_IFD, "Interoperability": _TIFF_INTEROP_IFD}


def tiff_sub_directories(path: Path, offset: int | None = None) -> tuple[dict[int, dict[int, Any]], list[str]]:
    """The EXIF and GPS sub-directories of the TIFF at ``path`` (read from its header),
    hung from the directory at ``offset`` (None: the first).

    Only that directory is parsed, not the picture: Pillow opens no 16-bit grey
    TIFF with alpha, whose directories count all the same. A BigTIFF's are kept as
    stored, 8-byte integers included: the writer of these files writes a BigTIFF again.
    """
    with open_regular(path) as fh:
        head = fh.read(16)
        order = "<" if head[:2] == b"II" else ">"
        if head[:4] in (b"II+\0", b"MM\0+"):
            if offset is None:
                (offset,) = struct.unpack(order + "Q", head[8:16])
        elif head[:4] not in (b"II*\0", b"MM\0*"):
            return {}, []  # no TIFF
        elif offset is None:
            (offset,) = struct.unpack(order + "I", head[4:8])
        first = _read_directory(fh, offset, 0)
        return _exif_directories(fh, first) if first is not None else ({}, [])


class _BigDirectory(TiffImagePlugin.ImageFileDirectory_v2):
    """Pillow's directory, writing also the SLONG8 and IFD8 entries of a BigTIFF."""

    _write_dispatch = {
        **TiffImagePlugin.ImageFileDirectory_v2._write_dispatch,
        17: lambda self, *values: self._pack(f"{len(values)}q", *values),
        18: lambda self, *values: self._pack(f"{len(values)}Q", *values),
    }


def _pillow_directory(head: bytes, group: int) -> TiffImagePlugin.ImageFileDirectory_v2:
    """An empty directory of Pillow's for the TIFF whose header is ``head``."""
    if head[2:4] not in (b"+\0", b"\0+"):
        return TiffImagePlugin.ImageFileDirectory_v2(ifh=head[:8], group=group)
    # Pillow reads the version from one byte, and so takes a big-endian BigTIFF's
    # header ("MM\0+") for a classic one: it is given a classic one, and told.
    classic = head[:2] + (b"*\0" if head[:2] == b"II" else b"\0*") + b"\0\0\0\x08"
    directory = _BigDirectory(ifh=classic, group=group)
    directory._bigtiff = True
    return directory


def _pointer_type(content: Any, big: bool) -> int:
    """The type of the entry pointing to ``content``: LONG in a classic TIFF; in a BigTIFF
    IFD8 where the file had IFD or IFD8, else LONG8 (a directory may lie beyond 4 GiB)."""
    if not big:
        return TiffTags.LONG
    return 18 if getattr(content, "pointed_as", None) in (13, 18) else TiffTags.LONG8


def _append_directory(out: bytearray, ifh: bytes, group: int, content: dict[int, Any]) -> int:
    """Appends ``content`` to the TIFF ``out`` as a directory, its entries with the
    types they were stored as where known (a directory beneath, Interoperability, written
    first and pointed at); returns where it starts."""
    big = ifh[2:4] in (b"+\0", b"\0+")
    entries = dict(content)
    types = dict(getattr(content, "types", {}))
    for code, value in content.items():
        if isinstance(value, dict):
            entries[code] = _append_directory(out, ifh, code, value)
            types[code] = _pointer_type(value, big)
    if len(out) % 2:
        out += b"\0"
    at = len(out)
    directory = _pillow_directory(ifh, group)
    for code, value in entries.items():
        _put(directory, code, value, types)
    out += directory.tobytes(at)
    return at


def _put(directory: TiffImagePlugin.ImageFileDirectory_v2, code: int, value: Any, types: dict[int, int]) -> None:
    """Sets the entry ``code`` of ``directory`` to ``value``, of its stored type where known."""
    if code in types:
        directory.tagtype[code] = types[code]
        if types[code] == TiffTags.ASCII and isinstance(value, str):
            value = value.encode("latin-1", "replace")  # the bytes read, not "?" for each beyond ASCII
    directory[code] = value


def _unwritable(head: bytes, content: StoredDirectory, where: str) -> list[str]:
    """Takes out, and names, the entries of ``content`` that the writer cannot write again
    as read (a damaged entry: text in a tag Pillow holds as numbers, a zero denominator,
    ...): each failed the whole file, blamed on the result."""
    notes = []
    for code in sorted(c for c, v in content.items() if not isinstance(v, dict)):
        directory = _pillow_directory(head, _WHERE_GROUPS[where])
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                _put(directory, code, content[code], content.types)
                directory.tobytes(0)
        except Exception:  # noqa: BLE001 - Pillow's writer raises many kinds for a value it cannot take
            del content[code]
            content.types.pop(code, None)
            name = TiffTags.lookup(code, _WHERE_GROUPS[where]).name
            notes.append(f"{where} tag {f'{name} ({code})' if name != 'unknown' else code}, whose value cannot be written again as stored")
    return notes


def add_tiff_sub_directories(data: bytes, subs: dict[int, dict[int, Any]]) -> bytes:
    """The TIFF ``data`` with ``subs`` (EXIF, GPS) hung from its first directory.

    Pillow's TIFF writer drops these directories, so they are appended after
    the written file: the directories themselves, then a copy of the first
    directory with their two entries added, which the header then points to.
    The pixel data and every offset already written stay as they are.
    """
    if not subs:
        return data
    order = "<" if data[:2] == b"II" else ">"
    out = bytearray(data)
    if data[2:4] in (b"+\0", b"\0+"):  # BigTIFF: 8-byte counts and offsets
        ifh = bytes(data[:16])
        at = {tag: _append_directory(out, ifh, tag, content) for tag, content in subs.items()}
        entries = {
            tag: struct.pack(order + "HHQQ", tag, _pointer_type(subs[tag], True), 1, where) for tag, where in at.items()
        }
        return merge_into_first_directory(out, entries)
    if data[2:4] not in (b"\x2a\x00", b"\x00\x2a"):
        return data
    ifh = bytes(data[:8])
    pointers = {tag: _append_directory(out, ifh, tag, content) for tag, content in subs.items()}
    entries = {tag: struct.pack(order + "HHII", tag, TiffTags.LONG, 1, at) for tag, at in pointers.items()}
    return merge_into_first_directory(out, entries)


def open_regular(path: Path) -> IO[bytes]:
    """``path`` opened for reading; ImageError unless it is a regular file.

    Opened without blocking, so that a named pipe with an image's name cannot
    stall the batch.
    """
    def opener(name: str, flags: int) -> int:
        return os.open(name, flags | os.O_NONBLOCK)

    fh = open(path, "rb", opener=opener)  # named after the path, for Pillow's messages
    try:
        if not stat.S_ISREG(os.fstat(fh.fileno()).st_mode):
            raise ImageError("not a regular file")
        os.set_blocking(fh.fileno(), True)
        return fh
    except BaseException:
        fh.close()
        raise


def image_size(path: Path) -> tuple[int, int, str] | None:
    """Width, height and mode from the file's header, without decoding; None if unreadable."""
    try:
        # Warnings too are the worker's to report, with the file's name; so are the
        # complaints Pillow logs (which would reach standard error bare, without it).
        with warnings.catch_warnings(), _pillow_logs_held():
            warnings.simplefilter("ignore")
            with open_regular(path) as fh, _unlimited(), Image.open(fh) as im:
                if im.format == "TIFF" and _reduced(getattr(im, "tag_v2", {})):
                    # A preview before the picture: the picture is what the work costs.
                    im.seek(tiff_pages.survey(fh).main)
                return im.width, im.height, im.mode
    except Exception:  # the worker reports what is wrong with it
        return None


def _reduced(tags: Any) -> bool:
    """Whether a TIFF directory's tags mark it as a reduced-resolution preview."""
    return bool(int(tags.get(254, 0)) & 1 or tags.get(255) == 2)


class _pillow_logs_held:
    """Pillow's log records go to a handler that drops them, not to logging's last resort."""

    def __enter__(self) -> None:
        self.handler = logging.NullHandler()
        logging.getLogger("PIL").addHandler(self.handler)

    def __exit__(self, *exc: object) -> None:
        logging.getLogger("PIL").removeHandler(self.handler)


class _unlimited:
    """Pillow's decompression-bomb check off; the caller applies ``--max-pixels``."""

    def __enter__(self) -> None:
        self.saved = Image.MAX_IMAGE_PIXELS
        Image.MAX_IMAGE_PIXELS = None

    def __exit__(self, *exc: object) -> None:
        Image.MAX_IMAGE_PIXELS = self.saved


def check_pixels(width: int, height: int, max_pixels: int) -> None:
    """ImageError when a picture has more pixels than ``max_pixels`` allows (0: no limit)."""
    pixels = width * height
    if max_pixels and pixels > max_pixels:
        raise ImageError(
            f"{width} x {height} = {pixels} pixels, more than --max-pixels "
            f"allows ({max_pixels}); raise it (--max-pixels {pixels}) for files you trust"
        )


def _size_fault(fh: IO[bytes], fmt: str, index: int) -> str | None:
    """Why the size a TIFF (directory ``index``), BMP or GIF declares is damage: its data
    cannot hold that many pixels; None when it could, or for another format."""
    if fmt == "TIFF":
        fault = tiff_segments.size_fault(fh, index)
        return None if fault is None else f"damaged TIFF: {fault}"
    if fmt == "BMP":
        return bmp_header.size_fault(fh)
    if fmt == "GIF":
        return gif_blocks.size_fault(fh)
    return None


ORIENTATION = 274  # the EXIF and TIFF tag


def turning(value: Any) -> int | None:
    """An Orientation tag's value when it turns or mirrors the picture (2 to 8), else None."""
    return value if isinstance(value, int) and 2 <= value <= 8 else None


def _tiff_orientation(im: Image.Image) -> int | None:
    return turning(getattr(im, "tag_v2", {}).get(ORIENTATION))


def _as_stored(pixels: npt.NDArray[np.uint8], orientation: int) -> npt.NDArray[np.uint8]:
    """Pixels shown upright for ``orientation`` (rows first) back in the order the file
    stores them: the inverse of Pillow's exif_transpose."""
    if orientation == 2:
        return pixels[:, ::-1]
    if orientation == 3:
        return pixels[::-1, ::-1]
    if orientation == 4:
        return pixels[::-1]
    if orientation == 5:
        return pixels.swapaxes(0, 1)
    if orientation == 6:
        return np.rot90(pixels, 1)
    if orientation == 7:
        return pixels[::-1, ::-1].swapaxes(0, 1)
    return np.rot90(pixels, -1)  # 8


# Blocks of bytes whatever type they are stored as (IPTC is often written as LONGs).
_TIFF_BLOCK_TAGS = frozenset({700, 33723, 34377})  # XMP, IPTC, Photoshop


def _from_tiff_header(path: Path, opts: dict[str, Any], index: int = 0) -> None:
    """What the save options take from a TIFF's picture's directory (``index`` in its chain) as stored, which Pillow
    misreads or does not read: its text and block tags, and its JPEG quality."""
    import tifffile

    with open_regular(path) as fh, tifffile.TiffFile(fh) as tif:
        page = tiff_pages.picture(tif, index)
        if "tiffinfo" in opts:
            _stored_tag_bytes(page, fh, opts["tiffinfo"])
        if opts.get("compression") in ("jpeg", "tiff_jpeg"):
            # libtiff would encode at its own default (75) whatever the file had.
            opts["quality"] = _tiff_jpeg_quality(page, fh) or 95


def _stored_tag_bytes(page: Any, fh: IO[bytes], kept: TiffImagePlugin.ImageFileDirectory_v2) -> None:
    """Puts the bytes the file stores in place of Pillow's reading of its text and block
    tags: Pillow reads text as ASCII (anything else becomes "?" when written) and keeps a
    LONG-typed IPTC block only up to its first value."""
    for code in list(kept):
        tag = page.tags.get(code)
        if tag is None or not (tag.dtype == TiffTags.ASCII or code in _TIFF_BLOCK_TAGS):
            continue
        fh.seek(tag.valueoffset)
        raw = fh.read(tag.valuebytecount)
        if tag.dtype == TiffTags.ASCII:
            kept[code] = raw.rstrip(b"\0")
            kept.tagtype[code] = TiffTags.ASCII
        else:
            kept[code] = raw
            # A LONG-typed block (IPTC as Photoshop and exiftool write it) stays LONG, its
            # bytes as stored: as UNDEFINED, readers warn of a non-standard format.
            long_block = tag.dtype == TiffTags.LONG and len(raw) % 4 == 0
            kept.tagtype[code] = int(tag.dtype) if tag.dtype in (TiffTags.BYTE, TiffTags.UNDEFINED) or long_block else TiffTags.UNDEFINED


# The example luminance table of the JPEG standard (Annex K), in zigzag order, which the
# common encoders scale by their quality setting.
_JPEG_LUMA = (
    16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40, 26, 24, 22, 22, 24, 49, 35, 37,
    29, 40, 58, 51, 61, 60, 57, 51, 56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56, 80, 109, 81, 87,
    95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99,
)


def _luma_table(data: bytes) -> tuple[int, ...] | None:
    """Quantisation table 0 from the first DQT segment of JPEG ``data`` that has it."""
    pos = data.find(b"\xff\xdb")
    while 0 <= pos and pos + 4 <= len(data):
        end = pos + 2 + int.from_bytes(data[pos + 2 : pos + 4], "big")
        at = pos + 4
        while at < min(end, len(data)):
            precision, table = data[at] >> 4, data[at] & 15
            size = 128 if precision else 64
            values = data[at + 1 : at + 1 + size]
            if len(values) < size:
                return None
            if table == 0:
                if precision:
                    return tuple(int.from_bytes(values[i : i + 2], "big") for i in range(0, 128, 2))
                return tuple(values)
            at += 1 + size
        pos = data.find(b"\xff\xdb", end)
    return None


def _tiff_jpeg_quality(page: Any, fh: IO[bytes]) -> int | None:
    """The quality setting that gives a JPEG-compressed TIFF's luminance table (from its
    JPEGTables, or the first strip or tile), as the common encoders scale the example
    table; None when no table is found."""
    try:
        tables = page.tags.get(347)
        data = bytes(tables.value) if tables is not None else b""
        if _luma_table(data) is None and page.dataoffsets:
            fh.seek(page.dataoffsets[0])
            data = fh.read(min(page.databytecounts[0], 1 << 16))
    except Exception:  # noqa: BLE001 - without the tables the default quality is used
        return None
    table = _luma_table(data)
    if table is None:
        return None
    for setting in range(1, 101):
        # The setting that makes this very table, as libjpeg scales it (libtiff, ImageMagick
        # and imagecodecs all go through it): its tables come back the same.
        factor = 5000 // setting if setting < 50 else 200 - 2 * setting
        if all(min(255, max(1, (ref * factor + 50) // 100)) == q for q, ref in zip(table, _JPEG_LUMA)):
            return setting
    # Tables of another encoder: the setting nearest on average.
    scale = sum(q * 100 / ref for q, ref in zip(table, _JPEG_LUMA)) / 64
    quality = (200 - scale) / 2 if scale <= 100 else 5000 / scale
    return max(1, min(100, round(quality)))


_SAMPLE_KINDS = {2: "signed integer", 3: "floating-point"}


def _check_tiff_samples(tags: Any) -> None:
    """ImageError for TIFF samples the 8-bit reading would misread: signed or floating-point
    ones (their range is not 0 to the largest value) and integers wider than 16 bits."""
    def values(tag: int) -> tuple[Any, ...]:
        value = tags.get(tag)
        return value if isinstance(value, tuple) else (() if value is None else (value,))

    bits = max((int(b) for b in values(258) if isinstance(b, int)), default=1)
    for kind in values(339):
        if kind != 1:
            name = _SAMPLE_KINDS.get(kind, f"sample format {kind}")
            raise ImageError(f"{bits}-bit {name} samples; only unsigned integer samples are handled")
    if bits > 16:
        raise ImageError(f"{bits}-bit samples; only 8- and 16-bit ones are handled")


# Pillow's mode and raw mode for 8-bit colour or grey with alpha, by (photometric, alpha
# kind): the raw modes with which it reads the same samples interleaved, colours
# premultiplied by their alpha (associated, 1) divided out as they are read.
_ALPHA_PLANE_MODES = {
    (2, 2): ("RGBA", "RGBA"),
    (2, 1): ("RGBA", "RGBa"),
    (1, 2): ("LA", "LA"),
    (1, 1): ("La", "La"),
}


def _alpha_planes(tags: Any) -> tuple[str, str] | None:
    """Pillow's mode and raw mode for the samples of an 8-bit grey or RGB TIFF with one
    alpha sample in separate planes (PlanarConfiguration 2), else None.

    Pillow reads such files unreliably: depending on its release and the compression, it
    cannot open them ("unknown raw mode"), or reads a grey file's alpha plane as 0
    everywhere. Their planes are decoded by tifffile instead."""
    def values(tag: int) -> tuple[Any, ...]:
        value = tags.get(tag)
        return value if isinstance(value, tuple) else (() if value is None else (value,))

    photometric, extras = tags.get(262), values(338)
    if tags.get(284) != 2 or len(extras) != 1 or any(b != 8 for b in values(258)):
        return None
    colour = {1: 1, 2: 3}.get(photometric) if isinstance(photometric, int) else None
    if colour is None or tags.get(277) != colour + 1:
        return None
    return _ALPHA_PLANE_MODES.get((photometric, extras[0]))


_TIFF_FIELD_NAMES = {
    "imagewidth": "ImageWidth", "imagelength": "ImageLength", "samplesperpixel": "SamplesPerPixel",
    "planarconfig": "PlanarConfiguration", "tilewidth": "TileWidth", "tilelength": "TileLength",
}


def check_segments(page: Any) -> None:
    """Raises ImageError unless the strip or tile directory of the tifffile ``page`` gives
    a place and a size for every segment of its picture. tifffile decodes a segment it has
    no place or size for as zeros and only logs it, so a file whose byte counts were lost
    would otherwise be judged, and fixed, as a picture with black bands."""
    tiled = 322 in page.tags or 323 in page.tags
    # A damaged entry comes from tifffile as a tuple of its values (none, or thousands).
    for name, value in (("Compression", page.compression), ("Predictor", page.predictor)):
        if isinstance(value, tuple):
            # tifffile would decode with it: "() is not a known COMPRESSION".
            raise ImageError(f"damaged TIFF: its {name} holds {len(value)} values, where one value belongs")
    import tifffile

    if not isinstance(page.compression, tifffile.COMPRESSION):
        # A damaged entry, or a scheme of no known number: tifffile's "0 is not a known COMPRESSION".
        raise ImageError(f"damaged TIFF: its Compression holds {page.compression}, which names no compression scheme known")
    compressed = page.compression != 1
    fields = ["imagewidth", "imagelength", "samplesperpixel", "planarconfig"]
    fields += ["tilewidth", "tilelength"] if tiled else []
    for name in fields:
        value = getattr(page, name)
        if isinstance(value, bool) or not isinstance(value, int) or value < 1:
            held = f"{len(value)} values" if isinstance(value, tuple) else repr(value)
            raise ImageError(
                f"damaged TIFF: its {_TIFF_FIELD_NAMES[name]} holds {held}, where a whole number of 1 or more belongs"
            )
    if page.planarconfig not in (1, 2):
        # tifffile reads any other value as separate planes: the tiles or strips, stored
        # interleaved, then fill a part of the picture and the rest is whatever memory held.
        raise ImageError(
            f"damaged TIFF: its PlanarConfiguration holds {int(page.planarconfig)}, where 1 (samples "
            "interleaved) or 2 (separate planes) belongs"
        )
    planes = page.samplesperpixel if page.planarconfig == 2 else 1
    height, width = page.imagelength, page.imagewidth
    if tiled:
        what = "tile"
        expected = -(-height // page.tilelength) * -(-width // page.tilewidth) * planes
    else:
        what = "strip"
        rows = page.rowsperstrip if isinstance(page.rowsperstrip, int) and page.rowsperstrip > 0 else 0
        if not rows and compressed:
            raise ImageError("damaged TIFF: its RowsPerStrip holds 0, where a whole number of 1 or more belongs")
        # Uncompressed, RowsPerStrip 0 (or none) is read as one strip, and a strip's size
        # follows from the picture whatever its byte count says.
        expected = -(-height // min(rows or height, height)) * planes
    # Uncompressed, a strip's size follows from the picture: its byte count is not read.
    tables = [(f"{what.title()}Offsets", page.dataoffsets)] + ([(f"{what.title()}ByteCounts", page.databytecounts)] if compressed else [])
    for name, values in tables:
        if not all(isinstance(v, (int, np.integer)) for v in values):
            # Text or bytes where offsets belong: tifffile's "'>' not supported between 'str' and 'int'".
            raise ImageError(f"damaged TIFF: its {name} holds text, where numbers belong")
    offsets, sizes = len(page.dataoffsets), len(page.databytecounts)
    if offsets != expected or sizes != expected:
        raise ImageError(
            f"damaged TIFF: the picture has {expected} {what}(s), its directory gives "
            f"{offsets} offsets and {sizes} byte counts"
        )
    empty = [i for i, size in enumerate(page.databytecounts) if not size]
    if empty and compressed:
        raise ImageError(f"damaged TIFF: {what} {empty[0]} of {expected} has no data (byte count 0)")
    size = getattr(getattr(page.parent, "filehandle", None), "size", None)
    if isinstance(size, int) and (beyond := tiff_segments.past_end(page, size)) is not None:
        # A file cut short, or an offset past its end: tifffile's "failed to read 18432 bytes, got 0".
        raise ImageError(f"damaged TIFF: {beyond}")


def _read_alpha_planes(fh: IO[bytes], modes: tuple[str, str], index: int = 0) -> Image.Image:
    """The picture of the TIFF ``fh`` (directory ``index`` of its chain), decoded by tifffile plane by plane, as a Pillow
    image of mode ``modes[0]``, its samples interleaved and read with raw mode ``modes[1]``
    (as Pillow reads the same samples stored interleaved)."""
    import tifffile

    fh.seek(0)
    with tifffile.TiffFile(fh) as tif:
        page = tiff_pages.picture(tif, index)
        check_segments(page)
        data = page.asarray()
        shape = (int(page.imagelength), int(page.imagewidth))
    if data.dtype != np.uint8 or data.shape != (len(modes[1]), *shape):
        raise ImageError(f"tifffile read the planes as {data.dtype} samples of shape {data.shape}; not handled")
    interleaved = np.ascontiguousarray(np.moveaxis(data, 0, -1))
    return Image.frombuffer(modes[0], (shape[1], shape[0]), interleaved.tobytes(), "raw", modes[1], 0, 1)


def _undecodable_segment(fh: IO[bytes], index: int) -> str | None:
    """The first strip or tile of the picture of the TIFF ``fh`` (directory ``index`` of its
    chain) that tifffile's decoders cannot decode, as "strip 5 of 24"; None when each
    decodes or the file cannot be read that far."""
    import tifffile

    try:
        fh.seek(0)
        with tifffile.TiffFile(fh) as tif:
            page = tiff_pages.picture(tif, index)
            what = "tile" if page.is_tiled else "strip"
            segments = list(zip(page.dataoffsets, page.databytecounts))
            for number, (offset, size) in enumerate(segments):
                fh.seek(offset)
                data = fh.read(size)  # before the decoder: setting up JPEG's reads the file
                try:
                    page.decode(data, number, jpegtables=page.jpegtables)
                except Exception:  # noqa: BLE001 - the codecs raise many kinds; each is damage
                    return f"{what} {number} of {len(segments)}"
    except Exception:  # noqa: BLE001 - not even tifffile reads it: the file is damaged all the same
        return None
    finally:
        fh.seek(0)
    return None


def _unread_samples(im: Image.Image) -> int:
    """How many of a TIFF's samples per pixel Pillow's reading leaves out."""
    count = getattr(im, "tag_v2", {}).get(277, 1)
    return max(0, int(count) - len(im.getbands())) if isinstance(count, int) else 0


def _exif_orientation(im: Image.Image) -> int | None:
    try:
        return turning(im.getexif().get(ORIENTATION))
    except Exception:  # noqa: BLE001 - a damaged EXIF block only loses the thumbnail's turn
        return None


def load_image(path: Path, max_pixels: int = DEFAULT_MAX_PIXELS) -> LoadedImage:
    """Reads one single-frame image file (an MPO of a picture and its previews as the
    JPEG of that picture); ImageError (or Pillow's own error) when it cannot.

    ``max_pixels`` (0: no limit) guards against decompression bombs: a file
    whose header announces more pixels is refused before it is decoded.
    """
    try:
        return _load_image(path, max_pixels)
    except UnidentifiedImageError as exc:
        _explain_unopened_tiff(path)
        _explain_unopened_jpeg(path)
        fault = explain_damage(path, exc)
        if fault is not None:
            raise ImageError(fault) from None
        raise
    except (ImageError, MemoryError):
        raise
    except Exception as exc:
        # Pillow's words ("image file is truncated") name no part of the file: say what is damaged.
        fault = explain_damage(path, exc)
        if fault is None:
            raise
        raise ImageError(fault) from None


def _explain_unopened_jpeg(path: Path) -> None:
    """ImageError naming the sample precision of a JPEG Pillow cannot open for it (a
    12-bit or lossless 16-bit one), rather than calling the file damaged; returns when
    that is not why."""
    try:
        with open_regular(path) as fh:
            if fh.read(2) != jpeg_segments.SOI:
                return
            stream = jpeg_segments.read_stream(fh)
    except Exception:  # noqa: BLE001 - unreadable here too: Pillow's word stands
        return
    if stream.bits is not None and stream.bits != 8:
        raise ImageError(f"{stream.bits}-bit JPEG; Pillow reads only 8-bit JPEGs")


def _explain_unopened_tiff(path: Path) -> None:
    """ImageError naming the samples of a TIFF Pillow cannot open (32-bit floating-point
    RGB, say), where they are why; returns when they are not."""
    try:
        import tifffile

        with open_regular(path) as fh:
            if fh.read(4) not in (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+"):
                return
            fh.seek(0)
            with tifffile.TiffFile(fh) as tif:
                page = tif.pages.first
                bits = (int(page.bitspersample),)
                kinds = (int(page.sampleformat),)
                big_endian_bigtiff = tif.is_bigtiff and tif.byteorder == ">"
    except Exception:  # noqa: BLE001 - not even tifffile reads it: Pillow's word stands
        return
    _check_tiff_samples({258: bits, 339: kinds})
    if big_endian_bigtiff:
        # Pillow reads the version from one byte of the header, and so takes "MM\0+" for
        # a classic TIFF's: the file is sound, not "damaged".
        import PIL

        raise ImageError(f"big-endian BigTIFF, which Pillow {PIL.__version__} cannot open (it takes the header for a classic TIFF's)")


def _frame_count(im: Image.Image, fmt: str) -> int:
    """The frames Pillow finds in the file; ImageError for a GIF whose blocks after the
    first picture it cannot walk (a control extension cut short gave "IndexError: index
    out of range")."""
    if fmt != "GIF":
        return int(getattr(im, "n_frames", 1))
    try:
        return int(getattr(im, "n_frames", 1))
    except (IndexError, ValueError, struct.error):
        raise ImageError(
            "damaged GIF: a block after its first picture is cut short, so whether more pictures follow cannot be told"
        ) from None


# Pillow's words where a BMP's header does not fit its pixels, in the tool's.
_BMP_LAYOUT_FAULTS = {
    "not enough image data": "its run-length compressed pixels end before the picture does",
    "unknown raw mode for given image mode": "run-length compression does not go with its bits per pixel",
    "invalid palette size": "its header gives more palette colours than its bits per pixel can name",
}


def _unplaced_picture(tiles: list[Any], fmt: str, text: str) -> str:
    """What is wrong with a GIF or BMP whose pixels Pillow opened but cannot lay out
    (it raises ValueError with words of its own)."""
    if fmt == "GIF":
        if tiles:
            left, top, right, bottom = tiles[0][1]
            if right <= left or bottom <= top:
                width, height = max(right - left, 0), max(bottom - top, 0)
                return f"damaged GIF: its picture is {width} x {height} pixels, no pixel to judge"
        return "damaged GIF: its picture does not fit the place its image descriptor gives"
    return f"damaged BMP: {_BMP_LAYOUT_FAULTS.get(text, 'its pixels cannot be laid out as its header gives')}"


def _gif_frame(blocks: gif_blocks.GifBlocks, rgb: RGB8, alpha: RGB8 | None) -> tuple[RGB8, RGB8 | None]:
    """A GIF's own picture out of Pillow's reading, which fills the rest of the logical
    screen (with the transparent index, else index 0) and grows the screen to hold a
    picture that reaches beyond it. The fill is not picture: it is neither
    judged nor written. ``blocks.frame`` becomes what is kept (a picture Pillow cut off
    at its screen's edge is kept as far as it was read)."""
    if blocks.frame is None:
        return rgb, alpha
    left, top, width, height = blocks.frame
    if not width or not height:
        # Older Pillow reads such a picture as its screen's fill, newer refuses it.
        raise ImageError(f"damaged GIF: its picture is {width} x {height} pixels, no pixel to judge")
    right, bottom = min(left + width, rgb.shape[1]), min(top + height, rgb.shape[0])
    if right <= left or bottom <= top:
        blocks.frame = None  # no pixel of its own: Pillow's reading is written as before
        return rgb, alpha
    blocks.frame = (left, top, right - left, bottom - top)
    if (left, top, right, bottom) == (0, 0, rgb.shape[1], rgb.shape[0]):
        return rgb, alpha
    return rgb[top:bottom, left:right], None if alpha is None else alpha[top:bottom, left:right]


def _tiff_pages(fh: IO[bytes], im: Image.Image) -> tiff_pages.TiffPages:
    """Where a TIFF's picture is and what it holds beside it; ImageError for a document of
    several pages. A file tifffile cannot survey is one picture when Pillow finds one frame
    (Pillow's reading then says what is wrong with it)."""
    try:
        return tiff_pages.survey(fh)
    except tiff_pages.PagesError as exc:
        raise ImageError(str(exc)) from None
    except Exception as exc:  # noqa: BLE001 - tifffile raises many kinds on damaged files
        try:
            frames = getattr(im, "n_frames", 1)
        except Exception:
            # Pillow cannot walk the chain either ("TypeError: Missing dimensions"): tifffile
            # told where it breaks.
            if isinstance(exc, tiff_pages.DamagedChain):
                raise ImageError(str(exc)) from None
            raise
        if frames > 1:
            raise ImageError(f"TIFF file with {frames} frames; only single images are handled") from None
        return tiff_pages.TiffPages()
    finally:
        fh.seek(0)


def _load_image(path: Path, max_pixels: int) -> LoadedImage:
    with open_regular(path) as fh, _unlimited(), Image.open(fh) as im:
        read_as = file_identity(os.fstat(fh.fileno()))
        fmt = im.format or ""
        pages = tiff_pages.TiffPages()
        header = jpeg_segments.read_header(fh) if fmt in ("JPEG", "MPO") else None
        previews: tuple[jpeg_segments.Listed, ...] | None = ()
        if fmt == "TIFF":
            # Not Pillow's frame count: it reads every directory, and fails on a mask's.
            pages = _tiff_pages(fh, im)
            if pages.main:
                im.seek(pages.main)  # the picture comes after its preview
        elif header is not None and jpeg_segments.holds_mpf(header):
            # Refused before the picture is decoded, unless the other pictures only
            # show the first (its previews, its gain map): then it is that picture's JPEG.
            previews = _previews(fh, header, fmt == "MPO", getattr(im, "n_frames", 1))
            fmt = "JPEG"
        elif (frames := _frame_count(im, fmt)) > 1:
            raise ImageError(f"{fmt or 'image'} file with {frames} frames; only single images are handled")
        if fmt == "BMP" and (fault := bmp_header.check_width(fh)) is not None:
            raise ImageError(fault)
        try:
            check_pixels(im.width, im.height, max_pixels)
        except ImageError:
            # A size the file's data cannot hold is damage, not a picture to raise the limit for.
            if (fault := _size_fault(fh, fmt, pages.main)) is not None:
                raise ImageError(fault) from None
            raise
        if fmt not in _writable_formats():
            raise ImageError(f"Pillow reads {fmt or 'this format'} but cannot write it")
        planes = None
        if fmt == "TIFF":
            _check_tiff_samples(getattr(im, "tag_v2", {}))
            planes = _alpha_planes(getattr(im, "tag_v2", {}))
        lost = _precision_lost(im)
        reduced = lost is not None or im.mode in _SIXTEEN_BIT_GREY
        # A TIFF's tag is read before Pillow turns its pixels upright; other files' EXIF
        # after the pixels are read: Pillow loads a PNG to find its eXIf, and an error
        # there (a cut-off end) would be lost in the guard around the EXIF reading.
        orientation = _tiff_orientation(im) if fmt == "TIFF" else None
        if fmt == "TIFF" and (fault := tiff_segments.segment_fault(fh, pages.main, decode=False)) is not None:
            raise ImageError(f"damaged TIFF: {fault}")
        tiles: list[Any] = []  # Pillow's place of the picture, as the file gives it
        if planes is not None:
            # Read as stored, not turned upright: the tag stays and is written back below.
            try:
                pixels = _read_alpha_planes(fh, planes, pages.main)
            except (ImageError, MemoryError):
                raise
            except Exception:
                # The codec's bare words: say what is damaged, and where.
                if (fault := tiff_segments.segment_fault(fh, pages.main, every=True)) is None:
                    raise
                raise ImageError(f"damaged TIFF: {fault}") from None
        else:
            tiles = list(im.tile)
            try:
                with _one_block():
                    im.load()
            except OSError as exc:
                if not str(exc).startswith("decoder error"):
                    raise
                # Pillow's words are libtiff's (or zlib's) bare return code: say what is damaged.
                where = _undecodable_segment(fh, pages.main) if fmt == "TIFF" else None
                what = f"its {where} cannot be decoded" if where else "its picture's data cannot be decoded"
                raise ImageError(f"damaged {fmt or 'image'}: {what} ({exc})") from None
            except ValueError as exc:
                if fmt not in ("GIF", "BMP"):
                    raise
                raise ImageError(_unplaced_picture(tiles, fmt, str(exc))) from None
            pixels = im
        if fmt == "TIFF" and (fault := tiff_segments.segment_fault(fh, pages.main)) is not None:
            # Damage libtiff decodes through with a warning, which Pillow keeps to itself.
            raise ImageError(f"damaged TIFF: {fault}")
        if fmt != "TIFF":
            orientation = _exif_orientation(im)
        rgb, alpha, grey, note = _to_rgb8(pixels)
        tags_read: Any = getattr(im, "tag_v2", None)
        wide = None
        if fmt == "TIFF" and isinstance(getattr(tags_read, "offset", None), int):
            wide = wide_entries(fh, tags_read.offset)
            fh.seek(0)
        opts, dropped = _save_options(im, fmt, grey, wide)
        dropped += pages.dropped
        if fmt == "TIFF":
            first: Any = getattr(im, "tag_v2", {})
            where = getattr(first, "offset", None)
            unlisted = None if where is None else tiff_tags_left_out(
                entry_codes(fh, where), first.get, _tiff_bits(first), first.get(262)
            )
            if unlisted:
                dropped.append(unlisted)
            fh.seek(0)
        unread = _unread_samples(im) if fmt == "TIFF" else 0
        if unread:
            # Pillow reads an extra sample of no stated meaning as padding (RGBX, LX).
            dropped.append(f"{unread} extra sample(s) per pixel that Pillow does not read")
        layout = None
        if fmt == "TIFF":
            samples = (1 if grey else 3) + (alpha is not None)
            order = ">" if os.pread(fh.fileno(), 2, 0) == b"MM" else "<"
            layout = tiff_strips.layout(getattr(im, "tag_v2", {}), order, samples)
            unkept = tiff_strips.layout_lost(layout, opts, rgb.shape[0] * rgb.shape[1] * samples, alpha is not None)
            if unkept:
                dropped.append(unkept)
        if fmt == "TIFF" and ("tiffinfo" in opts or opts.get("compression") in ("jpeg", "tiff_jpeg")):
            _from_tiff_header(path, opts, pages.main)
        segments: tuple[bytes, ...] = ()
        trailer = b""
        if fmt == "JPEG" and header is not None:
            # The file's own header goes back as it was, in place of what Pillow writes;
            # Pillow is given none of it, so nothing is written twice.
            keep_icc = opts.pop("icc_profile", None) is not None
            opts.pop("dpi", None)
            segments = jpeg_segments.kept(header, icc=keep_icc)
            if not keep_icc and not im.info.get("icc_profile") and jpeg_segments.holds_icc(header):
                dropped.append("ICC profile in damaged pieces")
            if header.damaged_at is not None:
                dropped.append(f"header segments from offset {header.damaged_at} on, where the JPEG header is damaged")
            trailer, stream_notes, layout_before = _jpeg_stream(fh, header, previews, opts, grey or im.mode == "CMYK")
            dropped += stream_notes
            if layout_before is not None:
                # The XMP must not point readers at the pictures left out.
                segments, xmp_notes = jpeg_xmp.after_cut(segments, layout_before)
                dropped += xmp_notes
        # Pillow turned the pixels upright and dropped the tag (planes read by tifffile are as
        # stored); the file keeps its own layout and tag (as JPEG and PNG files, and 16-bit
        # TIFFs, do), so turn them back and write the tag.
        if fmt == "TIFF" and orientation is not None and (planes is not None or ORIENTATION not in getattr(im, "tag_v2", {})):
            if planes is None:
                rgb = _as_stored(rgb, orientation)
                alpha = None if alpha is None else _as_stored(alpha, orientation)
            tags = opts.setdefault("tiffinfo", TiffImagePlugin.ImageFileDirectory_v2())
            tags[ORIENTATION] = orientation
            tags.tagtype[ORIENTATION] = TiffTags.SHORT
        gif = None
        if fmt == "GIF":
            gif = gif_blocks.read(fh)
            dropped += gif.dropped
            if gif.frame is None and tiles:
                # Damage before the picture's descriptor, which Pillow reads past: its place.
                left, top, right, bottom = tiles[0][1]
                gif.frame = (left, top, right - left, bottom - top)
            rgb, alpha = _gif_frame(gif, rgb, alpha)
        if fmt == "WEBP":
            dropped += _webp_left_out(fh)
        bmp_colour = None
        if fmt == "BMP":
            bmp_colour, bmp_dropped = bmp_header.read(fh)
            dropped += bmp_dropped
            if (appended := bmp_header.left_after(fh, os.fstat(fh.fileno()).st_size)) is not None:
                dropped.append(appended)
        png_extra: list[Any] = []
        if fmt == "PNG":
            from varnelle_cli import png_chunks

            png_extra, png_dropped = png_chunks.extra_chunks(fh, grey)
            dropped += png_dropped
        subs, unsafe = _sub_directories(fh, im) if fmt == "TIFF" else ({}, [])
        dropped += unsafe
        if changed_while_read(fh.fileno(), read_as):
            raise ImageError(READ_CHANGED_MESSAGE)
        return LoadedImage(
            rgb=np.ascontiguousarray(rgb),
            alpha=None if alpha is None else np.ascontiguousarray(alpha),
            grey=grey,
            format=fmt,
            mode=im.mode,
            conversions=tuple(n for n in (note, lost) if n),
            save_options=opts,
            tiff_sub_directories=subs,
            orientation=orientation,
            reduced=reduced,
            png_chunks=png_extra,
            png_interlaced=fmt == "PNG" and bool(im.info.get("interlace")),
            dropped=dropped,
            jpeg_segments=segments,
            jpeg_trailer=trailer,
            read_as=read_as,
            tiff_layout=layout,
            gif=gif,
            bmp_colour=bmp_colour,
        )


# Pillow writes these chroma samplings (luma factors over chroma factors of 1x1) and
# no others; its default in their place is 4:2:0.
_PILLOW_SAMPLINGS = {((1, 1), (1, 1), (1, 1)), ((2, 1), (1, 1), (1, 1)), ((2, 2), (1, 1), (1, 1))}
_SAMPLING_NAMES = {(1, 2): "4:4:0", (4, 1): "4:1:1", (4, 2): "4:1:0", (1, 4): "4:4:0 (1x4)"}


@functools.cache
def _pillow_writes_restarts() -> bool:
    """Whether Pillow's JPEG writer takes a restart interval (older ones ignore the option)."""
    buffer = io.BytesIO()
    Image.new("L", (16, 16)).save(buffer, format="JPEG", restart_marker_blocks=1)
    return b"\xff\xdd" in buffer.getvalue()


@functools.cache
def _standard_huffman() -> frozenset[tuple[int, bytes]]:
    """The Huffman tables libjpeg writes when it is not told to optimise them (the
    example tables of the JPEG standard)."""
    buffer = io.BytesIO()
    Image.new("RGB", (16, 16)).save(buffer, format="JPEG", optimize=False)
    buffer.seek(0)
    return frozenset(jpeg_segments.read_stream(buffer).huffman)


# What MP Types name, for a picture that is a view of its own.
_MP_VIEWS = {
    0x020001: "frames of a panorama (MP Type panorama)",
    0x020002: "views of a multi-view camera (MP Type disparity)",
    0x020003: "views from different angles (MP Type multi-angle)",
}
_MP_PRIMARY = 0x030000


def _previews(
    fh: IO[bytes], header: jpeg_segments.Header, mpo: bool, frames: int
) -> tuple[jpeg_segments.Listed, ...] | None:
    """The other pictures a JPEG's MPF index lists, when each only shows the first: a
    preview (MP Type Large Thumbnail) or its HDR gain map (MP Type undefined, named so by
    its own metadata, or the one such picture of a primary that says it has a gain map).
    ImageError naming what else is there: a second view is a picture of its own.
    None for a file Pillow reads as one JPEG whose index cannot be read."""
    listed = jpeg_segments.mpf_index(header)
    if listed is None:
        if mpo:
            raise ImageError(
                f"MPO file with {frames} pictures, whose MPF index cannot be read to tell what they are: "
                "only single pictures are handled"
            )
        return None
    others = listed[1:]
    undefined = sum(p.kind == 0 for p in others)
    declared = jpeg_segments.names_gain_map(header)
    for number, picture in enumerate(others, 2):
        if picture.kind >> 16 == 1:
            continue
        if picture.kind == 0 and (
            (declared and undefined == 1) or jpeg_segments.names_gain_map(jpeg_segments.read_header(fh, picture.start))
        ):
            continue
        views = 1 + sum(p.kind == picture.kind for p in others)
        if picture.kind == 0x020002 and views == 2:
            what = "a stereo pair (MP Type disparity)"
        elif picture.kind in _MP_VIEWS:
            what = f"{views} {_MP_VIEWS[picture.kind]}"
        elif picture.kind == 0:
            what = f"picture {number} of undefined MP Type, by its metadata neither a preview nor a gain map"
        elif picture.kind == _MP_PRIMARY:
            what = f"picture {number} a second primary picture (MP Type baseline primary)"
        else:
            what = f"picture {number} of MP Type 0x{picture.kind:06X}, not a preview"
        kind = "MPO" if mpo else "JPEG"
        raise ImageError(f"{kind} file with {len(listed)} pictures, {what}: only single pictures are handled")
    return others


def _jpeg_stream(
    fh: IO[bytes],
    header: jpeg_segments.Header,
    previews: tuple[jpeg_segments.Listed, ...] | None,
    opts: dict[str, Any],
    one_plane: bool,
) -> tuple[bytes, list[str], jpeg_xmp.Layout | None]:
    """What follows a JPEG's picture, to be written after the new one, and notes on what
    Pillow's encoding cannot keep. The restart interval goes into ``opts``. ``previews``
    are the other pictures its MPF index lists: left out, and what follows the last of
    them kept (None: an index that cannot be read, after whose picture nothing is kept).
    Where bytes after the picture are left out, the file's layout before the fix."""
    stream = jpeg_segments.read_stream(fh)
    notes: list[str] = []
    if stream.restart_interval and _pillow_writes_restarts():
        opts["restart_marker_blocks"] = stream.restart_interval
    elif stream.restart_interval:
        notes.append("restart interval (this version of Pillow writes none)")
    if jpeg_segments.is_arithmetic(stream.frame):
        notes.append("arithmetic coding (written with Huffman coding, the only one Pillow writes)")
    if jpeg_segments.is_arithmetic(stream.frame) or not set(stream.huffman) <= _standard_huffman():
        # Tables of its own (cjpeg -optimize, ImageMagick, cameras), or arithmetic coding:
        # the standard tables would make the file 5 to 10 % larger.
        opts["optimize"] = True
    if not one_plane and len(stream.sampling) == 3 and stream.sampling not in _PILLOW_SAMPLINGS:
        luma, *chroma = stream.sampling
        name = _SAMPLING_NAMES.get(luma) if chroma == [(1, 1), (1, 1)] else None
        named = name or "/".join(f"{h}x{v}" for h, v in stream.sampling)
        notes.append(f"chroma subsampling {named} (written as 4:2:0, which Pillow writes in its place)")
    trailer = b""
    layout = None
    if stream.end is not None:
        fh.seek(stream.end)
        rest = fh.read()
        if jpeg_segments.holds_mpf(header):
            # The pictures an MPF index points at (a preview, an HDR gain map) were made
            # from the picture before the fix, and their index is not written again. What
            # follows the last (a Motion Photo's video, found from the end) stays; with an
            # index that cannot be read, nothing does.
            if previews is None:
                cut = len(rest)
            else:
                last = max((p.start + p.size for p in previews), default=stream.end)
                cut = min(max(last - stream.end, 0), len(rest))
            if cut:
                notes.append(
                    f"the {cut} bytes after the picture's end, which its MPF index points into"
                    " (pictures made from the picture before the fix)"
                )
                layout = jpeg_xmp.Layout(stream.end + len(rest), stream.end, stream.end + cut)
            trailer = rest[cut:]
        else:
            trailer = rest
    return trailer, notes, layout


def _directory(
    tags: TiffImagePlugin.ImageFileDirectory_v2, codes: Iterable[int]
) -> TiffImagePlugin.ImageFileDirectory_v2:
    """The entries of ``codes`` that ``tags`` has, with their stored types."""
    chosen = TiffImagePlugin.ImageFileDirectory_v2()
    for code in codes:
        if code in tags:
            chosen[code] = tags[code]
            if code in tags.tagtype:
                chosen.tagtype[code] = tags.tagtype[code]
    return chosen


def to_pil(loaded: LoadedImage, pixels: RGB8) -> Image.Image:
    """The fixed pixels as a Pillow image in the mode they are written in."""
    if loaded.grey:
        # The level fix writes grey into all three channels; one is enough.
        channel = np.ascontiguousarray(pixels[:, :, 0])
        if loaded.alpha is not None:
            return Image.fromarray(np.dstack([channel, loaded.alpha]))
        return Image.fromarray(channel)
    if loaded.alpha is not None:
        return Image.fromarray(np.dstack([pixels, loaded.alpha]))
    return Image.fromarray(np.ascontiguousarray(pixels))


# A GIF palette's size; the transparent pixels take one of its slots.
_GIF_COLOURS = 256


def _gif_transparent(loaded: LoadedImage) -> npt.NDArray[np.bool_] | None:
    """Where a GIF's pixels are transparent, or None when none is."""
    if loaded.alpha is None:
        return None
    transparent: npt.NDArray[np.bool_] = loaded.alpha == 0
    return transparent if transparent.any() else None


def _gif_clear_background(loaded: LoadedImage) -> bool:
    """Whether a GIF's picture leaves some of its screen to a background that is its
    transparent index (the area shows through): the written file keeps that index for
    its background, though no pixel of the picture has it."""
    blocks = loaded.gif
    if blocks is None or blocks.frame is None or blocks.background_colour is None:
        return False
    if blocks.transparent is None or blocks.background != blocks.transparent:
        return False
    left, top, width, height = blocks.frame
    return not (left == 0 and top == 0 and width >= blocks.screen[0] and height >= blocks.screen[1])


def _gif_background(loaded: LoadedImage, pixels: RGB8) -> tuple[tuple[int, int, int] | str | None, str | None]:
    """What a fixed GIF's background index should name, and a note when it cannot be kept.

    ``"transparent"`` when the old index was the transparent one (that some pixel has, or
    that shows around the picture); else the colour the fix
    gives the old background colour: that of its pixels where the picture has it, or
    the one grey the others bound it to (the fix maps each channel without ever going
    down, so a colour at least as light as one that turned to grey g ends at g or lighter).
    None when there was no background.
    """
    blocks = loaded.gif
    if blocks is None or blocks.background is None or blocks.background_colour is None:
        return None, None
    transparent = _gif_transparent(loaded)
    if blocks.background == blocks.transparent and (transparent is not None or _gif_clear_background(loaded)):
        return "transparent", None
    old = loaded.rgb if transparent is None else loaded.rgb[~transparent]
    new = pixels if transparent is None else pixels[~transparent]
    old = old.reshape(-1, 3)
    new = new.reshape(-1, 3)
    colour = np.array(blocks.background_colour, np.uint8)
    same = (old == colour).all(axis=1)
    if same.any():
        r, g, b = (int(v) for v in new[np.argmax(same)])
        return (r, g, b), None
    if new.size and (new == new[:, :1]).all():
        grey = new[:, 0]
        darker = (old <= colour).all(axis=1)
        lighter = (old >= colour).all(axis=1)
        low = int(grey[darker].max()) if darker.any() else 0
        high = int(grey[lighter].min()) if lighter.any() else 255
        if low == high:
            return (low, low, low), None
    r, g, b = blocks.background_colour
    return None, f"GIF background colour (RGB {r}, {g}, {b}), whose grey after the fix the picture does not tell (index 0 written)"


def left_out(loaded: LoadedImage, pixels: RGB8) -> list[str]:
    """What writing ``pixels`` back in the file's format leaves out of the file."""
    if loaded.format != "GIF":
        return loaded.dropped
    _, note = _gif_background(loaded, pixels)
    return loaded.dropped + ([note] if note else [])


def _gif_palette_image(loaded: LoadedImage, pixels: RGB8) -> tuple[Image.Image, int]:
    """The fixed pixels as a palette image holding every colour exactly, with the
    transparent pixels under an index of their own, and the index of its background.
    Pillow's own conversion of an RGBA picture quantises it (to as few as 16 levels), and
    of an LA one drops the alpha; its writer, given an L image, renumbers the levels."""
    plane = pixels[:, :, :1] if loaded.grey else pixels
    keys = plane.astype(np.uint32) @ np.array([1 << 16, 1 << 8, 1][-plane.shape[2]:], np.uint32)
    alpha = loaded.alpha
    if alpha is not None and not np.isin(alpha, (0, 255)).all():
        raise ImageError("a GIF pixel is either opaque or transparent; this alpha has levels between")
    transparent = _gif_transparent(loaded)
    slot = transparent is not None or _gif_clear_background(loaded)
    opaque_keys = keys if transparent is None else keys[~transparent]
    colours, index = np.unique(opaque_keys, return_inverse=True)
    needed = colours.size + slot
    if needed > _GIF_COLOURS:
        kind = "grey levels" if loaded.grey else "colours"
        extra = ""
        if transparent is not None:
            extra = " and a slot for the transparent pixels"
        elif slot:
            extra = " and a slot for the transparent background around the picture"
        raise ImageError(
            f"the fixed picture needs {colours.size} {kind}{extra}, more than the "
            f"{_GIF_COLOURS} a GIF palette holds; not written rather than written with fewer"
        )
    if transparent is None:
        indices = index.reshape(keys.shape).astype(np.uint8)
    else:
        indices = np.full(keys.shape, colours.size, np.uint8)  # the transparent slot
        indices[~transparent] = index
    if loaded.grey:
        palette = np.repeat(colours.astype(np.uint8)[:, None], 3, axis=1)
    else:
        palette = np.stack([(colours >> 16) & 255, (colours >> 8) & 255, colours & 255], axis=1).astype(np.uint8)
    if slot:
        # The transparent slot keeps the colour it had, for readers that show it.
        if transparent is not None:
            hidden = loaded.rgb[transparent][0]
        else:
            assert loaded.gif is not None and loaded.gif.background_colour is not None
            hidden = np.array(loaded.gif.background_colour, np.uint8)
        palette = np.vstack([palette, hidden[None, :]])
    image = Image.fromarray(np.ascontiguousarray(indices), "P")
    image.putpalette(palette.tobytes())
    if slot:
        image.info["transparency"] = colours.size
    background = 0
    named, _ = _gif_background(loaded, pixels)
    if named == "transparent":
        background = colours.size
    elif isinstance(named, tuple):
        r, g, b = named
        key = r if loaded.grey else r << 16 | g << 8 | b
        found = np.flatnonzero(colours == key)
        background = int(found[0]) if found.size else 0
    return image, background


def _pixels_per_metre(dpi: Any) -> int:
    return int(float(dpi) * 39.3701 + 0.5) % (1 << 32)


def _bmp_with_alpha(pixels: RGB8, alpha: RGB8, dpi: Any) -> bytes:
    """A 32-bit BMP with a version 4 header whose bit fields name the alpha byte.

    Pillow writes RGBA as a plain 32-bit BMP, whose fourth byte readers (Pillow among
    them) take for padding: the alpha would be lost on reading.
    """
    height, width = alpha.shape
    size = width * height * 4  # rows of 4-byte pixels need no padding
    x_dpi, y_dpi = dpi if isinstance(dpi, tuple) and len(dpi) == 2 else (0, 0)  # none given, as in the file
    header = struct.pack(
        "<IiiHHIIIIII4I4s36s3I",
        108, width, height, 1, 32, 3, size,  # 3: BI_BITFIELDS
        # The file's field is signed but Pillow reads it unsigned: its bytes go back as they were.
        _pixels_per_metre(x_dpi), _pixels_per_metre(y_dpi), 0, 0,
        0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000,  # red, green, blue, alpha
        b"BGRs", b"\0" * 36, 0, 0, 0,  # sRGB (written backwards, as the format has it)
    )
    offset = 14 + len(header)
    if offset + size > 0xFFFFFFFF:
        raise ImageError("too large for a BMP file with alpha (4 GiB at most)")
    bgra = np.dstack([pixels[:, :, 2], pixels[:, :, 1], pixels[:, :, 0], alpha])[::-1]  # bottom row first
    return b"BM" + struct.pack("<IHHI", offset + size, 0, 0, offset) + header + bgra.tobytes()


def encode_image(loaded: LoadedImage, pixels: RGB8, out: IO[bytes]) -> None:
    """Writes ``pixels`` to ``out`` in the source's format, keeping its metadata."""
    if loaded.format == "BMP":
        if loaded.alpha is not None:
            data = _bmp_with_alpha(pixels, loaded.alpha, loaded.save_options.get("dpi"))
        else:
            buffer = io.BytesIO()
            to_pil(loaded, pixels).save(buffer, format="BMP", **loaded.save_options)
            data = buffer.getvalue()
        out.write(data if loaded.bmp_colour is None else bmp_header.widen(data, loaded.bmp_colour))
        return
    if loaded.format == "GIF":
        image, background = _gif_palette_image(loaded, pixels)
        # The palette as made: Pillow's optimisation would renumber it under the background.
        options: dict[str, Any] = {**loaded.save_options, "optimize": False}
        if "transparency" in image.info:
            options["transparency"] = image.info["transparency"]
        blocks = loaded.gif or gif_blocks.GifBlocks()
        options["interlace"] = blocks.interlaced
        buffer = io.BytesIO()
        image.save(buffer, format="GIF", **options)
        out.write(gif_blocks.splice(buffer.getvalue(), blocks, background))
        return
    if loaded.format == "TIFF":
        plane = pixels[:, :, 0] if loaded.grey else pixels
        if tiff_strips.takes(plane, loaded.save_options, loaded.tiff_layout, loaded.alpha):
            data = tiff_strips.encode(plane, loaded.save_options, loaded.alpha, loaded.tiff_layout)
            out.write(add_tiff_sub_directories(data, loaded.tiff_sub_directories))
            return
    image = to_pil(loaded, pixels)
    if loaded.format == "TIFF":
        options = dict(loaded.save_options)
        entries: list[tuple[int, int, int, Any, bool]] = []
        tags = options.get("tiffinfo")
        block_tags = [] if tags is None else [code for code in sorted(_TIFF_BLOCK_TAGS) if code in tags]
        if tags is not None and loaded.tiff_layout is not None and loaded.tiff_layout.byteorder == ">":
            # Pillow writes little-endian: the LONGs of a big-endian file's block, as stored,
            # would not be the same numbers, so the bytes go as UNDEFINED.
            tags = _directory(tags, tags)
            for code in block_tags:
                if tags.tagtype.get(code) == TiffTags.LONG:
                    tags.tagtype[code] = TiffTags.UNDEFINED
            options["tiffinfo"] = tags
        if tags is not None and (block_tags or any(code in tags for code in TIFF_AS_STORED_TAGS)):
            # libtiff, behind Pillow's writer, takes the rationals as floats (313/1000 comes
            # back as 10502537/33554432), garbles PageNumber's second value, writes no tag it
            # does not know, and neither writer keeps a block's type (an UNDEFINED Photoshop
            # block comes out BYTE, LONGs held as bytes are not taken): these go into the
            # written directory afterwards, as stored.
            stored = [*TIFF_AS_STORED_TAGS, *block_tags]
            entries = [
                tiff_strips.extratag(code, tags.tagtype.get(code, TiffTags.ASCII), tags[code])
                for code in stored
                if code in tags
            ]
            options["tiffinfo"] = _directory(tags, [code for code in tags if code not in stored])
        if entries or loaded.tiff_sub_directories:
            buffer = io.BytesIO()
            image.save(buffer, format="TIFF", **options)
            data = add_entries(buffer.getvalue(), entries)
            out.write(add_tiff_sub_directories(data, loaded.tiff_sub_directories))
            return
    if loaded.format == "PNG" and (loaded.png_chunks or loaded.png_interlaced):
        from varnelle_cli import png_chunks

        buffer = io.BytesIO()
        image.save(buffer, format="PNG", **loaded.save_options)
        data = buffer.getvalue()
        if loaded.png_interlaced:
            data = png_chunks.interlace(data, image, loaded.save_options.get("compress_level", 6))
        out.write(png_chunks.splice(data, loaded.png_chunks))
        return
    if loaded.format == "JPEG":
        spliced = jpeg_segments.Spliced(out, loaded.jpeg_segments)
        image.save(spliced, format="JPEG", **loaded.save_options)
        spliced.finish()
        out.write(loaded.jpeg_trailer)
        return
    image.save(out, format=loaded.format, **loaded.save_options)


# ---------------------------------------------------------------- the words of a damaged file
#
# Pillow says "image file is truncated", "Truncated File Read" or "broken data stream when
# reading image file" whatever the format, and names neither the part of the file nor its
# size; the codecs of the 16-bit path say "PngError: IDAT: incorrect data check".
# explain_damage looks at the file itself for the damage behind such words and says what it
# is; None where it finds none, and the library's words then stand.

# Pillow's words for a file that ends before its decoder or its parser is done.
_RUNS_OUT = re.compile(r"^(image file is truncated|Truncated File Read|truncated PNG file)\b")
# Pillow's words for data its decoder cannot follow (the codec's status, then "when reading").
_UNDECODABLE = re.compile(
    r"^(broken data stream|unrecognized data stream contents|buffer overrun|decoding error)"
    r" when reading image file$"
)
_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_TIFF_SIGNATURES = (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")
# The chunks whose data Pillow needs at least so many bytes of ("Truncated gAMA chunk").
_PNG_LEAST = {b"IHDR": 13, b"gAMA": 4, b"cHRM": 32, b"sRGB": 1, b"pHYs": 9}
# The largest chunk whose checksum is checked here (a text or profile chunk before the pixels).
_MOST_CHECKED = 1 << 26
# BMP header sizes Pillow reads, bits per pixel and compressions a BMP may have.
_BMP_HEADERS = (12, 40, 52, 56, 64, 108, 124)
_BMP_BITS = (1, 2, 4, 8, 16, 24, 32)
_BMP_COMPRESSIONS = {0: "none", 1: "RLE8", 2: "RLE4", 3: "bit fields", 4: "JPEG", 5: "PNG", 6: "alpha bit fields"}
# TIFF types: integers a size may be stored as, and the names of all.
_TIFF_TYPES = {
    1: "BYTE", 2: "ASCII", 3: "SHORT", 4: "LONG", 5: "RATIONAL", 6: "SBYTE", 7: "UNDEFINED",
    8: "SSHORT", 9: "SLONG", 10: "SRATIONAL", 11: "FLOAT", 12: "DOUBLE", 13: "IFD", 16: "LONG8",
    17: "SLONG8", 18: "IFD8",
}
_TIFF_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8, 13: 4, 16: 8, 17: 8, 18: 8}
_SIGNED = {6: "b", 8: "h", 9: "i", 17: "q"}
_UNSIGNED = {1: "B", 3: "H", 4: "I", 13: "I", 16: "Q", 18: "Q"}
_SIZE_TAGS = {256: "ImageWidth", 257: "ImageLength"}
_POINTER_TAGS = {330: "SubIFDs", 34665: "EXIF", 34853: "GPS"}
# More entries than tifffile takes in one directory, and directories followed at most.
_MOST_ENTRIES = 4096
_MOST_DIRECTORIES = 64


def explain_damage(path: Path, exc: BaseException) -> str | None:
    """What is damaged in the file at ``path``, which failed to read with ``exc``, in words
    fit for the user ("damaged PNG: its IDAT chunk runs past the end of the file (...)");
    None when ``exc`` is not a library's word for damage, or no damage behind it is found."""
    if isinstance(exc, MemoryError) or type(exc).__module__.startswith("varnelle_cli"):
        return None
    if isinstance(exc, OSError) and exc.errno is not None and exc.errno != errno.EINVAL:
        return None  # the system's: a file that cannot be read, not a damaged one
    try:
        with open_regular(path) as fh:
            size = os.fstat(fh.fileno()).st_size
            head = fh.read(16)
            text = str(exc)
            if head.startswith(_PNG_SIGNATURE):
                return _png(fh, size, exc, text)
            if head.startswith(b"\xff\xd8"):
                return _jpeg(fh, size, text)
            if head[:4] in _TIFF_SIGNATURES:
                return _tiff(fh, size, exc, text)
            if head[:2] == b"BM":
                return _bmp(fh, size, exc, text)
            if head[:6] in (b"GIF87a", b"GIF89a"):
                return _gif(fh, head, size, exc, text)
    except Exception:  # noqa: BLE001 - the file's own words could not be found: the library's stand
        return None
    return None


def _common(fmt: str, size: int, text: str) -> str | None:
    """Pillow's words for running out of data or for data its decoder cannot follow."""
    if _RUNS_OUT.match(text):
        return f"damaged {fmt}: its data runs past the end of the file (of {size} bytes)"
    undecodable = _UNDECODABLE.match(text)
    if undecodable:
        return f"damaged {fmt}: its picture's data cannot be decoded ({undecodable[1]})"
    return None


# ---------------------------------------------------------------- PNG


def _png(fh: IO[bytes], size: int, exc: BaseException, text: str) -> str | None:
    if type(exc).__name__ in ("PngError", "ChunkError", "FormatError") and text:
        # The 16-bit path's decoders: libpng's words (through imagecodecs), pypng's.
        text = text.removeprefix(f"{type(exc).__name__}: ")
        crc = re.match(r"^(\w{4}): CRC error$", text) or re.match(r"^Checksum error in (\w{4}) chunk", text)
        if crc:
            return f"damaged PNG: its {crc[1]} chunk does not match its checksum (CRC)"
        return f"damaged PNG: its picture's data cannot be decoded ({text})"
    from varnelle_cli import png_chunks

    unopened = isinstance(exc, UnidentifiedImageError)
    whole = False  # the chunks hold together up to their IEND chunk
    for kind, at, length in png_chunks.walk(fh):
        if not kind.isalpha():
            return f"damaged PNG: the chunk at byte {at} has no type, where four letters belong (its bytes {kind.hex(' ').upper()})"
        name = kind.decode("ascii")
        if at + 12 + length > size:
            return (
                f"damaged PNG: its {name} chunk runs past the end of the file "
                f"(bytes {at} to {at + 12 + length}, of a file of {size} bytes)"
            )
        least = _PNG_LEAST.get(kind)
        if least is not None and length < least and f"Truncated {name} chunk" in text:
            return f"damaged PNG: its {name} chunk holds {length} bytes, where {least} belong"
        if kind == b"IEND":
            whole = True
            break
        if unopened and kind != b"IDAT" and length < _MOST_CHECKED:
            # Pillow checks the chunks before the picture's data as it opens the file.
            stored = fh.read(length + 4)
            if zlib.crc32(kind + stored[:-4]) != int.from_bytes(stored[-4:], "big"):
                return f"damaged PNG: its {name} chunk does not match its checksum (CRC)"
    if not whole and (unopened or _RUNS_OUT.match(text)):
        return f"damaged PNG: the file ends after {size} bytes, before its IEND chunk"
    if unopened:
        return None
    checksum = re.match(r"^broken PNG file \((?:bad|incomplete) header checksum in b'(\w{4})'\)$", text)
    if checksum:
        return f"damaged PNG: its {checksum[1]} chunk does not match its checksum (CRC)"
    if text.startswith("broken PNG file"):
        return "damaged PNG: its chunks cannot be followed"
    return _common("PNG", size, text)


# ---------------------------------------------------------------- JPEG


def _jpeg(fh: IO[bytes], size: int, text: str) -> str | None:
    runs_out = bool(_RUNS_OUT.match(text))
    if not (runs_out or _UNDECODABLE.match(text) or text == "cannot load this image"):
        return None
    fh.seek(0)
    data = fh.read()
    # Followed marker by marker through its scans, as a TIFF's JPEG strips are.
    fault = tiff_segments.scan_fault(data)
    past = re.match(r"^its JPEG data holds a segment \(marker (0x[0-9A-F]{2})\) that runs past its end$", fault or "")
    if past:
        return f"damaged JPEG: its segment with marker {past[1]} runs past the end of the file (of {size} bytes)"
    if fault == "its JPEG data ends before its end-of-image marker" or (runs_out and not data.endswith(b"\xff\xd9")):
        return f"damaged JPEG: the file ends after {size} bytes, before its picture's end-of-image marker"
    if fault is not None and not runs_out:
        return "damaged JPEG: " + fault.replace("its JPEG data", "the file")
    if text == "cannot load this image":
        return "damaged JPEG: its header gives no picture data that can be decoded"
    return _common("JPEG", size, text)


# ---------------------------------------------------------------- GIF


def _gif(fh: IO[bytes], head: bytes, size: int, exc: BaseException, text: str) -> str | None:
    if isinstance(exc, UnidentifiedImageError) and len(head) >= 11:
        flags = head[10]
        end = 13 + (3 << ((flags & 7) + 1) if flags & 0x80 else 0)  # the screen, its colour table
        if size < end:
            return f"damaged GIF: the file ends after {size} bytes, inside its header (which with its colour table runs to byte {end})"
        return None
    # A picture of no pixels, or more than its data can hold: Pillow 12 reads the first
    # as its screen's fill, and runs out of data in it.
    return gif_blocks.size_fault(fh) or _common("GIF", size, text)


# ---------------------------------------------------------------- BMP


def _bmp(fh: IO[bytes], size: int, exc: BaseException, text: str) -> str | None:
    fh.seek(0)
    head = fh.read(14 + 40)
    if len(head) < 18:
        cut = _RUNS_OUT.match(text) or isinstance(exc, UnidentifiedImageError)
        return f"damaged BMP: the file ends after {size} bytes, inside its header" if cut else None
    (header,) = struct.unpack_from("<I", head, 14)
    if text.startswith("Unsupported BMP header type"):
        known = ", ".join(map(str, _BMP_HEADERS))
        return f"damaged BMP: its header gives its own size as {header} bytes, which no BMP header has ({known})"
    if header not in _BMP_HEADERS or len(head) < 14 + min(header, 40):
        return f"damaged BMP: the file ends after {size} bytes, inside its header" if _RUNS_OUT.match(text) else None
    if header == 12:
        width, height, _, bits = struct.unpack_from("<HHHH", head, 18)  # unsigned, as Pillow reads them
        compression = 0
    else:
        width, height, _, bits, compression = struct.unpack_from("<iiHHI", head, 18)
    if text.startswith("Unsupported BMP pixel depth"):
        return f"damaged BMP: its header gives {bits} bits per pixel, which no BMP has"
    if text.startswith("Unsupported BMP compression"):
        name = _BMP_COMPRESSIONS.get(compression)
        if name in ("JPEG", "PNG"):
            return f"BMP holding a {name} picture, which Pillow does not read"
        return f"damaged BMP: its header gives compression {compression}, which names no BMP compression"
    if not _RUNS_OUT.match(text):
        return _common("BMP", size, text)
    (offset,) = struct.unpack_from("<I", head, 10)
    if 14 + header > size or offset > size:
        return f"damaged BMP: the file ends after {size} bytes, inside its header"
    if compression in (0, 3, 6) and bits in _BMP_BITS and width > 0:
        end = offset + (width * bits + 31) // 32 * 4 * abs(height)
        if end > size:
            return f"damaged BMP: its pixels run past the end of the file (bytes {offset} to {end}, of a file of {size} bytes)"
    return _common("BMP", size, text)


# ---------------------------------------------------------------- TIFF


def _tiff(fh: IO[bytes], size: int, exc: BaseException, text: str) -> str | None:
    fault = _tiff_directory_fault(fh, size, exc, text)
    if fault is not None:
        return f"damaged TIFF: {fault}"
    if _RUNS_OUT.match(text):
        fault = tiff_segments.segment_fault(fh, 0, decode=False)
        return f"damaged TIFF: {fault}" if fault is not None else _common("TIFF", size, text)
    return _common("TIFF", size, text)


def _tiff_directory_fault(fh: IO[bytes], size: int, exc: BaseException, text: str) -> str | None:
    """What is wrong with the TIFF's directories that the failure ``exc`` comes from: more
    entries than the file holds or a reader takes, a picture size of a type no reader takes,
    a pointer to a sub-directory at no place in the file."""
    fh.seek(0)
    head = fh.read(16)
    order = "<" if head[:2] == b"II" else ">"
    big = head[2:4] in (b"+\0", b"\0+")
    count_format, entry_size, value_size = ("Q", 20, 8) if big else ("H", 12, 4)
    count_size = struct.calcsize(count_format)
    (offset,) = struct.unpack_from(order + ("Q" if big else "I"), head, 8 if big else 4)
    unopened = isinstance(exc, UnidentifiedImageError)
    entries_words = unopened or any(
        words in text
        for words in ("suspicious number of tags", "corrupted tag list", "corrupted IFD structure", "Missing dimensions")
    )
    size_words = text == "Invalid dimensions"
    seek_words = (isinstance(exc, OSError) and exc.errno == errno.EINVAL) or "negative seek" in text or isinstance(exc, OverflowError)
    seen: set[int] = set()
    for number in range(_MOST_DIRECTORIES):
        if unopened and number == 0 and offset + count_size > size:
            # Where libtiff and ImageMagick write it, after the pixels: a file cut short loses it.
            return f"its first directory's offset ({offset}) lies past the end of the file (of {size} bytes)"
        if not offset or offset in seen or offset + count_size > size:
            return None
        seen.add(offset)
        fh.seek(offset)
        (count,) = struct.unpack(order + count_format, fh.read(count_size))
        end = offset + count_size + count * entry_size + value_size
        which = "first directory" if number == 0 else f"directory {number + 1}"
        if entries_words and (end > size or count > _MOST_ENTRIES):
            where = f"its {which} (at byte {offset}) gives {count} entries"
            if end > size:
                return f"{where}, which run past the end of the file (bytes {offset} to {end}, of a file of {size} bytes)"
            return f"{where}, more than the {_MOST_ENTRIES} a TIFF reader takes"
        if end > size:
            return None
        block = fh.read(count * entry_size + value_size)
        for i in range(count):
            code, kind = struct.unpack_from(order + "HH", block, i * entry_size)
            (many,) = struct.unpack_from(order + ("Q" if big else "I"), block, i * entry_size + 4)
            field = block[i * entry_size + 4 + value_size : (i + 1) * entry_size]
            type_name = _TIFF_TYPES.get(kind, f"unknown type {kind}")
            if size_words and code in _SIZE_TAGS and (kind not in (3, 4, 16) or many != 1):
                stored = f"{'an' if type_name[0] in 'AEIOU' else 'a'} {type_name} (type {kind})" if kind not in (3, 4, 16) else f"{many} values"
                return f"its {_SIZE_TAGS[code]} is stored as {stored}, where one SHORT or LONG belongs"
            if seek_words and code in _POINTER_TAGS and many >= 1:
                value = _first_value(fh, order, kind, field, big)
                if value is not None and not 0 <= value < size:
                    return f"its {_POINTER_TAGS[code]} pointer ({code}) holds {value}, which is no place in the file (of {size} bytes)"
        (offset,) = struct.unpack_from(order + ("Q" if big else "I"), block, count * entry_size)
    return None


def _first_value(fh: IO[bytes], order: str, kind: int, field: bytes, big: bool) -> int | None:
    """The first value of an integer entry (its ``field``, the value or where it is), or None."""
    letter = _SIGNED.get(kind) or _UNSIGNED.get(kind)
    if letter is None:
        return None
    width = _TIFF_SIZES[kind]
    if width > len(field):
        (where,) = struct.unpack(order + ("Q" if big else "I"), field)
        fh.seek(where)
        field = fh.read(width)
        if len(field) < width:
            return None
    (value,) = struct.unpack_from(order + letter, field)
    return int(value)
