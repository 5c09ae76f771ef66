"""``varnelle``: fix the black and white levels of folders of monochrome scans.

Each image is read with Pillow, brought to RGB8 (see :mod:`varnelle_cli.images`),
passed through :func:`varnelle.monochrome`, and written back in its own format
with its metadata when the result differs from the input. The extension
releases the interpreter lock, so the files are worked on by a pool of threads.
"""

from __future__ import annotations

import argparse
import enum
import os
import sys
from collections import Counter
from collections.abc import Iterable, Sequence
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO

import numpy as np
import varnelle
from tqdm import tqdm

from varnelle_cli import __version__
from varnelle_cli.images import IMAGE_SUFFIXES, copy_file, load_image, write_image

# The parameters of varnelle.monochrome with their defaults, as the options
# that carry them. (option, keyword, type, default, help)
PARAMETERS: tuple[tuple[str, str, type, int | float, str], ...] = (
    ("--blur-n", "blur_n", int, 3, "histogram smoothing passes, 0 to 1024"),
    ("--window-radius", "window_radius", int, 3, "local-maximum search radius in bins, 1 to 255"),
    (
        "--min-prominence",
        "min_prominence",
        float,
        0.5,
        "minimum peak prominence, percent of the pixel count",
    ),
    ("--min-distance", "min_distance", int, 10, "minimum distance between peaks in bins, 1 to 255"),
    (
        "--percentage",
        "percentage",
        float,
        0.22,
        "largest relative deviation of the channel masses still counted as neutral",
    ),
)

DEFAULT_SUFFIX = "_fixed"

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


def available_cores() -> int:
    """Cores this process may run on (its affinity mask where the platform has one)."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    return max(1, os.cpu_count() or 1)


class Outcome(enum.Enum):
    FIXED = "fixed"
    UNCHANGED = "unchanged"
    SKIPPED = "skipped"
    FAILED = "failed"


@dataclass(frozen=True)
class Job:
    """One input file and where its result goes."""

    source: Path
    target: Path


@dataclass(frozen=True)
class Result:
    source: Path
    outcome: Outcome
    message: str | None = None
    conversion: str | None = None


# ---------------------------------------------------------------- command line


def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="varnelle",
        description=(
            "Fix the black and white levels of monochrome (black-and-white) scans. "
            "Each image whose red, green and blue histograms say it is neutral is "
            "stretched so that its darkest histogram peak becomes black and its lightest "
            "white, and written in grey; colour images are left as they are."
        ),
        epilog=(
            "Results go to --output DIR (sub-folders mirrored), or next to each input "
            f"with a suffix ('{DEFAULT_SUFFIX}' unless --suffix says otherwise), or over "
            "the inputs with --in-place. An input is never overwritten without --in-place. "
            "Images left unchanged are copied byte for byte into --output and not written "
            "otherwise. Exit status: 0 when every file was handled, 1 when any failed, "
            "2 for a usage error."
        ),
    )
    parser.add_argument("paths", nargs="*", type=Path, metavar="PATH", help="image files or folders")
    parser.add_argument(
        "-r", "--recursive", action="store_true", help="search folders and their sub-folders"
    )
    where = parser.add_mutually_exclusive_group()
    where.add_argument(
        "-o", "--output", type=Path, metavar="DIR", help="write results under DIR, mirroring sub-folders"
    )
    where.add_argument(
        "--in-place", action="store_true", help="overwrite each input that gets fixed"
    )
    where.add_argument(
        "--demo",
        type=Path,
        metavar="OUTDIR",
        help="fix a bundled sample photograph and write before/after pictures and a histogram figure",
    )
    parser.add_argument(
        "--suffix",
        default=DEFAULT_SUFFIX,
        help=f"added to the file name of results written next to the inputs (default: {DEFAULT_SUFFIX})",
    )
    parser.add_argument(
        "-j",
        "--jobs",
        type=_positive_int,
        default=None,
        metavar="N",
        help=f"worker threads (default: the number of cores, here {available_cores()})",
    )
    progress = parser.add_mutually_exclusive_group()
    progress.add_argument("-q", "--quiet", action="store_true", help="no progress bar, no notes")
    progress.add_argument("-v", "--verbose", action="store_true", help="one line per file")
    params = parser.add_argument_group("level-fix parameters (those of varnelle.monochrome)")
    for option, dest, kind, default, text in PARAMETERS:
        params.add_argument(
            option,
            dest=dest,
            type=kind,
            default=default,
            metavar="N" if kind is int else "X",
            help=f"{text} (default: {default})",
        )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def monochrome_params(args: argparse.Namespace) -> dict[str, Any]:
    return {dest: getattr(args, dest) for _, dest, _, _, _ in PARAMETERS}


def check_params(params: dict[str, Any]) -> str | None:
    """The extension's own complaint about the parameters, or None when it takes them."""
    try:
        varnelle.monochrome(np.zeros((1, 1, 3), dtype=np.uint8), **params)
    except (ValueError, TypeError, OverflowError) as exc:
        return str(exc)
    return None


# ---------------------------------------------------------------- planning


def _is_image_name(path: Path) -> bool:
    return path.suffix.lower() in IMAGE_SUFFIXES and not path.name.startswith(".")


def _folder_files(root: Path, recursive: bool) -> tuple[list[Path], int]:
    """Image files under ``root`` (sorted), and how many sub-folders were not searched."""
    found: list[Path] = []
    unsearched = 0
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        if not recursive:
            unsearched += len(dirs)
            dirs[:] = []
        found.extend(Path(folder) / f for f in sorted(files) if _is_image_name(Path(f)))
    return found, unsearched


def _key(path: Path) -> str:
    return os.path.normcase(os.path.realpath(path))


def _inside(path: Path, folder: Path) -> bool:
    try:
        Path(os.path.realpath(path)).relative_to(os.path.realpath(folder))
    except ValueError:
        return False
    return True


@dataclass
class Plan:
    jobs: list[Job]
    problems: list[Result]
    skipped: list[Result]
    unsearched_folders: int


def plan(
    paths: Sequence[Path],
    *,
    recursive: bool,
    output: Path | None,
    in_place: bool,
    suffix: str,
) -> Plan:
    """Finds the input files and the target of each; refuses targets that are inputs."""
    problems: list[Result] = []
    skipped: list[Result] = []
    unsearched = 0
    # (source, path relative to the output folder)
    inputs: list[tuple[Path, Path]] = []
    for root in paths:
        if root.is_dir():
            files, hidden = _folder_files(root, recursive)
            unsearched += hidden
            # Results of an earlier run into a folder below this one are not inputs.
            # (An output folder that holds this one is refused below, file by file.)
            below = output is not None and not _inside(root, output)
            for f in files:
                if below and output is not None and _inside(f, output):
                    skipped.append(Result(f, Outcome.SKIPPED, "inside the output folder"))
                    continue
                if output is None and not in_place and suffix and f.stem.endswith(suffix):
                    skipped.append(Result(f, Outcome.SKIPPED, f"already carries the suffix {suffix!r}"))
                    continue
                inputs.append((f, f.relative_to(root)))
        elif root.exists():
            inputs.append((root, Path(root.name)))
        else:
            problems.append(Result(root, Outcome.FAILED, "no such file or folder"))

    seen: set[str] = set()
    unique: list[tuple[Path, Path]] = []
    for source, rel in inputs:
        k = _key(source)
        if k not in seen:
            seen.add(k)
            unique.append((source, rel))

    jobs: list[Job] = []
    targets: dict[str, Path] = {}
    for source, rel in unique:
        if in_place:
            target = source
        elif output is not None:
            target = output / rel
        else:
            target = source.with_name(f"{source.stem}{suffix}{source.suffix}")
        k = _key(target)
        if not in_place and k in seen:
            problems.append(
                Result(source, Outcome.FAILED, f"its result {target} would overwrite an input; use --in-place to allow that")
            )
            continue
        if k in targets:
            problems.append(
                Result(source, Outcome.FAILED, f"its result {target} would also be written from {targets[k]}")
            )
            continue
        targets[k] = source
        jobs.append(Job(source, target))
    return Plan(jobs, problems, skipped, unsearched)


# ---------------------------------------------------------------- work


def process(job: Job, params: dict[str, Any], copy_unchanged: bool) -> Result:
    """Reads, fixes and writes one file; every failure becomes a Result with a message."""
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
        futures = [pool.submit(process, job, params, copy_unchanged) for job in jobs]
        try:
            for future in as_completed(futures):
                result = future.result()
                results.append(result)
                if result.outcome is Outcome.FAILED:
                    tqdm.write(f"varnelle: {result.source}: {result.message}", file=err)
                elif verbose:
                    extra = f" ({result.conversion})" if result.conversion else ""
                    tqdm.write(f"{result.outcome.value}: {result.source}{extra}", file=err)
                bar.update(1)
        except BaseException:
            # Let the files in progress finish (each is replaced atomically),
            # start no more.
            pool.shutdown(wait=True, cancel_futures=True)
            raise
    return results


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


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    out, err = sys.stdout, sys.stderr
    params = monochrome_params(args)
    problem = check_params(params)
    if problem is not None:
        parser.print_usage(err)
        print(f"varnelle: error: {problem}", file=err)
        return EXIT_USAGE

    if args.demo is not None:
        if args.paths:
            parser.error("--demo takes no input paths")
        from varnelle_cli.demo import run_demo

        return run_demo(args.demo, params, out=out)

    if not args.paths:
        parser.error("give at least one image file or folder (or --demo OUTDIR)")
    if not args.in_place and args.output is None and not args.suffix:
        parser.error("an empty --suffix would overwrite the inputs; use --in-place for that")

    the_plan = plan(
        args.paths,
        recursive=args.recursive,
        output=args.output,
        in_place=args.in_place,
        suffix=args.suffix,
    )
    for problem_result in the_plan.problems:
        print(f"varnelle: {problem_result.source}: {problem_result.message}", file=err)
    if args.verbose:
        for s in the_plan.skipped:
            print(f"skipped: {s.source} ({s.message})", file=err)

    workers = args.jobs or available_cores()
    try:
        results = run_jobs(
            the_plan.jobs,
            params,
            workers=workers,
            copy_unchanged=args.output is not None,
            show_progress=not args.quiet and err.isatty(),
            verbose=args.verbose,
            err=err,
        )
    except KeyboardInterrupt:
        print("varnelle: interrupted; files not yet started were left alone", file=err)
        return EXIT_INTERRUPTED
    everything = the_plan.problems + the_plan.skipped + results
    print(summary(everything), file=out)
    if not args.quiet:
        notes = conversion_summary(results)
        if notes:
            print(notes, file=out)
        if the_plan.unsearched_folders:
            print(
                f"varnelle: {the_plan.unsearched_folders} sub-folder(s) not searched; "
                "use -r to include them",
                file=out,
            )
    failed = any(r.outcome is Outcome.FAILED for r in everything)
    return EXIT_FAILED if failed else EXIT_OK
