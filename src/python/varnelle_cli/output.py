"""Writing results: only complete files get a name, and nothing is left behind.

Each result is written into an unnamed temporary file in its target's folder
(``O_TMPFILE``), which the kernel removes if the process dies, and is linked
to its name only once complete. On file systems without ``O_TMPFILE`` a named
temporary file ``.varnelle-HOST-PID-*.tmp`` takes its place. A replacing result
gets such a name too, for the moment between its link and the rename over its
target (a link cannot replace a name). Those left by a process that no longer
runs are removed the next time a result is written to that folder.

A new result never replaces a file that is already there, unless the caller
says so (``--in-place``, ``--overwrite``): the link that names it fails when
the name is taken, so even a file created while the result was written is
safe. An existing file with exactly the result's bytes is left as it is.
"""

from __future__ import annotations

import ctypes
import errno
import io
import os
import re
import shutil
import socket
import stat
import tempfile
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from pathlib import Path
from typing import IO

_HOST = re.sub(r"[^A-Za-z0-9_.]", "_", socket.gethostname())[:40] or "host"
_TEMP_PREFIX = ".varnelle-"
_TEMP_NAME = re.compile(r"^\.varnelle-(?P<host>[A-Za-z0-9_.]+)-(?P<pid>\d+)-.*\.tmp$")
# O_TMPFILE is refused with one of these where the file system lacks it.
_NO_TMPFILE = frozenset({errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL})
_swept: set[str] = set()
# A process that started after a temporary last changed did not make it: the PID
# in its name has been reused. Seconds of leeway, since the process's start is
# read against the boot clock and the file's change against the wall clock.
_REUSE_LEEWAY = 60.0
_AT_FDCWD = -100
_AT_EMPTY_PATH = 0x1000
# Per file system: can an unnamed file be given a name here?
_linkable: dict[int, bool] = {}
# Called just before a complete result takes its name, from when it is there: the batch
# holds off being stopped from then until the result is recorded as written.
before_naming: Callable[[], None] | None = None
# The access ACL, kept as an extended attribute; listing attributes fails with
# one of these where a file system has none.
_ACL = "system.posix_acl_access"
_NO_XATTRS = frozenset({errno.ENOTSUP, errno.EOPNOTSUPP})


def _link_unnamed(fd: int, path: Path) -> None:
    """Names the unnamed file ``fd`` ``path`` (FileExistsError if it is taken)."""
    code = errno.EXDEV
    try:
        proc = os.open("/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        proc = -1  # no /proc here
    if proc >= 0:
        try:
            # Given a directory descriptor, os.link calls linkat with AT_SYMLINK_FOLLOW,
            # which follows the descriptor's magic link to the file; without one it
            # calls link(2), which does not, and fails with EXDEV.
            os.link(str(fd), path, src_dir_fd=proc, follow_symlinks=True)
            return
        except FileExistsError:
            raise
        except OSError as exc:
            # Only the number: a kept exception would hold, through its traceback,
            # the caller's frames and their images until the next garbage collection.
            code = exc.errno or errno.EIO
        finally:
            os.close(proc)
    if code == errno.EXDEV:
        # No /proc, or a sandbox that refuses links through it: linkat with
        # AT_EMPTY_PATH names the descriptor itself, where privileges allow.
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.linkat(fd, b"", _AT_FDCWD, os.fsencode(path), _AT_EMPTY_PATH) == 0:
            return
        code = ctypes.get_errno()
    # Else the way that works here failed for a reason of its own (ENOSPC, EDQUOT, EIO...).
    if code == errno.EEXIST:
        raise FileExistsError(code, os.strerror(code), str(path))
    raise OSError(code, os.strerror(code), str(path))


def _unnamed_files_work(folder: Path, fd: int) -> bool:
    """Whether unnamed files made in ``folder`` can be named (checked once per file system)."""
    device = os.fstat(fd).st_dev
    if device not in _linkable:
        probe = os.open(folder, os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o600)
        name = folder / f"{_TEMP_PREFIX}{_HOST}-{os.getpid()}-{os.urandom(6).hex()}.tmp"
        try:
            _link_unnamed(probe, name)
            name.unlink()
            _linkable[device] = True
        except OSError:
            _linkable[device] = False
        finally:
            os.close(probe)
    return _linkable[device]


class OutputError(Exception):
    """A result that was not written, with a message fit for the user."""


class InputChanged(OutputError):
    """The file a result was to replace is no longer the one that was read."""


FileIdentity = tuple[int, int, int, int]
"""Device, inode, size and modification time (ns) of a file as it was read."""


def file_identity(st: os.stat_result) -> FileIdentity:
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


CHANGED_MESSAGE = "changed while it was being fixed: left as it is now"
READ_CHANGED_MESSAGE = "it changed while it was being read (still being saved?); run again once it is complete"


def changed_while_read(fd: int, read_as: FileIdentity) -> bool:
    """Whether the open file ``fd`` is no longer as it was when its reading began: written
    to meanwhile, so what was read may mix two versions of it."""
    return file_identity(os.fstat(fd)) != read_as


def _check_unchanged(target: Path, expected: FileIdentity | None) -> None:
    """InputChanged unless ``target`` still names the file read as ``expected``: the
    same file (not one renamed over it, as editors save) with the same size and time
    (not rewritten in place)."""
    if expected is None:
        return
    try:
        now = file_identity(os.stat(target))
    except FileNotFoundError:
        raise InputChanged(CHANGED_MESSAGE) from None
    if now != expected:
        raise InputChanged(CHANGED_MESSAGE)


@dataclass(frozen=True)
class Keep:
    """What the written file takes over from another one (the input)."""

    like: Path
    owner: bool = False
    """Also owner, group and every extended attribute (``--in-place``); refused when
    any of them cannot be kept."""
    times: bool = False
    """Also the access and modification times (byte-for-byte copies)."""
    attributes: bool = False
    """Also the extended attributes, where the file system allows (byte-for-byte copies:
    a new result has other bytes, which a checksum or tag of the input does not describe)."""


class _Temporary:
    """An open temporary file in ``folder``: unnamed where the system allows."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.name: Path | None = None
        flags = getattr(os, "O_TMPFILE", 0)
        fd = -1
        if flags:
            try:
                fd = os.open(folder, flags | os.O_RDWR | os.O_CLOEXEC, 0o600)
            except OSError as exc:
                if exc.errno not in _NO_TMPFILE:
                    raise
            if fd >= 0 and not _unnamed_files_work(folder, fd):
                os.close(fd)
                fd = -1
        if fd < 0:
            fd, name = tempfile.mkstemp(dir=folder, prefix=f"{_TEMP_PREFIX}{_HOST}-{os.getpid()}-", suffix=".tmp")
            self.name = Path(name)
        self.fd = fd
        self.file: IO[bytes] = os.fdopen(fd, "w+b")

    def link_to(self, target: Path, replace: bool, unchanged: FileIdentity | None = None) -> None:
        """Gives the complete file the name ``target``; FileExistsError unless ``replace``.

        ``unchanged``: replace ``target`` only while it is still the file read as that
        (InputChanged otherwise, and the temporary is left to ``close``)."""
        self.file.flush()
        if replace:
            # On disk before it takes the old file's place: a crash then leaves
            # the old file or the new one, never an empty one. (A new name
            # replaces nothing, and skipping the wait keeps the disk busy instead.)
            os.fsync(self.fd)
            if before_naming is not None:
                before_naming()
            # The check comes last, just before the rename: that narrows the race with
            # another program saving the file, but POSIX has no rename-if-unchanged to
            # close it.
            if self.name is not None:
                _check_unchanged(target, unchanged)
                os.replace(self.name, target)
                self.name = None
                return
            # A link cannot replace a name; link beside it, then rename over it
            # (a crash in between leaves the spare to the next run's sweep).
            spare = self.folder / f"{_TEMP_PREFIX}{_HOST}-{os.getpid()}-{os.urandom(6).hex()}.tmp"
            _link_unnamed(self.fd, spare)
            try:
                _check_unchanged(target, unchanged)
                os.replace(spare, target)
            except BaseException:
                spare.unlink(missing_ok=True)
                raise
            return
        if before_naming is not None:
            before_naming()
        if self.name is None:
            _link_unnamed(self.fd, target)
            return
        os.link(self.name, target)
        self.name.unlink()
        self.name = None

    def close(self) -> None:
        try:
            self.file.close()  # raises again what a full disk refused it, with bytes still buffered
        finally:
            if self.name is not None:
                self.name.unlink(missing_ok=True)


def sweep_stale_temporaries(folder: Path) -> None:
    """Removes the temporaries that this tool's runs on this host left in ``folder``
    when they died: regular files named ``.varnelle-HOST-PID-*.tmp`` whose process is
    gone (or is a later one that took its PID). Symlinks, folders and other names are
    never touched."""
    key = os.path.realpath(folder)
    if key in _swept:
        return
    _swept.add(key)
    try:
        where = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        with os.scandir(where) as entries:
            for entry in entries:
                m = _TEMP_NAME.match(entry.name)
                if not m or m["host"] != _HOST:
                    continue
                pid = int(m["pid"])
                try:
                    st = entry.stat(follow_symlinks=False)
                except OSError:
                    continue
                if not stat.S_ISREG(st.st_mode) or _may_be_writing(pid, st.st_ctime_ns):
                    continue
                try:
                    os.unlink(entry.name, dir_fd=where)  # the name itself, never what a link points to
                except OSError:
                    pass  # gone already, or not ours to remove
    except OSError:
        pass  # an unreadable folder: each write says what is wrong with it
    finally:
        os.close(where)


def _may_be_writing(pid: int, changed_ns: int) -> bool:
    """Whether process ``pid`` may still be writing a temporary last changed at
    ``changed_ns``: it runs and started before then (a process started later only
    got the PID again). When in doubt, yes."""
    if pid <= 0 or pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass  # runs, as another user
    except (OSError, OverflowError):
        return True
    try:
        with open(f"/proc/{pid}/stat", "rb") as fh:
            # Field 22, the start in clock ticks since boot; the name before it may hold spaces.
            ticks = int(fh.read().rsplit(b")", 1)[1].split()[19])
        booted = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
        started = booted + ticks / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError, AttributeError):
        return True
    return started < changed_ns / 1e9 + _REUSE_LEEWAY


def _same_content(fh: IO[bytes], path: Path) -> bool:
    size = fh.seek(0, os.SEEK_END)  # a file or, on a full disk, a buffer in memory
    fh.seek(0)
    try:
        with path.open("rb") as other:
            if os.fstat(other.fileno()).st_size != size:
                return False
            while True:
                a, b = fh.read(1 << 20), other.read(1 << 20)
                if a != b:
                    return False
                if not a:
                    return True
    except OSError:
        return False


def _shown(name: str) -> str:
    return name if name.isprintable() else ascii(name)


def _read_attributes(where: Path | int, strict: bool) -> dict[str, bytes]:
    """The extended attributes of ``where`` this process can read (all of user.*,
    system.*, and security.* or trusted.* as its rights allow)."""
    if not hasattr(os, "listxattr"):
        return {}  # no such attributes to keep on this platform
    try:
        names = os.listxattr(where)
    except OSError as exc:
        if exc.errno in _NO_XATTRS or not strict:
            return {}
        raise OutputError(f"its extended attributes could not be read ({exc.strerror}); not replaced") from None
    found: dict[str, bytes] = {}
    for name in names:
        try:
            found[name] = os.getxattr(where, name)
        except OSError as exc:
            if exc.errno == errno.ENODATA:
                continue  # removed since it was listed
            if strict:
                raise OutputError(
                    f"its extended attribute {_shown(name)} could not be read ({exc.strerror}); not replaced"
                ) from None
    return found


def _take_over_attributes(fd: int, keep: Keep) -> None:
    """Gives the file ``fd`` the extended attributes of ``keep.like``: all of them,
    or else OutputError, for ``keep.owner``; where possible for ``keep.attributes``;
    else the access ACL alone, part of the permissions a result keeps (without it
    the mode's group bits, an ACL's mask, would open the file to its group)."""
    strict = keep.owner
    wanted = _read_attributes(keep.like, strict)
    if not (keep.owner or keep.attributes):
        wanted = {k: v for k, v in wanted.items() if k == _ACL}
    if not wanted and not strict:
        return
    # What the new file has already: an ACL from its folder's default one, a security label.
    present = _read_attributes(fd, False)
    if strict and _ACL in present and _ACL not in wanted:
        # The replacement is the same file to its users: no access the old one did not give.
        try:
            os.removexattr(fd, _ACL)
        except OSError as exc:
            raise OutputError(
                f"the rewritten file took an ACL from its folder that could not be removed ({exc.strerror}); "
                "not replaced"
            ) from None
    for name, value in wanted.items():
        if present.get(name) == value:
            continue
        try:
            os.setxattr(fd, name, value)
        except OSError as exc:
            if strict:
                raise OutputError(
                    f"its extended attribute {_shown(name)} could not be given to the rewritten file "
                    f"({exc.strerror}); not replaced"
                ) from None


def _take_over(fd: int, keep: Keep) -> None:
    st = os.stat(keep.like)
    if keep.owner and (st.st_uid, st.st_gid) != (os.geteuid(), os.getegid()):
        try:
            os.fchown(fd, st.st_uid, st.st_gid)
        except PermissionError:
            raise OutputError(
                "it belongs to another user or group, which a rewritten file could not keep; not replaced"
            ) from None
    # After chown, which drops a file capability; before chmod, since an ACL sets the mode bits.
    _take_over_attributes(fd, keep)
    # After chown, which clears set-id bits; new files get no set-id bits at all.
    os.fchmod(fd, stat.S_IMODE(st.st_mode) if keep.owner else stat.S_IMODE(st.st_mode) & 0o777)
    if keep.times:
        os.utime(fd, ns=(st.st_atime_ns, st.st_mtime_ns))


# A full file system, or the user's quota.
_NO_ROOM = frozenset({errno.ENOSPC, errno.EDQUOT})


def _held_already(target: Path, fill: Callable[[IO[bytes]], None]) -> bool:
    """Whether ``target`` is a file holding exactly what ``fill`` writes, made in memory:
    there is no room on disk for it."""
    if not os.path.isfile(target):
        return False
    made = io.BytesIO()
    try:
        fill(made)
    except MemoryError:
        raise
    except Exception:  # noqa: BLE001 - then the disk's error is the one to tell
        return False
    return _same_content(made, target)


def write_file(
    target: Path,
    fill: Callable[[IO[bytes]], None],
    keep: Keep,
    *,
    replace: bool,
    unchanged: FileIdentity | None = None,
) -> bool:
    """Writes ``target`` through ``fill``, atomically; False when, without ``replace``, the
    target already held exactly those bytes and was left as it was (found so even on a full
    disk, where the result is made in memory to be compared).

    OutputError when ``target`` exists (and ``replace`` is false) with other
    content (on a full disk too: that file is what is in the way), or when
    ``keep.owner`` cannot be honoured (owner, group or an extended attribute);
    InputChanged when ``unchanged`` (the identity of the input being
    rewritten, as it was read) no longer matches ``target``; OSError otherwise.
    """
    try:
        return _write_file(target, fill, keep, replace=replace, unchanged=unchanged)
    except OSError as exc:
        # A re-run over a full disk: the results done before are there, and stay done.
        if exc.errno in _NO_ROOM and not replace:
            if _held_already(target, fill):
                return False
            if os.path.lexists(target):
                # Room or not, this file of the user's is what keeps the result out.
                raise OutputError(f"{_TAKEN}; the file system is full as well ({exc.strerror})") from None
        raise


_TAKEN = "already exists and was not written by this run; use --overwrite to replace such files"


def _write_file(
    target: Path,
    fill: Callable[[IO[bytes]], None],
    keep: Keep,
    *,
    replace: bool,
    unchanged: FileIdentity | None,
) -> bool:
    target.parent.mkdir(parents=True, exist_ok=True)
    # Unnamed temporaries too have a name here for a moment (the probe, a replacing
    # result's spare): a run killed then leaves it, for the next run here to remove.
    sweep_stale_temporaries(target.parent)
    tmp = _Temporary(target.parent)
    try:
        fill(tmp.file)
        tmp.file.flush()  # before the times are set: a later write would change them
        _take_over(tmp.fd, keep)
        try:
            tmp.link_to(target, replace, unchanged)
        except FileExistsError:
            if _same_content(tmp.file, target):
                return False
            raise OutputError(_TAKEN) from None
    finally:
        tmp.close()
    return True


COPY_CHANGED_MESSAGE = "changed since it was read: not copied"


def copy_file(source: Path, target: Path, *, replace: bool, unchanged: FileIdentity | None = None) -> bool:
    """Copies ``source`` to ``target`` byte for byte, with its permissions, times and extended
    attributes; False as write_file says.

    ``unchanged``: the identity of the file as it was read and judged; InputChanged when
    ``source`` no longer names that file as it was (the copy would hold what was never
    looked at), OutputError when it is no regular file now (a pipe is not waited on)."""
    keep = Keep(source, times=True, attributes=True)
    fd = os.open(source, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as src:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise OutputError("no longer a regular file: not copied")
        if unchanged is not None and file_identity(st) != unchanged:
            raise InputChanged(COPY_CHANGED_MESSAGE)
        os.set_blocking(fd, True)

        def fill(out: IO[bytes]) -> None:
            src.seek(0)  # from the start each time: a full disk has it made again in memory
            shutil.copyfileobj(src, out, 1 << 20)

        return write_file(target, fill, keep, replace=replace)


def unwritable_folders(folders: Iterable[Path], *, room: bool = False) -> dict[Path, str]:
    """The folders (or their nearest existing parents) where no file can be created, and why.

    ``room``: also where a byte cannot be written (a full file system). Not for the
    results' folders: a re-run over a full disk finds its results there already."""
    problems: dict[Path, str] = {}
    probed: dict[str, str | None] = {}
    for folder in folders:
        existing, why = _nearest_existing(folder)
        if why is None:
            key = os.path.realpath(existing)
            if key not in probed:
                probed[key] = _probe(existing, room)
            why = probed[key]
        if why is not None:
            problems[existing] = why
    return problems


# Errors of a stat that mean nothing is there (pathlib's own list for exists()).
_ABSENT = frozenset({errno.ENOENT, errno.ENOTDIR, errno.EBADF, errno.ELOOP})


def _nearest_existing(folder: Path) -> tuple[Path, str | None]:
    """The nearest of ``folder`` and its parents that is there, or the first that cannot
    even be looked at (a folder on the way without search permission, a name too long),
    with why: nothing can be made there."""
    existing = folder
    while True:
        try:
            os.stat(existing)
            return existing, None
        except OSError as exc:
            if exc.errno not in _ABSENT:
                return existing, exc.strerror or str(exc)
        if existing.parent == existing:
            return existing, None
        existing = existing.parent


def _probe(folder: Path, room: bool = False) -> str | None:
    if not folder.is_dir():
        return None  # a file in the way: each write says so for its own file
    try:
        tmp = _Temporary(folder)
    except OSError as exc:
        if exc.errno in _NO_ROOM and not room:
            return None  # no inode left: each file may find its result there already, or says why not
        return exc.strerror or str(exc)
    try:
        if room:
            # A file can be made on a full file system; its first block cannot.
            os.write(tmp.fd, b"\0")
    except OSError as exc:
        return exc.strerror or str(exc)
    finally:
        tmp.close()
    return None


# Bytes of the name kept in its temporary's: the dots, mkstemp's 8 letters and ".tmp"
# must still fit in a name of 255 bytes (NAME_MAX).
_NAME_START = 240


def _name_start(name: str) -> str:
    """``name`` cut to at most _NAME_START bytes, whole characters only."""
    while len(os.fsencode(name)) > _NAME_START:
        name = name[:-1]
    return name


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def replace_with_text(path: Path, fill: Callable[[IO[str]], object]) -> None:
    """Writes the text ``fill`` gives to a new file, then renames it over ``path``.

    The temporary file gets a name no one can have prepared (``mkstemp``: a symlink or
    file planted under a guessable name would be written through or clobbered), and the
    mode a plainly created file would have. Names that are not UTF-8 are written with
    backslash escapes rather than failing the whole report.
    """
    fd, name = tempfile.mkstemp(prefix=f".{_name_start(path.name)}.", suffix=".tmp", dir=path.parent)
    tmp = Path(name)
    try:
        os.fchmod(fd, 0o666 & ~_umask())
        with open(fd, "w", encoding="utf-8", errors="backslashreplace", newline="") as fh:
            fill(fh)
        os.replace(tmp, path)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise



def replace_with_bytes(path: Path, fill: Callable[[IO[bytes]], object]) -> None:
    """Writes the bytes ``fill`` gives to an unnamed temporary in ``path``'s folder, then
    renames it over ``path``: a full disk or a kill leaves the old file or the new one,
    never a cut-off one, and no temporary. The mode is that of a plainly created file."""
    tmp = _Temporary(path.parent)
    try:
        fill(tmp.file)
        os.fchmod(tmp.fd, 0o666 & ~_umask())
        tmp.link_to(path, replace=True)
    finally:
        tmp.close()
