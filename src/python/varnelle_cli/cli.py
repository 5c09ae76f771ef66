"""``varnelle``: fix the black and white levels of folders of monochrome scans.

Each image is read with Pillow, brought to RGB8 (see :mod:`varnelle_cli.images`),
passed through :func:`varnelle.monochrome`, and written back in its own format
with its metadata when the result differs from the input. This module only
wires the steps together; each lives in a module of its own.
"""

from __future__ import annotations

import argparse
import errno
import math
import os
import signal
import stat
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, TextIO, cast

from varnelle_cli.batch import FileOptions, Interrupts, default_workers, memory_budget, run_jobs
from varnelle_cli.masters import depth_summary
from varnelle_cli.parser import (
    DEFAULT_SUFFIX,
    PARAMETERS,
    available_cores,
    build_parser,
    check_params,
    guard_settings,
    monochrome_params,
)
from varnelle_cli.images import IMAGE_SUFFIXES
from varnelle_cli.output import unwritable_folders
from varnelle_cli.planning import plan
from varnelle_cli.reporting import (
    EXIT_BROKEN_PIPE,
    EXIT_FAILED,
    EXIT_INTERRUPTED,
    EXIT_OK,
    EXIT_USAGE,
    NOT_DONE,
    Outcome,
    Result,
    conversion_summary,
    shown,
    summary,
)

if TYPE_CHECKING:
    from varnelle_cli.contact_sheet import ThumbnailSpool

__all__ = ["PARAMETERS", "build_parser", "main"]


def main(argv: Sequence[str] | None = None) -> int:
    _open_standard_streams()
    saved = sys.stdout, sys.stderr
    out, err = _Kept(sys.stdout), _Kept(sys.stderr)
    sys.stdout, sys.stderr = cast(TextIO, out), cast(TextIO, err)
    try:
        status = _main(argv)
        sys.stdout.flush()  # a pipe closed early shows here when the output is buffered
    except BrokenPipeError:
        # The reader of the output went away (`varnelle ... | head`): no traceback, and
        # no second failure when the interpreter flushes the streams at exit. The
        # status is a shell's for a program that SIGPIPE ended.
        devnull = os.open(os.devnull, os.O_WRONLY)
        for stream in (sys.stdout, sys.stderr):
            try:
                os.dup2(devnull, stream.fileno())
            except (OSError, ValueError):  # a stream without a descriptor (a test's)
                pass
        os.close(devnull)
        return EXIT_BROKEN_PIPE
    finally:
        sys.stdout, sys.stderr = saved
    if out.lost is not None:
        print(f"varnelle: cannot write to standard output ({out.lost}); the summary written there is lost", file=err)
        _discard(saved[0])  # else the interpreter's own flush at exit fails on it again
    if (out.lost is not None or err.lost is not None) and status == EXIT_OK:
        return EXIT_FAILED  # a log that lost lines must not pass for a run that went well
    return status


class _Kept:
    """A standard stream that keeps, instead of raising, a failure to write to it (a log
    redirected to a full disk, an I/O error): a message that cannot be shown must not stop
    the batch; main says so and fails the run. A closed pipe still raises (see main)."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self.lost: str | None = None
        """Why the first write that failed did (the system's words)."""

    def _failed(self, exc: OSError) -> None:
        if self.lost is None:
            self.lost = exc.strerror or str(exc)

    def write(self, text: str) -> int:
        try:
            return self.stream.write(text)
        except BrokenPipeError:
            raise
        except OSError as exc:
            self._failed(exc)
            return len(text)

    def flush(self) -> None:
        try:
            self.stream.flush()
        except BrokenPipeError:
            raise
        except OSError as exc:
            self._failed(exc)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.stream, name)


def _discard(stream: TextIO) -> None:
    """Points ``stream``'s descriptor at /dev/null: what it still buffers goes nowhere."""
    try:
        fd = stream.fileno()
    except (OSError, ValueError, AttributeError):
        return  # a stream without a descriptor (a test's)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, fd)
    os.close(devnull)


def _open_standard_streams() -> None:
    """A standard descriptor the caller closed (`varnelle ... 2>&-`) is opened on
    /dev/null, as the C library's own tools do: else the next file opened would take its
    number, and what is written to standard error (libtiff's complaints too) would land
    in that file; and Python, which leaves the stream None, would fail on it."""
    for fd, name in ((0, "stdin"), (1, "stdout"), (2, "stderr")):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
        if getattr(sys, name) is None:
            setattr(sys, name, open(fd, "r" if fd == 0 else "w", closefd=False))


def _main(argv: Sequence[str] | None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    out, err = sys.stdout, sys.stderr
    params = monochrome_params(args)
    problem = check_params(params)
    if problem is not None:
        parser.print_usage(err)
        print(f"varnelle: error: {problem}", file=err)
        return EXIT_USAGE

    if not (0.0 <= args.max_colour <= 255.0):  # NaN fails too
        parser.error(f"--max-colour must be between 0 and 255, not {args.max_colour}")
    if not 0 <= args.min_span <= 255:
        parser.error(f"--min-span must be between 0 and 255, not {args.min_span}")

    if args.demo is not None:
        if args.paths:
            parser.error("--demo takes no input paths")
        # The demo always writes its pictures: an option it would pass over is refused.
        unused = [
            option
            for option, given in (
                ("--dry-run", args.dry_run),
                ("--report", args.report is not None),
                ("--contact-sheet", args.contact_sheet is not None),
            )
            if given
        ]
        if unused:
            parser.error(f"--demo takes no {' or '.join(unused)}: it writes its pictures and prints what it did")
        from varnelle_cli.demo import run_demo

        if args.demo.exists() and not args.demo.is_dir():
            print(f"varnelle: {shown(args.demo)}: not a folder", file=err)
            return EXIT_USAGE
        from varnelle_cli.demo import foreign_files

        taken = [] if args.overwrite or not args.demo.is_dir() else foreign_files(args.demo)
        if taken:
            print(
                f"varnelle: {shown(args.demo)}: {', '.join(taken)} "
                f"{'exists and was' if len(taken) == 1 else 'exist and were'} not written by the demo; "
                "use --overwrite to replace "
                f"{'it' if len(taken) == 1 else 'them'}",
                file=err,
            )
            return EXIT_USAGE
        try:
            return run_demo(args.demo, params, out=out, guards=guard_settings(args))
        except BrokenPipeError:
            raise  # the output was closed, not the demo's folder
        except OSError as exc:
            print(f"varnelle: {shown(args.demo)}: cannot write the demo: {exc.strerror or exc}", file=err)
            return EXIT_FAILED

    if not args.paths:
        parser.error("give at least one image file or folder (or --demo OUTDIR)")
    if not args.in_place and args.output is None and not args.suffix:
        parser.error("an empty --suffix would overwrite the inputs; use --in-place for that")
    if args.report is not None and args.contact_sheet is not None and _same_file(args.report, args.contact_sheet):
        # Written one after the other, the page would replace the report.
        parser.error(
            f"--report {shown(args.report)} and --contact-sheet {shown(args.contact_sheet)} are the same file; "
            "give each its own"
        )
    if args.suffix != DEFAULT_SUFFIX and (args.in_place or args.output is not None) and not args.quiet:
        where = "--in-place" if args.in_place else "--output"
        print(f"varnelle: --suffix {args.suffix!r} is not used: with {where} results keep their names", file=err)

    # Ctrl-C or SIGTERM while the files are looked for (minutes, for a big tree) stops
    # at once: nothing has been read or written yet. Once the batch runs they are counted.
    with Interrupts(raise_at=1) as interrupts:
        try:
            return _plan_and_run(parser, args, params, interrupts, out, err)
        except KeyboardInterrupt:
            print("varnelle: interrupted before any file was read; nothing was written", file=err)
            return _interrupted_status(interrupts.signum)


def _interrupted_status(signum: int | None) -> int:
    """130 after Ctrl-C, 128 + the signal's number otherwise (143 for SIGTERM), as a shell says."""
    return EXIT_INTERRUPTED if signum in (None, signal.SIGINT) else 128 + signum


def _plan_and_run(
    parser: argparse.ArgumentParser,
    args: argparse.Namespace,
    params: dict[str, Any],
    interrupts: Interrupts,
    out: TextIO,
    err: TextIO,
) -> int:
    the_plan = plan(
        args.paths,
        recursive=args.recursive,
        output=args.output,
        in_place=args.in_place,
        suffix=args.suffix,
    )
    if the_plan.fatal is not None:
        print(f"varnelle: {the_plan.fatal}", file=err)
        return EXIT_USAGE
    # The report and the page must not land on a picture of the batch or its result.
    # Looked up file by file, not gathered: a set of every name stayed in memory for the
    # whole run (about 300 bytes a file).
    asked = {os.path.realpath(w) for w in (args.report, args.contact_sheet) if w is not None}
    hit: set[str] = set()
    if asked:
        for job in the_plan.jobs:
            for p in (job.source, job.target):
                real = os.path.realpath(p)
                if real in asked:
                    hit.add(real)
    for wanted, option in ((args.report, "--report"), (args.contact_sheet, "--contact-sheet")):
        if wanted is not None and os.path.realpath(wanted) in hit:
            parser.error(f"{option} {shown(wanted)} is an image of this batch or the result of one")
    for problem_result in the_plan.problems:
        print(f"varnelle: {shown(problem_result.source)}: {problem_result.message}", file=err)
    if args.verbose:
        for s in the_plan.skipped:
            print(f"skipped: {shown(s.source)} ({s.message})", file=err)
    elif not args.quiet:
        for s in the_plan.notes:
            print(f"varnelle: {shown(s.source)}: {s.message}; skipped", file=err)

    for wanted, what in ((args.report, "report"), (args.contact_sheet, "contact sheet")):
        if wanted is None:
            continue
        try:
            there = stat.S_ISDIR(os.stat(wanted.parent).st_mode)
        except OSError as exc:
            if exc.errno not in (errno.ENOENT, errno.ENOTDIR, errno.ELOOP):
                # A folder on the way without search permission, a name too long.
                parser.error(
                    f"cannot write the {what} {shown(wanted)}: its folder {shown(wanted.parent)} "
                    f"cannot be looked at ({exc.strerror or exc})"
                )
            there = False
        if not there:
            parser.error(f"the folder of the {what} {shown(wanted)} does not exist")
        try:
            os.lstat(wanted)
        except OSError as exc:
            if exc.errno == errno.ENAMETOOLONG:  # else it would fail only once every file is done
                parser.error(f"cannot write the {what} {shown(wanted)}: its name is longer than the file system allows")
        # Found now, not once every file has been done.
        for folder, why in unwritable_folders([wanted.parent], room=True).items():
            parser.error(f"cannot write the {what} {shown(wanted)}: its folder {shown(folder)} cannot be written ({why})")
    _refuse_foreign_files(parser, args)

    if args.jobs:
        # A worker per file at most: more would be processes started for nothing, and
        # each one's share of memory taken from the budget of the images in progress.
        workers = min(args.jobs, max(1, len(the_plan.jobs)))
    else:
        workers = default_workers(available_cores(), len(the_plan.jobs))
    budget = memory_budget(workers)
    if args.verbose:
        planned = "unknown" if budget is None else f"{budget / 2**30:.1f} GiB"
        print(f"varnelle: {workers} worker(s), memory budget for images in progress {planned}", file=err)
    options = FileOptions(
        copy_unchanged=args.output is not None,
        replace=args.in_place or args.overwrite,
        in_place=args.in_place,
        max_pixels=args.max_pixels,
        guards=guard_settings(args),
        dry_run=args.dry_run,
        thumbnails=args.contact_sheet is not None,
        depth=args.depth,
    )
    spool = None
    if args.contact_sheet is not None:
        from varnelle_cli.contact_sheet import ThumbnailSpool

        try:
            spool = ThumbnailSpool(args.contact_sheet.parent)
        except OSError as exc:
            parser.error(
                f"cannot write the contact sheet {shown(args.contact_sheet)}: no temporary file for its "
                f"thumbnails in its folder ({exc.strerror or exc})"
            )
    interrupts.raise_at = math.inf
    batch = run_jobs(
        the_plan.jobs,
        params,
        workers=workers,
        options=options,
        show_progress=not args.quiet and err.isatty(),
        verbose=args.verbose,
        quiet=args.quiet,
        err=err,
        budget=budget,
        interrupts=interrupts,
        spool=spool,
    )
    results = batch.results
    everything = the_plan.problems + the_plan.skipped + results
    records = everything
    if batch.interrupted:
        # One record per input file still: those the run did not get to say so, so that
        # the report and the page never pass for a whole batch.
        done = {r.source for r in results}
        records = everything + [
            Result(job.source, Outcome.SKIPPED, NOT_DONE) for job in the_plan.jobs if job.source not in done
        ]
    # Written before anything is printed: an output closed early (`| head`) must not
    # cost the report or the page.
    wrote_all = _write_records(args.report, args.contact_sheet, records, args.dry_run, err, batch.interrupted, spool)
    by = "" if interrupts.signum in (None, signal.SIGINT) else f" by {signal.Signals(interrupts.signum).name}"
    not_done = len(records) - len(everything) if batch.interrupted else None
    print(summary(everything, dry_run=args.dry_run, not_done=not_done, by=by), file=out)
    sixteen = depth_summary(results, dry_run=args.dry_run)
    if sixteen:
        print(sixteen, file=out)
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
        if the_plan.other_files:
            print(
                f"varnelle: {the_plan.other_files} other file(s) in the folders not read: "
                f"their names do not end in {', '.join(sorted(IMAGE_SUFFIXES))}",
                file=out,
            )
    if batch.interrupted:
        stopped = f"{batch.stopped} file(s) in progress were stopped; " if batch.stopped else ""
        print(
            f"varnelle: interrupted{by}; {stopped}{batch.not_started} file(s) not started were left alone",
            file=err,
        )
        return _interrupted_status(interrupts.signum)
    failed = any(r.outcome is Outcome.FAILED for r in everything)
    return EXIT_FAILED if failed or not wrote_all else EXIT_OK


def _same_file(a: Path, b: Path) -> bool:
    """Whether two names reach one file: through links and other spellings, and when both
    exist, as the file system sees it (a name in another case on macOS, say)."""
    if os.path.normcase(os.path.realpath(a)) == os.path.normcase(os.path.realpath(b)):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _refuse_foreign_files(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """An existing --report or --contact-sheet file is replaced only when this tool wrote it
    (or with --overwrite): a mistyped name must not cost the user a file of their own."""
    for wanted, option in ((args.report, "--report"), (args.contact_sheet, "--contact-sheet")):
        if wanted is None or args.overwrite or not os.path.lexists(wanted):
            continue
        # Imported only here: a run with neither file loads neither module.
        if option == "--report":
            from varnelle_cli.report import is_report as ours
        else:
            from varnelle_cli.contact_sheet import is_contact_sheet as ours
        if not wanted.is_file() or not ours(wanted):
            parser.error(f"{option} {shown(wanted)} exists and was not written by varnelle; use --overwrite to replace it")


def _write_records(
    report: Path | None,
    sheet: Path | None,
    results: list[Result],
    dry_run: bool,
    err: TextIO,
    interrupted: bool,
    spool: ThumbnailSpool | None = None,
) -> bool:
    """Writes the --report and --contact-sheet files; False (and a message) when one fails."""
    ok = True
    if report is not None:
        from varnelle_cli.report import write_report

        try:
            write_report(report, results)
        except OSError as exc:
            print(f"varnelle: {shown(report)}: cannot write the report: {exc.strerror or exc}", file=err)
            ok = False
    if sheet is not None:
        from varnelle_cli.contact_sheet import write_contact_sheet

        try:
            write_contact_sheet(sheet, results, dry_run=dry_run, interrupted=interrupted, spool=spool)
        except OSError as exc:
            print(f"varnelle: {shown(sheet)}: cannot write the contact sheet: {exc.strerror or exc}", file=err)
            ok = False
        finally:
            if spool is not None:
                spool.close()
    return ok
