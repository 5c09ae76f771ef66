"""``varnelle``: fix the black and white levels of folders of monochrome scans.

Each image is read with Pillow, brought to RGB8 (see :mod:`varnelle_cli.images`),
passed through :func:`varnelle.monochrome`, and written back in its own format
with its metadata when the result differs from the input. This module only
wires the steps together; each lives in a module of its own.
"""

from __future__ import annotations

import sys
from collections.abc import Sequence

from varnelle_cli.batch import FileOptions, default_workers, memory_budget, run_jobs
from varnelle_cli.parser import (
    PARAMETERS,
    available_cores,
    build_parser,
    check_params,
    monochrome_params,
)
from varnelle_cli.planning import plan
from varnelle_cli.reporting import (
    EXIT_FAILED,
    EXIT_INTERRUPTED,
    EXIT_OK,
    EXIT_USAGE,
    Outcome,
    conversion_summary,
    shown,
    summary,
)

__all__ = ["PARAMETERS", "build_parser", "main"]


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

        if args.demo.exists() and not args.demo.is_dir():
            print(f"varnelle: {shown(args.demo)}: not a folder", file=err)
            return EXIT_USAGE
        try:
            return run_demo(args.demo, params, out=out)
        except OSError as exc:
            print(f"varnelle: {shown(args.demo)}: cannot write the demo: {exc.strerror or exc}", file=err)
            return EXIT_FAILED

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
    if the_plan.fatal is not None:
        print(f"varnelle: {the_plan.fatal}", file=err)
        return EXIT_USAGE
    for problem_result in the_plan.problems:
        print(f"varnelle: {shown(problem_result.source)}: {problem_result.message}", file=err)
    if args.verbose:
        for s in the_plan.skipped:
            print(f"skipped: {shown(s.source)} ({s.message})", file=err)
    elif not args.quiet:
        for s in the_plan.notes:
            print(f"varnelle: {shown(s.source)}: {s.message}; skipped", file=err)

    workers = args.jobs or default_workers(available_cores(), len(the_plan.jobs))
    budget = memory_budget(workers)
    if args.verbose:
        planned = "unknown" if budget is None else f"{budget / 2**30:.1f} GiB"
        print(f"varnelle: {workers} worker(s), memory budget for images in progress {planned}", file=err)
    options = FileOptions(
        copy_unchanged=args.output is not None,
        replace=args.in_place or args.overwrite,
        in_place=args.in_place,
        max_pixels=args.max_pixels,
    )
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
    )
    results = batch.results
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
    if batch.interrupted:
        print(
            f"varnelle: interrupted; {len(the_plan.jobs) - len(results)} file(s) not started were left alone",
            file=err,
        )
        return EXIT_INTERRUPTED
    failed = any(r.outcome is Outcome.FAILED for r in everything)
    return EXIT_FAILED if failed else EXIT_OK
