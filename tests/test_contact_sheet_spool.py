"""The contact sheet's thumbnails while the run goes on: kept on disk beside the sheet,
not in the main process, and gone with the run however it ends."""

from __future__ import annotations

import base64
import errno
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import pictures as P
from varnelle_cli import cli
from varnelle_cli.contact_sheet import ThumbnailSpool, thumbnail, write_contact_sheet
from varnelle_cli.judge import judge
from varnelle_cli.report import write_report
from varnelle_cli.reporting import Outcome, Result, SpooledThumbnails

PYTHON = sys.executable
on_linux_proc = pytest.mark.skipif(not Path("/proc/self/fd").is_dir(), reason="reads a process's open files in /proc")

COLOUR = ("astronaut", "chelsea", "coffee")


def scans(folder: Path, n: int, start: int = 0) -> list[Path]:
    """``n`` small real pictures, a third each: the bundled portrait faded like an old
    print (PNG) and a made document scan (fixed: two thumbnails each), and a crop of one
    of scikit-image's colour photographs (left unchanged: one), as PNG and JPEG."""
    folder.mkdir(parents=True, exist_ok=True)
    portrait = P.as_grey(P.hopper())
    made = []
    for i in range(start, start + n):
        rng = np.random.default_rng(i)
        if i % 3 == 0:
            side = int(rng.integers(150, 230))
            small = Image.fromarray(portrait)
            small.thumbnail((side, side))
            pixels = P.fade(np.asarray(small), ("warm", "cold", "neutral")[i % 4 % 3], seed=i)
        elif i % 3 == 1:
            pixels = P.document(seed=i, size=(200, 240), font_size=12)
        else:
            img = P.skimage_picture(COLOUR[i % len(COLOUR)])
            y, x = int(rng.integers(0, img.shape[0] - 200)), int(rng.integers(0, img.shape[1] - 180))
            pixels = img[y : y + 200, x : x + 180]
        jpeg = i % 2 and i % 3  # a faded print as JPEG is no longer monochrome enough
        path = folder / f"scan{i:05}.{'jpg' if jpeg else 'png'}"
        Image.fromarray(pixels).save(path, **({"quality": 92} if jpeg else {}))
        made.append(path)
    return made


def embedded(page: str) -> list[bytes]:
    return [base64.b64decode(b) for b in re.findall(r'src="data:image/jpeg;base64,([^"]+)"', page)]


# ---------------------------------------------------------------- memory

# Run in a child interpreter: what the run allocated and still holds once every file is
# done (the results, and their thumbnails if they are kept in memory), traced exactly,
# so a busy machine cannot sway it.
HELD = """
import json, sys, tracemalloc
from varnelle_cli import cli

real, held = cli.run_jobs, []

def traced(*args, **kwargs):
    tracemalloc.start()
    batch = real(*args, **kwargs)
    held.append(tracemalloc.get_traced_memory()[0])
    tracemalloc.stop()
    return batch

cli.run_jobs = traced
status = cli.main(sys.argv[1:])
print(json.dumps({"status": status, "held": held[0]}))
"""


def _held_after_run(tmp_path: Path, n: int, jobs: str) -> tuple[int, int]:
    """(bytes the main process holds at the end of the run, bytes of the page's thumbnails)."""
    src = tmp_path / f"in{n}"
    scans(src, n)
    sheet = tmp_path / f"sheet{n}.html"
    done = subprocess.run(
        [PYTHON, "-c", HELD, "-q", "-j", jobs, "--dry-run", str(src), "--contact-sheet", str(sheet)],
        capture_output=True, text=True, timeout=300, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"},
    )
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["status"] == 0
    pictures = embedded(sheet.read_text(encoding="utf-8"))
    assert len(pictures) > n  # every file's, and a second one for each fixed file
    return out["held"], sum(len(p) for p in pictures)


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_the_main_process_does_not_hold_the_thumbnails_as_the_files_grow(tmp_path: Path, jobs: str):
    """Held until the page was written, 30,000 small scans' thumbnails took 146 MiB of the
    main process. What it holds for each more file (its result: 1.2 KB with -j 1, 1.7 KB
    with -j 2; 11.4 and 12.0 KB with the thumbnails, 10.4 KB) must stay well below them."""
    few, many = 12, 60
    held_few, thumbs_few = _held_after_run(tmp_path, few, jobs)
    held_many, thumbs_many = _held_after_run(tmp_path, many, jobs)
    per_file = (held_many - held_few) / (many - few)
    thumbs_per_file = (thumbs_many - thumbs_few) / (many - few)
    assert thumbs_per_file > 5000  # real thumbnails, each file's about 6 KB
    assert per_file < thumbs_per_file / 2, (per_file, thumbs_per_file)


def test_a_result_keeps_only_where_its_thumbnails_are(tmp_path: Path):
    spool = ThumbnailSpool(tmp_path)
    try:
        kept = spool.keep(Result(Path("a.png"), Outcome.FIXED, thumbnails=(b"\xff\xd8before", b"\xff\xd8after!")))
        assert kept.thumbnails == SpooledThumbnails(0, 8, 8)
        assert kept.source == Path("a.png") and kept.outcome is Outcome.FIXED
        assert spool.read(kept.thumbnails) == (b"\xff\xd8before", b"\xff\xd8after!")
    finally:
        spool.close()


# ---------------------------------------------------------------- the page as before


def _results_of_a_run() -> list[Result]:
    """Results as a run makes them, in the order they came in (not path order): fixed,
    unchanged, failed with its input's picture, one not read, one skipped."""
    fixed_px = P.fade(P.hopper()[::2, ::2], "warm")
    fixed, decision = judge(fixed_px)
    assert decision.fixed
    cat = P.skimage_picture("chelsea")
    return [
        Result(Path("box/b.png"), Outcome.FIXED, decision=decision, thumbnails=(thumbnail(fixed_px), thumbnail(fixed))),
        Result(Path("box/a.jpg"), Outcome.UNCHANGED, "colour guard", thumbnails=(thumbnail(cat), None)),
        Result(Path("box/c.tif"), Outcome.FAILED, "cannot write: taken", thumbnails=(thumbnail(cat[::2]), None)),
        Result(Path("box/d.png"), Outcome.FAILED, "cannot read image: truncated"),
        Result(Path("box/e_fixed.png"), Outcome.SKIPPED, "a result of an earlier run"),
        Result(Path("box/0.png"), Outcome.FIXED, decision=decision, thumbnails=(thumbnail(fixed_px[::-1]), thumbnail(fixed[::-1]))),
    ]


@pytest.mark.parametrize(("dry_run", "interrupted"), [(False, False), (True, False), (False, True)])
def test_the_page_from_the_spool_is_byte_for_byte_the_page_from_memory(tmp_path: Path, dry_run: bool, interrupted: bool):
    results = _results_of_a_run()
    write_contact_sheet(tmp_path / "memory.html", results, dry_run=dry_run, interrupted=interrupted)
    spool = ThumbnailSpool(tmp_path)
    try:
        kept = [spool.keep(r) for r in results]
        assert not any(isinstance(r.thumbnails, tuple) for r in kept)
        write_contact_sheet(tmp_path / "spooled.html", kept, dry_run=dry_run, interrupted=interrupted, spool=spool)
    finally:
        spool.close()
    memory = (tmp_path / "memory.html").read_bytes()
    assert (tmp_path / "spooled.html").read_bytes() == memory
    assert len(embedded(memory.decode())) == 6  # two, one, one, none, none, two


def test_the_same_run_writes_the_same_page(tmp_path: Path):
    """Through the command, -j 1 and -j 2 (results come in another order): the pages are
    the same bytes, and each picture is the thumbnail of its own file."""
    src = tmp_path / "in"
    files = scans(src, 9)
    pages = []
    for jobs in ("1", "2"):
        sheet = tmp_path / f"sheet{jobs}.html"
        done = subprocess.run(
            [PYTHON, "-m", "varnelle_cli", "-q", "-j", jobs, "--dry-run", str(src), "--contact-sheet", str(sheet)],
            capture_output=True, text=True, timeout=120,
        )
        assert done.returncode == 0, done.stderr
        pages.append(sheet.read_bytes())
    assert pages[0] == pages[1]
    firsts = [
        base64.b64decode(m)
        for m in re.findall(r'<figure class="entry \w+"><span[^>]*></span><div class="pair"><div class="thumb">'
                            r'<img src="data:image/jpeg;base64,([^"]+)"', pages[0].decode())
    ]
    assert firsts == [thumbnail(np.asarray(Image.open(f).convert("RGB"))) for f in sorted(files)]


# ---------------------------------------------------------------- the temporary file


def _spool_files(pid: int, folder: Path) -> list[tuple[str, int]]:
    """The files in ``folder`` that process ``pid`` holds open, as /proc names them, and
    their sizes."""
    found = []
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return found
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            size = os.stat(f"/proc/{pid}/fd/{fd}").st_size
        except OSError:
            continue
        if target.startswith(f"{folder}{os.sep}"):
            found.append((target, size))
    return found


@on_linux_proc
@pytest.mark.parametrize(
    ("how", "status"),
    [
        pytest.param("end", 1, id="normal-end-with-a-failed-file"),
        pytest.param(signal.SIGINT, 130, id="ctrl-c"),
        pytest.param(signal.SIGTERM, 143, id="sigterm"),
        pytest.param(signal.SIGKILL, -signal.SIGKILL, id="sigkill"),
    ],
)
def test_the_spool_is_a_nameless_file_beside_the_sheet_gone_however_the_run_ends(tmp_path: Path, how, status):
    src = tmp_path / "in"
    scans(src, 80)
    (src / "broken.png").write_bytes(b"not a picture")  # fails as it is read: the run's status is 1
    folder = tmp_path / "sheets"
    folder.mkdir()
    sheet = folder / "sheet.html"
    run = subprocess.Popen(
        [PYTHON, "-m", "varnelle_cli", "-q", "-j", "1", str(src), "-o", str(tmp_path / "out"), "--contact-sheet", str(sheet)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        deadline = time.monotonic() + 120
        # Once a first result is there the start-up checks are over: the one of the
        # sheet's folder names a file there for a moment, which is not the spool.
        while not (tmp_path / "out").is_dir() or not os.listdir(tmp_path / "out"):
            assert run.poll() is None and time.monotonic() < deadline, "the run wrote no result"
            time.sleep(0.005)
        while not (held := _spool_files(run.pid, folder)):
            assert run.poll() is None and time.monotonic() < deadline, "the run kept no thumbnails beside the sheet"
            time.sleep(0.005)
        # While the run goes on the spool is there, open, but with no name in the folder.
        assert all(t.endswith(" (deleted)") for t, _ in held), held
        assert os.listdir(folder) == []
        if how != "end":
            while not any(size for _, size in _spool_files(run.pid, folder)):  # a file's thumbnails in
                assert run.poll() is None and time.monotonic() < deadline, "no thumbnails were kept"
                time.sleep(0.005)
            run.send_signal(how)
        stdout, stderr = run.communicate(timeout=120)
    finally:
        run.kill()
        run.wait()
    assert run.returncode == status, stderr
    if how == signal.SIGKILL:
        assert os.listdir(folder) == []
        return
    assert os.listdir(folder) == ["sheet.html"]
    page = sheet.read_text(encoding="utf-8")
    pictures = embedded(page)
    entries = page.count('<figure class="entry ')
    assert entries == 81
    done = len(re.findall(r'<figure class="entry (?:fixed|unchanged)">', page))
    assert done >= 1 and len(pictures) > done  # the thumbnails came back from the spool
    assert all(p.startswith(b"\xff\xd8") and p.endswith(b"\xff\xd9") for p in pictures)
    if how == "end":
        assert "interrupted" not in stdout and done == 80
    else:
        assert "interrupted" in stdout and done < 80


_TEMPORARY_FILE = tempfile.TemporaryFile


class _FillsUp:
    """A file that takes ``room`` bytes, then fails as a full disk does."""

    def __init__(self, room: int, **kwargs):
        self._fh = _TEMPORARY_FILE(**kwargs)
        self._room = room

    def write(self, data: bytes) -> int:
        if len(data) > self._room:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        self._room -= len(data)
        return self._fh.write(data)

    def __getattr__(self, name):
        return getattr(self._fh, name)


@pytest.mark.parametrize("room", [0, 40_000])
def test_a_spool_that_fills_the_disk_fails_the_page_not_the_run(tmp_path: Path, monkeypatch, capsys, room: int):
    """The page is not written (one with pictures missing would pass for whole), the one
    there is kept, every file is still done, and the status says it."""
    from varnelle_cli import contact_sheet

    def temporary_file(*args, **kwargs):  # the spool's fills up; any other is as it was
        if str(kwargs.get("prefix", "")).startswith(".varnelle-thumbnails"):
            return _FillsUp(room, **kwargs)
        return _TEMPORARY_FILE(*args, **kwargs)

    monkeypatch.setattr(contact_sheet.tempfile, "TemporaryFile", temporary_file)
    src = tmp_path / "in"
    scans(src, 12)
    sheet = tmp_path / "sheet.html"
    sheet.write_text("<!DOCTYPE html><title>varnelle contact sheet</title> an earlier run's", encoding="utf-8")
    earlier = sheet.read_bytes()

    rc = cli.main(["-j", "1", str(src), "-o", str(tmp_path / "out"), "--contact-sheet", str(sheet)])

    out, err = capsys.readouterr()
    assert rc == 1
    assert f"varnelle: {sheet}: cannot write the contact sheet: No space left on device" in err
    assert sheet.read_bytes() == earlier
    assert sorted(os.listdir(tmp_path)) == ["in", "out", "sheet.html"]
    assert "varnelle: 12 files: 8 fixed, 4 left unchanged (4 not monochrome), 0 failed" in out, out
    assert len(os.listdir(tmp_path / "out")) == 12  # the fixed files and copies of the others


def test_the_spool_cannot_be_read_once_closed(tmp_path: Path):
    spool = ThumbnailSpool(tmp_path)
    kept = spool.keep(Result(Path("a.png"), Outcome.UNCHANGED, thumbnails=(b"\xff\xd8one", None)))
    spool.close()
    spool.close()
    with pytest.raises(OSError):
        spool.read(kept.thumbnails)


# ---------------------------------------------------------------- the report


@pytest.mark.parametrize("name", ["r.jsonl", "r.csv"])
def test_the_report_is_written_without_making_every_record_first(tmp_path: Path, name: str):
    """Made all at once, the records took 560 to 950 bytes a file (19 MiB over a run of
    30,000 files); made as they are written, the writing adds a few tens of bytes a file."""
    _, decision = judge(P.fade(P.skimage_picture("camera")[:64, :64], "warm"))
    results = [
        Result(Path(f"box/{i:05}.png"), Outcome.FIXED, decision=decision, output=Path(f"out/{i:05}.png"), written=True)
        for i in range(4000)
    ]
    for r in results:
        os.fspath(r.source)  # a path keeps its text once made: not the writing's memory
    report = tmp_path / name
    tracemalloc.start()
    try:
        write_report(report, results)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    lines = report.read_text(encoding="utf-8").splitlines()
    assert len(lines) == 4000 + (name.endswith(".csv"))
    assert peak / len(results) < 200, peak
