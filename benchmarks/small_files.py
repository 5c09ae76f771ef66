"""The ``varnelle`` command on a folder of many small scans, against what a user would do instead.

Archives run the tool on folders of thousands of thumbnails and small scans,
where what costs is not the pixels but everything around each file. This script
makes such a folder from scikit-image's sample pictures (and matplotlib's, when
it is installed): crops and scaled copies of 200 x 300 to 1000 x 1500 pixels,
some greyed and faded with a colour cast (the tool fixes those), some grey, some
colour; JPEG, PNG and a few LZW TIFFs. Then it times, in alternated rounds:

- ``varnelle -q DIR -o OUT`` (its default worker count: the cores this process
  may use), and the same with ``--report OUT.json``;
- ``varnelle -j 1``: the same work in one worker;
- ``mogrify -path OUT -auto-level`` over the same files (ImageMagick, with
  ``MAGICK_THREAD_LIMIT`` and ``OMP_NUM_THREADS`` set to the same cores);
- a plain Python loop in one process: Pillow opens each file, converts it to
  RGB, ``varnelle.monochrome`` fixes it, Pillow saves it (no guards, no
  metadata, no atomic write: the least a script would do).

Printed for each: the median wall time and CPU time (the kernel's count for the
run and every process it waited for) over the rounds with their spread, files
per second, and ratios against the baselines from the same rounds. Timings are
never asserted. Run it pinned to the cores you mean, and on a quiet machine:

    python -m pip install ".[test]"      # varnelle, scikit-image for the pictures
    taskset -c 0-3 python benchmarks/small_files.py             # 300 files, 3 rounds
    taskset -c 0-3 python benchmarks/small_files.py --files 3000 --keep /tmp/small

Options: ``--files N``, ``--rounds N``, ``--keep DIR`` (make the inputs there
once and reuse them), ``--no-mogrify``, ``--no-single`` (leave out ``-j 1``),
``--also PYTHON`` (time another installation's ``PYTHON -m varnelle_cli`` too, in
the same rounds: an older build, say).
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

# Sample pictures: (file, is it a colour photograph?).
_SKIMAGE = [
    ("camera.png", False), ("coins.png", False), ("moon.png", False), ("page.png", False),
    ("text.png", False), ("brick.png", False), ("grass.png", False), ("gravel.png", False),
    ("clock_motion.png", False), ("cell.png", False), ("phantom.png", False),
    ("astronaut.png", True), ("chelsea.png", True), ("coffee.png", True), ("rocket.jpg", True),
    ("retina.jpg", True), ("hubble_deep_field.jpg", True), ("motorcycle_left.png", True),
    ("color.png", True), ("ihc.png", True),
]
_MATPLOTLIB = [("grace_hopper.jpg", True), ("Minduka_Present_Blue_Pack.png", True)]


def _sources() -> list[tuple[Path, bool]]:
    import skimage

    found = [(Path(skimage.__file__).parent / "data" / name, colour) for name, colour in _SKIMAGE]
    try:
        import matplotlib

        folder = Path(matplotlib.__file__).parent / "mpl-data" / "sample_data"
        found += [(folder / name, colour) for name, colour in _MATPLOTLIB]
    except ImportError:
        pass
    return [(path, colour) for path, colour in found if path.exists()]


def _make_one(i: int, source: Path, colour: bool, folder: Path) -> Path:
    """The i-th picture of the folder, the same for the same i and source."""
    import numpy as np
    from PIL import Image

    rng = np.random.default_rng(i)
    kind = rng.choice(["cast", "grey", "colour"], p=[0.45, 0.15, 0.40]) if colour else rng.choice(
        ["cast", "grey"], p=[0.75, 0.25]
    )
    fmt = rng.choice(["jpg", "png", "tif"], p=[0.60, 0.35, 0.05])
    path = folder / f"card{i:05}.{fmt}"
    if path.exists():
        return path
    im = Image.open(source).convert("RGB")
    w, h = im.size
    # A crop of half the picture or more, then the size of a small scan, upright or lying.
    cw, ch = int(w * rng.uniform(0.5, 1.0)), int(h * rng.uniform(0.5, 1.0))
    x, y = int(rng.integers(0, w - cw + 1)), int(rng.integers(0, h - ch + 1))
    short = int(rng.integers(200, 1001))
    size = (short, short * 3 // 2) if rng.random() < 0.5 else (short * 3 // 2, short)
    im = im.crop((x, y, x + cw, y + ch)).resize(size, Image.Resampling.BILINEAR)
    if kind == "colour":
        out = im
    else:
        grey = np.asarray(im.convert("L"), dtype=np.float32)
        low, high = rng.uniform(20, 70), rng.uniform(170, 230)
        faded = low + grey * (high - low) / 255
        if kind == "grey":
            out = Image.fromarray(np.clip(faded + 0.5, 0, 255).astype(np.uint8), "L")
        else:
            gain = np.array([1.0 + rng.uniform(0.02, 0.08), 1.0, 1.0 - rng.uniform(0.04, 0.12)], np.float32)
            shift = np.array([rng.uniform(2, 12), 0, -rng.uniform(0, 8)], np.float32)
            rgb = faded[..., None] * gain + shift
            out = Image.fromarray(np.clip(rgb + 0.5, 0, 255).astype(np.uint8), "RGB")
    if fmt == "jpg":
        out.save(path, quality=int(rng.integers(80, 96)))
    elif fmt == "png":
        out.save(path)
    else:
        out.save(path, compression="tiff_lzw")
    return path


def make_inputs(folder: Path, files: int) -> list[Path]:
    from concurrent.futures import ProcessPoolExecutor

    folder.mkdir(parents=True, exist_ok=True)
    sources = _sources()
    if not sources:
        raise SystemExit("no sample pictures: python -m pip install scikit-image")
    picks = [sources[i % len(sources)] for i in range(files)]
    workers = len(os.sched_getaffinity(0))
    with ProcessPoolExecutor(workers) as pool:
        return list(pool.map(_make_one, range(files), *zip(*picks), [folder] * files, chunksize=16))


def plain_loop(src: Path, out: Path) -> None:
    """What a short script would do: each file through Pillow and monochrome, saved again."""
    import numpy as np
    import varnelle
    from PIL import Image

    for path in sorted(src.iterdir()):
        with Image.open(path) as im:
            rgb = np.asarray(im.convert("RGB"))
            fixed = varnelle.monochrome(rgb)
            kind = im.format
            Image.fromarray(fixed).save(out / path.name, format=kind, **({"quality": 90} if kind == "JPEG" else {}))


def measure(argv: list[str], env: dict[str, str]) -> tuple[float, float]:
    """Wall and CPU seconds of one run (CPU: the run and every process it waited for)."""
    start = time.perf_counter()
    run = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(run.pid, 0)
    wall = time.perf_counter() - start
    err = run.stderr.read().decode(errors="replace") if run.stderr else ""
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise SystemExit(f"{' '.join(argv[:4])} ... failed with status {code}:\n{err[-2000:]}")
    return wall, usage.ru_utime + usage.ru_stime


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--keep", type=Path, help="folder for the inputs, made once and reused")
    parser.add_argument("--no-mogrify", action="store_true")
    parser.add_argument("--no-single", action="store_true", help="leave out varnelle -j 1")
    parser.add_argument("--also", metavar="PYTHON", help="another interpreter whose varnelle is timed too")
    parser.add_argument("--loop", nargs=2, type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.loop:
        plain_loop(*args.loop)
        return 0

    cores = len(os.sched_getaffinity(0))
    mogrify = None if args.no_mogrify else shutil.which("mogrify")
    if mogrify is None and not args.no_mogrify:
        print("mogrify not found (apt-get install -y imagemagick): timed without it", file=sys.stderr)
    env = dict(os.environ, MAGICK_THREAD_LIMIT=str(cores), OMP_NUM_THREADS=str(cores))
    with tempfile.TemporaryDirectory(prefix="varnelle-small-") as tmp:
        src = args.keep or Path(tmp) / "cards"
        inputs = make_inputs(src, args.files)
        if len(list(src.iterdir())) != len(inputs):
            raise SystemExit(f"{src} holds other files than the {len(inputs)} made: give an empty --keep folder")
        me = [sys.executable, "-m", "varnelle_cli", "-q"]
        commands: dict[str, Any] = {
            "varnelle": lambda out: [*me, str(src), "-o", str(out)],
            "varnelle --report": lambda out: [*me, str(src), "-o", str(out), "--report", f"{out}.json"],
            "varnelle -j 1": lambda out: [*me, "-j", "1", str(src), "-o", str(out)],
            "python loop": lambda out: [sys.executable, __file__, "--loop", str(src), str(out)],
        }
        if args.no_single:
            del commands["varnelle -j 1"]
        if args.also:
            other = [args.also, "-m", "varnelle_cli", "-q"]
            commands["varnelle (also)"] = lambda out: [*other, str(src), "-o", str(out)]
        if mogrify:
            commands["mogrify"] = lambda out: [mogrify, "-path", str(out), "-auto-level", *map(str, inputs)]
        times: dict[str, list[tuple[float, float]]] = {name: [] for name in commands}
        for r in range(args.rounds):
            # Alternated, so that a busy spell of the machine falls on every tool alike.
            for name, command in commands.items():
                out = Path(tmp) / f"out{r}-{len(times)}-{list(commands).index(name)}"
                out.mkdir()
                times[name].append(measure(command(out), env))
                shutil.rmtree(out)
                Path(f"{out}.json").unlink(missing_ok=True)

    print(f"{len(inputs)} files ({_kinds(inputs)}), {cores} core(s) of {os.cpu_count()}, {args.rounds} round(s)")
    print(f"{'run':<18} {'wall s':>8} {'spread':>13} {'CPU s':>8} {'files/s':>8} {'ms CPU/file':>12}")
    median = {}
    for name, rows in times.items():
        walls, cpus = [w for w, _ in rows], [c for _, c in rows]
        median[name] = (statistics.median(walls), statistics.median(cpus))
        wall, cpu = median[name]
        print(
            f"{name:<18} {wall:8.2f} {min(walls):6.2f}-{max(walls):<6.2f} {cpu:8.2f} "
            f"{len(inputs) / wall:8.1f} {1000 * cpu / len(inputs):12.2f}"
        )
    for base in ("python loop", "mogrify"):
        if base not in median:
            continue
        for name in ("varnelle", "varnelle --report", "varnelle -j 1", "varnelle (also)"):
            if name not in median:
                continue
            print(
                f"{name} against {base}: {median[base][0] / median[name][0]:.2f}x faster (wall), "
                f"{median[name][1] / median[base][1]:.2f}x the CPU time"
            )
    if "varnelle (also)" in median:
        also, this = median["varnelle (also)"], median["varnelle"]
        print(f"varnelle against {args.also}: {also[0] / this[0]:.2f}x faster (wall), {this[1] / also[1]:.2f}x the CPU time")
    return 0


def _kinds(paths: list[Path]) -> str:
    counts: dict[str, int] = {}
    for p in paths:
        counts[p.suffix] = counts.get(p.suffix, 0) + 1
    return ", ".join(f"{n} {suffix[1:].upper()}" for suffix, n in sorted(counts.items()))


if __name__ == "__main__":
    sys.exit(main())
