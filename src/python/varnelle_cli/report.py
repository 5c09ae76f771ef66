"""``--report FILE``: one record per input file, as JSON Lines or (``.csv``) CSV.

Every record has the same fields, in this order: ``path``, ``outcome``
(fixed, unchanged, skipped, failed), ``reason``, ``guard`` (the guard that
refused the fix, if one did), ``engine`` (the library's own verdict), ``channel``,
``black`` and ``white`` (R, G, B), ``span``, ``colour_spread``, ``output``
(where the result went or, in a dry run, would go; empty when no result
is meant for the file), ``written``, ``conversion`` (the file's notes, "; "
between them: its conversions, then what the written file leaves out) and ``bits`` (bits per
channel written for a 16-bit TIFF or PNG: 16, or 8 with ``--depth 8``; empty
for other files).

In the CSV, a relative path that would begin a spreadsheet formula (``=``, ``+``,
``-``, ``@``, a tab, a carriage return) gets ``./`` in front: the same file, as text.
"""

from __future__ import annotations

import csv
import json
import os
from collections.abc import Iterable
from pathlib import Path
from typing import IO, Any

from varnelle_cli.reporting import Result

FIELDS = (
    "path",
    "outcome",
    "reason",
    "guard",
    "engine",
    "channel",
    "black",
    "white",
    "span",
    "colour_spread",
    "output",
    "written",
    "conversion",
    "bits",
)


def record(result: Result) -> dict[str, Any]:
    """The report's record of one file: JSON-ready values, None where nothing applies."""
    d = result.decision
    channel = None if d is None or d.channel is None else ("red", "green", "blue")[d.channel]
    return {
        "path": os.fspath(result.source),
        "outcome": result.outcome.value,
        "reason": result.reason,
        "guard": d.guard if d is not None else None,
        "engine": d.engine if d is not None else None,
        "channel": channel,
        "black": list(d.black) if d is not None and d.black is not None else None,
        "white": list(d.white) if d is not None and d.white is not None else None,
        "span": d.span if d is not None else None,
        "colour_spread": d.colour_spread if d is not None else None,
        "output": os.fspath(result.output) if result.output is not None else None,
        "written": result.written,
        "conversion": result.conversion,
        "bits": result.bits,
    }


# What makes a spreadsheet take a cell for a formula (or a formula's start) when the CSV
# is opened in it: a file named "=HYPERLINK(...).png" must stay a name.
_FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def _csv_path(path: str) -> str:
    """A path for the CSV: as it is, or, when it would start a formula, with ``./`` in
    front, which names the same file for any program and is text to a spreadsheet."""
    return "./" + path if path.startswith(_FORMULA_STARTS) else path


def _csv_value(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, list):
        return " ".join(str(v) for v in value)
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def is_report(path: Path) -> bool:
    """Whether the existing file at ``path`` is empty or a report this tool wrote (its CSV
    header, or a first JSON line with the record's fields): one a new report may replace."""
    try:
        with open(path, encoding="utf-8", newline="") as fh:
            first = fh.readline(1 << 16)
    except (OSError, UnicodeDecodeError):
        return False
    if not first:
        return True
    if first.rstrip("\r\n") == ",".join(FIELDS):
        return True
    try:
        rec = json.loads(first)
    except ValueError:
        return False
    return isinstance(rec, dict) and set(rec) == set(FIELDS)


def write_report(path: Path, results: Iterable[Result]) -> None:
    """Writes the records to ``path`` (CSV when it ends in .csv, else JSON Lines), atomically."""
    # Each record made as it is written: made all at once they took 19 MiB of the main
    # process over 30,000 files, besides the results they come from.
    ordered = sorted(results, key=lambda r: os.fspath(r.source))
    from varnelle_cli.output import replace_with_text

    def fill(fh: IO[str]) -> None:
        if path.suffix.lower() == ".csv":
            writer = csv.writer(fh)
            writer.writerow(FIELDS)
            for r in ordered:
                rec = record(r)
                row = [_csv_value(rec[f]) for f in FIELDS]
                for f in ("path", "output"):
                    i = FIELDS.index(f)
                    row[i] = _csv_path(row[i])
                writer.writerow(row)
        else:
            for r in ordered:
                fh.write(json.dumps(record(r), ensure_ascii=False) + "\n")

    replace_with_text(path, fill)
