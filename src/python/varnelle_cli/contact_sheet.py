"""``--contact-sheet FILE.html``: every file of a batch on one page, before and after.

The page is a single self-contained file: thumbnails are embedded as JPEG data
URLs, the style sheet is inline, there is no script and nothing is fetched,
so it opens offline and can be mailed or archived with the batch. Every file
of the batch has one entry (``<figure class="entry OUTCOME">``) with its path,
its outcome, the reason and, when it was read, its thumbnails, each captioned:
before and after for a fixed file; the picture once for one left unchanged
(after would be the same picture: embedding it twice doubled the page), and
for a failed one, which has no result to show. Above the entries, a list of
the failed files (open) and one of the fixed files (folded, a ``<details>``),
each linked to its entry by an anchor. Paths and reasons are HTML-escaped; a
path with a control character is shown quoted and escaped, as the messages
show it.
"""

from __future__ import annotations

import base64
import dataclasses
import errno
import html
import io
import os
import tempfile
from collections import Counter
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import IO

import numpy as np
import numpy.typing as npt
from PIL import ExifTags, Image, ImageOps

from varnelle_cli.reporting import NOT_DONE, Outcome, Result, SpooledThumbnails, shown

THUMB = 160  # longest side of a thumbnail, in pixels

STYLE = """
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; background: #f4f4f2; color: #222; }
h1 { font-size: 1.3em; margin: 0 0 .3em; }
.summary { margin: 0 0 1em; }
.sheet { display: flex; flex-wrap: wrap; gap: 12px; }
.entry { margin: 0; padding: 8px; background: #fff; border-left: 5px solid #999; width: 340px; }
.entry.fixed { border-color: #2a8a3a; }
.entry.unchanged { border-color: #888; }
.entry.failed { border-color: #c0392b; }
.entry.skipped { border-color: #ccc; }
.pair { display: flex; gap: 6px; height: 184px; align-items: center; }
.pair img { max-width: 160px; max-height: 160px; display: block; }
.thumb .label { color: #555; font-size: .8em; }
.path { word-break: break-all; }
.outcome { font-weight: bold; text-transform: uppercase; font-size: .85em; }
.reason { color: #555; font-size: .9em; }
.index { margin: 0 0 1em; }
.index summary { cursor: pointer; font-weight: bold; }
.index ol { margin: .3em 0 .6em; padding-left: 2.2em; }
.index a { word-break: break-all; }
.entry:has(> .anchor:target) { outline: 3px solid #222; }
"""


def thumbnail(pixels: npt.NDArray[np.uint8], orientation: int | None = None, size: int = THUMB) -> bytes:
    """A JPEG of ``pixels`` scaled down to at most ``size`` on its longest side, turned as
    a viewer shows a file of that EXIF or TIFF ``orientation``.

    JPEG keeps a page of hundreds of entries to a few megabytes (a PNG thumbnail
    of a photograph is four to seven times larger); the sheet is for checking by eye.
    """
    im = Image.fromarray(np.ascontiguousarray(pixels))
    im.thumbnail((size, size), Image.Resampling.BILINEAR)
    if orientation is not None:
        # Turned once small, by Pillow's own table of what each orientation means.
        im.getexif()[ExifTags.Base.Orientation] = orientation
        im = ImageOps.exif_transpose(im)
    buf = io.BytesIO()
    im.save(buf, format="JPEG", quality=85)
    return buf.getvalue()


class ThumbnailSpool:
    """The run's thumbnails on disk, in the sheet's folder, until the page is written.

    Held in the main process, they grew it by about 5 KB a file (146 MiB over 30,000
    small scans) for the whole run. Each result that comes in leaves its thumbnails
    here and keeps only where they are. The file has no name where the system allows
    (elsewhere it loses it at once, or on Windows when closed), so it goes with the
    process however the run ends. A failure to keep them (a full disk) is kept in
    ``error`` and the page is then not written; the run goes on.
    """

    def __init__(self, folder: Path) -> None:
        self._fh: IO[bytes] | None = tempfile.TemporaryFile(prefix=".varnelle-thumbnails-", suffix=".tmp", dir=folder)
        self._end = 0
        self._at_end = True
        self.error: OSError | None = None

    def keep(self, result: Result) -> Result:
        """``result`` with its thumbnails, if it has any in memory, moved here."""
        if not isinstance(result.thumbnails, tuple):
            return result
        before, after = result.thumbnails
        where = None
        if self._fh is not None:
            try:
                if not self._at_end:
                    self._fh.seek(self._end)
                    self._at_end = True
                self._fh.write(before)
                if after is not None:
                    self._fh.write(after)
                self._fh.flush()
            except OSError as exc:
                self.error = exc
                self.close()
            else:
                where = SpooledThumbnails(self._end, len(before), None if after is None else len(after))
                self._end += where.before + (where.after or 0)
        return dataclasses.replace(result, thumbnails=where)

    def read(self, where: SpooledThumbnails) -> tuple[bytes, bytes | None]:
        """The thumbnails kept at ``where``."""
        if self._fh is None:
            raise self.error or OSError(errno.EBADF, "the contact sheet's thumbnails are no longer kept")
        size = where.before + (where.after or 0)
        if hasattr(os, "pread"):  # one call, and half the time of a seek and a read
            data = os.pread(self._fh.fileno(), size, where.offset)
        else:
            self._at_end = False
            self._fh.seek(where.offset)
            data = self._fh.read(size)
        if len(data) != size:
            raise OSError(errno.EIO, "the contact sheet's thumbnails came back short from their temporary file")
        return data[: where.before], None if where.after is None else data[where.before :]

    def close(self) -> None:
        """Gives the disk space back; idempotent."""
        fh, self._fh = self._fh, None
        if fh is not None:
            try:
                fh.close()
            except OSError:
                pass


def _img(jpeg: bytes, caption: str) -> str:
    data = base64.b64encode(jpeg).decode("ascii")
    text = html.escape(caption)
    return (
        f'<div class="thumb"><img src="data:image/jpeg;base64,{data}" alt="{text}">'
        f'<div class="label">{text}</div></div>'
    )


def _thumbnails(result: Result, dry_run: bool, spool: ThumbnailSpool | None) -> str:
    thumbnails = result.thumbnails
    if isinstance(thumbnails, SpooledThumbnails):
        if spool is None:
            raise ValueError(f"{shown(result.source)}: its thumbnails are in a spool the page was not given")
        thumbnails = spool.read(thumbnails)
    if thumbnails is None:
        return ""
    before, after = thumbnails
    if after is not None and result.outcome is Outcome.FIXED:
        shown_after = _img(after, "after (dry run)" if dry_run else "after")
        return f'<div class="pair">{_img(before, "before")}{shown_after}</div>'
    # One picture: after would be the same one, or there is no result to show.
    caption = "unchanged (before = after)" if result.outcome is Outcome.UNCHANGED else "as read (failed: no result)"
    return f'<div class="pair">{_img(before, caption)}</div>'


def _anchor(i: int) -> str:
    return f"e{i}"


def _index(ordered: list[Result], dry_run: bool) -> str:
    """Links to the failed files (open) and the fixed ones (folded), at the top: among
    thousands of entries in path order the few that need a look are hard to find."""
    lists = []
    for outcome, said, shown_open in (
        (Outcome.FAILED, "failed", True),
        (Outcome.FIXED, "would be fixed" if dry_run else "fixed", False),
    ):
        items = [
            f'<li><a href="#{_anchor(i)}">{html.escape(shown(r.source))}</a>'
            + (f": {html.escape(r.reason)}" if outcome is Outcome.FAILED and r.reason else "")
            + "</li>"
            for i, r in enumerate(ordered)
            if r.outcome is outcome
        ]
        if items:
            lists.append(
                f'<details class="{outcome.value}"{" open" if shown_open else ""}>'
                f"<summary>{len(items)} {said}</summary><ol>\n" + "\n".join(items) + "\n</ol></details>\n"
            )
    return f'<nav class="index">\n{"".join(lists)}</nav>\n' if lists else ""


def _entry(result: Result, dry_run: bool, i: int, spool: ThumbnailSpool | None) -> str:
    outcome = result.outcome.value
    reason = result.reason or ""
    # The anchor the index links to; the figure's own tag stays as it was.
    parts = [f'<figure class="entry {outcome}"><span class="anchor" id="{_anchor(i)}"></span>', _thumbnails(result, dry_run, spool)]
    label = f"{outcome} (dry run)" if dry_run and result.outcome in (Outcome.FIXED, Outcome.UNCHANGED) else outcome
    parts.append(
        "<figcaption>"
        # As the messages show it: a newline or tab in a name, which a browser shows
        # as a space, quoted and escaped.
        f'<div class="path">{html.escape(shown(result.source))}</div>'
        f'<div class="outcome">{html.escape(label)}</div>'
        f'<div class="reason">{html.escape(reason)}</div>'
        "</figcaption></figure>"
    )
    return "".join(parts)


def pieces(
    results: Iterable[Result], dry_run: bool = False, interrupted: bool = False, spool: ThumbnailSpool | None = None
) -> Iterator[str]:
    """The page, a piece at a time: the head, then one entry per file in path order.
    ``spool``: where the thumbnails of results that hold only their place are.

    Written out as they come, so that a sheet of tens of thousands of files never
    stands in memory whole (built as one string, the page of 10,000 files took its
    64 MB several times over in the main process, besides the thumbnails).
    """
    ordered = sorted(results, key=lambda r: os.fspath(r.source))
    # The files an interrupted run did not get to are counted apart, as the summary line
    # counts them, not among the paths skipped.
    not_done = sum(1 for r in ordered if r.outcome is Outcome.SKIPPED and r.message == NOT_DONE)
    counts = Counter(r.outcome.value for r in ordered)
    # Counted as the terminal's summary counts them: skipped paths are no files of the run.
    skipped = counts.pop(Outcome.SKIPPED.value, 0) - not_done
    files = sum(counts.values())
    summary = f"{files} file{'s' if files != 1 else ''}"
    if files:
        summary += ": " + ", ".join(f"{counts[o.value]} {o.value}" for o in Outcome if counts[o.value])
    if skipped:
        summary += f"; {skipped} skipped"
    if interrupted or not_done:
        summary += f"; interrupted, {not_done} of {files + not_done} files not done"
    title = "varnelle contact sheet" + (" (dry run: nothing written)" if dry_run else "")
    yield (
        "<!DOCTYPE html>\n"
        '<html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        f"<title>{html.escape(title)}</title><style>{STYLE}</style></head><body>\n"
        f"<h1>{html.escape(title)}</h1>\n"
        f'<p class="summary">{html.escape(summary)}. '
        "Each entry: before (left) and after (right) for a fixed file; the picture once, "
        "as read, for one left unchanged or failed.</p>\n"
        + _index(ordered, dry_run)
        + '<div class="sheet">\n'
    )
    for i, r in enumerate(ordered):
        yield ("\n" if i else "") + _entry(r, dry_run, i, spool)
    yield "\n</div>\n</body></html>\n"


def render(
    results: Iterable[Result], dry_run: bool = False, interrupted: bool = False, spool: ThumbnailSpool | None = None
) -> str:
    """The whole page as a string."""
    return "".join(pieces(results, dry_run, interrupted, spool))


def is_contact_sheet(path: Path) -> bool:
    """Whether the existing file at ``path`` is empty or a page this tool wrote."""
    try:
        with open(path, "rb") as fh:
            head = fh.read(1024)
    except OSError:
        return False
    return not head or (head.startswith(b"<!DOCTYPE html>") and b"<title>varnelle contact sheet" in head)


def write_contact_sheet(
    path: Path,
    results: Iterable[Result],
    dry_run: bool = False,
    interrupted: bool = False,
    spool: ThumbnailSpool | None = None,
) -> None:
    """Writes the page to ``path`` atomically (a temporary file renamed over it); an
    error of the ``spool`` while the run kept the thumbnails is raised, and the page
    left as it was: one with a picture missing would pass for whole."""
    from varnelle_cli.output import replace_with_text

    if spool is not None and spool.error is not None:
        raise spool.error

    def fill(fh: IO[str]) -> None:
        for piece in pieces(results, dry_run, interrupted, spool):
            fh.write(piece)

    replace_with_text(path, fill)
