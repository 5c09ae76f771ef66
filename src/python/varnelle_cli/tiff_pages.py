"""Which directory of a TIFF holds its picture, and what the file holds beside it.

Scanners and archive programs store beside the picture a reduced-resolution preview
(NewSubfileType bit 0, or the old SubfileType 2), in the chain of directories, before
or after the picture, or in its SubIFDs, and sometimes a transparency mask
(NewSubfileType bit 2). Neither is a page of a document. A preview showed the picture
before the fix: the picture is fixed, and the file's note names the previews the
result leaves out (viewers make their own from the picture, as for a JPEG's EXIF
thumbnail). A mask says which of the picture shows, which the result would lose: such
a file is refused. Any other directory is a page, and a file of more than one page is
refused, not cut down to one.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import IO, Any

from varnelle_cli.tiff_directory import entry_counts

_REDUCED = 1  # NewSubfileType bits
_MASK = 4
_OLD_SUBFILETYPE = 255
_OLD_REDUCED = 2


class PagesError(Exception):
    """A TIFF whose directories are not one picture with its previews and masks."""


class DamagedChain(Exception):
    """A directory of a TIFF's chain after the first that tifffile cannot read."""


# Entries of the picture's layout that hold one value; a damaged one made tifffile fail
# in Python's words ("'<' not supported between instances of 'int' and 'tuple'").
_ONE_VALUE = {
    256: "ImageWidth", 257: "ImageLength", 259: "Compression", 262: "PhotometricInterpretation",
    277: "SamplesPerPixel", 278: "RowsPerStrip", 284: "PlanarConfiguration", 317: "Predictor",
    322: "TileWidth", 323: "TileLength",
}
_CODES = frozenset({259, 262, 317})  # a code, not a size


def directory_fault(fh: IO[bytes]) -> str | None:
    """What is wrong with the first directory of the TIFF ``fh`` that tifffile does not
    say in words of its own: a layout entry with no value or with many, as the
    "damaged TIFF: ..." message; None when none is found."""
    for code, count in entry_counts(fh):
        name = _ONE_VALUE.get(code)
        if name is not None and count != 1:
            belongs = "one value" if code in _CODES else "a whole number of 1 or more"
            return f"damaged TIFF: its {name} holds {count} values, where {belongs} belongs"
    return None


def _next_directory(tif: Any, page: Any) -> int:
    """Where the directory after ``page`` is said to be: the pointer that ends ``page``."""
    big = tif.is_bigtiff
    count_format, entry_size, offset_format = ("Q", 20, "Q") if big else ("H", 12, "I")
    fh = tif.filehandle
    fh.seek(page.offset)
    (entries,) = struct.unpack(tif.byteorder + count_format, fh.read(struct.calcsize(count_format)))
    fh.seek(page.offset + struct.calcsize(count_format) + entries * entry_size)
    (offset,) = struct.unpack(tif.byteorder + offset_format, fh.read(struct.calcsize(offset_format)))
    return int(offset)


@dataclass(frozen=True)
class TiffPages:
    """Where a TIFF's picture is, and what else the file holds."""

    main: int = 0
    """Index of the picture's directory in the file's chain of directories."""
    dropped: tuple[str, ...] = ()
    """What the result does not hold, as items of the file's "dropped ..." note."""


def picture(tif: Any, index: int) -> Any:
    """Directory ``index`` of the chain of the open ``tifffile.TiffFile``, as a whole page."""
    page = tif.pages[index]
    return page.aspage() if hasattr(page, "aspage") else page


def _kind(page: Any) -> str:
    """``"preview"``, ``"mask"`` or ``"page"``."""
    bits = int(page.subfiletype)
    if bits & _MASK:
        return "mask"
    old = page.tags.get(_OLD_SUBFILETYPE)
    if bits & _REDUCED or (old is not None and old.value == _OLD_REDUCED):
        return "preview"
    return "page"


def _size(page: Any) -> str:
    return f"{int(page.imagewidth)} x {int(page.imagelength)}"


def survey(fh: IO[bytes]) -> TiffPages:
    """The directories of the TIFF ``fh``, read with tifffile (either byte order, BigTIFF
    too); PagesError for a document of several pages, or a file whose full picture is
    not in its chain of directories (a preview with the picture in its SubIFDs, as a DNG
    stores it). tifffile's own errors go up: the caller decides what a damaged file is."""
    import tifffile

    fh.seek(0)
    try:
        tif = tifffile.TiffFile(fh)
    except tifffile.TiffFileError:
        raise
    except Exception:
        # tifffile's own words would be Python's: name the entry where it can be told.
        fault = directory_fault(fh)
        if fault is not None:
            raise PagesError(fault) from None
        raise
    with tif:
        chain: list[Any] = []
        try:
            chain.extend(tif.pages)
        except tifffile.TiffFileError as exc:
            if not chain:
                raise
            # The pointer at the end of the last good directory leads into other data.
            try:
                where = f", at offset {_next_directory(tif, chain[-1])},"
            except (struct.error, OSError):
                where = ""
            raise DamagedChain(f"damaged TIFF: directory {len(chain) + 1} of its chain{where} cannot be read ({exc})") from None
        kinds = [_kind(p) for p in chain]
        pages = [i for i, k in enumerate(kinds) if k == "page"]
        previews = [p for p, k in zip(chain, kinds) if k == "preview"]
        masks = [p for p, k in zip(chain, kinds) if k == "mask"]
        if len(chain) == 1:
            pages = [0]  # a file's only directory is its picture, whatever it calls itself
        if len(pages) > 1:
            if len(pages) == len(chain):
                # The words the file's frames were always refused in.
                raise PagesError(f"TIFF file with {len(chain)} frames; only single images are handled")
            beside = f"{len(previews)} reduced-resolution preview(s)" if previews else ""
            beside += (" and " if beside and masks else "") + (f"{len(masks)} mask(s)" if masks else "")
            raise PagesError(f"TIFF file with {len(pages)} pages (and {beside}); only single images are handled")
        if not pages:
            inner = [s for p in previews for s in (p.pages or []) if _kind(s) == "page"]
            where = " (its full picture is in a SubIFD, as in a DNG)" if inner else ""
            raise PagesError(f"TIFF file of reduced-resolution previews only{where}; not handled")
        main = chain[pages[0]]
        subs = [s for s in (main.pages or [])] if main.subifds else []
        for s in subs:
            kind = _kind(s)
            if kind == "page" and not (int(s.imagewidth) and int(s.imagelength)):
                # A pointer into other data, read as a directory: no picture, but damage.
                raise PagesError(
                    f"damaged TIFF: its SubIFDs pointer (330) leads to a directory of no picture "
                    f"({_size(s)}, at byte {int(s.offset)})"
                )
            if kind == "page":
                raise PagesError(
                    f"TIFF picture with a full-resolution {_size(s)} image in its SubIFDs; only single images are handled"
                )
            if kind == "preview":
                previews.append(s)
            else:
                masks.append(s)
        if masks:
            # A mask is no copy of the picture but what of it shows: the result would lose it.
            sizes = ", ".join(_size(m) for m in masks)
            what = "a transparency mask" if len(masks) == 1 else f"{len(masks)} transparency masks"
            raise PagesError(f"TIFF picture with {what} ({sizes}), which the result would not keep; not handled")
        dropped = []
        if previews:
            sizes = ", ".join(_size(p) for p in previews)
            what = "preview" if len(previews) == 1 else "previews"
            dropped.append(f"{len(previews)} reduced-resolution {what} of the picture before the fix ({sizes})")
        return TiffPages(main=pages[0], dropped=tuple(dropped))
