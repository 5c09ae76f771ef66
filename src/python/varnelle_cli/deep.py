"""16-bit TIFF and PNG files, read and written at full precision.

Pillow reads 16-bit-per-channel RGB only at 8 bits per channel, so masters
scanned at 16 bits go through this module instead: ``tifffile`` for TIFF and
``imagecodecs`` (libpng) for PNG, with ``pypng`` to read the rare interlaced PNG
(libpng's whole-image reader does not de-interlace without complaining on
stderr); an interlaced PNG is written back interlaced, pass by pass.

Handled here: 16-bit unsigned grey (with or without alpha) and 16-bit RGB
(with or without alpha), single-image files. The pixels are held as
``(H, W, 3)`` uint16 (grey repeated into R, G and B, as the 8-bit path does),
alpha set aside, and written back in the file's own layout.

Metadata kept, following the rules of the 8-bit path:

- TIFF: compression (and predictor, tiling, planar layout, byte order),
  resolution, ICC profile (while it describes the written colour space),
  orientation, the descriptive tags (description, make, model, software,
  date/time, artist, copyright, host computer, document and page name, XMP,
  IPTC, Photoshop), white point, primary chromaticities and page number, and the other
  still-true tags of the 8-bit path (position, rating, titles, GeoTIFF); any other tag is
  named in the note. The ExtraSamples meaning of an alpha channel is kept.
- PNG: text chunks (tEXt, zTXt, iTXt), eXIf, colour chunks (gAMA, cHRM,
  sRGB, iCCP, cICP, mDCv, cLLi), pHYs, bKGD, oFFs, sCAL, and every unknown
  chunk the format marks safe to copy. A tRNS transparent value becomes an
  alpha channel (the stretch moves the pixel values it names); sBIT, hIST,
  sPLT, pCAL, tIME and unknown chunks marked unsafe to copy are dropped, and
  the file's note says so.
"""

from __future__ import annotations

import io
import os
import struct
import zlib
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from varnelle_cli.images import (
    ORIENTATION,
    TIFF_COLOUR_AND_PAGE_TAGS,
    TIFF_DESCRIPTIVE_TAGS,
    TIFF_STILL_TRUE_TAGS,
    check_segments,
    open_regular,
    tiff_tags_left_out,
    turning,
)
from varnelle_cli import tiff_pages, tiff_segments
from varnelle_cli.output import READ_CHANGED_MESSAGE, FileIdentity, changed_while_read, file_identity
from varnelle_cli.tiff_directory import RESOLUTION_TAGS, drop_entries, entry_codes, resolution_damage
from varnelle_cli.tiff_strips import STRIP_BYTES

U16 = npt.NDArray[np.uint16]
U8 = npt.NDArray[np.uint8]

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
TIFF_SIGNATURES = (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+")

# TIFF tags copied as they are (the resolution goes through tifffile's own arguments).
TIFF_KEEP_TAGS = (*TIFF_DESCRIPTIVE_TAGS, *TIFF_COLOUR_AND_PAGE_TAGS, *TIFF_STILL_TRUE_TAGS, ORIENTATION)
_TIFF_ASCII = 2
_TIFF_UNDEFINED = 7
# Lossless compressions written back as they were; any other (JPEG 2000, JPEG XL, ...) is
# written with Deflate, which loses nothing of the fixed samples.
_TIFF_WRITABLE = frozenset({1, 5, 8, 32773, 32946, 50000, 34925})  # none, LZW, Deflate x2, PackBits, Zstd, LZMA
_TIFF_ICC = 34675
# Descriptive and colour chunks still true after a change of tones.
PNG_KEEP_CHUNKS = frozenset(
    {
        b"tEXt", b"zTXt", b"iTXt", b"eXIf",
        b"gAMA", b"cHRM", b"sRGB", b"iCCP", b"cICP", b"mDCv", b"cLLi",
        b"pHYs", b"bKGD", b"oFFs", b"sCAL",
    }
)
# Chunks that describe the old pixel values or the old file.
PNG_DROP_CHUNKS = frozenset({b"sBIT", b"hIST", b"sPLT", b"pCAL", b"tIME", b"tRNS"})
_PNG_GREY_TYPES = {0: False, 4: True}  # colour type -> has alpha
_PNG_RGB_TYPES = {2: False, 6: True}


class DeepError(Exception):
    """A 16-bit file that cannot be handled, with a message fit for the user."""


@dataclass
class PngChunk:
    kind: bytes
    data: bytes
    after_data: bool
    """The chunk came after the image data (text may); it goes back there."""


@dataclass
class DeepImage:
    """One 16-bit picture and what is needed to write it back in its own format."""

    rgb: U16
    """``(H, W, 3)`` uint16 pixels, C-contiguous; grey files repeat the grey in R, G and B."""
    alpha: U16 | None
    """``(H, W)`` alpha channel set aside, or None."""
    grey: bool
    format: str
    """``"TIFF"`` or ``"PNG"``."""
    notes: list[str] = field(default_factory=list)
    """What could not be kept as it was (dropped chunks, a changed layout)."""
    tiff: dict[str, Any] = field(default_factory=dict)
    """TIFF: tifffile ``write`` arguments that keep the file's layout and tags."""
    png_chunks: list[PngChunk] = field(default_factory=list)
    interlaced: bool = False
    """PNG: stored with Adam7 interlacing, and written back so."""
    read_as: FileIdentity | None = None
    """The file the samples were read from, as it was opened (``--in-place`` replaces only that)."""
    ifd_offset: int | None = None
    """TIFF: where the picture's directory is (after a preview, it is not the first)."""


def orientation(image: DeepImage) -> int | None:
    """The TIFF's Orientation kept for writing (2 to 8), or None."""
    for code, _, _, value, _ in image.tiff.get("extratags", ()):
        if code == ORIENTATION:
            return turning(value[0] if isinstance(value, (tuple, list)) and value else value)
    return None


def to_eight(values: npt.NDArray[np.uint16]) -> U8:
    """Each 16-bit value divided by 257, rounded (65535 -> 255; no value falls on a half)."""
    flat = np.ascontiguousarray(values).reshape(-1)
    out = np.empty(flat.shape, dtype=np.uint8)
    # In slices, so that the 32-bit intermediate of a large master stays small.
    step = 1 << 20
    for start in range(0, flat.size, step):
        wide = flat[start : start + step].astype(np.uint32)
        wide += 128
        wide //= 257
        out[start : start + step] = wide
    return out.reshape(values.shape)


def eight_bit_view(image: DeepImage) -> U8:
    """The picture as the ``(H, W, 3)`` uint8 array the decision is taken on."""
    return np.ascontiguousarray(to_eight(image.rgb))


# ---------------------------------------------------------------- sniffing


def sniff(path: Path) -> str | None:
    """``"TIFF"`` or ``"PNG"`` for a 16-bit file this module handles, else None.

    Reads only the header (PNG) or the first image directory (TIFF); a damaged file
    is left to the 8-bit path, which reports it. A file that cannot be read raises
    OSError (or ImageError when it is no regular file): a master that fails one read
    must fail, not go the 8-bit way.
    """
    with open_regular(path) as fh:
        head = fh.read(33)
    if head.startswith(PNG_SIGNATURE):
        if len(head) < 33 or head[12:16] != b"IHDR":
            return None
        depth, colour = head[24], head[25]
        if depth == 16 and colour in (0, 2, 4, 6):
            return "PNG"
        return None
    if head[:4] in TIFF_SIGNATURES:
        try:
            return "TIFF" if _tiff_layout(path) is not None else None
        except OSError:
            raise
        except Exception:  # tifffile raises many kinds on damaged files; Pillow reports them
            return None
    return None


def header_size(path: Path) -> tuple[int, int]:
    """Width and height of a file :func:`sniff` named, from its header, before any decoding
    (Pillow opens no 16-bit grey TIFF with alpha, so its size check cannot be used)."""
    import tifffile

    with open_regular(path) as fh:
        head = fh.read(24)
        if head.startswith(PNG_SIGNATURE):
            width, height = struct.unpack(">II", head[16:24])
            return int(width), int(height)
        fh.seek(0)
        main = tiff_pages.survey(fh).main
        fh.seek(0)
        with tifffile.TiffFile(fh) as tif:
            page = tiff_pages.picture(tif, main)
            check_segments(page)
            return int(page.imagewidth), int(page.imagelength)


def size_fault(path: Path) -> str | None:
    """Why the size a TIFF :func:`sniff` named declares is damage rather than a large
    picture (its strips cannot hold it), as a message; None when it is not, or for a PNG."""
    with open_regular(path) as fh:
        if fh.read(4) not in TIFF_SIGNATURES:
            return None
        fh.seek(0)
        main = tiff_pages.survey(fh).main
        fault = tiff_segments.size_fault(fh, main)
    return None if fault is None else f"damaged TIFF: {fault}"


# ---------------------------------------------------------------- TIFF


@dataclass
class _TiffLayout:
    grey: bool
    alpha: bool
    premultiplied: bool = False
    white_is_zero: bool = False


def _tiff_layout(path: Path) -> _TiffLayout | None:
    import tifffile

    with open_regular(path) as fh:
        try:
            main = tiff_pages.survey(fh).main
        except tiff_pages.PagesError:
            return None  # several pages: the 8-bit path refuses them in its words
        fh.seek(0)
        with tifffile.TiffFile(fh) as tif:
            return _page_layout(tiff_pages.picture(tif, main))


def _page_layout(page: Any) -> _TiffLayout | None:
    import tifffile

    if page.bitspersample != 16 or page.sampleformat != tifffile.SAMPLEFORMAT.UINT:
        return None
    if page.is_subsampled or page.imagedepth != 1:
        return None
    extras = len(page.extrasamples)
    colour = page.samplesperpixel - extras
    if extras > 1:
        return None
    premultiplied = extras == 1 and int(page.extrasamples[0]) == 1  # associated alpha
    if page.photometric in (tifffile.PHOTOMETRIC.MINISBLACK, tifffile.PHOTOMETRIC.MINISWHITE) and colour == 1:
        white_is_zero = page.photometric == tifffile.PHOTOMETRIC.MINISWHITE
        return _TiffLayout(grey=True, alpha=extras == 1, premultiplied=premultiplied, white_is_zero=white_is_zero)
    if page.photometric == tifffile.PHOTOMETRIC.RGB and colour == 3:
        return _TiffLayout(grey=False, alpha=extras == 1, premultiplied=premultiplied)
    return None


def _icc_space(profile: bytes) -> bytes:
    # Bytes 16..19 of an ICC header name the profile's colour space.
    return profile[16:20] if len(profile) >= 20 else b""


def _read_tiff(path: Path) -> DeepImage:
    import tifffile

    with open_regular(path) as fh:
        try:
            pages = tiff_pages.survey(fh)
        except tiff_pages.PagesError as exc:
            raise DeepError(str(exc)) from None
    with open_regular(path) as fh, tifffile.TiffFile(fh) as tif:
        read_as = file_identity(os.fstat(fh.fileno()))
        page = tiff_pages.picture(tif, pages.main)
        check_segments(page)
        layout = _page_layout(page)
        if layout is None:
            raise DeepError("not a 16-bit grey or RGB TIFF")
        if layout.premultiplied:
            # The stretch of colours multiplied by their alpha would darken every part
            # that is not opaque; dividing first and multiplying back would round twice.
            raise DeepError("colours premultiplied by their alpha (associated alpha) are not handled")
        ended = tiff_segments.past_end(page, os.fstat(fh.fileno()).st_size)
        if ended is not None:
            raise DeepError(f"damaged TIFF: {ended}")
        try:
            data = page.asarray()
        except MemoryError:
            raise
        except Exception:
            # The codec's bare words ("LIBDEFLATE_BAD_DATA"): say what is damaged, and where.
            fault = tiff_segments.segment_fault(fh, pages.main, every=True)
            if fault is None:
                raise
            raise DeepError(f"damaged TIFF: {fault}") from None
        # Planar files come as (S, H, W); bring the samples last.
        if page.axes.startswith("S"):
            data = np.moveaxis(data, 0, -1)
        if data.ndim == 2:
            data = data[:, :, None]
        raw = tif.filehandle

        def stored(code: int) -> Any:
            tag = page.tags.get(code)
            return None if tag is None else tag.value

        left = [*pages.dropped]
        unlisted = tiff_tags_left_out(entry_codes(raw, int(page.offset)), stored, 16, int(page.photometric))
        if unlisted:
            left.append(unlisted)
        notes: list[str] = ["dropped " + ", ".join(left)] if left else []
        extratags: list[tuple[int, int, int, Any, bool]] = []
        for code in TIFF_KEEP_TAGS:
            tag = page.tags.get(code)
            if tag is None:
                continue
            if tag.dtype == _TIFF_ASCII:
                # The bytes as stored: tifffile's str would refuse anything beyond ASCII.
                raw.seek(tag.valueoffset)
                value: Any = raw.read(tag.valuebytecount).rstrip(b"\x00")
                extratags.append((code, _TIFF_ASCII, 0, value, True))
            else:
                extratags.append((code, int(tag.dtype), tag.count, tag.value, True))
        options: dict[str, Any] = {
            "byteorder": tif.byteorder,
            "bigtiff": tif.is_bigtiff,
            "photometric": ("miniswhite" if layout.white_is_zero else "minisblack") if layout.grey else "rgb",
            "planarconfig": "separate" if page.planarconfig == tifffile.PLANARCONFIG.SEPARATE else "contig",
            "extratags": extratags,
        }
        if layout.alpha:
            options["extrasamples"] = tuple(int(e) for e in page.extrasamples)
        icc = page.tags.get(_TIFF_ICC)
        if icc is not None:
            profile = bytes(icc.value)
            if _icc_space(profile) == (b"GRAY" if layout.grey else b"RGB "):
                # As a tag: tifffile's iccprofile argument is newer than the oldest release taken.
                extratags.append((_TIFF_ICC, _TIFF_UNDEFINED, len(profile), profile, True))
            else:
                notes.append("dropped ICC profile of another colour space")
        held = {code: _stored_values(page.tags[code]) for code in RESOLUTION_TAGS if code in page.tags}
        damage = resolution_damage(held)
        if damage is not None:
            notes.append(f"dropped damaged resolution ({damage})")
        elif 282 in held and 283 in held:
            options["resolution"] = (held[282][0], held[283][0])
            options["resolutionunit"] = int(held[296][0]) if held.get(296) else 2
        compression = int(page.compression)
        if compression not in _TIFF_WRITABLE:
            name = getattr(page.compression, "name", str(compression))
            notes.append(f"written with Deflate compression instead of {name}")
            compression = int(tifffile.COMPRESSION.ADOBE_DEFLATE)
        if compression != tifffile.COMPRESSION.NONE:
            options["compression"] = compression
            if page.predictor == tifffile.PREDICTOR.HORIZONTAL:
                options["predictor"] = int(page.predictor)
        if page.is_tiled and (page.tilelength % 16 or page.tilewidth % 16):
            # tifffile's writer refuses such tiles ("invalid tile shape"): strips, as the
            # 8-bit path writes them, of about the same size.
            notes.append(
                f"dropped {page.tilewidth} x {page.tilelength} tiles, whose sides are not multiples of 16 "
                "as TIFF requires (written in strips)"
            )
            row = page.imagewidth * (1 if page.planarconfig == tifffile.PLANARCONFIG.SEPARATE else page.samplesperpixel) * 2
            options["rowsperstrip"] = max(1, STRIP_BYTES // row)
        elif page.is_tiled:
            options["tile"] = (page.tilelength, page.tilewidth)
        elif page.rowsperstrip and page.rowsperstrip < page.imagelength:
            options["rowsperstrip"] = page.rowsperstrip
        if changed_while_read(fh.fileno(), read_as):
            raise DeepError(READ_CHANGED_MESSAGE)
    data = np.asarray(data, dtype=np.uint16)
    if layout.white_is_zero:
        # Stored 0 is white: the fix works on grey levels, so it sees them turned round
        # (and they are turned back as they are written).
        data = data.copy()
        data[:, :, 0] = 65535 - data[:, :, 0]
    image = _from_channels(data, layout.grey, layout.alpha, "TIFF", notes, tiff=options)
    image.read_as = read_as
    image.ifd_offset = int(page.offset)
    return image


def _stored_values(tag: Any) -> tuple[Any, ...]:
    """The values of a tifffile tag as a tuple, rationals as numerator, denominator pairs."""
    value = tag.value
    values = tuple(value) if isinstance(value, (tuple, list)) else (value,)
    if tag.dtype in (5, 10):  # RATIONAL, SRATIONAL: tifffile gives the numbers flat
        return tuple(zip(values[::2], values[1::2]))
    return values


def _from_channels(
    data: U16,
    grey: bool,
    alpha: bool,
    fmt: str,
    notes: list[str],
    tiff: dict[str, Any] | None = None,
    png_chunks: list[PngChunk] | None = None,
) -> DeepImage:
    colour = data[:, :, :1] if grey else data[:, :, :3]
    rgb = np.repeat(colour, 3, axis=2) if grey else np.ascontiguousarray(colour)
    a = np.ascontiguousarray(data[:, :, -1]) if alpha else None
    return DeepImage(
        rgb=np.ascontiguousarray(rgb, dtype=np.uint16),
        alpha=a,
        grey=grey,
        format=fmt,
        notes=notes,
        tiff=tiff or {},
        png_chunks=png_chunks or [],
    )


def _channels(image: DeepImage, pixels: U16, depth: int) -> npt.NDArray[Any]:
    """The ``(H, W, S)`` samples to write: grey or RGB, then alpha, at ``depth`` bits."""
    colour = pixels[:, :, :1] if image.grey else pixels
    if image.tiff.get("photometric") == "miniswhite":
        colour = 65535 - colour
    parts = [colour] if image.alpha is None else [colour, image.alpha[:, :, None]]
    out = np.concatenate(parts, axis=2) if len(parts) > 1 else colour
    if depth == 8:
        return np.ascontiguousarray(to_eight(out))
    return np.ascontiguousarray(out, dtype=np.uint16)


def _encode_tiff(image: DeepImage, pixels: U16, depth: int) -> bytes:
    import tifffile

    data = _channels(image, pixels, depth)
    opts = dict(image.tiff)
    byteorder = opts.pop("byteorder", "<")
    bigtiff = bool(opts.pop("bigtiff", False)) or data.nbytes > 2**32 - 2**25
    if image.grey and image.alpha is None:
        data = data[:, :, 0]
    if opts.get("planarconfig") == "separate" and data.ndim == 3:
        data = np.ascontiguousarray(np.moveaxis(data, -1, 0))
    out = io.BytesIO()
    with tifffile.TiffWriter(out, byteorder=byteorder, bigtiff=bigtiff) as writer:
        writer.write(data, software=False, metadata=None, **opts)
    if "resolution" not in opts:
        with out.getbuffer() as view:
            drop_entries(view, RESOLUTION_TAGS)
    return out.getvalue()


# ---------------------------------------------------------------- PNG


def _png_chunks(blob: bytes) -> list[tuple[bytes, bytes, bool]]:
    """(type, data, CRC good) for every chunk up to IEND."""
    if not blob.startswith(PNG_SIGNATURE):
        raise DeepError("not a PNG file")
    chunks: list[tuple[bytes, bytes, bool]] = []
    pos = len(PNG_SIGNATURE)
    while pos + 12 <= len(blob):
        (length,) = struct.unpack(">I", blob[pos : pos + 4])
        kind = blob[pos + 4 : pos + 8]
        if not kind.isalpha():
            # libpng refuses such a chunk with a message its Python binding cannot decode.
            raise DeepError(f"PNG chunk type {kind!r} at offset {pos + 4} is not four letters: the file is damaged")
        if (kind == b"IHDR") != (not chunks):
            # libpng refuses these too, in words its binding cannot decode.
            where = "a second time" if kind == b"IHDR" else "before the IHDR chunk"
            raise DeepError(
                f"PNG chunk {kind.decode('latin-1')!r} at offset {pos + 4} comes {where}: the file is damaged"
            )
        end = pos + 12 + length
        if end > len(blob):
            raise DeepError(f"PNG chunk {kind.decode('latin-1')!r} runs past the end of the file")
        data = blob[pos + 8 : pos + 8 + length]
        (crc,) = struct.unpack(">I", blob[end - 4 : end])
        chunks.append((kind, data, zlib.crc32(kind + data) == crc))
        pos = end
        if kind == b"IEND":
            return chunks
    raise DeepError("PNG file ends before its IEND chunk")


# The critical chunks a 16-bit PNG may hold (PLTE: a suggested palette for truecolour).
_PNG_CRITICAL = frozenset({b"IHDR", b"PLTE", b"IDAT", b"IEND"})


# The chunks kept whose data has one size (bKGD: its grey or RGB sample at 16 bits):
# one of another size is damaged, and a reader such as Pillow refuses the file it is in.
_PNG_SIZES = {
    b"gAMA": 4, b"cHRM": 32, b"sRGB": 1, b"pHYs": 9, b"oFFs": 9,
    b"cICP": 4, b"mDCv": 24, b"cLLi": 8,
}


def _damaged_size(kind: bytes, data: bytes, grey: bool) -> bool:
    if kind == b"bKGD":
        return len(data) != (2 if grey else 6)
    size = _PNG_SIZES.get(kind)
    return size is not None and len(data) != size


def _safe_to_copy(kind: bytes) -> bool:
    # Bit 5 of the fourth letter: lower case means an editor may copy it whatever it changed.
    return bool(kind[3] & 0x20)


def _read_png(path: Path) -> DeepImage:
    import imagecodecs

    with open_regular(path) as fh:
        read_as = file_identity(os.fstat(fh.fileno()))
        blob = fh.read()
        if changed_while_read(fh.fileno(), read_as):
            raise DeepError(READ_CHANGED_MESSAGE)
    chunks = _png_chunks(blob)
    if not chunks or chunks[0][0] != b"IHDR" or len(chunks[0][1]) != 13:
        raise DeepError("PNG file without a valid IHDR chunk")
    depth, colour, interlace = chunks[0][1][8], chunks[0][1][9], chunks[0][1][12]
    if depth != 16 or colour not in (0, 2, 4, 6):
        raise DeepError("not a 16-bit grey or RGB PNG")
    grey = colour in _PNG_GREY_TYPES
    alpha = colour in (4, 6)
    kept: list[PngChunk] = []
    dropped: list[str] = []
    seen_data = False
    has_trns = False
    for kind, data, crc_ok in chunks[1:]:
        if kind == b"IDAT":
            seen_data = True
            continue
        if kind == b"IEND":
            break
        name = kind.decode("latin-1")
        if not kind[0] & 0x20 and kind not in _PNG_CRITICAL:
            # An upper-case first letter: a chunk the picture cannot be read without.
            raise DeepError(f"PNG chunk {name!r} is critical and unknown to the reader; the picture cannot be read safely")
        if kind == b"tRNS":
            has_trns = True
            continue
        if not crc_ok or _damaged_size(kind, data, grey):
            dropped.append(f"damaged {name} chunk")
        elif kind in PNG_KEEP_CHUNKS or (kind not in PNG_DROP_CHUNKS and kind[0] & 0x20 and _safe_to_copy(kind)):
            if kind == b"iCCP" and not _iccp_matches(data, grey):
                dropped.append("ICC profile of another colour space")
                continue
            kept.append(PngChunk(kind, data, seen_data))
        else:
            dropped.append(f"{name} chunk")
    if interlace:
        pixels = _decode_interlaced(blob)
    else:
        pixels = np.asarray(imagecodecs.png_decode(blob))
    if pixels.dtype != np.uint16:
        raise DeepError(f"PNG decoder returned {pixels.dtype} samples for a 16-bit file")
    if pixels.ndim == 2:
        pixels = pixels[:, :, None]
    expected = (1 if grey else 3) + (1 if alpha else 0)
    if has_trns and not alpha and pixels.shape[2] == expected + 1:
        alpha = True  # the decoder turned the transparent value into alpha
    elif pixels.shape[2] != expected:
        raise DeepError(f"PNG decoder returned {pixels.shape[2]} channels, expected {expected}")
    notes = []
    if has_trns:
        notes.append("tRNS transparent value written as an alpha channel")
    if dropped:
        notes.append("dropped " + ", ".join(dropped))
    image = _from_channels(pixels, grey, alpha, "PNG", notes, png_chunks=kept)
    image.interlaced = bool(interlace)
    return image


def _decode_interlaced(blob: bytes) -> U16:
    import png  # type: ignore[import-untyped]  # pypng ships no type hints

    width, height, rows, info = png.Reader(bytes=blob).asDirect()
    planes = int(info["planes"])
    flat = np.vstack([np.asarray(row, dtype=np.uint16) for row in rows])
    return flat.reshape(height, width, planes)


# Adam7's passes: first row, first column, row step, column step.
ADAM7 = ((0, 0, 8, 8), (0, 4, 8, 8), (4, 0, 8, 4), (0, 2, 4, 4), (2, 0, 4, 2), (0, 1, 2, 2), (1, 0, 2, 1))


def interlaced_data(pixels: npt.NDArray[Any], encode: Callable[[npt.NDArray[Any]], bytes], level: int) -> bytes:
    """The compressed image data of ``pixels`` stored with Adam7 interlacing.

    Each pass is a small image of its own, filtered row by row as ``encode`` (one PNG of
    an array, uncompressed) filters any image; the passes' scanlines, one after another,
    are compressed as one stream. Neither Pillow nor libpng's whole-image writer makes
    interlaced files, and pypng's writer does not filter (files a fifth to a half larger)."""
    scanlines = []
    for row, column, row_step, column_step in ADAM7:
        part = np.ascontiguousarray(pixels[row::row_step, column::column_step])
        if part.size:  # a pass with no pixel has no scanline either
            scanlines.append(zlib.decompress(b"".join(d for k, d, _ in _png_chunks(encode(part)) if k == b"IDAT")))
    return zlib.compress(b"".join(scanlines), level)


def _encode_interlaced(data: npt.NDArray[Any], depth: int) -> bytes:
    import imagecodecs

    planes = data.shape[2] if data.ndim == 3 else 1
    header = struct.pack(">IIBBBBB", data.shape[1], data.shape[0], depth, (0, 4, 2, 6)[planes - 1], 0, 0, 1)
    encoded = interlaced_data(data, lambda part: bytes(imagecodecs.png_encode(part, level=0)), 6)
    return PNG_SIGNATURE + _png_chunk(b"IHDR", header) + _png_chunk(b"IDAT", encoded) + _png_chunk(b"IEND", b"")


def _iccp_matches(data: bytes, grey: bool) -> bool:
    # iCCP: profile name, NUL, compression method, zlib stream.
    # Only the header is inflated: the whole profile could be a few MB inflating to GB.
    try:
        name_end = data.index(b"\x00")
        profile = zlib.decompressobj().decompress(data[name_end + 2 :], 20)
    except (ValueError, zlib.error):
        return False
    return _icc_space(profile) == (b"GRAY" if grey else b"RGB ")


def _png_chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def _chunk_for_depth(chunk: PngChunk, depth: int) -> bytes:
    data = chunk.data
    if chunk.kind == b"bKGD" and depth == 8 and len(data) in (2, 6):
        # Background samples are stored at the image's bit depth.
        samples = np.frombuffer(data, dtype=">u2")
        data = to_eight(samples.astype(np.uint16)).astype(">u2").tobytes()
    return _png_chunk(chunk.kind, data)


def _encode_png(image: DeepImage, pixels: U16, depth: int) -> bytes:
    import imagecodecs

    data = _channels(image, pixels, depth)
    if image.interlaced:
        encoded = _encode_interlaced(data, depth)
    else:
        encoded = bytes(imagecodecs.png_encode(data, level=6))
    chunks = _png_chunks(encoded)
    before = b"".join(_chunk_for_depth(c, depth) for c in image.png_chunks if not c.after_data)
    after = b"".join(_chunk_for_depth(c, depth) for c in image.png_chunks if c.after_data)
    parts = [PNG_SIGNATURE]
    for kind, payload, _ in chunks:
        if kind == b"IDAT" and before:
            parts.append(before)
            before = b""
        if kind == b"IEND":
            parts.append(after)
        parts.append(_png_chunk(kind, payload))
    return b"".join(parts)


# ---------------------------------------------------------------- reading and writing


def read(path: Path) -> DeepImage:
    """Reads a 16-bit TIFF or PNG at full precision; DeepError (or the codec's error) when it cannot."""
    fmt = sniff(path)
    if fmt == "PNG":
        return _read_png(path)
    if fmt == "TIFF":
        return _read_tiff(path)
    raise DeepError("not a 16-bit TIFF or PNG file")


def encode(image: DeepImage, pixels: U16, depth: int = 16) -> bytes:
    """The file's bytes with ``pixels`` (``(H, W, 3)`` uint16) at ``depth`` (16 or 8) bits."""
    if depth not in (8, 16):
        raise ValueError(f"depth must be 8 or 16, not {depth}")
    if pixels.shape != image.rgb.shape or pixels.dtype != np.uint16:
        raise ValueError(f"pixels must be a {image.rgb.shape} uint16 array")
    if image.format == "PNG":
        return _encode_png(image, pixels, depth)
    return _encode_tiff(image, pixels, depth)
