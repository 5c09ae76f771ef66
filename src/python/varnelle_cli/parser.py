"""The command line: options, their defaults and the check of the level-fix parameters."""

from __future__ import annotations

import argparse
import math
import os
import unicodedata
from pathlib import Path
from typing import Any

import numpy as np
import varnelle

from varnelle_cli.images import DEFAULT_MAX_PIXELS
from varnelle_cli.judge import MAX_COLOUR, MIN_SPAN, Guards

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


def available_cores() -> int:
    """Cores this process may run on (its affinity mask where the platform has one)."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    return max(1, os.cpu_count() or 1)


# argparse names the type function in its message when it raises ValueError
# ("invalid _pixels value"), so each says in its own words what it takes.
def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number of 1 or more, not {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _path(text: str) -> Path:
    # Path("") is the current folder: an unset variable in a script ("$SCANS") would
    # have the whole folder fixed, or the results written into it.
    if not text:
        raise argparse.ArgumentTypeError("an empty name names no file or folder")
    return Path(text)


def _suffix(text: str) -> str:
    # A suffix is part of a file name: a separator would make it name another folder,
    # and a control character (a newline, a NUL) has no place in a name one can type.
    for bad in (os.sep, os.altsep):
        if bad and bad in text:
            raise argparse.ArgumentTypeError(f"{text!r} holds {bad!r}; a suffix is part of a file name")
    for ch in text:
        if unicodedata.category(ch) == "Cc":
            raise argparse.ArgumentTypeError(
                f"{text!r} holds the control character {ch!r}; a suffix is part of a file name"
            )
    return text


def _pixels(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"must be a whole number of pixels (0 for no limit), not {text!r}"
        ) from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 (no limit) or more, not {value}")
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
            "the inputs with --in-place. An input is never overwritten without --in-place, "
            "and no other existing file without --overwrite. "
            "Images left unchanged are copied byte for byte into --output and not written "
            "otherwise. Exit status: 0 when every file was handled, 1 when any failed "
            "(or a folder could not be listed), 2 for a usage error, 130 when interrupted "
            "(Ctrl-C: the files in progress are finished, the summary says what was done), "
            "143 likewise after SIGTERM."
        ),
    )
    parser.add_argument("paths", nargs="*", type=_path, metavar="PATH", help="image files or folders")
    parser.add_argument(
        "-r", "--recursive", action="store_true", help="search folders and their sub-folders"
    )
    where = parser.add_mutually_exclusive_group()
    where.add_argument(
        "-o", "--output", type=_path, metavar="DIR", help="write results under DIR, mirroring sub-folders"
    )
    where.add_argument(
        "--in-place", action="store_true", help="overwrite each input that gets fixed"
    )
    where.add_argument(
        "--demo",
        type=_path,
        metavar="OUTDIR",
        help="put three sample pictures (a faded page, a colour photograph, a low-contrast portrait) "
        "through the guarded fix, say why each is fixed or left alone, and write before, after and "
        "monochrome-alone pictures and a histogram figure to OUTDIR",
    )
    parser.add_argument(
        "--overwrite",
        action="store_true",
        help="replace existing files at the targets (never the inputs: that is --in-place)",
    )
    parser.add_argument(
        "--max-pixels",
        type=_pixels,
        default=DEFAULT_MAX_PIXELS,
        metavar="N",
        help=(
            "refuse images with more pixels than N, a guard against decompression bombs "
            f"(default: {DEFAULT_MAX_PIXELS}, Pillow's own limit; 0: no limit)"
        ),
    )
    parser.add_argument(
        "--suffix",
        type=_suffix,
        default=DEFAULT_SUFFIX,
        help=f"added to the file name of results written next to the inputs (default: {DEFAULT_SUFFIX})",
    )
    parser.add_argument(
        "-j",
        "--jobs",
        type=_positive_int,
        default=None,
        metavar="N",
        help=(
            "worker processes (default: the cores available, here "
            f"{available_cores()}, fewer when memory is short); each also compresses "
            "a TIFF's strips on up to 4 threads, so limit the cores themselves with taskset"
        ),
    )
    parser.add_argument(
        "--depth",
        type=int,
        choices=(16, 8),
        default=16,
        help="bits per channel written for 16-bit TIFF and PNG files: 16 keeps the master's "
        "depth (default), 8 writes 8-bit access copies",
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
    _add_judgement_options(parser)
    parser.add_argument("--version", action=_ShowVersion, help="show program's version number and exit")
    return parser


class _ShowVersion(argparse.Action):
    """argparse's version action, with the version looked up only when asked for."""

    def __init__(self, option_strings: list[str], dest: str = argparse.SUPPRESS, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        import varnelle_cli

        print(f"{parser.prog} {varnelle_cli.__version__}")  # on standard output, as argparse's own
        parser.exit()


def _add_judgement_options(parser: argparse.ArgumentParser) -> None:
    see = parser.add_argument_group("seeing a batch")
    see.add_argument(
        "--dry-run", action="store_true", help="read and decide every file, write no image; report what would be done"
    )
    see.add_argument(
        "--report", type=_path, metavar="FILE", help="one record per input file: JSON Lines, or CSV when FILE ends in .csv"
    )
    see.add_argument(
        "--contact-sheet",
        type=_path,
        metavar="FILE.html",
        help="one self-contained HTML page with before/after thumbnails and the outcome of every file",
    )
    guards = parser.add_argument_group(
        "guards (on by default; each refusal is reported with its reason)"
    )
    guards.add_argument(
        "--no-guards", action="store_true", help="apply varnelle.monochrome exactly as the library does"
    )
    guards.add_argument(
        "--no-colour-guard", action="store_true", help="allow greying pictures whose channels disagree after the stretch"
    )
    guards.add_argument(
        "--no-stretch-guard",
        action="store_true",
        help="allow one-peak channels (a step) and black and white points close together",
    )
    guards.add_argument(
        "--no-stability-guard", action="store_true", help="allow fixes that a second run would change again"
    )
    guards.add_argument(
        "--max-colour",
        type=float,
        default=MAX_COLOUR,
        metavar="X",
        help=f"largest channel spread (0..255) still counted as grey (default: {MAX_COLOUR:g})",
    )
    guards.add_argument(
        "--min-span",
        type=int,
        default=MIN_SPAN,
        metavar="N",
        help=f"smallest distance of the black and white points, in levels (default: {MIN_SPAN})",
    )


def guard_settings(args: argparse.Namespace) -> Guards:
    if args.no_guards:
        return Guards.off()
    return Guards(
        colour=not args.no_colour_guard,
        stretch=not args.no_stretch_guard,
        stable=not args.no_stability_guard,
        max_colour=args.max_colour,
        min_span=args.min_span,
    )


def monochrome_params(args: argparse.Namespace) -> dict[str, Any]:
    return {dest: getattr(args, dest) for _, dest, _, _, _ in PARAMETERS}


# The whole-number parameters' ranges; the others are finite numbers >= 0.
_RANGES = {"blur_n": (0, 1024), "window_radius": (1, 255), "min_distance": (1, 255)}


def check_params(params: dict[str, Any]) -> str | None:
    """What is wrong with the parameters, in terms of the options, or None when the
    extension takes them."""
    for option, dest, _, _, _ in PARAMETERS:
        value = params[dest]
        if dest in _RANGES:
            low, high = _RANGES[dest]
            if not low <= value <= high:
                return f"{option} must be a whole number from {low} to {high}, got {value}"
        elif not (math.isfinite(value) and value >= 0):
            return f"{option} must be a finite number of 0 or more, got {value}"
    try:
        varnelle.monochrome(np.zeros((1, 1, 3), dtype=np.uint8), **params)
    except (ValueError, TypeError, OverflowError) as exc:
        return str(exc)
    return None
