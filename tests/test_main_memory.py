"""What the main process keeps for each file of a batch: archives run the command over a
million scans at once, so every byte a file holds until the end is a megabyte there."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import pictures as P
from varnelle_cli.batch import FileOptions, run_jobs
from varnelle_cli.judge import Guards
from varnelle_cli.planning import plan

PYTHON = sys.executable

# Run in a child interpreter, traced exactly from the start of the planning (the imports
# before it left out): what is still held once every file is done.
HELD = """
import json, sys, tracemalloc
from varnelle_cli import cli

real_plan, real_run, planned, held = cli.plan, cli.run_jobs, [], []

def traced_plan(*args, **kwargs):
    tracemalloc.start()
    the_plan = real_plan(*args, **kwargs)
    planned.append(tracemalloc.get_traced_memory()[0])
    return the_plan

def traced_run(*args, **kwargs):
    batch = real_run(*args, **kwargs)
    held.append(tracemalloc.get_traced_memory()[0])
    return batch

cli.plan, cli.run_jobs = traced_plan, traced_run
status = cli.main(sys.argv[1:])
print(json.dumps({"status": status, "planned": planned[0], "held": held[0]}))
"""

NAMES = 20  # files a folder: the same names in each folder, so that the interpreter's
# table of interned names stays the same size whatever the count of folders


@pytest.fixture(scope="module")
def originals(tmp_path_factory: pytest.TempPathFactory) -> list[Path]:
    """Real small pictures: faded portraits and document scans (fixed) and crops of
    colour photographs (left unchanged), PNG and JPEG."""
    folder = tmp_path_factory.mktemp("originals")
    portrait = P.as_grey(P.hopper())
    colour = P.skimage_picture("astronaut")
    made = []
    for i in range(NAMES):
        rng = np.random.default_rng(i)
        if i % 3 == 0:
            small = Image.fromarray(portrait)
            small.thumbnail((int(rng.integers(60, 120)),) * 2)
            pixels = P.fade(np.asarray(small), ("warm", "cold", "neutral")[i % 4 % 3], seed=i)
        elif i % 3 == 1:
            pixels = P.document(seed=i, size=(90, 120), font_size=10)
        else:
            y, x = (int(v) for v in rng.integers(0, 400, size=2))
            pixels = colour[y : y + 80, x : x + 70]
        path = folder / f"scan_{i:02}.{'jpg' if i % 2 else 'png'}"
        Image.fromarray(np.ascontiguousarray(pixels)).save(path, **({"quality": 92} if i % 2 else {}))
        made.append(path)
    return made


def tree(root: Path, folders: int, originals: list[Path]) -> Path:
    """``folders`` folders of hard links to the originals, the same names in each."""
    for j in range(folders):
        here = root / f"box{j // 10:02}" / f"folder{j:03}"
        here.mkdir(parents=True)
        for original in originals:
            os.link(original, here / original.name)
    return root


def _held(tmp_path: Path, originals: list[Path], folders: int, options: list[str]) -> tuple[int, int]:
    """(bytes held once the files are planned, bytes held once they are all done)."""
    src = tree(tmp_path / f"in{folders}", folders, originals)
    extra = [a.replace("OUT", str(tmp_path / f"out{folders}")) for a in options]
    done = subprocess.run(
        [PYTHON, "-c", HELD, "-q", "-r", *extra, str(src)],
        capture_output=True, text=True, timeout=300, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"},
    )
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["status"] == 0
    return int(out["planned"]), int(out["held"])


# Bytes the run adds to what the planning holds for a file (its result, and whatever
# else stays until the end), on CPython 3.11 over 280 more files, before and after the
# results came to share the jobs' paths and each other's texts and the names of the
# batch's pictures were no longer gathered: 1,830 and 510 pooled (-j 2, dry run), 2,070
# and 510 pooled with -o, 1,080 and 390-410 serial (-j 1). Results holding copies of their
# paths again (930 and 1,200 pooled), their own texts (870 and 860), or the set of every
# name kept for the run (890 and 880 pooled, 770 serial) fail. The
# planning's own share (about 950 bytes, most of it the jobs' two paths) is the second
# bound: a run keeps less for a file than the file's job takes.
RUN_LIMIT = 650


@pytest.mark.parametrize(
    "options",
    [
        pytest.param(["-j", "2", "--dry-run"], id="pooled-dry-run"),
        pytest.param(["-j", "2", "-o", "OUT"], id="pooled-output"),
        pytest.param(["-j", "1", "--dry-run"], id="serial-dry-run"),
    ],
)
def test_the_main_process_keeps_little_for_each_more_file(tmp_path: Path, originals: list[Path], options: list[str]):
    few, many = 2, 16  # folders of NAMES files
    planned_few, held_few = _held(tmp_path, originals, few, options)
    planned_many, held_many = _held(tmp_path, originals, many, options)
    more = (many - few) * NAMES
    of_the_run = ((held_many - planned_many) - (held_few - planned_few)) / more
    of_the_plan = (planned_many - planned_few) / more
    assert 0 < of_the_run < RUN_LIMIT, (of_the_run, of_the_plan)
    assert of_the_run < of_the_plan, (of_the_run, of_the_plan)


def test_the_results_kept_share_the_jobs_paths_and_each_others_texts(tmp_path: Path, originals: list[Path]):
    """Pooled, each result comes back from its worker with copies of everything."""
    src = tree(tmp_path / "in", 3, originals)
    the_plan = plan([src], recursive=True, output=tmp_path / "out", in_place=False, suffix="_x")
    jobs = {job.source: job for job in the_plan.jobs}
    batch = run_jobs(
        the_plan.jobs, {}, workers=2, options=FileOptions(copy_unchanged=True, dry_run=True, guards=Guards()),
        show_progress=False, verbose=False, err=open(os.devnull, "w"), quiet=True,
    )
    results = batch.results
    assert len(results) == len(jobs) == 3 * NAMES
    for r in results:
        job = jobs[r.source]
        assert r.source is job.source
        assert r.output is job.target
    reasons: dict[str, set[int]] = {}
    engines: dict[str, set[int]] = {}
    for r in results:
        assert r.decision is not None
        reasons.setdefault(r.decision.reason, set()).add(id(r.decision.reason))
        engines.setdefault(r.decision.engine, set()).add(id(r.decision.engine))
    # The same picture three times over: each reason three times or more, one object each.
    assert all(len(ids) == 1 for ids in reasons.values()), reasons
    assert all(len(ids) == 1 for ids in engines.values()), engines
    assert len(reasons) < len(results) / 2


PLANNING_PEAK_LIMIT = 700  # bytes a file over what the plan holds


def _planning_per_file(root: Path, output: Path | None) -> tuple[float, float]:
    """(bytes the plan of the files under ``root`` holds a file, bytes more at its peak)."""
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        the_plan = plan([root], recursive=True, output=output, in_place=False, suffix="_x")
        held, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    n = len(the_plan.jobs)
    return (held - start) / n, (peak - held) / n


@pytest.mark.parametrize("output", [False, True], ids=["beside", "output"])
def test_planning_a_big_tree_takes_little_more_than_its_jobs_at_its_peak(
    tmp_path: Path, originals: list[Path], output: bool
):
    """The planning's peak is the main process's peak over a big tree (the run keeps less a
    file than it). Over 30,000 files, with a set of every input's name made at its end and
    the inputs' lists held to it, it took 860 bytes a file more than the jobs it leaves
    (1,765 at its peak, 907 held); now 505 (1,407 and 902). Here, over 2,000 files with
    longer names: 858 and 857 before, 529 and 527 now (1,000 and 820 held)."""
    root = tree(tmp_path / "in", 100, originals)
    held, more = _planning_per_file(root, tmp_path / "out" if output else None)
    assert 0 < more < PLANNING_PEAK_LIMIT, (more, held)
