"""The batch: each file read, fixed and written by a pool of workers, with progress."""

from __future__ import annotations

import os
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor, as_completed
from typing import Any, TextIO

from tqdm import tqdm

from varnelle_cli.images import copy_file, load_image, write_image
from varnelle_cli.judge import Guards, judge
from varnelle_cli.masters import process_master
from varnelle_cli.planning import Job
from varnelle_cli.reporting import Outcome, Result


def process(
    job: Job,
    params: dict[str, Any],
    copy_unchanged: bool,
    guards: Guards = Guards(),
    dry_run: bool = False,
    thumbnails: bool = False,
    depth: int = 16,
) -> Result:
    """Reads, judges, fixes and writes one file; every failure becomes a Result with a message.

    ``dry_run`` decides everything and writes nothing; ``thumbnails`` adds the
    contact sheet's before/after pictures to the result. 16-bit TIFF and PNG files
    are fixed at ``depth`` bits per channel (:mod:`varnelle_cli.masters`).
    """
    master = process_master(job, params, copy_unchanged, guards, dry_run, thumbnails, depth)
    if master is not None:
        return master
    try:
        loaded = load_image(job.source)
    except Exception as exc:  # Pillow's decoders raise many kinds; each is a bad file.
        return Result(job.source, Outcome.FAILED, f"cannot read image: {_describe(exc)}")
    fixed, decision = judge(loaded.rgb, **params, guards=guards)
    changed = decision.fixed
    output = job.target if changed or copy_unchanged else None
    thumbs = None
    if thumbnails:
        from varnelle_cli.contact_sheet import thumbnail

        thumbs = (thumbnail(loaded.rgb), thumbnail(fixed))
    try:
        if dry_run:
            pass
        elif changed:
            write_image(loaded, fixed, job.target, job.source)
        elif copy_unchanged:
            copy_file(job.source, job.target)
    except Exception as exc:  # OSError mostly; Pillow's encoders raise others too.
        return Result(
            job.source,
            Outcome.FAILED,
            f"cannot write {job.target}: {_describe(exc)}",
            loaded.conversion,
            decision,
            output,
            False,
            thumbs,
        )
    outcome = Outcome.FIXED if changed else Outcome.UNCHANGED
    return Result(
        job.source, outcome, None, loaded.conversion, decision, output, output is not None and not dry_run, thumbs
    )


def _describe(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _terminal_size(stream: TextIO) -> tuple[int, int]:
    # A terminal that reports no size (a bare pty) would get no bar at all.
    try:
        size = os.get_terminal_size(stream.fileno())
    except (OSError, ValueError, AttributeError):
        return 80, 24
    return (size.columns or 80), (size.lines or 24)


def run_jobs(
    jobs: Sequence[Job],
    params: dict[str, Any],
    *,
    workers: int,
    copy_unchanged: bool,
    show_progress: bool,
    verbose: bool,
    err: TextIO,
    guards: Guards = Guards(),
    dry_run: bool = False,
    thumbnails: bool = False,
    depth: int = 16,
) -> list[Result]:
    results: list[Result] = []
    columns, lines = _terminal_size(err) if show_progress else (80, 24)
    with (
        tqdm(
            total=len(jobs),
            unit="img",
            disable=not show_progress,
            file=err,
            ncols=columns,
            nrows=lines,
        ) as bar,
        ThreadPoolExecutor(max_workers=workers) as pool,
    ):
        futures = [
            pool.submit(process, job, params, copy_unchanged, guards, dry_run, thumbnails, depth) for job in jobs
        ]
        try:
            for future in as_completed(futures):
                result = future.result()
                results.append(result)
                if result.outcome is Outcome.FAILED:
                    tqdm.write(f"varnelle: {result.source}: {result.message}", file=err)
                elif verbose:
                    tqdm.write(result.line(dry_run), file=err)
                bar.update(1)
        except BaseException:
            # Let the files in progress finish (each is replaced atomically),
            # start no more.
            pool.shutdown(wait=True, cancel_futures=True)
            raise
    return results
