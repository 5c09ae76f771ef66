"""Outcomes of the batch: one result per file, the summary line and the exit status."""

from __future__ import annotations

import enum
from collections import Counter
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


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
    conversion: str | None = None
    bits: int | None = None
    """Bits per channel written for a 16-bit file (16, or 8 with --depth 8); None otherwise."""


def summary(results: Iterable[Result]) -> str:
    counts = Counter(r.outcome for r in results)
    total = sum(counts[o] for o in (Outcome.FIXED, Outcome.UNCHANGED, Outcome.FAILED))
    parts = [
        f"{counts[Outcome.FIXED]} fixed",
        f"{counts[Outcome.UNCHANGED]} left unchanged (not monochrome, or already levelled)",
        f"{counts[Outcome.FAILED]} failed",
    ]
    text = f"varnelle: {total} file{'s' if total != 1 else ''}: " + ", ".join(parts)
    if counts[Outcome.SKIPPED]:
        text += f"; {counts[Outcome.SKIPPED]} skipped"
    return text


def conversion_summary(results: Iterable[Result]) -> str | None:
    notes = Counter(r.conversion for r in results if r.conversion)
    if not notes:
        return None
    lines = [f"varnelle: {sum(notes.values())} file(s) were not RGB8 and were converted:"]
    lines += [f"  {n} x {note}" for note, n in sorted(notes.items())]
    return "\n".join(lines)
