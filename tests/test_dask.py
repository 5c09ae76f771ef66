"""examples/dask_batch.py on a local cluster of two worker processes."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import varnelle

pytest.importorskip("dask.distributed")

EXAMPLE = Path(__file__).parent.parent / "examples" / "dask_batch.py"


def scene(seed: int, cast: bool = True) -> np.ndarray:
    rng = np.random.default_rng(seed)
    g = np.concatenate([rng.normal(60, 5, (40, 30)), rng.normal(190, 5, (40, 30))], axis=1)
    g = np.clip(np.rint(g), 0, 255) / 255
    levels = ((40, 230), (35, 225), (30, 210)) if cast else ((0, 255),) * 3
    return np.stack([np.rint(b + g * (w - b)) for b, w in levels], -1).astype(np.uint8)


def test_dask_example_matches_direct_calls(tmp_path: Path):
    src, out = tmp_path / "scans", tmp_path / "out"
    pictures = {
        "a.png": scene(1),
        "b.tif": scene(2),
        "box/c.png": scene(3),
        "box/colour.png": np.dstack([scene(4)[..., 0], scene(5)[..., 1][:, ::-1], np.full((40, 60), 90, np.uint8)]),
    }
    for name, pixels in pictures.items():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        Image.fromarray(pixels).save(src / name)
    (src / "box" / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\nnot really")

    done = subprocess.run(
        [sys.executable, EXAMPLE, src, out, "--workers", "2"],
        capture_output=True,
        text=True,
        timeout=240,
    )

    assert done.returncode == 1, done.stdout + done.stderr  # the broken file
    assert "5 files: 3 fixed, 1 left unchanged, 1 failed" in done.stdout
    assert "broken.png: failed" in done.stderr
    for name, pixels in pictures.items():
        with Image.open(out / name) as im:
            assert np.array_equal(np.asarray(im.convert("RGB")), varnelle.monochrome(pixels)), name
    assert (out / "box/colour.png").read_bytes() == (src / "box/colour.png").read_bytes()
    assert not (out / "box" / "broken.png").exists()
