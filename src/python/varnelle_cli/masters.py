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
from typing import IO, TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from varnelle_cli import _engine, deep
from varnelle_cli.images import ImageError, add_tiff_sub_directories, check_pixels, explain_damage, tiff_sub_directories
from varnelle_cli.judge import Decision, Guards, judge
from varnelle_cli.output import InputChanged, Keep, copy_file, write_file
from varnelle_cli.planning import Job
from varnelle_cli.reporting import Outcome, Result, describe_error, shown

if TYPE_CHECKING:
    from varnelle_cli.batch import FileOptions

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
    job: Job, params: dict[str, Any], options: FileOptions, state: dict[str, Any]
) -> tuple[Outcome, str | None] | None:
    """Reads, judges, fixes and writes one 16-bit master; None when ``job.source`` is not one.

    The 16-bit branch of :func:`varnelle_cli.batch.process`, with its options and the
    same ``state`` record; MemoryError goes up to it, which retries the file alone.
    """
    try:
        if deep.sniff(job.source) is None:
            return None
    except (OSError, ImageError) as exc:
        return Outcome.FAILED, f"cannot read image: {explain_damage(job.source, exc) or describe_error(exc)}"
    try:
        width, height = deep.header_size(job.source)
        try:
            check_pixels(width, height, options.max_pixels)
        except ImageError:
            fault = deep.size_fault(job.source)
            if fault is not None:
                raise ImageError(fault) from None
            raise
        image = deep.read(job.source)
        # tifffile writes no EXIF or GPS directory: they are hung back on after it.
        subs, unsafe = tiff_sub_directories(job.source, image.ifd_offset) if image.format == "TIFF" else ({}, [])
        if unsafe:
            image.notes.append("dropped " + ", ".join(unsafe))
    except MemoryError:
        raise
    except Exception as exc:  # the codecs raise many kinds; each is a bad file
        return Outcome.FAILED, f"cannot read image: {explain_damage(job.source, exc) or describe_error(exc)}"
    state["bits"] = options.depth
    fixed, decision, view = fix(image, params, options.guards)
    state["decision"] = decision
    changed = fixed is not None
    if options.thumbnails:
        from varnelle_cli.contact_sheet import thumbnail

        turn = deep.orientation(image)
        after = thumbnail(deep.to_eight(fixed), turn) if fixed is not None else None
        state["thumbnails"] = (thumbnail(view, turn), after)
    if changed and options.in_place and options.depth == 8:
        # An 8-bit access copy over the master would lose its other 8 bits for good.
        return Outcome.FAILED, (
            "--in-place with --depth 8 would replace 16-bit samples with 8-bit ones; "
            "write the 8-bit copies elsewhere with --output"
        )
    # The notes are on the writing (what is dropped or changed): none for a file copied as it is.
    if changed or (options.copy_unchanged and options.depth == 8):
        notes = list(image.notes)
        if options.depth == 8:
            notes.insert(0, "16 bits per channel reduced to 8 with --depth 8, each value / 257 rounded")
        # Each of the reader's notes is whole; those on what was left out begin "dropped ".
        state["conversions"] = tuple(n for n in notes if not n.startswith("dropped "))
        state["dropped"] = tuple(n for n in notes if n.startswith("dropped "))
    output = job.target if changed or options.copy_unchanged else None
    state["output"] = output
    wrote = False  # a result already there, byte for byte, is left as it is
    try:
        if options.dry_run:
            pass
        elif fixed is not None:
            wrote = _write(add_tiff_sub_directories(deep.encode(image, fixed, options.depth), subs), job, image, options)
        elif options.copy_unchanged and options.depth == 8:
            # --output with --depth 8 asks for 8-bit copies: the unchanged pixels reduced.
            wrote = _write(add_tiff_sub_directories(deep.encode(image, image.rgb, options.depth), subs), job, image, options)
        elif options.copy_unchanged:
            wrote = copy_file(job.source, job.target, replace=options.replace, unchanged=image.read_as)
    except MemoryError:
        raise
    except InputChanged as exc:
        return Outcome.FAILED, str(exc)
    except Exception as exc:  # OSError mostly; the encoders raise others too
        return Outcome.FAILED, f"cannot write {shown(job.target)}: {describe_error(exc)}"
    state["written"] = wrote
    return (Outcome.FIXED if changed else Outcome.UNCHANGED), None


def _write(blob: bytes, job: Job, image: deep.DeepImage, options: FileOptions) -> bool:
    def fill(out: IO[bytes]) -> None:
        out.write(blob)

    # In place, only the file that was read may be replaced, not one saved over it since.
    unchanged = image.read_as if options.in_place else None
    return write_file(
        job.target, fill, Keep(job.source, owner=options.in_place), replace=options.replace, unchanged=unchanged
    )


def depth_summary(results: Iterable[Result], dry_run: bool = False) -> str | None:
    """The summary's line on 16-bit files, or None when there were none."""
    masters = [r for r in results if r.bits is not None and r.outcome is not Outcome.FAILED]
    if not masters:
        return None
    fixed = [r for r in masters if r.outcome is Outcome.FIXED]
    kept = sum(1 for r in fixed if r.bits == 16)
    copies = len(fixed) - kept
    done = "would be fixed" if dry_run else "fixed"
    parts = [f"{kept} {done} and kept at 16 bits per channel"]
    if copies:
        parts.append(f"{copies} {done} and written at 8 bits (--depth 8)")
    alone = [r for r in masters if r.outcome is not Outcome.FIXED]
    # With --output and --depth 8 the unchanged ones get 8-bit copies too.
    reduced = sum(1 for r in alone if r.bits == 8 and r.output is not None)
    verb = "would be copied" if dry_run else "copied"
    parts.append(f"{len(alone)} left unchanged" + (f" ({reduced} {verb} at 8 bits, --depth 8)" if reduced else ""))
    return f"varnelle: {len(masters)} 16-bit file(s): " + ", ".join(parts)
