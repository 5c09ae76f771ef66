"""16-bit masters fixed at 16 bits.

A 16-bit TIFF or PNG (see :mod:`varnelle_cli.deep`) is judged on its 8-bit
view (each value / 257, rounded) by :func:`varnelle_cli.judge.judge`, with the
same guards as an 8-bit file; when the judgement says to fix it, the stretch
with the same black and white points is applied to the 16-bit samples by the
engine's 16-bit kernel (``_engine.remap16``), and the file is written back at
16 bits in its own format, or at 8 bits with ``--depth 8``.
"""

from __future__ import annotations

from collections.abc import Iterable
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from varnelle_cli import _engine, deep
from varnelle_cli.images import _replacing, copy_file
from varnelle_cli.judge import Decision, Guards, judge
from varnelle_cli.planning import Job
from varnelle_cli.reporting import Outcome, Result

U16 = npt.NDArray[np.uint16]
U8 = npt.NDArray[np.uint8]


def fix(image: deep.DeepImage, params: dict[str, Any], guards: Guards = Guards()) -> tuple[U16 | None, Decision, U8]:
    """The judgement on the 8-bit view, and the fixed ``(H, W, 3)`` uint16 pixels when it says
    to fix (else None); the 8-bit view comes back too (for thumbnails)."""
    view = deep.eight_bit_view(image)
    _, decision = judge(view, **params, guards=guards)
    if not decision.fixed or decision.black is None or decision.white is None:
        return None, decision, view
    pixels = image.rgb.copy()
    _engine.remap16(pixels, decision.black, decision.white)
    return pixels, decision, view


def process_master(
    job: Job,
    params: dict[str, Any],
    copy_unchanged: bool,
    guards: Guards = Guards(),
    dry_run: bool = False,
    thumbnails: bool = False,
    depth: int = 16,
) -> Result | None:
    """Reads, judges, fixes and writes one 16-bit master; None when ``job.source`` is not one.

    The arguments are those of :func:`varnelle_cli.batch.process`, whose 16-bit branch this is.
    """
    if deep.sniff(job.source) is None:
        return None
    try:
        image = deep.read(job.source)
    except MemoryError:
        return Result(job.source, Outcome.FAILED, "not enough memory for this image")
    except Exception as exc:  # the codecs raise many kinds; each is a bad file
        return Result(job.source, Outcome.FAILED, f"cannot read image: {_describe(exc)}")
    notes = list(image.notes)
    if depth == 8:
        notes.insert(0, "16 bits per channel reduced to 8 (value / 257, rounded; --depth 8)")
    conversion = "; ".join(notes) if notes else None
    try:
        fixed, decision, view = fix(image, params, guards)
    except MemoryError:
        return Result(job.source, Outcome.FAILED, "not enough memory for this image", conversion=conversion)
    changed = fixed is not None
    output = job.target if changed or copy_unchanged else None
    thumbs = None
    if thumbnails:
        from varnelle_cli.contact_sheet import thumbnail

        after = deep.to_eight(fixed) if fixed is not None else view
        thumbs = (thumbnail(view), thumbnail(after))
    try:
        if dry_run:
            pass
        elif fixed is not None:
            _write(deep.encode(image, fixed, depth), job.target, job.source)
        elif copy_unchanged and depth == 8:
            # --output with --depth 8 asks for 8-bit copies: the unchanged pixels reduced.
            _write(deep.encode(image, image.rgb, depth), job.target, job.source)
        elif copy_unchanged:
            copy_file(job.source, job.target)
    except MemoryError:
        return Result(job.source, Outcome.FAILED, "not enough memory for this image", conversion=conversion)
    except Exception as exc:  # OSError mostly; the encoders raise others too
        return Result(
            job.source,
            Outcome.FAILED,
            f"cannot write {job.target}: {_describe(exc)}",
            conversion=conversion,
            decision=decision,
            output=output,
            thumbnails=thumbs,
            bits=depth,
        )
    outcome = Outcome.FIXED if changed else Outcome.UNCHANGED
    written = output is not None and not dry_run
    return Result(
        job.source,
        outcome,
        conversion=conversion,
        decision=decision,
        output=output,
        written=written,
        thumbnails=thumbs,
        bits=depth,
    )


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
