"""16-bit masters fixed at 16 bits.

A 16-bit TIFF or PNG (see :mod:`varnelle_cli.deep`) is judged on its 8-bit
view (each value / 257, rounded), exactly as an 8-bit file would be; when the
judgement says to fix it, the stretch with the same black and white points is
applied to the 16-bit samples by the engine's 16-bit kernel
(``_engine.remap16``), and the file is written back at 16 bits in its own
format, or at 8 bits with ``--depth 8``.
"""

from __future__ import annotations

from collections.abc import Iterable
from pathlib import Path
from typing import Any

import numpy as np

from varnelle_cli import _engine, deep
from varnelle_cli.images import _replacing, copy_file
from varnelle_cli.planning import Job
from varnelle_cli.reporting import Outcome, Result

DEPTHS = (16, 8)


def decide(img8: np.ndarray, params: dict[str, Any]) -> tuple[tuple[int, int, int], tuple[int, int, int]] | None:
    """Black and white points when the 8-bit view is to be fixed, else None."""
    record = _engine.analyse(img8, **params)
    if not record["remap"] or record["black"] is None or record["white"] is None:
        return None
    return record["black"], record["white"]


def fix(image: deep.DeepImage, params: dict[str, Any]) -> np.ndarray | None:
    """The fixed ``(H, W, 3)`` uint16 pixels, or None when the picture is left as it is."""
    points = decide(deep.eight_bit_view(image), params)
    if points is None:
        return None
    pixels = image.rgb.copy()
    _engine.remap16(pixels, *points)
    if np.array_equal(pixels, image.rgb):
        return None
    return pixels


def process_master(job: Job, params: dict[str, Any], copy_unchanged: bool, depth: int = 16) -> Result | None:
    """Reads, fixes and writes one 16-bit master; None when ``job.source`` is not one."""
    fmt = deep.sniff(job.source)
    if fmt is None:
        return None
    try:
        image = deep.read(job.source)
    except Exception as exc:  # the codecs raise many kinds; each is a bad file
        return Result(job.source, Outcome.FAILED, f"cannot read image: {_describe(exc)}")
    notes = list(image.notes)
    if depth == 8:
        notes.insert(0, "16 bits per channel reduced to 8 (value / 257, rounded; --depth 8)")
    conversion = "; ".join(notes) if notes else None
    try:
        fixed = fix(image, params)
        if fixed is not None:
            _write(deep.encode(image, fixed, depth), job.target, job.source)
        elif copy_unchanged and depth == 8:
            # --output with --depth 8 asks for 8-bit copies: the unchanged pixels reduced.
            _write(deep.encode(image, image.rgb, depth), job.target, job.source)
        elif copy_unchanged:
            copy_file(job.source, job.target)
    except MemoryError:
        return Result(job.source, Outcome.FAILED, "out of memory", conversion)
    except Exception as exc:
        return Result(job.source, Outcome.FAILED, f"cannot write {job.target}: {_describe(exc)}", conversion)
    outcome = Outcome.FIXED if fixed is not None else Outcome.UNCHANGED
    return Result(job.source, outcome, None, conversion, bits=depth)


def _write(blob: bytes, target: Path, source: Path) -> None:
    with _replacing(target, source) as fh:
        fh.write(blob)


def _describe(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def depth_summary(results: Iterable[Result]) -> str | None:
    """The summary's line on 16-bit files, or None when there were none."""
    masters = [r for r in results if r.bits is not None and r.outcome is not Outcome.FAILED]
    if not masters:
        return None
    fixed = [r for r in masters if r.outcome is Outcome.FIXED]
    kept = sum(1 for r in fixed if r.bits == 16)
    copies = len(fixed) - kept
    parts = [f"{kept} fixed and kept at 16 bits per channel"]
    if copies:
        parts.append(f"{copies} fixed and written at 8 bits (--depth 8)")
    parts.append(f"{len(masters) - len(fixed)} left unchanged")
    return f"varnelle: {len(masters)} 16-bit file(s): " + ", ".join(parts)
