"""The ``varnelle`` command next to ImageMagick's ``mogrify -auto-level`` on one folder.

Both tools get the same folder of large scans (JPEGs and LZW TIFFs made by
``images.py``: black-and-white prints with a warm cast, which both rewrite),
the same cores (this process's CPU affinity; run it under ``taskset`` to
choose them) and a fresh output folder each. Printed for each: wall time,
files per second, CPU use (100 % = one core; the kernel's count for the run and every process
it waited for) and peak memory (the sum of the
proportional set sizes of all its processes, sampled every 50 ms), then the
ratio. Timings are never asserted; a missed target is printed as ``MISS``.

    apt-get install -y imagemagick          # mogrify, Debian's package
    python -m pip install .                 # varnelle itself
    python benchmarks/batch.py              # 16 files of 24 MP, all cores
    taskset -c 0,1 python benchmarks/batch.py
    python benchmarks/batch.py --files 4 --megapixels 1   # a quick look

Options: ``--files N``, ``--megapixels X``, ``--rounds N`` (best of N),
``--keep DIR`` (make the inputs there once and reuse them).
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from images import make_image  # noqa: E402


def make_inputs(folder: Path, files: int, megapixels: float) -> list[Path]:
    from PIL import Image

    folder.mkdir(parents=True, exist_ok=True)
    made = []
    for i in range(files):
        path = folder / (f"scan{i:03}.jpg" if i % 2 == 0 else f"scan{i:03}.tif")
        if not path.exists():
            pixels = make_image("cast", megapixels, seed=i)
            if path.suffix == ".jpg":
                Image.fromarray(pixels).save(path, quality=90)
            else:
                Image.fromarray(pixels).save(path, compression="tiff_lzw")
        made.append(path)
    return made


def _session(pid: int) -> list[str]:
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
            if int(fields[3]) == pid:  # the session id: the run and all it started
                found.append(entry)
        except OSError:
            continue
    return found


def _sample(pids: list[str], cpu: dict[str, float]) -> int:
    """Records each process's CPU seconds; returns their summed PSS in bytes."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
            cpu[pid] = (int(fields[11]) + int(fields[12])) / tick
            with open(f"/proc/{pid}/smaps_rollup") as fh:
                for line in fh:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1]) * 1024
                        break
        except OSError:
            continue
    return total


def measure(argv: list[str], env: dict[str, str] | None = None) -> tuple[float, float, int, str]:
    """Wall seconds, CPU seconds, peak memory and standard error of one run."""
    start = time.perf_counter()
    run = subprocess.Popen(
        argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env, start_new_session=True
    )
    cpu: dict[str, float] = {}
    peak = 0
    # CPU time from the kernel's account of the finished run, which includes every process
    # it started and waited for (the tool's workers; mogrify's threads are its own): the
    # samples miss what a process used after the last of them.
    while True:
        pid, status, usage = os.wait4(run.pid, os.WNOHANG)
        if pid == run.pid:
            break
        peak = max(peak, _sample(_session(run.pid), cpu))
        time.sleep(0.05)
    wall = time.perf_counter() - start
    run.returncode = os.waitstatus_to_exitcode(status)
    err = run.stderr.read() if run.stderr else ""
    if run.returncode != 0:
        raise SystemExit(f"{argv[0]} failed with status {run.returncode}:\n{err}")
    return wall, usage.ru_utime + usage.ru_stime, peak, err


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=16)
    parser.add_argument("--megapixels", type=float, default=24)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--keep", type=Path, help="folder for the inputs, made once and reused")
    args = parser.parse_args(argv)

    mogrify = shutil.which("mogrify")
    if mogrify is None:
        print("mogrify not found: apt-get install -y imagemagick", file=sys.stderr)
        return 2
    cores = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory(prefix="varnelle-bench-") as tmp:
        src = args.keep or Path(tmp) / "scans"
        inputs = make_inputs(src, args.files, args.megapixels)
        env = dict(os.environ, MAGICK_THREAD_LIMIT=str(cores), OMP_NUM_THREADS=str(cores))
        rows = {}
        budget = "unknown"
        for name in ("varnelle", "mogrify"):
            best = None
            for r in range(args.rounds):
                out = Path(tmp) / f"{name}{r}"
                out.mkdir()
                if name == "varnelle":
                    cmd = [sys.executable, "-m", "varnelle_cli", "-v", str(src), "-o", str(out)]
                else:
                    cmd = [mogrify, "-path", str(out), "-auto-level", *map(str, inputs)]
                wall, cpu, peak, err = measure(cmd, env)
                if name == "varnelle":
                    m = re.search(r"(\d+) worker\(s\), memory budget for images in progress ([\d.]+ GiB|unknown)", err)
                    budget = f"{m.group(1)} workers, budget {m.group(2)}" if m else budget
                    if "fixed: " not in err:
                        raise SystemExit("varnelle fixed nothing: the inputs are not what the benchmark needs")
                shutil.rmtree(out)
                if best is None or wall < best[0]:
                    best = (wall, cpu, peak)
            rows[name] = best

    print(f"{args.files} files ({args.files - args.files // 2} JPEG, {args.files // 2} TIFF), "
          f"{args.megapixels:g} MP each, {cores} core(s) ({os.cpu_count()} in the machine)")
    print(f"{'tool':<10} {'seconds':>8} {'files/s':>8} {'CPU':>7} {'peak MB':>8}")
    for name, (wall, cpu, peak) in rows.items():
        print(f"{name:<10} {wall:8.2f} {args.files / wall:8.2f} {100 * cpu / wall:6.0f}% {peak / 2**20:8.0f}")
    ratio = rows["mogrify"][0] / rows["varnelle"][0]
    cpu_use = 100 * rows["varnelle"][1] / rows["varnelle"][0]
    # The targets are set for 16 cores and for 2; a machine near one of them is held to it.
    many = cores >= 12
    target = 8.0 if many else 2.0 if cores <= 4 else None
    where = f" (set for {16 if many else 2} cores; {cores} here)" if target and cores not in (2, 16) else ""
    verdict = "" if target is None else f" (target >= {target:g}x{where}: {'ok' if ratio >= target else 'MISS'})"
    print(f"varnelle / mogrify throughput: {ratio:.1f}x{verdict}")
    if many:
        print(f"varnelle CPU use: {cpu_use:.0f}% (target > 1000%{where}: {'ok' if cpu_use > 1000 else 'MISS'})")
    print(f"varnelle: {budget}; peak {rows['varnelle'][2] / 2**30:.2f} GiB")
    m = re.search(r"budget ([\d.]+) GiB", budget)
    if m:
        within = rows["varnelle"][2] <= float(m.group(1)) * 2**30
        print(f"varnelle peak memory within its budget: {'ok' if within else 'MISS'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
