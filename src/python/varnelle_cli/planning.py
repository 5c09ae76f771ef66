"""Planning a batch: which files are inputs, where each result goes, which clash."""

from __future__ import annotations

import errno
import os
import stat
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

from varnelle_cli.images import IMAGE_SUFFIXES
from varnelle_cli.reporting import Outcome, Result, shown


@dataclass(frozen=True)
class Job:
    """One input file and where its result goes."""

    source: Path
    target: Path


def _is_image_name(path: Path) -> bool:
    return path.suffix.lower() in IMAGE_SUFFIXES and not path.name.startswith(".")


def _visible(dirs: list[str]) -> list[str]:
    return sorted(d for d in dirs if not d.startswith("."))


def _folder_files(
    root: Path, recursive: bool, notes: list[Result], unreadable: list[Result]
) -> tuple[list[Path], int, int]:
    """Image files under ``root`` (sorted), how many sub-folders were not searched, and how
    many other files (not hidden) the searched folders hold.

    Links to folders are followed, each real folder searched once and under its own name
    when it lies in the tree: a link to a folder of the tree, or back up to one (a loop),
    gets a note instead. A folder that cannot be listed (no permission) is a failure
    in ``unreadable``: the files it may hold must not just vanish from the batch.
    """

    def cannot_list(exc: OSError) -> None:
        where = Path(exc.filename) if exc.filename is not None else root
        unreadable.append(
            Result(where, Outcome.FAILED, f"cannot list this folder ({exc.strerror or exc}); the files in it were not read")
        )

    found: list[Path] = []
    unsearched = 0
    others = 0
    own: set[str] = set()  # the real folders of the tree, reached without a link
    if recursive:
        for folder, dirs, _ in os.walk(root):
            dirs[:] = _visible(dirs)
            own.add(os.path.realpath(folder))
    searched: set[str] = {os.path.realpath(root)}
    for folder, dirs, files in os.walk(root, followlinks=True, onerror=cannot_list):
        dirs[:] = _visible(dirs)
        if not recursive:
            unsearched += len(dirs)
            dirs[:] = []
        kept = []
        for d in dirs:
            path = Path(folder) / d
            real = os.path.realpath(path)
            linked = os.path.islink(path)
            if real in searched:
                notes.append(Result(path, Outcome.SKIPPED, f"a link to {shown(real)}, searched already"))
                continue
            if linked and real in own:
                notes.append(Result(path, Outcome.SKIPPED, f"a link to {shown(real)}, searched under its own name"))
                continue
            searched.add(real)
            kept.append(d)
        dirs[:] = kept
        images = [f for f in sorted(files) if _is_image_name(Path(f))]
        others += sum(1 for f in files if not f.startswith(".")) - len(images)
        found.extend(Path(folder) / f for f in images)
    return found, unsearched, others


# Errors of a stat that mean no file is there (pathlib's own list).
_ABSENT = frozenset({errno.ENOENT, errno.ENOTDIR, errno.EBADF, errno.ELOOP})


def _looked_at(path: Path) -> os.stat_result | None:
    """The status of ``path``; None when nothing is there. OSError when it cannot be
    looked at (a folder on the way without search permission): a failure, not a skip."""
    try:
        return os.stat(path)
    except OSError as exc:
        if exc.errno in _ABSENT:
            return None
        raise


def _unlooked(path: Path, exc: OSError) -> Result:
    return Result(path, Outcome.FAILED, f"cannot look at it ({exc.strerror or exc})")


def _not_regular(path: Path) -> str | None:
    """Why ``path`` is no file to read (a pipe, a device, a broken link), or None.
    OSError as _looked_at says."""
    st = _looked_at(path)
    if st is None:
        return _dead_link(path) if os.path.islink(path) else "no such file or folder"
    mode = st.st_mode
    if stat.S_ISREG(mode):
        return None
    if stat.S_ISFIFO(mode):
        return "a named pipe, not a regular file"
    return "not a regular file"


def _dead_link(path: Path) -> str:
    """What a link that leads to no file is: one going round in a loop, or a broken one."""
    try:
        os.stat(path)
    except OSError as exc:
        if exc.errno == errno.ELOOP:
            return "a loop of links, which never reaches a file"
    return "a broken link"


def _in_place_refusal(source: Path) -> str | None:
    """Why ``source`` may not be rewritten in place, or None."""
    st = os.stat(source)
    if st.st_nlink > 1:
        return (
            f"has {st.st_nlink} hard links; rewriting it would leave the other names "
            "with the old content, so it is not rewritten"
        )
    if hasattr(os, "statvfs") and os.statvfs(source).f_flag & os.ST_RDONLY:
        return "is on a read-only file system; --in-place cannot replace it"
    if not os.access(source, os.W_OK):
        return "is write-protected; --in-place does not replace it"
    return None


def _key(path: Path) -> str:
    return os.path.normcase(os.path.realpath(path))


def _inside(path: Path, folder: Path) -> bool:
    try:
        Path(os.path.realpath(path)).relative_to(os.path.realpath(folder))
    except ValueError:
        return False
    return True


def _output_refusal(output: Path) -> str | None:
    """Why no folder can be made at ``output``, or None. Found here, before any file is
    read: otherwise each file is fixed and then fails with a puzzling "File exists" or
    "Not a directory" of its own."""
    path = output
    while True:  # up to the nearest part of it that is there
        try:
            st = os.lstat(path)
            break
        except OSError as exc:
            if exc.errno == errno.ENAMETOOLONG:
                return f"{shown(output)}: a name longer than the file system allows ({exc.strerror})"
            if exc.errno not in (errno.ENOENT, errno.ENOTDIR, errno.ELOOP) or path.parent == path:
                return None  # cannot be looked at: the write itself says why
            path = path.parent
    what = None
    if stat.S_ISLNK(st.st_mode):
        try:
            st = os.stat(path)
        except OSError as exc:
            if exc.errno == errno.ELOOP:
                what = "a symbolic link that loops"
            elif exc.errno in (errno.ENOENT, errno.ENOTDIR):
                what = f"a symbolic link to a missing place ({shown(Path(os.readlink(path)))})"
            else:
                return None
    if what is None and not stat.S_ISDIR(st.st_mode):
        what = "not a folder"
    if what is None:
        return None
    return f"{shown(output)}: {what}" if path == output else f"{shown(output)}: {shown(path)} is {what}"


@dataclass
class Plan:
    jobs: list[Job]
    problems: list[Result]
    skipped: list[Result]
    unsearched_folders: int
    notes: list[Result] = field(default_factory=list)
    """Skipped paths worth a word even without -v (pipes, broken links, link loops)."""
    fatal: str | None = field(default=None)
    """A reason to stop before any file is read (an --output that is not a folder)."""
    other_files: int = 0
    """Files of the searched folders whose names are no image names: not read."""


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
    notes: list[Result] = []
    unsearched = 0
    others = 0
    refusal = None if output is None else _output_refusal(output)
    if refusal is not None:
        return Plan([], [], [], 0, fatal=refusal)
    # (source, path relative to the output folder, found in a folder given)
    inputs: list[tuple[Path, Path, bool]] = []
    for root in paths:
        try:
            found = _looked_at(root)
        except OSError as exc:
            problems.append(_unlooked(root, exc))
            continue
        if found is not None and stat.S_ISDIR(found.st_mode):
            files, hidden, other = _folder_files(root, recursive, notes, problems)
            unsearched += hidden
            others += other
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
                try:
                    why = _not_regular(f)
                except OSError as exc:
                    problems.append(_unlooked(f, exc))
                    continue
                if why is not None:
                    notes.append(Result(f, Outcome.SKIPPED, why))
                    continue
                inputs.append((f, f.relative_to(root), True))
        elif found is not None:
            try:
                why = _not_regular(root)
            except OSError as exc:
                problems.append(_unlooked(root, exc))
                continue
            if why is not None:
                notes.append(Result(root, Outcome.SKIPPED, why))
                continue
            inputs.append((root, Path(root.name), False))
        elif os.path.islink(root):
            problems.append(Result(root, Outcome.FAILED, _dead_link(root)))
        else:
            problems.append(Result(root, Outcome.FAILED, "no such file or folder"))

    # One job per file, however many names reach it: a name through no link, else one that
    # is no link of its own. Of those, the one found in the outermost folder given, so that
    # a file named and also found in a folder given (or found in two nested folders given)
    # is mirrored under that folder whatever the order of the arguments; then the first.
    # The other names get a word (none for the same name twice).
    names: dict[str, list[tuple[Path, Path, bool]]] = {}
    for found_as in inputs:
        names.setdefault(_key(found_as[0]), []).append(found_as)
    seen = set(names)
    unique: list[tuple[Path, Path]] = []
    for same in names.values():
        source, rel, _ = same[0] if len(same) == 1 else max(same, key=_preference)  # max keeps the first of ties
        chosen = (source, rel)
        unique.append(chosen)
        for source, _, _ in same:
            if os.path.normpath(os.path.abspath(source)) != os.path.normpath(os.path.abspath(chosen[0])):
                notes.append(Result(source, Outcome.SKIPPED, f"the same file as {shown(chosen[0])}, done once"))
    del names, inputs  # let go before the targets are made: the planning's peak, for a big tree

    jobs: list[Job] = []
    targets: dict[str, Path] = {}
    for source, rel in unique:
        if in_place:
            # Through a link, the file it points to is fixed; the link stays.
            target = Path(os.path.realpath(source))
            refusal = _in_place_refusal(target)
            if refusal is not None:
                problems.append(Result(source, Outcome.FAILED, refusal))
                continue
        elif output is not None:
            target = output / rel
        else:
            target = source.with_name(f"{source.stem}{suffix}{source.suffix}")
        k = _key(target)
        if not in_place and k in seen:
            problems.append(
                Result(source, Outcome.FAILED, f"its result {shown(target)} would overwrite an input; use --in-place to allow that")
            )
            continue
        if k in targets:
            problems.append(
                Result(source, Outcome.FAILED, f"its result {shown(target)} would also be written from {shown(targets[k])}")
            )
            continue
        targets[k] = source
        jobs.append(Job(source, target))
    # A path reached twice (named and found in a named folder, or a folder named twice)
    # is counted and noted once. A file named on the command line is read whatever its
    # name, so the skip its folder's search gave that same name (a suffix, a place in
    # the output folder) does not count it a second time.
    told: set[str] = set()
    problems = _each_once(problems, told)
    # Of the inputs' names, only those a skip or a note has too: with the lists let go
    # above, the planning's peak over 30,000 files went from 1,765 to 1,407 bytes a file.
    said = {_name(r.source) for r in skipped + notes}
    told.update(name for name in (_name(source) for source, _ in unique) if name in said)
    skipped = _each_once(skipped, told)
    notes = _each_once(notes, told)
    return Plan(jobs, problems, skipped + notes, unsearched, notes, other_files=others)


def _preference(found_as: tuple[Path, Path, bool]) -> tuple[bool, bool, bool, int]:
    """How much a name of a file reached by several is preferred as the one it is done under."""
    source, rel, in_folder = found_as
    through_no_link = _name(source) == os.path.realpath(source)
    # The outermost folder given is the one whose real place is nearest the root: the
    # length of the path below it would prefer a folder inside the tree that a link
    # leads back up from (scans/box/up -> scans) over the tree itself.
    folder = Path(*source.parts[: len(source.parts) - len(rel.parts)]) if in_folder else source.parent
    return through_no_link, not os.path.islink(source), in_folder, -len(Path(os.path.realpath(folder)).parts)


def _each_once(results: list[Result], told: set[str]) -> list[Result]:
    """The results whose paths are not in ``told`` yet, the first of each; adds them to it."""
    kept = []
    for r in results:
        name = _name(r.source)
        if name not in told:
            told.add(name)
            kept.append(r)
    return kept


def _name(path: Path) -> str:
    """``path`` as one spelling of it (not through its links): how a name is told apart."""
    return os.path.normpath(os.path.abspath(path))
