"""``varnelle --demo``: a faded document fixed, a colour photograph and a
low-contrast grey picture left alone, with the reasons; the figure."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import varnelle
from varnelle_cli import _engine, cli, demo
from varnelle_cli.judge import judge

from test_real_faults import NO_SPACE, fill_up, tmpfs  # noqa: F401 - tmpfs is a fixture

FILES = {f"{n}_{s}.png" for n in demo.NAMES for s in ("before", "after", "library")}


def read(path: Path) -> np.ndarray:
    with Image.open(path) as im:
        assert im.format == "PNG"
        return np.asarray(im.convert("RGB"))


def test_demo_fixes_the_document_and_leaves_the_others_alone_saying_why(tmp_path: Path, capsys):
    rc = cli.main(["--demo", str(tmp_path / "demo")])
    out = capsys.readouterr().out
    d = tmp_path / "demo"

    assert rc == 0
    assert {p.name for p in d.iterdir()} == FILES | {"histograms.png"}
    before, after = read(d / "document_before.png"), read(d / "document_after.png")
    # A faded scan with a cast: grey-brown ink, yellowed paper, channels apart.
    assert before[..., 0].mean() > before[..., 2].mean() + 20 and before.min() > 30
    # Fixed: grey, ink black, paper white, exactly the library's remap.
    assert np.array_equal(after, varnelle.monochrome(before))
    assert (after == after[..., :1]).all()
    paper, ink = after[before[..., 0] > 205, 0], after[before[..., 0] < 85, 0]
    assert paper.size > 0.5 * after[..., 0].size and ink.size > 0.05 * after[..., 0].size
    assert np.median(paper) >= 250 and (paper >= 245).mean() > 0.8
    assert np.median(ink) <= 10
    assert "fixed: black at RGB (" in out

    for name, guard in (("colour_photo", "colour guard"), ("low_contrast", "stretch guard")):
        b, a, lib = (read(d / f"{name}_{s}.png") for s in ("before", "after", "library"))
        assert np.array_equal(a, b), name  # left alone
        assert not np.array_equal(lib, b), name  # which the library alone would not have done
        assert f"unchanged: {guard}: " in out
    assert out.count("monochrome() alone would have made it grey") == 2
    with Image.open(d / "histograms.png") as fig:
        assert fig.format == "PNG" and fig.size[0] >= 600


def test_the_colour_photo_is_in_colour_and_the_library_would_grey_it():
    photo = demo.colour_photo()
    assert photo.shape == (320, 320, 3)
    assert photo[..., 0].mean() > photo[..., 2].mean() + 40  # red fundus
    assert _engine.analyse(photo)["remap"]
    assert judge(photo)[1].guard == "colour"


def test_demo_without_matplotlib_says_how_to_get_the_figure(tmp_path: Path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import fails as if not installed
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)

    rc = demo.run_demo(tmp_path)
    out = capsys.readouterr().out

    assert rc == 0
    assert "pip install 'varnelle[plot]'" in out
    assert {p.name for p in tmp_path.iterdir()} == FILES


def test_demo_runs_as_the_installed_command(tmp_path: Path):
    script = Path(sys.executable).with_name("varnelle")
    done = subprocess.run([script, "--demo", tmp_path], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert {p.name for p in tmp_path.iterdir()} == FILES | {"histograms.png"}


def test_bundled_photos_and_their_licence_notes_are_installed():
    photo = demo.bundled_photo()
    assert photo.shape == (375, 320) and photo.dtype == np.uint8
    assert photo.min() < 20 and photo.max() > 235  # a real tonal range, not a blank
    from importlib import resources

    note = resources.files("varnelle_cli").joinpath("data").joinpath("README.txt").read_text()
    assert "public domain" in note and "fundus.jpg" in note and "CC0" in note


def test_the_figure_marks_the_engines_points(tmp_path: Path, monkeypatch):
    """The dashed lines are the engine's peaks: black and white of each channel."""
    marked: list[float] = []
    from matplotlib.axes import Axes

    original = Axes.axvline

    def spy(self, x=0, *args, **kwargs):
        marked.append(x)
        return original(self, x, *args, **kwargs)

    monkeypatch.setattr(Axes, "axvline", spy)
    before = demo.faded_document()
    after, _ = judge(before)
    demo.histogram_figure(before, after, tmp_path / "h.png")
    rec = _engine.analyse(before)
    assert marked[:6] == [p for c in range(3) for p in rec["peaks"][c]]
    assert sorted(set(marked[6:])) == [0, 255]


def test_a_second_demo_replaces_its_own_files_and_no_others(tmp_path: Path, capsys):
    d = tmp_path / "demo"
    assert cli.main(["--demo", str(d)]) == 0
    assert cli.main(["--demo", str(d)]) == 0  # its own files, replaced
    mine = d / "document_before.png"
    Image.fromarray(np.zeros((4, 4), np.uint8)).save(mine)  # the user's picture of that name
    capsys.readouterr()

    assert cli.main(["--demo", str(d)]) == 2

    err = capsys.readouterr().err
    assert err.splitlines() == [
        f"varnelle: {d}: document_before.png exists and was not written by the demo; use --overwrite to replace it"
    ]
    assert read(mine).max() == 0
    assert cli.main(["--demo", str(d), "--overwrite"]) == 0
    assert read(mine).max() > 0


@pytest.mark.parametrize(
    "options, unused",
    [
        (["--dry-run"], "--dry-run"),
        (["--report", "r.jsonl"], "--report"),
        (["--contact-sheet", "s.html", "--dry-run"], "--dry-run or --contact-sheet"),
    ],
)
def test_demo_refuses_the_options_it_would_pass_over(tmp_path: Path, options, unused):
    # Before, `--demo DIR --dry-run` wrote every picture all the same.
    done = subprocess.run(
        [sys.executable, "-m", "varnelle_cli", "--demo", str(tmp_path / "demo"), *options],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
    )
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == (
        f"varnelle: error: --demo takes no {unused}: it writes its pictures and prints what it did"
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def test_demo_applies_the_guard_options_given(tmp_path: Path, capsys):
    assert cli.main(["--demo", str(tmp_path), "--no-stretch-guard"]) == 0
    out = capsys.readouterr().out
    # Each picture's line of what the tool did comes right under its title.
    lines = out.splitlines()
    said = {name: lines[i + 1].strip() for i, line in enumerate(lines) for name in demo.NAMES if line.startswith(f"  {name}: ")}
    assert said["low_contrast"].startswith("fixed: black at RGB (")
    assert np.array_equal(read(tmp_path / "low_contrast_after.png"), read(tmp_path / "low_contrast_library.png"))


ALL_FILES = FILES | {"histograms.png"}


def demo_tool(outdir: Path, *options: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "varnelle_cli", "--demo", str(outdir), *options],
        capture_output=True, text=True, timeout=120,
    )


def assert_whole_demo_pictures(folder: Path) -> None:
    """Every name in ``folder`` is one of the demo's, and each a whole picture the demo signed."""
    assert set(os.listdir(folder)) <= ALL_FILES, sorted(os.listdir(folder))
    for path in folder.iterdir():
        with Image.open(path) as im:
            im.load()  # a cut-off file fails here
            assert im.text.get("Software") == demo.SOFTWARE, path.name


@pytest.mark.parametrize("leave", [0, 300_000], ids=["no room", "room for some pictures"])
def test_a_demo_cut_short_by_a_full_disk_leaves_whole_pictures_and_runs_again_once_there_is_room(
    tmp_path: Path, tmpfs, leave: int
):
    # Before, the picture being saved when the disk filled up stayed, cut off (an empty
    # document_before.png with no room at all), and the next run, with room again,
    # refused it: "document_before.png exists and was not written by the demo" (exit 2).
    disk = tmpfs(tmp_path / "disk", 2 * 1024 * 1024)
    filler = fill_up(disk, leave)
    d = disk / "demo"

    first = demo_tool(d)

    assert first.returncode == 1, first.stderr
    assert first.stderr.splitlines()[-1] == f"varnelle: {d}: cannot write the demo: {NO_SPACE}"
    assert_whole_demo_pictures(d)
    if leave:
        assert "document_before.png" in os.listdir(d)  # those that fitted are there

    filler.unlink()
    again = demo_tool(d)

    assert again.returncode == 0, again.stderr
    assert set(os.listdir(d)) == ALL_FILES
    assert_whole_demo_pictures(d)

