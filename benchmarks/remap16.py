"""Benchmark of the 16-bit grey remap against the 8-bit one, on the same picture.

Run `python benchmarks/remap16.py` (about a minute: it first builds the engine
probe of tests/engine with meson), `--quick` for a smoke run on 1 megapixel,
`--megapixels 24 --reps 9` to choose.

What is timed: the kernels alone, in place, on a fresh copy of the picture
each round (the copy is not timed), the two kernels taking turns.

- 16-bit: `varnelle_cli._engine.remap16`, the function the tool calls;
- 8-bit: the engine's `remap_to_grey` through the probe, with the dispatch
  `varnelle.monochrome` uses (AVX2 where the processor has it).

Pictures (benchmarks/images.py): `cast` (a black-and-white print scanned with
a warm cast and per-channel noise) and `grey` (R = G = B). The 16-bit picture
is the 8-bit one times 257 plus a random low byte, as a 16-bit scan of the
same print would carry noise below the 8-bit step. Target: the 16-bit kernel
costs at most twice the 8-bit one on 24 megapixels. The ratio is printed, not
asserted.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import images  # noqa: E402

TARGET = 2.0
POINTS = {"cast": ((31, 24, 17), (200, 209, 178)), "grey": ((40, 40, 40), (205, 205, 205))}


def build_probe(build: Path):
    """The engine probe of tests/engine, built with meson from this checkout (release, -Werror)."""
    env = dict(os.environ)
    scripts = [sysconfig.get_path("scripts"), str(Path(sys.executable).parent)]
    env["PATH"] = os.pathsep.join([*scripts, env.get("PATH", "")])
    meson = [sys.executable, "-m", "mesonbuild.mesonmain"]
    setup = [*meson, "setup", str(build), str(ROOT), "-Dengine_probe=true", "--werror",
             "-Dbuildtype=release", "-Db_ndebug=if-release"]
    subprocess.run(setup, env=env, check=True, capture_output=True)
    info = subprocess.run([*meson, "introspect", "--targets", str(build)], env=env, check=True,
                          capture_output=True, text=True)
    target = next(t for t in json.loads(info.stdout) if t["name"].startswith("_engine_probe"))
    (filename,) = target["filename"]
    subprocess.run([*meson, "compile", "-C", str(build), Path(filename).name], env=env, check=True,
                   capture_output=True)
    module_spec = importlib.util.spec_from_file_location("_engine_probe", filename)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def timed_pair(run8, x8: np.ndarray, run16, x16: np.ndarray, reps: int) -> tuple[float, float]:
    """Median seconds of each kernel on a fresh copy of its picture, the two taking turns
    round by round so that other load on the machine falls on both alike."""
    b8, b16 = np.empty_like(x8), np.empty_like(x16)
    t8, t16 = [], []
    for _ in range(reps):
        for run, src, buf, times in ((run8, x8, b8, t8), (run16, x16, b16, t16)):
            np.copyto(buf, src)
            t0 = time.perf_counter()
            run(buf)
            times.append(time.perf_counter() - t0)
    return statistics.median(t8), statistics.median(t16)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megapixels", type=float, default=24)
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="1 megapixel, 3 rounds")
    args = parser.parse_args()
    if args.quick:
        args.megapixels, args.reps = 1, 3

    from varnelle_cli import _engine

    with tempfile.TemporaryDirectory(prefix="varnelle-probe-") as tmp:
        probe = build_probe(Path(tmp))
        h, w = images.size_for(args.megapixels)
        print(f"16-bit vs 8-bit grey remap, {h} x {w} ({h * w / 1e6:.1f} MP), median of {args.reps}")
        worst = 0.0
        for kind, (black, white) in POINTS.items():
            x8 = images.make_image(kind, args.megapixels)
            rng = np.random.default_rng(1)
            low = rng.integers(0, 256, x8.shape[:2], dtype=np.uint16)[..., None]
            x16 = x8.astype(np.uint16) * 257 + (low if kind == "grey" else rng.integers(0, 256, x8.shape, dtype=np.uint16))
            x16 = np.minimum(x16, 65535).astype(np.uint16)
            # Both kernels must agree with each other on the widened picture (to one 8-bit level).
            check8, check16 = x8.copy(), (x8.astype(np.uint16) * 257)
            probe.remap_inplace(check8, list(black), list(white))
            _engine.remap16(check16, black, white)
            assert np.abs((check16.astype(np.int32) + 128) // 257 - check8).max() <= 1
            t8, t16 = timed_pair(
                lambda b: probe.remap_inplace(b, list(black), list(white)), x8,
                lambda b: _engine.remap16(b, black, white), x16, args.reps,
            )
            ratio = t16 / t8
            worst = max(worst, ratio)
            verdict = "ok" if ratio <= TARGET else "MISS"
            print(f"  {kind:5s}  8-bit {t8 * 1e3:7.1f} ms   16-bit {t16 * 1e3:7.1f} ms   "
                  f"ratio {ratio:4.2f}  (target <= {TARGET:.0f}: {verdict})")
        print(f"worst ratio {worst:.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
