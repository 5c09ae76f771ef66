"""The batch: each file read, fixed and written by a pool of worker processes.

Worker processes, not threads: Pillow's encoders and its conversion to an
array hold the interpreter lock for much of their time, so threads stall
each other (profiled with py-spy on 16 threads over 24 MP JPEGs and TIFFs:
the encoder held the lock in half of its samples, and the threads reached
176 % CPU where the processes reach several times that). Only job
descriptions and results travel between the processes, never pixels.

How many images are in progress at once is bounded twice: by the worker count
(the cores this process may use, by default) and by a memory budget taken
from the memory the system has available, against which each image is
charged by the pixel count in its header. A batch of huge scans therefore
runs fewer at a time instead of running the machine out of memory. A file
that fails for want of memory anyway is tried once more on its own, after the
others, before it is reported failed.
"""

from __future__ import annotations

import dataclasses
import logging
import multiprocessing
import multiprocessing.connection
import os
import pickle
import re
import shutil
import signal
import struct
import sys
import tempfile
import threading
import time
import warnings
import zlib
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, TextIO

from varnelle_cli import output as _output
from varnelle_cli.images import DEFAULT_MAX_PIXELS, encode_image, image_size, left_out, load_image
from varnelle_cli.judge import Guards, judge
from varnelle_cli.output import InputChanged, Keep, copy_file, unwritable_folders, write_file
from varnelle_cli.planning import Job
from varnelle_cli.masters import process_master
from varnelle_cli.reporting import Outcome, Result, describe_error, shown

if TYPE_CHECKING:
    from varnelle_cli.contact_sheet import ThumbnailSpool

# A worker's own memory (interpreter, NumPy, Pillow: about 40 MB), and the
# peak memory of one image per pixel: the decoded image, its RGB copy, the
# result, the image handed to the encoder and the codec's buffers (measured
# about 10 bytes per pixel for 24 MP JPEGs and LZW TIFFs; a margin on top).
WORKER_BYTES = 80 << 20
# Freed memory a worker keeps for its next file instead of handing it back: a
# file's buffers are the size of the last file's, and faulting in fresh pages
# for them took a fifth of the batch's time on 24 MP files. Blocks of this size
# and more still come from the system and go back to it. Charged to each
# worker in the memory budget.
KEPT_BYTES = 256 << 20
BYTES_PER_PIXEL = 14
# The share of the available memory the batch may plan to use.
MEMORY_SHARE = 0.8


@dataclass(frozen=True)
class FileOptions:
    """How each file is written (picklable: it travels to the workers)."""

    copy_unchanged: bool = False
    """Copy images left unchanged byte for byte to their target (``--output``)."""
    replace: bool = False
    """Existing targets may be replaced (``--in-place``, ``--overwrite``)."""
    in_place: bool = False
    """The target is the input: keep its owner and group too."""
    max_pixels: int = DEFAULT_MAX_PIXELS
    """Refuse files with more pixels than this (0: no limit)."""
    guards: Guards = field(default_factory=Guards)
    """The colour and stretch guards of the judgement."""
    dry_run: bool = False
    """Decide everything, write nothing."""
    thumbnails: bool = False
    """Add the contact sheet's before/after pictures to the result."""
    depth: int = 16
    """Bits per channel written for 16-bit TIFF and PNG masters (16, or 8 for copies)."""


class _Notes(logging.Handler):
    """Log records of a library, kept as notes."""

    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.lines: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        text = re.sub(r"^<tifffile\.\w+(?: \d+)? @\d+> ", "", record.getMessage())
        # tifffile 2023.7.10 logs as tifffile.tifffile, its module, not its package
        name = "tifffile" if record.name.startswith("tifffile.") else record.name
        self.lines.append(f"{name}: {text}")


_LIBPNG_PREFIXES = ("PNG warning: ", "PNG error: ", "libpng warning: ", "libpng error: ")


def _c_library_line(line: str) -> str:
    for prefix in _LIBPNG_PREFIXES:
        if line.startswith(prefix):
            return f"libpng: {line.removeprefix(prefix)}"
    return f"libtiff: {line.removeprefix('tempfile.tif: ')}"


@contextmanager
def _messages_into(notes: list[str]) -> Iterator[None]:
    """Python warnings, and what C libraries (libtiff) print on standard error,
    collected as notes for the file at hand instead of garbling the output."""
    try:
        sys.stderr.flush()
        saved = os.dup(2)
    except (OSError, ValueError, AttributeError):
        saved = -1
    capture = tempfile.TemporaryFile() if saved >= 0 else None
    if capture is not None:
        os.dup2(capture.fileno(), 2)
    # tifffile logs its complaints (it would reach standard error through logging's last
    # resort and pass for libtiff's); they come in its own name, without its object's repr.
    # Pillow logs some complaints too (a TIFF's impossible sample count): in its name, not
    # taken for libtiff's.
    logged = _Notes()
    loggers = [logging.getLogger("tifffile"), logging.getLogger("PIL")]
    propagates = [log.propagate for log in loggers]
    for log in loggers:
        log.addHandler(logged)
        log.propagate = False
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            # Pillow reads one value of an IPTC, XMP or Photoshop block stored as many
            # (IPTC as LONGs, as Photoshop and exiftool write it) and says so; the tool
            # reads those blocks' bytes itself, so nothing of the file is wrong or lost.
            warnings.filterwarnings(
                "ignore", r"Metadata Warning, tag (700|33723|34377) had too many entries", UserWarning
            )
            yield
    finally:
        for log, propagate in zip(loggers, propagates):
            log.removeHandler(logged)
            log.propagate = propagate
        said = list(logged.lines)
        if capture is not None:
            os.dup2(saved, 2)
            os.close(saved)
            capture.seek(0)
            text = capture.read().decode("utf-8", "replace")
            capture.close()
            # Pillow opens libtiff on its own stream under the name "tempfile.tif", a
            # file that does not exist. libpng (imagecodecs', reading 16-bit PNGs) says
            # who it is; the rest is libtiff's.
            said += [_c_library_line(line.strip()) for line in text.splitlines() if line.strip()]
        said += [f"{w.category.__name__}: {w.message}" for w in caught]
        # Each once: libtiff repeats itself once a strip, and a file may be opened twice.
        notes.extend(dict.fromkeys(said))


def process(job: Job, params: dict[str, Any], options: FileOptions = FileOptions()) -> Result:
    """Reads, fixes and writes one file; every failure becomes a Result with a message.

    The one per-file function of the tool: run in its worker processes and by
    ``examples/dask_batch.py``. Arguments and result are picklable.
    """
    notes: list[str] = []
    state: dict[str, Any] = {}
    try:
        with _messages_into(notes):
            outcome, message = _fix_one(job, params, options, state)
    except MemoryError:
        return Result(
            job.source,
            Outcome.FAILED,
            "not enough memory for this image",
            notes=tuple(notes),
            retry_alone=True,
        )
    target = state.get("output")
    # A dry run writes nothing, so it cannot tell an identical result from another: said
    # per file with -v (see target_there_note), else counted.
    there = options.dry_run and not options.replace and target is not None and os.path.lexists(target)
    if (
        not there
        and outcome is Outcome.UNCHANGED
        and not (options.in_place or options.copy_unchanged)
        and os.path.lexists(job.target)
    ):
        # Next to the inputs nothing is written for an unchanged picture, so a result an
        # earlier run wrote there (with other settings, say) would pass for this run's.
        notes.append(
            f"{shown(job.target)} was already there and is left as it is, but it is not "
            "this run's result: this run leaves the picture unchanged"
        )
    # A conversion counts only for a file that was handled, not one that failed.
    handled = outcome is not Outcome.FAILED
    thumbnails = state.get("thumbnails")
    if thumbnails is not None and outcome is Outcome.FAILED:
        thumbnails = (thumbnails[0], None)  # the input as read: a failed file has no result to show
    return Result(
        job.source,
        outcome,
        message,
        state.get("conversions", ()) if handled else (),
        decision=state.get("decision"),
        output=state.get("output"),
        written=bool(state.get("written")),
        thumbnails=thumbnails,
        notes=tuple(notes),
        bits=state.get("bits"),
        dropped=state.get("dropped", ()) if handled else (),
        target_there=there,
    )


def target_there_note(target: Path) -> str:
    """What a dry run says of a target already there."""
    return (
        f"{shown(target)} is already there: a real run would fail on it unless it holds "
        "the result's bytes already (--overwrite replaces it)"
    )


def _fix_one(job: Job, params: dict[str, Any], options: FileOptions, state: dict[str, Any]) -> tuple[Outcome, str | None]:
    master = process_master(job, params, options, state)
    if master is not None:
        return master
    try:
        loaded = load_image(job.source, options.max_pixels)
    except MemoryError:
        raise
    except Exception as exc:  # Pillow's decoders raise many kinds; each is a bad file.
        return Outcome.FAILED, f"cannot read image: {_describe(exc)}"
    fixed, decision = judge(loaded.rgb, **params, guards=options.guards)
    state["decision"] = decision
    changed = decision.fixed
    if options.thumbnails:
        from varnelle_cli.contact_sheet import thumbnail

        # As a viewer shows the picture: the file keeps its stored layout and its Orientation.
        # An unchanged picture once: its after is the same.
        before = thumbnail(loaded.rgb, loaded.orientation)
        state["thumbnails"] = (before, thumbnail(fixed, loaded.orientation) if changed else None)
    # What the writing leaves out counts only for a file written again, not one copied.
    left = left_out(loaded, fixed) if changed else []
    # The notes stay apart until they are written out: a note's text may hold any punctuation.
    state["conversions"] = loaded.conversions
    state["dropped"] = ("dropped " + ", ".join(left),) if left else ()
    if changed and options.in_place and loaded.reduced:
        # The result holds 8 bits per sample: replacing the file would lose the rest.
        return Outcome.FAILED, (
            "--in-place would replace samples of more than 8 bits with 8-bit ones; "
            "write the result elsewhere with --output"
        )
    output = job.target if changed or options.copy_unchanged else None
    state["output"] = output
    wrote = False  # a result already there, byte for byte, is left as it is
    try:
        if options.dry_run:
            pass
        elif changed:
            wrote = write_file(
                job.target,
                lambda out: encode_image(loaded, fixed, out),
                Keep(job.source, owner=options.in_place),
                replace=options.replace,
                # The file read, not whatever bears its name by now, is what the result replaces.
                unchanged=loaded.read_as if options.in_place else None,
            )
        elif options.copy_unchanged:
            # The file judged, not whatever bears its name by now, is what gets copied.
            wrote = copy_file(job.source, job.target, replace=options.replace, unchanged=loaded.read_as)
    except MemoryError:
        raise
    except InputChanged as exc:
        return Outcome.FAILED, str(exc)
    except Exception as exc:  # OSError mostly; Pillow's encoders raise others too.
        return Outcome.FAILED, f"cannot write {shown(job.target)}: {_describe(exc)}"
    state["written"] = wrote
    return (Outcome.FIXED if changed else Outcome.UNCHANGED), None


_describe = describe_error


# ---------------------------------------------------------------- sizing


def memory_available() -> int | None:
    """The kernel's estimate of memory available without swapping, in bytes."""
    try:
        with open("/proc/meminfo", "rb") as fh:
            for line in fh:
                if line.startswith(b"MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def memory_budget(workers: int) -> int | None:
    """Bytes the images in progress may take together; None when unknown."""
    available = memory_available()
    if available is None:
        return None
    return max(0, int(available * MEMORY_SHARE) - workers * (WORKER_BYTES + KEPT_BYTES))


def image_cost(path: Path) -> int:
    """The memory one image is expected to take at its peak, from its header."""
    try:
        size = path.stat().st_size
    except OSError:
        return 0
    header = image_size(path)
    if header is None:
        return size
    width, height, _ = header
    return width * height * BYTES_PER_PIXEL + size


def default_workers(cores: int, files: int) -> int:
    """Cores to use: those available, no more than the files, no more than memory holds."""
    workers = max(1, min(cores, files))
    available = memory_available()
    if available is not None:
        # Each worker's own charge (itself and the memory it keeps) at most half the plan:
        # the rest is the budget of the images in progress, which charges would else eat.
        workers = max(1, min(workers, int(available * MEMORY_SHARE) // (2 * (WORKER_BYTES + KEPT_BYTES))))
    return workers


# ---------------------------------------------------------------- the run


@dataclass
class BatchResults:
    results: list[Result] = field(default_factory=list)
    interrupted: bool = False
    stopped: int = 0
    """Files in progress when the run was stopped, left without a result (a second
    Ctrl-C, or workers killed by a SIGTERM sent to the whole process group)."""
    not_started: int = 0
    """Files left alone because the run was interrupted before they started."""


def keep_freed_memory(limit: int = KEPT_BYTES) -> bool:
    """Has this process's C allocator keep up to ``limit`` bytes of freed memory for
    reuse and serve blocks under ``limit`` from it, where by default glibc maps every
    block over 32 MiB afresh and unmaps it when freed. False where the C library is
    not glibc."""
    import ctypes
    import platform

    if platform.libc_ver()[0] != "glibc":
        return False
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return False
    mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
    m_trim_threshold, m_mmap_threshold = -1, -3  # glibc's <malloc.h>
    return bool(mallopt(m_mmap_threshold, limit)) and bool(mallopt(m_trim_threshold, limit))


# In a worker: the run's stop flag (set by the main process on Ctrl-C or SIGTERM), its
# count of files started and the folder where it records what it wrote (see _Shared).
_stop: Any = None
_started: Any = None
_records: str | None = None


def _worker_start(parent: int, method: str, stop: Any = None, started: Any = None, records: str | None = None) -> None:
    global _stop, _started, _records
    _stop, _started, _records = stop, started, records
    _output.before_naming = _hold_off_term
    # Ctrl-C is the main process's to handle: it lets the files in progress finish.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # SIGTERM ends a worker, as the pool expects when it stops a broken one (a fork
    # copied the main process's handler, which only counts).
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    _die_with_parent(parent, method)
    keep_freed_memory()


_PR_SET_PDEATHSIG = 1  # <linux/prctl.h>


def _kernel_pid() -> int:
    """This process's id as the kernel has it: what a worker's getppid() returns,
    whatever os.getpid has been replaced with (a test of guessable names does)."""
    try:
        return int(os.readlink("/proc/self"))
    except (OSError, ValueError):
        return os.getpid()


def _die_with_parent(parent: int, method: str) -> None:
    """Has this worker end when the main process dies (kill -9, a SIGTERM it had no
    time to handle): else it would wait on the pool's queue forever, holding its
    memory."""
    if method != "fork":
        # Its parent is the main process (spawn) or the fork server, which lives on
        # while workers hold its pipe; the main process's end of another pipe closes
        # only when that process is gone.
        started_by = multiprocessing.parent_process()
        if started_by is not None:
            threading.Thread(target=_exit_after, args=(started_by,), daemon=True).start()
        return
    # Forked workers inherit each other's copy of that pipe, which then never closes:
    # the kernel is asked to kill the worker instead (Linux only).
    if not sys.platform.startswith("linux"):
        return
    import ctypes

    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return
    prctl.argtypes = (ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong)
    if prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        return
    # The main process may have died before that call, which then sends nothing.
    if os.getppid() != parent:
        os._exit(1)


def _exit_after(process: Any) -> None:
    # A SIGTERM is the worker's main thread's to take (see _hold_off_term).
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    process.join()
    os._exit(1)  # as a kill would: a result being written was never named


def _context() -> Any:
    # Forked workers start at once with everything imported. Forking is only
    # safe with no other thread running (one could hold a lock the child then
    # waits for forever); otherwise a fork server that has imported the tool
    # is nearly as cheap.
    methods = multiprocessing.get_all_start_methods()
    if "fork" in methods and threading.active_count() == 1:
        return multiprocessing.get_context("fork")
    if "forkserver" in methods:
        ctx = multiprocessing.get_context("forkserver")
        ctx.set_forkserver_preload(["varnelle_cli.batch"])
        return ctx
    return multiprocessing.get_context("spawn")


@dataclass
class _Shared:
    """What a pool's workers and the main process share, for files sent ahead of time.

    Each worker has files waiting for it, so that it never sits idle while the main
    process takes in its last result and sends the next file (a few milliseconds a
    file, a sixth of a batch of small scans). A file that waits is not in progress:
    once ``stop`` is set (the first Ctrl-C or SIGTERM) no worker starts one, and
    ``started`` tells how many of the files sent were begun, so that the files
    stopped and those not started are counted apart."""

    stop: Any
    """Set (1) by the main process: start no other file."""
    started: Any
    """Files the pool's workers have begun."""


def _pool(workers: int, records: str | None = None) -> tuple[ProcessPoolExecutor, _Shared]:
    """A pool of ``workers``; ``records``: the folder where each keeps the last result
    it wrote (see _record)."""
    ctx = _context()
    shared = _Shared(ctx.RawValue("b", 0), ctx.Value("q", 0))
    pool = ProcessPoolExecutor(
        max_workers=workers,
        mp_context=ctx,
        initializer=_worker_start,
        initargs=(_kernel_pid(), ctx.get_start_method(), shared.stop, shared.started, records),
    )
    return pool, shared


def _hold_off_term() -> None:
    """In a worker: a SIGTERM waits (see _let_term). From the moment a result takes its
    name until the worker has recorded it, a worker ended by a SIGTERM sent to the whole
    process group would leave a file the run never counted; and one ended holding the
    lock of the count of files started would hang the main process reading it."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})


def _let_term() -> None:
    """In a worker: a SIGTERM that came while held off ends the worker now."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})


# In a worker: its open record file (see _record).
_record_fd = -1
_RECORD_HEAD = struct.Struct("<QI")  # length and CRC-32 of the pickled result


def _record(result: Result) -> None:
    """In a worker: keeps a written result where the main process finds it if the worker
    is ended before the result reaches it (the pool then loses every result on the way).
    One file per worker, written over for each result in one write (a file replaced for
    each result cost 1.3 ms a file, as much as fixing a small scan); a length and a
    checksum tell a whole record from one a kill cut short."""
    global _record_fd
    if _records is None:
        return
    try:
        if _record_fd < 0:
            _record_fd = os.open(
                os.path.join(_records, str(os.getpid())), os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600
            )
        data = pickle.dumps(result, protocol=pickle.HIGHEST_PROTOCOL)
        os.pwrite(_record_fd, _RECORD_HEAD.pack(len(data), zlib.crc32(data)) + data, 0)
    except OSError:
        pass  # the result still goes back the usual way


def _recorded(records: str | None) -> dict[Path, Result]:
    """The results the workers recorded as written, by file."""
    found: dict[Path, Result] = {}
    if records is None:
        return found
    try:
        names = [n for n in os.listdir(records) if n.isdigit()]
    except OSError:
        return found
    for name in names:
        try:
            with open(os.path.join(records, name), "rb") as fh:
                size, crc = _RECORD_HEAD.unpack(fh.read(_RECORD_HEAD.size))
                data = fh.read(size)
            if len(data) != size or zlib.crc32(data) != crc:
                continue
            result = pickle.loads(data)
        except (OSError, struct.error, pickle.UnpicklingError, EOFError):
            continue
        if isinstance(result, Result):
            found[result.source] = result
    return found


def _process_if_not_stopped(
    work: Callable[[Job, dict[str, Any], FileOptions], Result], job: Job, params: dict[str, Any], options: FileOptions
) -> Result | None:
    """In a worker: ``work`` (``process``), unless the run was stopped while the file
    waited (None). ``work`` travels with the file, as the function the main process
    names, whatever the way the worker was started."""
    _hold_off_term()
    try:
        if _stop is not None and _stop.value:
            return None
        if _started is not None:
            with _started.get_lock():
                _started.value += 1
    finally:
        _let_term()
    try:
        result = work(job, params, options)
        if result.written:
            _record(result)
        return result
    finally:
        _let_term()


def _terminal_size(stream: TextIO) -> tuple[int, int]:
    # A terminal that reports no size (a bare pty) would get no bar at all.
    try:
        size = os.get_terminal_size(stream.fileno())
    except (OSError, ValueError, AttributeError):
        return 80, 24
    return (size.columns or 80), (size.lines or 24)


# A file's own cost besides its bytes (opening it, judging it, writing or copying it,
# its round trip to a worker), as bytes of file that take as long. Over 10,000 small
# scans (12 kB to 6 MB) a small file took longer a byte than a big one: with this
# share the estimate stayed within 0.6 to 1.3 times the time really left for the first
# three quarters of the run (sizes alone said a third to a half of it, a count of
# files five times it).
PER_FILE_BYTES = 192 << 10


def work_of(jobs: Sequence[Job]) -> dict[Path, int]:
    """Each file's share of the work for the time-left estimate: its size and a file's own cost."""
    return {job.source: _file_size(job) + PER_FILE_BYTES for job in jobs}


class TimeLeft:
    """The time left, from the work done against all of it: the files run biggest first,
    so a count of files done would take the rate of the few big ones for all (a run
    over 10,000 small scans said 2:47 left at 10 s, and ended 37 s later)."""

    def __init__(self, work: dict[Path, int]) -> None:
        self.work = dict(work)
        self.total = sum(self.work.values())
        self.done = 0

    def finished(self, source: Path) -> None:
        # Each file once: one tried again alone is reported once, but be sure.
        self.done += self.work.pop(source, 0)

    def seconds(self, elapsed: float) -> float | None:
        """At ``elapsed`` seconds into the run; None before anything is done."""
        if self.done <= 0 or elapsed <= 0:
            return None
        return elapsed * (self.total - self.done) / self.done


class _Progress:
    """The progress bar, when there is one, and the lines printed above it.

    tqdm is imported only for a bar: it takes a sixth of the tool's start-up,
    which every run pays before its workers start. The bar counts files; the time
    left is the work's (see TimeLeft).
    """

    def __init__(self, total: int, err: TextIO, show: bool, work: dict[Path, int] | None = None) -> None:
        self.err = err
        self.bar: Any = None
        self.left = TimeLeft(work or {})
        if show:
            from tqdm import tqdm

            left = self.left

            class _Bar(tqdm):  # type: ignore[type-arg]
                # No monitor thread: with no other thread running, workers can be forked.
                monitor_interval = 0

                @property
                def format_dict(self) -> dict[str, Any]:
                    values = dict(super().format_dict)
                    seconds = left.seconds(values["elapsed"])
                    values["left"] = "?" if seconds is None else self.format_interval(seconds)
                    return values

            columns, lines = _terminal_size(err)
            self.bar = _Bar(
                total=total, unit="img", file=err, ncols=columns, nrows=lines,
                # tqdm's own, with the time left of the work in place of its count's.
                bar_format="{l_bar}{bar}| {n_fmt}/{total_fmt} [{elapsed}<{left}, {rate_fmt}{postfix}]",
            )

    def write(self, line: str) -> None:
        if self.bar is None:
            print(line, file=self.err)
        else:
            self.bar.write(line, file=self.err)

    def update(self, source: Path) -> None:
        self.left.finished(source)
        if self.bar is not None:
            self.bar.update(1)

    def __enter__(self) -> _Progress:
        return self

    def __exit__(self, *exc: object) -> None:
        if self.bar is not None:
            self.bar.close()


def _blocked_jobs(jobs: Sequence[Job], err: TextIO, dry_run: bool) -> tuple[list[Job], list[Result]]:
    """Jobs whose output folder cannot be written are not even read: one message per folder.

    A dry run writes nothing, so it reads and decides them all (a read-only archive can be
    looked over) and only warns of the folders that a real run could not write in.
    """
    # A list beside the jobs, not a dict keyed by them: hashing a job leaves the hash of
    # both its paths cached in them for the whole run.
    folders = [job.target.parent for job in jobs]
    blocked = unwritable_folders(set(folders))
    if not blocked:
        return list(jobs), []
    if dry_run:
        for folder, why in blocked.items():
            print(f"varnelle: {shown(folder)}: cannot write here ({why}); a run without --dry-run would fail its files", file=err)
        return list(jobs), []
    ready: list[Job] = []
    failed: list[Result] = []
    counts: dict[Path, int] = {}
    for job, folder in zip(jobs, folders):
        where = next((b for b in blocked if folder == b or b in folder.parents), None)
        if where is None:
            ready.append(job)
        else:
            counts[where] = counts.get(where, 0) + 1
            failed.append(Result(job.source, Outcome.FAILED, f"not read: cannot write in {shown(where)}"))
    for where, n in counts.items():
        print(
            f"varnelle: {shown(where)}: cannot write here ({blocked[where]}); "
            f"{n} file{'s' if n != 1 else ''} not read",
            file=err,
        )
    return ready, failed


def run_jobs(
    jobs: Sequence[Job],
    params: dict[str, Any],
    *,
    workers: int,
    options: FileOptions,
    show_progress: bool,
    verbose: bool,
    err: TextIO,
    quiet: bool = False,
    budget: int | None = None,
    interrupts: Interrupts | None = None,
    spool: ThumbnailSpool | None = None,
) -> BatchResults:
    """Runs every job; on Ctrl-C or SIGTERM lets the files in progress finish and
    returns what was done with ``interrupted`` set. ``interrupts``: the caller's,
    already installed (else the run installs its own). ``spool``: where the results'
    thumbnails are kept until the contact sheet is written, not in memory."""
    if interrupts is None:
        with Interrupts() as own:
            return run_jobs(
                jobs, params, workers=workers, options=options, show_progress=show_progress,
                verbose=verbose, err=err, quiet=quiet, budget=budget, interrupts=own, spool=spool,
            )
    ready, blocked = _blocked_jobs(jobs, err, options.dry_run)
    batch = BatchResults(list(blocked))
    there = 0  # dry run: targets already there, each named only with -v
    kept: dict[Any, Any] = {}  # see _sharing
    with _Progress(len(ready), err, show_progress, work_of(ready) if show_progress else None) as bar:

        def report(result: Result) -> None:
            nonlocal there
            result = _sharing(result, kept)
            batch.results.append(result if spool is None else spool.keep(result))
            name = shown(result.source)
            if not quiet:
                for note in result.notes:
                    bar.write(f"varnelle: {name}: {note}")
                if result.target_there and result.output is not None:
                    if verbose:
                        bar.write(f"varnelle: {name}: {target_there_note(result.output)}")
                    else:
                        there += 1
            if result.outcome is Outcome.FAILED:
                bar.write(f"varnelle: {name}: {result.message}")
            elif verbose:
                bar.write(result.line(options.dry_run))
            bar.update(result.source)

        if workers <= 1 or len(ready) <= 1:
            batch.stopped, batch.not_started = _serial(ready, params, options, report, interrupts)
        else:
            batch.stopped, batch.not_started = _pooled(
                ready, params, options, workers, budget, report, interrupts=interrupts
            )
    if there:
        # One line, not one per file: a dry run over the output folder of an earlier run
        # would otherwise print a line for nearly every file.
        print(
            f"varnelle: {there} target{'s' if there != 1 else ''} already there: a real run would fail "
            f"on {'each' if there != 1 else 'it'} unless it holds the result's bytes already "
            f"(--overwrite replaces {'them' if there != 1 else 'it'}); -v names {'each' if there != 1 else 'it'}",
            file=err,
        )
    batch.interrupted = interrupts.count > 0 or batch.stopped > 0 or batch.not_started > 0
    return batch


def _serial(
    jobs: Sequence[Job], params: dict[str, Any], options: FileOptions, report: Any, interrupts: Interrupts
) -> tuple[int, int]:
    """Each job in this process; (files stopped, files not started)."""

    def naming() -> None:
        interrupts.naming = True

    saved, _output.before_naming = _output.before_naming, naming
    try:
        for i, job in enumerate(jobs):
            # After Ctrl-C the file in progress is finished and no other is started;
            # a second Ctrl-C stops that file too (nothing of it is named).
            if interrupts.count:
                return 0, len(jobs) - i
            interrupts.naming = False
            try:
                with interrupts.second_press_raises():
                    result = process(job, params, options)
            except KeyboardInterrupt:
                return 1, len(jobs) - i - 1
            report(_final(result))
        return 0, 0
    finally:
        _output.before_naming = saved
        interrupts.naming = False


def _sharing(result: Result, kept: dict[Any, Any]) -> Result:
    """``result`` holding, of its texts and small tuples, the objects ``kept`` has for equal
    ones (adding those it has not): each result brings copies of its own, and a batch's
    reasons, notes and levels come back again and again. Kept for the whole run, those
    copies cost the main process about 400 bytes a file."""

    def one(value: Any) -> Any:
        return kept.setdefault(value, value)

    d = result.decision
    if d is not None:
        d = dataclasses.replace(
            d, outcome=one(d.outcome), reason=one(d.reason), guard=one(d.guard), engine=one(d.engine),
            black=one(d.black), white=one(d.white),
        )
    return dataclasses.replace(
        result, message=one(result.message), conversions=one(result.conversions), decision=d,
        notes=one(result.notes), dropped=one(result.dropped),
    )


def _with_paths_of(job: Job, result: Result) -> Result:
    """``result`` naming the job's own paths: one that came back from a worker holds
    copies of them (about 300 bytes a file each, kept for the whole run)."""
    if result.source != job.source:
        return result
    output = job.target if result.output is not None and result.output == job.target else result.output
    return dataclasses.replace(result, source=job.source, output=output)


def _final(result: Result) -> Result:
    if not result.retry_alone:
        return result
    return Result(
        result.source,
        Outcome.FAILED,
        "not enough memory for this image, even with no other image in progress",
        notes=result.notes,
    )


# Forks this process has been through: a forked worker has one more than the main
# process, whose signal handlers it inherited.
_forks = 0


def _count_fork() -> None:
    global _forks
    _forks += 1


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_count_fork)


class Interrupts:
    """Ctrl-C (SIGINT) and SIGTERM, counted instead of raising KeyboardInterrupt
    wherever the main thread happens to be (inside the executor's machinery, say):
    the batch looks at the count between files. While ``raise_at`` presses or
    more have come, a press raises KeyboardInterrupt instead (planning, where
    nothing needs finishing). A signal this process was started with ignored
    (a background job of a script, nohup) stays ignored."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self, raise_at: float = float("inf")) -> None:
        self.count = 0
        self.signum: int | None = None
        """The first signal that came."""
        self.raise_at = raise_at
        self.saved: dict[int, Any] = {}
        self.listeners: list[Callable[[], None]] = []
        """Called on each press, in the handler (so they must not take locks)."""
        self.naming = False
        """The file in progress is taking its name: it is done, and a press no longer
        raises (raised then, the file would be there and the run would not count it)."""
        self.raised = False
        """KeyboardInterrupt was raised once: the command is stopping, and a press that
        comes meanwhile (two signals at once) is only counted, not raised in its way out."""
        self._forks = _forks

    def _press(self, signum: int, frame: object) -> None:
        if _forks != self._forks:
            # A forked worker before its initializer ran: what a worker does with it.
            if signum != signal.SIGINT:
                signal.signal(signum, signal.SIG_DFL)
                signal.raise_signal(signum)
            return
        self.count += 1
        if self.signum is None:
            self.signum = signum
        for listen in self.listeners:
            listen()
        if self.count >= self.raise_at and not self.naming and not self.raised:
            self.raised = True
            raise KeyboardInterrupt

    @contextmanager
    def second_press_raises(self) -> Iterator[None]:
        """Within: a second press raises KeyboardInterrupt (the file in progress is
        in this process, and nothing else would stop it)."""
        before, self.raise_at = self.raise_at, 2
        try:
            yield
        finally:
            self.raise_at = before

    def __enter__(self) -> Interrupts:
        self._forks = _forks
        for signum in self.SIGNALS:
            try:
                if signal.getsignal(signum) is signal.SIG_IGN:
                    continue
                self.saved[signum] = signal.signal(signum, self._press)
            except ValueError:  # not the main thread: signals are not ours to handle
                break
        return self

    def __exit__(self, *exc: object) -> None:
        for signum, handler in self.saved.items():
            signal.signal(signum, handler)
        self.saved.clear()


def _file_size(job: Job) -> int:
    try:
        return job.source.stat().st_size
    except OSError:
        return 0


def largest_first(jobs: Sequence[Job]) -> list[Job]:
    """The jobs, biggest file first (ties in their order): a big file started last
    would keep the batch waiting on it alone while the other workers sit idle."""
    return sorted(jobs, key=_file_size, reverse=True)


# Files sent to the pool beyond one per worker: each worker then has its next file
# waiting when it finishes one (see _Shared).
AHEAD_PER_WORKER = 1


def _pooled(
    jobs: Sequence[Job],
    params: dict[str, Any],
    options: FileOptions,
    workers: int,
    budget: int | None,
    report: Any,
    *,
    interrupts: Interrupts | None = None,
) -> tuple[int, int]:
    """The jobs on a pool of ``workers``; (files stopped, files not started)."""
    try:
        records: str | None = tempfile.mkdtemp(prefix="varnelle-results-")
    except OSError:
        records = None  # results come back the usual way only
    try:
        return _pooled_with(jobs, params, options, workers, budget, report, interrupts, records)
    finally:
        if records is not None:
            shutil.rmtree(records, ignore_errors=True)


# Seconds a worker ended by SIGTERM is waited for: it holds the signal off only while it
# records a result already named (see _hold_off_term).
ENDING_SECONDS = 5.0


def _wait_for_workers(pool: ProcessPoolExecutor, end: bool = False) -> None:
    """Waits until the pool's workers are gone (``end``: ends them by SIGTERM first, and
    kills any still there after ENDING_SECONDS). A broken pool ends its workers itself;
    only once they are gone is every result they recorded there to be read."""
    procs = list(getattr(pool, "_processes", {}).values())
    if end:
        for proc in procs:
            proc.terminate()
    deadline = time.monotonic() + ENDING_SECONDS
    waiting = {proc.sentinel: proc for proc in procs}
    while waiting and (left := deadline - time.monotonic()) > 0:
        for sentinel in multiprocessing.connection.wait(list(waiting), timeout=left):
            waiting.pop(sentinel)
    if end:
        for proc in waiting.values():
            proc.kill()  # an unnamed temporary file vanishes with its process


def _pooled_with(
    jobs: Sequence[Job],
    params: dict[str, Any],
    options: FileOptions,
    workers: int,
    budget: int | None,
    report: Any,
    interrupts: Interrupts | None,
    records: str | None,
) -> tuple[int, int]:
    queue = deque(largest_first(jobs))
    alone: list[Job] = []
    # Of the files in ``alone``, those a broken pool had not started yet.
    alone_unstarted = 0
    in_flight: dict[Future[Result | None], tuple[Job, int]] = {}
    used = 0
    head_cost: int | None = None
    broken = False
    broken_jobs = 0
    stopped = 0
    unstarted = 0  # sent to the pool, but not begun when the run was stopped
    finished = 0  # results of the current pool taken in
    pool, shared = _pool(workers, records)
    limit = workers * (1 + AHEAD_PER_WORKER)

    def stop_workers() -> None:
        shared.stop.value = 1  # a plain store: safe in a signal handler

    with nullcontext(interrupts) if interrupts is not None else Interrupts() as interrupts:
        interrupts.listeners.append(stop_workers)
        try:
            while queue or in_flight:
                # After Ctrl-C no more files start; those in progress finish (each
                # is written whole or not at all). A second Ctrl-C stops them too.
                if interrupts.count:
                    stop_workers()
                if interrupts.count >= 2:
                    _wait_for_workers(pool, end=True)
                    # Results a worker sent before it ended may still be in the pool's pipe,
                    # and its record holds only its last: the pool, now broken, takes in
                    # what is there before it fails the rest, so every future gets settled.
                    wait(in_flight, timeout=ENDING_SECONDS)
                    # What came back or was recorded as written before the workers ended
                    # is done, and counted so: its file is there.
                    written = _recorded(records)
                    lost = 0
                    for future, (job, _) in in_flight.items():
                        came: Result | None = None
                        if future.done() and not future.cancelled() and future.exception() is None:
                            came = future.result()
                            if came is None:  # waited for a worker until the run was stopped
                                unstarted += 1
                                continue
                        if came is None:
                            came = written.get(job.source)
                        if came is None:
                            lost += 1
                        else:
                            finished += 1
                            report(_final(came))
                    running = min(lost, max(0, shared.started.value - finished))
                    stopped += running
                    unstarted += lost - running
                    in_flight.clear()
                    break
                while queue and not broken and not interrupts.count and len(in_flight) < limit:
                    if head_cost is None:  # read once, however long the file waits
                        head_cost = image_cost(queue[0].source) if budget is not None else 0
                    if in_flight and budget is not None and used + head_cost > budget:
                        break
                    job = queue[0]
                    try:
                        future = pool.submit(_process_if_not_stopped, process, job, params, options)
                    except BrokenProcessPool:
                        # A worker died since the last look: the pool takes no more files.
                        # The file stays first in line for the next pool.
                        broken = True
                        break
                    queue.popleft()
                    in_flight[future] = (job, head_cost)
                    used += head_cost
                    head_cost = None
                if not in_flight and not broken:
                    break
                done, _ = wait(in_flight, timeout=0.1, return_when=FIRST_COMPLETED)
                for future in done:
                    job, cost = in_flight.pop(future)
                    used -= cost
                    try:
                        result = future.result()
                    except BrokenProcessPool:
                        broken = True
                        _wait_for_workers(pool)
                        done_before = _recorded(records).get(job.source)
                        if done_before is not None:
                            # Written, and its worker ended (a SIGTERM sent to the whole
                            # process group) before the result came back.
                            finished += 1
                            report(_final(done_before))
                            continue
                        # A worker died (the system's out-of-memory killer, most
                        # likely); which file did it is unknown: each goes again alone.
                        broken_jobs += 1
                        alone.append(job)
                        continue
                    if result is None:  # waited for a worker until the run was stopped
                        unstarted += 1
                        continue
                    finished += 1
                    if result.retry_alone and not interrupts.count:
                        alone.append(job)
                    else:
                        report(_final(_with_paths_of(job, result)))
                if broken and not in_flight:
                    # Of the files the broken pool lost, those no worker had begun.
                    alone_unstarted += max(0, broken_jobs - max(0, shared.started.value - finished))
                    broken_jobs = 0
                    if interrupts.count:
                        break
                    pool.shutdown(wait=True)
                    pool, shared = _pool(workers, records)
                    finished = 0
                    broken = False
        finally:
            interrupts.listeners.remove(stop_workers)
            pool.shutdown(wait=True, cancel_futures=True)
        for i, job in enumerate(alone):
            if interrupts.count:
                # Started, then stopped: by their worker's death (a SIGTERM sent to the
                # whole process group reaches the workers too) or by want of memory.
                # Those the broken pool had not begun were never started.
                left = len(alone) - i
                never = min(left, alone_unstarted)
                stopped += left - never
                unstarted += never
                break
            result = _alone(job, params, options, interrupts, records)
            if result is None:
                stopped += 1  # its worker ended by the interrupt
                continue
            report(result)
        return stopped, len(queue) + unstarted


def _alone(
    job: Job, params: dict[str, Any], options: FileOptions, interrupts: Interrupts | None = None,
    records: str | None = None,
) -> Result | None:
    """One file on a worker of its own; None when its worker was ended by an interrupt
    (a SIGTERM sent to the whole process group) before it was done."""
    pool, _ = _pool(1, records)
    with pool:
        try:
            result = pool.submit(_process_if_not_stopped, process, job, params, options).result()
            # (this pool's stop flag is never set)
            return None if result is None else _final(_with_paths_of(job, result))
        except BrokenProcessPool:
            _wait_for_workers(pool)
            done_before = _recorded(records).get(job.source)
            if done_before is not None:
                return _final(done_before)
            if interrupts is not None and interrupts.count:
                return None
            return Result(
                job.source,
                Outcome.FAILED,
                "the worker process reading it died (killed by the system, perhaps for want of memory)",
            )
