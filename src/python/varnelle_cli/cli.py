"""``varnelle``: fix the black and white levels of folders of monochrome scans.

Each image is read with Pillow, brought to RGB8 (see :mod:`varnelle_cli.images`),
passed through :func:`varnelle.monochrome`, and written back in its own format
with its metadata when the result differs from the input. This module only
wires the steps together; each lives in a module of its own.
"""

from __future__ import annotations

import sys
from collections.abc import Sequence

from varnelle_cli.batch import run_jobs
from varnelle_cli.masters import depth_summary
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
            depth=args.depth,
        )
    except KeyboardInterrupt:
        print("varnelle: interrupted; files not yet started were left alone", file=err)
        return EXIT_INTERRUPTED
    everything = the_plan.problems + the_plan.skipped + results
    print(summary(everything), file=out)
    sixteen = depth_summary(results)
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
    failed = any(r.outcome is Outcome.FAILED for r in everything)
    return EXIT_FAILED if failed else EXIT_OK
