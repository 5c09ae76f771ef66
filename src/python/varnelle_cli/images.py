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
I;16, I (16-bit grey)     value / 257, rounded, as grey      L (8-bit)
LA, RGBA, PA              colour only; alpha kept aside      LA / RGBA, alpha as it was
P (palette)               palette colours as RGB             RGB (RGBA if it had
                                                             a transparent colour)
CMYK, YCbCr, LAB, HSV     Pillow's conversion to RGB         RGB
========================  =================================  =====================

Metadata kept where Pillow can write it: EXIF, ICC profile (only while it
still describes the written colour space: an RGB profile on RGB, a grey one on
grey), DPI, JPEG comment and XMP, PNG text chunks, and for TIFF the resolution,
compression and descriptive tags (description, make, model, software,
date/time, artist, copyright, XMP, IPTC, Photoshop). JPEG files are written
again with their own quantisation tables and chroma subsampling, so the
quality stays that of the input; WebP files are written lossless.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

import numpy as np
import numpy.typing as npt
from PIL import Image, JpegImagePlugin, PngImagePlugin, TiffImagePlugin

RGB8 = npt.NDArray[np.uint8]

# Folder scans pick up files with these endings; files named on the command
# line are tried whatever their name.
IMAGE_SUFFIXES = frozenset(
    {".jpg", ".jpeg", ".jpe", ".jfif", ".png", ".tif", ".tiff", ".bmp", ".webp", ".gif"}
)

# TIFF tags that describe the picture rather than its encoding.
_TIFF_KEEP_TAGS = (
    269,  # DocumentName
    270,  # ImageDescription
    271,  # Make
    272,  # Model
    285,  # PageName
    296,  # ResolutionUnit
    282,  # XResolution
    283,  # YResolution
    305,  # Software
    306,  # DateTime
    315,  # Artist
    316,  # HostComputer
    700,  # XMP
    33432,  # Copyright
    33723,  # IPTC
    34377,  # Photoshop
)
# Compressions that only bilevel TIFFs can use; grey output falls back to LZW.
_TIFF_BILEVEL_COMPRESSIONS = frozenset({"group3", "group4", "tiff_ccitt", "tiff_raw_16"})
_SIXTEEN_BIT_GREY = frozenset({"I;16", "I;16L", "I;16B", "I;16N", "I"})
_VIA_PILLOW_TO_RGB = frozenset({"CMYK", "YCbCr", "LAB", "HSV"})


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
    conversion: str | None
    """How the pixels were brought to RGB8, or None when they were RGB8 already."""
    save_options: dict[str, Any] = field(default_factory=dict)
    """Keyword arguments for ``Image.save`` that keep the file's metadata."""


def _writable_formats() -> frozenset[str]:
    Image.init()
    return frozenset(Image.SAVE)


def _sixteen_to_eight(values: npt.NDArray[Any]) -> RGB8:
    # Rounded division by 257 maps 0..65535 onto 0..255 with 65535 -> 255.
    wide = np.clip(values.astype(np.int64), 0, 65535)
    return ((wide * 255 + 32767) // 65535).astype(np.uint8)


def _to_rgb8(im: Image.Image) -> tuple[RGB8, RGB8 | None, bool, str | None]:
    """Pixels as RGB8, alpha set aside, whether grey, and a note on the conversion."""
    mode = im.mode
    has_transparency = "transparency" in im.info
    if mode == "RGB" and not has_transparency:
        return np.asarray(im, dtype=np.uint8), None, False, None
    if mode == "L" and not has_transparency:
        grey = np.asarray(im, dtype=np.uint8)
        return np.repeat(grey[:, :, None], 3, axis=2), None, True, "8-bit grey read as RGB"
    if mode == "1":
        grey = np.asarray(im.convert("L"), dtype=np.uint8)
        note = "bilevel read as 8-bit grey"
        return np.repeat(grey[:, :, None], 3, axis=2), None, True, note
    if mode in _SIXTEEN_BIT_GREY:
        grey = _sixteen_to_eight(np.asarray(im))
        note = f"{mode} grey reduced to 8 bits (value / 257, rounded)"
        return np.repeat(grey[:, :, None], 3, axis=2), None, True, note
    if mode in ("LA", "La") or (mode == "L" and has_transparency):
        la = np.asarray(im.convert("LA"), dtype=np.uint8)
        rgb = np.repeat(la[:, :, :1], 3, axis=2)
        return rgb, np.ascontiguousarray(la[:, :, 1]), True, "grey with alpha: alpha kept aside"
    if mode in ("RGBA", "RGBa", "PA") or (mode in ("P", "RGB") and has_transparency):
        rgba = np.asarray(im.convert("RGBA"), dtype=np.uint8)
        note = f"{mode} read as RGB, alpha kept aside"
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


def _save_options(im: Image.Image, fmt: str, grey: bool) -> tuple[dict[str, Any], list[str]]:
    """Metadata-preserving ``save`` arguments, and notes on what had to be dropped."""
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
        for key in ("exif", "comment", "xmp"):
            if info.get(key):
                opts[key] = info[key]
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
        text = getattr(im, "text", None)
        if text:
            chunks = PngImagePlugin.PngInfo()
            for key, value in text.items():
                chunks.add_itxt(key, str(value))
            opts["pnginfo"] = chunks
    elif fmt == "TIFF":
        compression = info.get("compression")
        if isinstance(compression, str) and compression != "raw":
            if compression in _TIFF_BILEVEL_COMPRESSIONS:
                compression = "tiff_lzw"
            opts["compression"] = compression
        tags = getattr(im, "tag_v2", None)
        if tags is not None:
            kept = TiffImagePlugin.ImageFileDirectory_v2()
            for tag in _TIFF_KEEP_TAGS:
                if tag in tags:
                    kept[tag] = tags[tag]
                    if tag in tags.tagtype:
                        kept.tagtype[tag] = tags.tagtype[tag]
            if len(kept):
                opts["tiffinfo"] = kept
            # The TIFF writer takes resolution from the tags above; a dpi
            # argument would override a centimetre unit with inches.
            opts.pop("dpi", None)
    elif fmt == "WEBP":
        for key in ("exif", "xmp"):
            if info.get(key):
                opts[key] = info[key]
        # Pillow cannot tell a lossy WebP from a lossless one; lossless loses nothing.
        opts["lossless"] = True
    return opts, dropped


def load_image(path: Path) -> LoadedImage:
    """Reads one single-frame image file; ImageError (or Pillow's own error) when it cannot."""
    with Image.open(path) as im:
        fmt = im.format or ""
        frames = getattr(im, "n_frames", 1)
        if frames > 1:
            raise ImageError(f"{fmt or 'image'} file with {frames} frames; only single images are handled")
        if fmt not in _writable_formats():
            raise ImageError(f"Pillow reads {fmt or 'this format'} but cannot write it")
        im.load()
        rgb, alpha, grey, note = _to_rgb8(im)
        opts, dropped = _save_options(im, fmt, grey)
        if dropped:
            note = "; ".join(([note] if note else []) + [f"dropped {d}" for d in dropped])
        return LoadedImage(
            rgb=np.ascontiguousarray(rgb),
            alpha=alpha,
            grey=grey,
            format=fmt,
            mode=im.mode,
            conversion=note,
            save_options=opts,
        )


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


@contextmanager
def _replacing(target: Path, like: Path) -> Iterator[IO[bytes]]:
    """A temporary file beside ``target`` that takes its place only once fully written."""
    target.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp_name = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.", suffix=".tmp")
    tmp = Path(tmp_name)
    try:
        with os.fdopen(fd, "wb") as fh:
            yield fh
        # mkstemp creates the file private; give it the input's permissions.
        shutil.copymode(like, tmp)
        os.replace(tmp, target)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise


def write_image(loaded: LoadedImage, pixels: RGB8, target: Path, source: Path) -> None:
    """Writes ``pixels`` to ``target`` in the source's format, keeping its metadata."""
    image = to_pil(loaded, pixels)
    with _replacing(target, source) as fh:
        image.save(fh, format=loaded.format, **loaded.save_options)


def copy_file(source: Path, target: Path) -> None:
    """Copies ``source`` to ``target`` byte for byte, replacing it atomically."""
    with _replacing(target, source) as out, source.open("rb") as src:
        shutil.copyfileobj(src, out)
    shutil.copystat(source, target)
