"""``varnelle --demo``: the bundled photograph, its fading, the fix and the figure;
and the black/white points the figure marks."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import varnelle
from varnelle_cli import cli, demo, levels


def read(path: Path) -> np.ndarray:
    with Image.open(path) as im:
        assert im.format == "PNG"
        return np.asarray(im.convert("RGB"))


def test_demo_writes_the_faded_print_its_fix_and_the_figure(tmp_path: Path, capsys):
    rc = cli.main(["--demo", str(tmp_path / "demo")])
    out = capsys.readouterr().out

    assert rc == 0
    before = read(tmp_path / "demo" / "before.png")
    after = read(tmp_path / "demo" / "after.png")
    # The faded print has a cast and grey blacks: the channels differ, nothing is black.
    assert before.shape == (375, 320, 3)
    assert before[..., 0].mean() > before[..., 2].mean() + 5
    assert before.min() >= 30 and before.max() <= 230
    # The fix is the extension's, grey, with black and white restored.
    assert np.array_equal(after, varnelle.monochrome(before))
    assert np.array_equal(after[..., 0], after[..., 2])
    assert after.min() == 0 and after.max() == 255
    with Image.open(tmp_path / "demo" / "histograms.png") as fig:
        assert fig.format == "PNG" and fig.size[0] >= 600
    assert "judged monochrome; levels fixed" in out
    assert "wrote before.png, after.png, histograms.png" in out


def test_demo_without_matplotlib_says_how_to_get_the_figure(tmp_path: Path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import fails as if not installed
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)

    rc = demo.run_demo(tmp_path)
    out = capsys.readouterr().out

    assert rc == 0
    assert "pip install 'varnelle[plot]'" in out
    assert sorted(p.name for p in tmp_path.iterdir()) == ["after.png", "before.png"]


def test_demo_runs_as_the_installed_command(tmp_path: Path):
    script = Path(sys.executable).with_name("varnelle")
    done = subprocess.run([script, "--demo", tmp_path], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert {p.name for p in tmp_path.iterdir()} == {"before.png", "after.png", "histograms.png"}


def test_bundled_photo_and_its_licence_note_are_installed():
    photo = demo.bundled_photo()
    assert photo.shape == (375, 320) and photo.dtype == np.uint8
    assert photo.min() < 20 and photo.max() > 235  # a real tonal range, not a blank
    from importlib import resources

    note = resources.files("varnelle_cli").joinpath("data", "README.txt").read_text()
    assert "public domain" in note


# ---------------------------------------------------------------- the marked points


def bumps(*centres_and_heights: tuple[int, float], width: float = 6.0) -> np.ndarray:
    x = np.arange(256)
    h = sum(height * np.exp(-0.5 * ((x - c) / width) ** 2) for c, height in centres_and_heights)
    return np.rint(h).astype(np.int64)


@pytest.mark.parametrize(
    ("hist", "points"),
    [
        pytest.param(bumps((60, 1000), (190, 800)), (60, 190), id="two-masses"),
        pytest.param(bumps((60, 1000), (120, 500), (190, 800)), (60, 190), id="middle-mass-ignored"),
        pytest.param(bumps((60, 1000), (190, 800), (240, 3)), (60, 190), id="tiny-bump-not-prominent"),
        pytest.param(bumps((60, 1000), (66, 900), (190, 800), width=2.0), (60, 190), id="too-close-peaks-merge"),
        pytest.param(bumps((0, 1000), (255, 800), width=3.0), (0, 255), id="peaks-on-the-edges"),
        pytest.param(bumps((128, 1000)), (128, 128), id="one-mass"),
        pytest.param(np.zeros(256, dtype=np.int64), None, id="empty"),
        pytest.param(np.full(256, 7, dtype=np.int64), None, id="flat"),
    ],
)
def test_black_white_points(hist, points):
    found = levels.black_white_points(hist)
    if points is None:
        assert found is None
    else:
        assert found is not None
        assert abs(found[0] - points[0]) <= 1 and abs(found[1] - points[1]) <= 1, found


def test_points_of_the_demo_print_are_where_the_fix_puts_black_and_white():
    """Mapping the marked points of each channel to 0 and 255, then taking Rec. 601
    grey, must come within a step or two of the extension's own result."""
    before = demo.fade(demo.bundled_photo())
    after = varnelle.monochrome(before).astype(np.float64)
    stretched = []
    for c, hist in enumerate(levels.channel_histograms(before)):
        points = levels.black_white_points(hist)
        assert points is not None
        black, white = points
        channel = before[..., c].astype(np.float64)
        stretched.append(np.clip((channel - black) * 255.0 / (white - black), 0, 255))
    grey = 0.299 * stretched[0] + 0.587 * stretched[1] + 0.114 * stretched[2]
    assert np.abs(grey - after[..., 0]).max() <= 2.0


def test_smooth_is_a_1_2_1_kernel_with_edges_as_their_own_neighbours():
    hist = np.zeros(256, dtype=np.int64)
    hist[0] = 8
    hist[100] = 8
    once = levels.smooth(hist, 1)
    assert once[0] == 8 // 2 + 8 // 4 and once[1] == 2
    assert list(once[99:102]) == [2, 4, 2]
    assert once.sum() == 16  # nothing leaks past the edge
