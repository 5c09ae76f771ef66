"""Outcomes of the batch: one result per file, the summary line and the exit status."""

from __future__ import annotations

import enum
from collections import Counter
from collections.abc import Iterable
from dataclasses import dataclass
from os import PathLike
from pathlib import Path
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from varnelle_cli.judge import Decision

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
EXIT_BROKEN_PIPE = 141  # 128 + SIGPIPE: the output was closed before the tool was done

# The reason in the report and on the page of a file an interrupted run did not get to.
NOT_DONE = "not done: the run was interrupted"


@dataclass(frozen=True, slots=True)
class SpooledThumbnails:
    """Where a result's thumbnails wait on disk until the contact sheet is written
    (see ``contact_sheet.ThumbnailSpool``): their offset in the spool and lengths."""

    offset: int
    before: int
    after: int | None


class Outcome(enum.Enum):
    FIXED = "fixed"
    UNCHANGED = "unchanged"
    SKIPPED = "skipped"
    FAILED = "failed"


@dataclass(frozen=True)
class Result:
    source: Path
    outcome: Outcome
    message: str | None = None
    conversions: tuple[str, ...] = ()
    """How the pixels were read or the file written otherwise ("8-bit grey read as RGB"),
    each note whole: a note's own text may hold any punctuation."""
    # What the guarded fix decided and why (None when the file was not read).
    decision: Decision | None = None
    # Where the result goes, and whether anything was written there.
    output: Path | None = None
    written: bool = False
    # JPEG thumbnails (before, after), made only for the contact sheet; no after when it
    # would be the same picture (left unchanged) or no result was written (failed). In the
    # main process of a run, where they are in the spool instead.
    thumbnails: tuple[bytes, bytes | None] | SpooledThumbnails | None = None
    notes: tuple[str, ...] = ()
    """Warnings met on the way (Pillow's, libtiff's), shown unless -q."""
    retry_alone: bool = False
    """Failed for want of memory: worth one more try with nothing else running."""
    # Bits per channel written for a 16-bit TIFF or PNG (16, or 8 with --depth 8); else None.
    bits: int | None = None
    dropped: tuple[str, ...] = ()
    """What writing the file again left out of it, each note whole ("dropped tIME chunk")."""
    target_there: bool = False
    """In a dry run: a file is already at ``output`` (a real run would fail on it unless it
    holds the result's bytes already)."""

    @property
    def conversion(self) -> str | None:
        """The notes as the report and the ``-v`` line give them, "; " between them: the
        conversions, then what was left out; None when there are none."""
        return "; ".join(self.conversions + self.dropped) or None

    @property
    def reason(self) -> str | None:
        """Why the file came out as it did: for a failure its error (a file can fail when
        written, after the fix was decided), else the decision's reason or the message."""
        if self.outcome is Outcome.FAILED and self.message:
            return self.message
        return self.decision.reason if self.decision is not None else self.message

    def line(self, dry_run: bool = False) -> str:
        """The ``-v`` line: outcome, path, reason, conversion."""
        outcome = self.outcome.value + (" (dry run)" if dry_run else "")
        reason = self.reason
        text = f"{outcome}: {shown(self.source)}"
        if reason:
            text += f": {reason}"
        if self.conversion:
            text += f" ({self.conversion})"
        if self.bits is not None:
            text += f" ({self.bits} bits per channel)"
        return text


def shown(path: str | PathLike[str]) -> str:
    """A path for a message: as it is, or quoted and escaped when it holds
    characters (a newline, a control character) that would garble the line."""
    text = str(path)
    return text if text.isprintable() else repr(text)


# The summary's names of the guards, as their options and reasons name them.
GUARD_NAMES = {"stable": "stability"}


def _why_unchanged(results: list[Result]) -> str:
    """Why files were left alone: each guard, the library's verdict, already levelled."""
    why: Counter[str] = Counter()
    for r in results:
        d = r.decision
        if r.outcome is not Outcome.UNCHANGED or d is None:
            continue
        if d.guard is not None:
            why[f"{GUARD_NAMES.get(d.guard, d.guard)} guard"] += 1
        elif d.engine == "remap":
            why["already levelled"] += 1
        elif d.engine == "no peak" and d.channel is None:  # every histogram empty: a few pixels
            why["too few pixels"] += 1
        else:
            why["not monochrome"] += 1
    return ", ".join(f"{n} {what}" for what, n in sorted(why.items(), key=lambda kv: (-kv[1], kv[0])))


def summary(results: Iterable[Result], dry_run: bool = False, *, not_done: int | None = None, by: str = "") -> str:
    """The summary line. ``not_done``: for an interrupted run (``by`` a signal, " by SIGTERM"),
    the files it did not get to, said on the line itself: a log of standard output alone
    must not pass for a whole batch."""
    results = list(results)
    counts = Counter(r.outcome for r in results)
    total = sum(counts[o] for o in (Outcome.FIXED, Outcome.UNCHANGED, Outcome.FAILED))
    why = _why_unchanged(results)
    # A result or copy already there, byte for byte, had nothing written (a re-run).
    def already(outcome: Outcome) -> str:
        n = 0 if dry_run else sum(1 for r in results if r.outcome is outcome and r.output and not r.written)
        return f"{n} already there, identical" if n else ""

    copies = "; ".join(filter(None, (why, already(Outcome.UNCHANGED))))
    parts = [
        f"{counts[Outcome.FIXED]} {'would be fixed' if dry_run else 'fixed'}"
        + (f" ({there})" if (there := already(Outcome.FIXED)) else ""),
        f"{counts[Outcome.UNCHANGED]} left unchanged" + (f" ({copies})" if copies else ""),
        f"{counts[Outcome.FAILED]} failed",
    ]
    head = "varnelle: dry run, nothing written: " if dry_run else "varnelle: "
    text = f"{head}{total} file{'s' if total != 1 else ''}: " + ", ".join(parts)
    if counts[Outcome.SKIPPED]:
        text += f"; {counts[Outcome.SKIPPED]} skipped"
    if not_done is not None:
        text += f"; interrupted{by}, {not_done} of {total + not_done} files not done"
    return text


def conversion_summary(results: Iterable[Result]) -> str | None:
    """The conversions made, and apart from them the metadata left out of files written
    again (an RGB8 file whose tIME chunk was dropped was not converted)."""
    converted: Counter[str] = Counter()
    dropped: Counter[str] = Counter()
    for r in results:
        # Counted from the notes as made, never from the text: a note may hold "; " itself
        # (a WebP chunk's name, say).
        if r.conversions:
            converted["; ".join(r.conversions)] += 1
        if r.dropped:
            dropped["; ".join(r.dropped)] += 1
    lines = []
    for notes, head in (
        (converted, "were not RGB8 and were converted"),
        (dropped, "with metadata left out of the result"),
    ):
        if notes:
            lines.append(f"varnelle: {sum(notes.values())} file(s) {head}:")
            lines += [f"  {n} x {note}" for note, n in sorted(notes.items())]
    return "\n".join(lines) or None


def describe_error(exc: BaseException) -> str:
    """An exception in the words of a per-file message: the system's text for an OSError,
    the tool's own text for its own errors, else the exception's type and text."""
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    if type(exc).__name__ == "UnidentifiedImageError" and type(exc).__module__.startswith("PIL"):
        # Pillow names the file object it was given; the message names the file already.
        return "not an image Pillow can identify (an unknown format, or a damaged or empty file)"
    text = str(exc)
    if not text or type(exc).__module__.startswith("varnelle_cli"):
        return text or type(exc).__name__
    if text.startswith(f"{type(exc).__name__}: "):
        return text  # some codecs name the error in its text already
    return f"{type(exc).__name__}: {text}"
