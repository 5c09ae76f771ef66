"""An interrupted run accounts for every file it wrote: a result that got its name is in
the summary and in the report as written, whatever moment the signal came at."""

from __future__ import annotations

import csv
import json
import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import skimage
from PIL import Image

import varnelle
from test_cli import counts, pixels_of

PYTHON = sys.executable
DATA = Path(skimage.__file__).parent / "data"

# The command, with the signal sent from inside the tool at a chosen moment: right after
# the result of the file named ``chosen`` took its name, before its result is back.
_AFTER_NAMING = """
import os, signal, sys, time
from varnelle_cli import output
from varnelle_cli.__main__ import main

chosen, what, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
link_to = output._Temporary.link_to

def link_then_signal(self, target, *args, **kwargs):
    link_to(self, target, *args, **kwargs)
    if os.path.basename(target) != chosen:
        return
    if what == "sigterm-to-the-group":
        os.killpg(0, signal.SIGTERM)
    elif what == "ctrl-c-then-one-at-exit":
        os.killpg(0, signal.SIGINT)
    elif what == "two-ctrl-c":
        os.killpg(0, signal.SIGINT)
        time.sleep(0.2)  # two presses, not one: signals sent at once may merge
        os.killpg(0, signal.SIGINT)
    time.sleep(1)  # the main process, meanwhile, ends the workers

output._Temporary.link_to = link_then_signal
status = main(argv)
if what == "ctrl-c-then-one-at-exit":
    os.kill(os.getpid(), signal.SIGINT)  # as the interpreter shuts down
    time.sleep(0.5)
sys.exit(status)
"""

# (picture, crop box, file name): real photographs and documents, faded.
_PICTURES = [
    ("camera.png", (0, 0, 160, 120), "a_camera.png"),
    ("moon.png", (100, 100, 260, 220), "b_moon.tif"),
    ("page.png", (0, 0, 180, 120), "c_page.png"),
    ("coins.png", (20, 20, 180, 150), "d_coins.jpg"),
    ("text.png", (0, 0, 170, 140), "e_text.tif"),
    ("camera.png", (200, 200, 360, 330), "f_camera.jpg"),
    ("moon.png", (200, 300, 380, 440), "g_moon.png"),
    ("page.png", (100, 40, 260, 150), "h_page.tif"),
    ("coins.png", (150, 100, 300, 250), "i_coins.png"),
]
CHOSEN = "i_coins.png"  # fixed by the tool, guards and all


@pytest.fixture(scope="module")
def scans(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("scans")
    for name, box, saved in _PICTURES:
        grey = Image.open(DATA / name).convert("L").crop(box)
        faded = grey.point(lambda v: 70 + v * 110 // 255).convert("RGB")
        faded.save(folder / saved, **({"quality": 92} if saved.endswith(".jpg") else {}))
    px = pixels_of(folder / CHOSEN)
    assert not np.array_equal(varnelle.monochrome(px), px)  # fixed, so written next to the inputs too
    return folder


def _read_report(path: Path) -> list[dict]:
    if path.suffix == ".csv":
        with path.open(newline="") as fh:
            rows = list(csv.DictReader(fh))
        return [dict(r, written=r["written"] == "true", output=r["output"] or None) for r in rows]
    return [json.loads(line) for line in path.read_text().splitlines()]


def _run(argv: list, what: str, chosen: str = CHOSEN) -> subprocess.CompletedProcess[str]:
    # A session of its own: the signal to "the group" reaches this run and its workers only.
    return subprocess.run(
        [PYTHON, "-c", _AFTER_NAMING, chosen, what, *map(str, argv)],
        capture_output=True, text=True, timeout=120, start_new_session=True,
    )


def _check_the_accounting(done: subprocess.CompletedProcess[str], report: Path, results: list[Path], status: int):
    """Every result on disk is a whole picture that the summary counts and the report
    records as written; every one recorded as written is there."""
    assert done.returncode == status, done.stderr
    assert "Traceback" not in done.stderr
    records = _read_report(report)
    assert len(records) == len(_PICTURES)
    written = {r["output"]: r for r in records if r["written"]}
    assert sorted(written) == sorted(map(str, results)), (done.stdout, done.stderr)
    for path in results:
        with Image.open(path) as im:
            im.load()  # complete
    said = counts(done.stdout)
    outcomes = [r["outcome"] for r in records]
    assert (said["fixed"], said["unchanged"], said["failed"]) == (outcomes.count("fixed"), outcomes.count("unchanged"), 0)
    # A fixed file is written wherever its result goes (-o also copies one left unchanged).
    assert all(r["written"] for r in records if r["outcome"] == "fixed")
    not_done = sum(1 for r in records if r["outcome"] == "skipped" and r["reason"] == "not done: the run was interrupted")
    assert not_done + said["fixed"] + said["unchanged"] == len(_PICTURES)
    said = re.search(r"interrupted(?: by SIGTERM)?, (\d+) of (\d+) files not done", done.stdout)
    assert said and (int(said[1]), int(said[2])) == (not_done, len(_PICTURES)), done.stdout


@pytest.mark.parametrize(
    "jobs, what, status, report_name",
    [
        pytest.param("3", "sigterm-to-the-group", 143, "report.jsonl", id="sigterm-group-workers"),
        pytest.param("8", "sigterm-to-the-group", 143, "report.csv", id="sigterm-group-more-workers-than-files"),
        pytest.param("3", "two-ctrl-c", 130, "report.jsonl", id="two-ctrl-c-workers"),
        pytest.param("1", "two-ctrl-c", 130, "report.csv", id="two-ctrl-c-one-job"),
    ],
)
def test_a_result_named_just_before_the_run_was_stopped_is_counted(
    scans: Path, tmp_path: Path, jobs, what, status, report_name
):
    out, report = tmp_path / "out", tmp_path / report_name
    done = _run([scans, "-o", out, "-j", jobs, "-q", "--report", report], what)
    results = sorted(out.iterdir())
    assert out / CHOSEN in results  # named before the signal came
    assert not [p for p in results if p.name.startswith(".")]  # no temporary left
    _check_the_accounting(done, report, results, status)
    written = {r["output"]: r for r in _read_report(report) if r["written"]}
    # Recorded as the file's own result, with its decision.
    assert written[str(out / CHOSEN)]["black"] is not None


@pytest.mark.parametrize(
    "where, jobs, what, status",
    [
        pytest.param("in-place", "3", "sigterm-to-the-group", 143, id="in-place-sigterm-group"),
        pytest.param("in-place", "3", "two-ctrl-c", 130, id="in-place-two-ctrl-c"),
        pytest.param("in-place", "1", "two-ctrl-c", 130, id="in-place-two-ctrl-c-one-job"),
        pytest.param("next-to-inputs", "3", "sigterm-to-the-group", 143, id="beside-sigterm-group"),
        pytest.param("next-to-inputs", "1", "two-ctrl-c", 130, id="beside-two-ctrl-c-one-job"),
    ],
)
def test_a_file_rewritten_just_before_the_run_was_stopped_is_counted(
    scans: Path, tmp_path: Path, where, jobs, what, status
):
    inputs, report = tmp_path / "in", tmp_path / "report.jsonl"
    shutil.copytree(scans, inputs)
    if where == "in-place":
        done = _run([inputs, "--in-place", "-j", jobs, "-q", "--report", report], what)
        results = [inputs / n for n in os.listdir(inputs) if (inputs / n).read_bytes() != (scans / n).read_bytes()]
        assert inputs / CHOSEN in results
    else:
        chosen = CHOSEN.replace(".png", "_fixed.png")
        done = _run([inputs, "-j", jobs, "-q", "--report", report], what, chosen)
        results = [p for p in inputs.iterdir() if "_fixed" in p.name]
        assert inputs / chosen in results
    assert not [p for p in inputs.iterdir() if p.name.startswith(".")]
    _check_the_accounting(done, report, results, status)


# The console script's entry point, then a Ctrl-C while the interpreter shuts down.
_PRESSED_AT_EXIT = """
import os, signal, sys, time
from varnelle_cli.__main__ import main

status = main(sys.argv[2:])
if sys.argv[1] == "press":
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(0.5)
sys.exit(status)
"""


@pytest.mark.parametrize(
    "damaged, status",
    [
        pytest.param(False, 0, id="a-whole-run"),
        pytest.param(True, 1, id="a-run-with-a-failed-file"),
    ],
)
def test_a_ctrl_c_after_the_command_is_done_leaves_its_exit_status(scans: Path, tmp_path: Path, damaged, status):
    inputs = tmp_path / "in"
    shutil.copytree(scans, inputs)
    if damaged:
        (inputs / "z_cut.png").write_bytes((scans / CHOSEN).read_bytes()[:300])
    for press in ("press", "no press"):
        done = subprocess.run(
            [PYTHON, "-c", _PRESSED_AT_EXIT, press, inputs, "-o", tmp_path / press, "-q", "-j", "2"],
            capture_output=True, text=True, timeout=120, start_new_session=True,
        )
        assert done.returncode == status, (press, done.stderr)
        assert "Traceback" not in done.stderr
        assert counts(done.stdout)["failed"] == int(damaged)

def test_a_second_ctrl_c_after_an_interrupted_run_is_done_leaves_130(scans: Path, tmp_path: Path):
    out, report = tmp_path / "out", tmp_path / "report.jsonl"
    done = _run([scans, "-o", out, "-j", "2", "-q", "--report", report], "ctrl-c-then-one-at-exit")
    _check_the_accounting(done, report, sorted(out.iterdir()), 130)


@pytest.mark.parametrize(
    "cut, found",
    [
        pytest.param(0, True, id="whole"),
        pytest.param(1, False, id="last-byte-missing"),
        pytest.param(40, False, id="cut-short"),
    ],
)
def test_a_record_cut_short_by_a_kill_is_not_taken(scans: Path, tmp_path: Path, monkeypatch, cut, found):
    from varnelle_cli import batch
    from varnelle_cli.batch import FileOptions, process
    from varnelle_cli.planning import Job

    records = tmp_path / "records"
    records.mkdir()
    monkeypatch.setattr(batch, "_records", str(records))
    monkeypatch.setattr(batch, "_record_fd", -1)
    options = FileOptions(copy_unchanged=True, thumbnails=True)
    first, second = (process(Job(scans / n, tmp_path / n), {}, options) for n in (CHOSEN, "a_camera.png"))
    assert first.written and second.written
    batch._record(first)
    batch._record(second)  # over the first, whatever their lengths
    os.close(batch._record_fd)
    (name,) = os.listdir(records)
    data = (records / name).read_bytes()
    head = batch._RECORD_HEAD.size + batch._RECORD_HEAD.unpack(data[: batch._RECORD_HEAD.size])[0]
    (records / name).write_bytes(data[: head - cut])
    assert batch._recorded(str(records)) == ({second.source: second} if found else {})


# The chosen file runs out of memory in the pool; tried again alone, its worker gets the
# SIGTERM sent to the whole group.
_SIGTERM_WHEN_ALONE = """
import os, signal, sys
from pathlib import Path
from varnelle_cli import batch
from varnelle_cli.__main__ import main

chosen, tried, argv = sys.argv[1], Path(sys.argv[2]), sys.argv[3:]
load_image = batch.load_image

def load(path, *args, **kwargs):
    if path.name == chosen:
        if not tried.exists():
            tried.touch()
            raise MemoryError
        os.killpg(0, signal.SIGTERM)
    return load_image(path, *args, **kwargs)

batch.load_image = load
sys.exit(main(argv))
"""


def test_a_file_tried_again_alone_and_stopped_by_sigterm_is_not_done_not_failed(scans: Path, tmp_path: Path):
    out, report = tmp_path / "out", tmp_path / "report.jsonl"
    done = subprocess.run(
        [PYTHON, "-c", _SIGTERM_WHEN_ALONE, CHOSEN, tmp_path / "tried", scans, "-o", out, "-j", "2", "-q",
         "--report", report],
        capture_output=True, text=True, timeout=120, start_new_session=True,
    )
    assert (tmp_path / "tried").exists()
    _check_the_accounting(done, report, sorted(out.iterdir()), 143)
    (chosen,) = [r for r in _read_report(report) if r["path"] == str(scans / CHOSEN)]
    assert (chosen["outcome"], chosen["reason"]) == ("skipped", "not done: the run was interrupted")
    assert "1 file(s) in progress were stopped" in done.stderr


# The first worker to count a file started gets the SIGTERM sent to the whole group while
# it holds the lock of that count.
_SIGTERM_HOLDING_THE_COUNT = """
import os, signal, sys
from varnelle_cli import batch
from varnelle_cli.__main__ import main

marker, argv = sys.argv[1], sys.argv[2:]
worker_start = batch._worker_start

class Count:
    def __init__(self, real):
        self.real = real
    def get_lock(self):
        return self
    def __enter__(self):
        self.real.get_lock().acquire()
        try:
            os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            return
        os.killpg(0, signal.SIGTERM)
    def __exit__(self, *exc):
        self.real.get_lock().release()
    @property
    def value(self):
        return self.real.value
    @value.setter
    def value(self, n):
        self.real.value = n

def start(*args):
    worker_start(*args)
    batch._started = Count(batch._started)

batch._worker_start = start
sys.exit(main(argv))
"""


def test_a_worker_ended_while_it_counts_a_file_started_does_not_hang_the_run(scans: Path, tmp_path: Path):
    out, report, marker = tmp_path / "out", tmp_path / "report.jsonl", tmp_path / "signalled"
    run_ = subprocess.Popen(
        [PYTHON, "-c", _SIGTERM_HOLDING_THE_COUNT, marker, scans, "-o", out, "-j", "3", "-q", "--report", report],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )
    try:
        stdout, stderr = run_.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(run_.pid, signal.SIGKILL)  # the main process waits on a lock no one will release
        run_.communicate()
        pytest.fail("the run hung after the SIGTERM")
    assert marker.exists()
    done = subprocess.CompletedProcess(run_.args, run_.returncode, stdout, stderr)
    _check_the_accounting(done, report, sorted(out.iterdir()) if out.exists() else [], 143)


# A main process slow to take results in (busy, or short of CPU): the pool's thread that
# reads them waits 1.5 s before each. A worker then names a second result while its first
# is still in the pipe, and its record holds only the second; the signals come then.
_SLOW_TO_TAKE_IN = """
import concurrent.futures.process as pool
import os, signal, sys, time
from varnelle_cli import output
from varnelle_cli.__main__ import main

what, marker, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
take_in = pool._ExecutorManagerThread.process_result_item

def slowly(self, item):
    time.sleep(1.5)
    take_in(self, item)

pool._ExecutorManagerThread.process_result_item = slowly
link_to = output._Temporary.link_to
named = 0

def link_then_signal(self, target, *args, **kwargs):
    global named
    link_to(self, target, *args, **kwargs)
    named += 1  # this worker's results named
    if named != 2:
        return
    try:
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))  # the first worker there only
    except FileExistsError:
        return
    if what == "two-ctrl-c":
        os.killpg(0, signal.SIGINT)
        time.sleep(0.2)  # two presses, not one
        os.killpg(0, signal.SIGINT)
    else:
        os.killpg(0, signal.SIGTERM)

output._Temporary.link_to = link_then_signal
sys.exit(main(argv))
"""


@pytest.mark.parametrize(
    "jobs, what, status",
    [
        pytest.param("2", "two-ctrl-c", 130, id="two-ctrl-c-two-workers"),
        pytest.param("3", "two-ctrl-c", 130, id="two-ctrl-c-three-workers"),
        pytest.param("2", "sigterm-to-the-group", 143, id="sigterm-group-two-workers"),
    ],
)
def test_a_result_still_on_its_way_when_the_run_is_stopped_is_counted(scans: Path, tmp_path: Path, jobs, what, status):
    out, report = tmp_path / "out", tmp_path / "report.jsonl"
    done = subprocess.run(
        [PYTHON, "-c", _SLOW_TO_TAKE_IN, what, str(tmp_path / "signalled"), scans, "-o", out, "-j", jobs, "-q",
         "--report", report],
        capture_output=True, text=True, timeout=120, start_new_session=True,
    )
    assert (tmp_path / "signalled").exists()  # a worker named two results before the signals
    results = sorted(out.iterdir())
    assert len(results) >= 2  # its two at least
    assert not [p for p in results if p.name.startswith(".")]
    _check_the_accounting(done, report, results, status)


# Two signals that come at once while the files are looked for (a Ctrl-C to the group
# and a SIGTERM from a supervisor, say): both handled one after the other.
_TWO_SIGNALS_IN_PLANNING = """
import os, signal, sys
from varnelle_cli import cli
from varnelle_cli.__main__ import main

first, second = (getattr(signal, name) for name in sys.argv[1:3])
plan = cli.plan

def plan_after_two_signals(*args, **kwargs):
    signal.pthread_sigmask(signal.SIG_BLOCK, {first, second})
    os.kill(os.getpid(), first)
    os.kill(os.getpid(), second)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {first, second})  # delivered together
    return plan(*args, **kwargs)

cli.plan = plan_after_two_signals
sys.exit(main(sys.argv[3:]))
"""


def test_two_signals_at_once_while_files_are_looked_for_stop_the_run_cleanly(scans: Path, tmp_path: Path):
    out = tmp_path / "out"
    done = subprocess.run(
        [PYTHON, "-c", _TWO_SIGNALS_IN_PLANNING, "SIGINT", "SIGTERM", scans, "-o", out],
        capture_output=True, text=True, timeout=120, start_new_session=True,
    )
    # The status is Ctrl-C's or SIGTERM's, as the second signal's handler runs before or
    # after the stop takes its status (both seen: 130 under Python 3.11, 143
    # once under 3.10); never a traceback's.
    assert done.returncode in (130, 143), done.stderr
    assert done.stderr == "varnelle: interrupted before any file was read; nothing was written\n"
    assert not out.exists()
