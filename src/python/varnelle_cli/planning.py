"""Planning a batch: which files are inputs, where each result goes, which clash."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

from varnelle_cli.images import IMAGE_SUFFIXES
from varnelle_cli.reporting import Outcome, Result


@dataclass(frozen=True)
class Job:
    """One input file and where its result goes."""

    source: Path
    target: Path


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
