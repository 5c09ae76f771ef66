"""The batch: each file read, fixed and written by a pool of workers, with progress."""

from __future__ import annotations

import os
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor, as_completed
from typing import Any, TextIO

import numpy as np
import varnelle
from tqdm import tqdm

from varnelle_cli.images import copy_file, load_image, write_image
from varnelle_cli.masters import process_master
from varnelle_cli.planning import Job
from varnelle_cli.reporting import Outcome, Result


def process(job: Job, params: dict[str, Any], copy_unchanged: bool, depth: int = 16) -> Result:
    """Reads, fixes and writes one file; every failure becomes a Result with a message."""
    master = process_master(job, params, copy_unchanged, depth)  # 16-bit TIFF and PNG
    if master is not None:
        return master
    try:
        loaded = load_image(job.source)
    except Exception as exc:  # Pillow's decoders raise many kinds; each is a bad file.
        return Result(job.source, Outcome.FAILED, f"cannot read image: {_describe(exc)}")
    fixed = varnelle.monochrome(loaded.rgb, **params)
    changed = not np.array_equal(fixed, loaded.rgb)
    try:
        if changed:
            write_image(loaded, fixed, job.target, job.source)
        elif copy_unchanged:
            copy_file(job.source, job.target)
    except Exception as exc:  # OSError mostly; Pillow's encoders raise others too.
        return Result(
            job.source,
            Outcome.FAILED,
            f"cannot write {job.target}: {_describe(exc)}",
            loaded.conversion,
        )
    outcome = Outcome.FIXED if changed else Outcome.UNCHANGED
    return Result(job.source, outcome, None, loaded.conversion)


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
    depth: int = 16,
    verbose: bool,
    err: TextIO,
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
        futures = [pool.submit(process, job, params, copy_unchanged, depth) for job in jobs]
        try:
            for future in as_completed(futures):
                result = future.result()
                results.append(result)
                if result.outcome is Outcome.FAILED:
                    tqdm.write(f"varnelle: {result.source}: {result.message}", file=err)
                elif verbose:
                    extra = f" ({result.conversion})" if result.conversion else ""
                    if result.bits is not None:
                        extra += f" ({result.bits} bits per channel)"
                    tqdm.write(f"{result.outcome.value}: {result.source}{extra}", file=err)
                bar.update(1)
        except BaseException:
            # Let the files in progress finish (each is replaced atomically),
            # start no more.
            pool.shutdown(wait=True, cancel_futures=True)
            raise
    return results
