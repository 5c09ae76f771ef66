"""Benchmark of varnelle.monochrome against np.copy and two baselines.

Run `python benchmarks/run.py` (about two minutes), `--quick` for a smoke run
on a small image, `--sizes 1,24` to choose the image sizes in megapixels.
What each figure means and how it is measured: benchmarks/README.md.
"""

from __future__ import annotations

import argparse
import gc
import json
import hashlib
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

# Nothing here uses BLAS; without this OpenBLAS's idle pool spins on every core
# for a while after import, under the threads and timings below.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import images  # noqa: E402
import numpy_impl  # noqa: E402

try:
    import varnelle
except ImportError as exc:  # pragma: no cover - the benchmark needs the module
    raise SystemExit(f"varnelle is not importable ({exc}); install it first: pip install .")

try:
    import cv2
    import opencv_impl
except ImportError as exc:
    cv2 = None
    opencv_impl = None
    CV2_MISSING = str(exc)
else:
    CV2_MISSING = ""

# Targets, all measured on the largest image (24 megapixels in a full run).
TARGET_COPY_RATIO = {"cast": 3.0, "grey": 2.0, "colour": 2.5}
TARGET_VS_NUMPY = 15.0
TARGET_VS_OPENCV = 5.0
TARGET_THREAD_SCALING = 0.75
TARGET_EXTRA_MEMORY = 1.1

EXPECT_REMAPPED = {"cast": True, "grey": True, "colour": False}


class VerificationError(Exception):
    pass


# ---------------------------------------------------------------------------
# Machine description


def machine_description() -> list[str]:
    cpu = platform.processor() or "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count() or 1
    lines = [
        f"CPU: {cpu}; {os.cpu_count()} logical CPUs, {usable} usable by this process",
        f"OS: {platform.system()} {platform.release()} ({platform.machine()})",
        f"Python {platform.python_version()} ({platform.python_implementation()}), NumPy {np.__version__}",
    ]
    try:
        from importlib.metadata import version

        lines.append(f"varnelle {version('varnelle')} from {varnelle.__file__}")
    except Exception:  # noqa: BLE001 - informational only
        lines.append(f"varnelle from {varnelle.__file__}")
    if cv2 is not None:
        lines.append(f"OpenCV {cv2.__version__}, {cv2.getNumThreads()} threads")
    else:
        lines.append(f"OpenCV: not installed ({CV2_MISSING})")
    try:
        rev = subprocess.run(
            ["git", "-C", str(HERE), "rev-parse", "--short", "HEAD"],
            capture_output=True, text=True, timeout=5, check=True,
        ).stdout.strip()
        lines.append(f"repository commit {rev}")
    except Exception:  # noqa: BLE001 - not a checkout, or no git
        pass
    thp = Path("/sys/kernel/mm/transparent_hugepage/enabled")
    if thp.exists():
        lines.append(f"transparent huge pages: {thp.read_text().strip()}")
    return lines


# ---------------------------------------------------------------------------
# Contenders


def usable_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def opencv_one_thread(img: np.ndarray) -> np.ndarray:
    """The OpenCV version with OpenCV's own threading off for the call."""
    threads = cv2.getNumThreads()
    cv2.setNumThreads(1)
    try:
        return opencv_impl.monochrome(img)
    finally:
        cv2.setNumThreads(threads)


def contenders() -> dict:
    """Every contender; `numpy` and `opencv1` run on one thread, `numpy*` and `opencv` on all."""
    c = {
        "copy": np.copy,
        "varnelle": varnelle.monochrome,
        "numpy": numpy_impl.monochrome,
        "numpy*": numpy_impl.monochrome_threaded,
    }
    if opencv_impl is not None:
        c["opencv1"] = opencv_one_thread
        c["opencv"] = opencv_impl.monochrome
    return c


def first_difference(a: np.ndarray, b: np.ndarray) -> str:
    if a.shape != b.shape:
        return f"shapes differ: {a.shape} vs {b.shape}"
    diff = np.argwhere(a != b)
    i, j, k = diff[0]
    return (
        f"{len(diff)} bytes differ; first at row {i}, column {j}, channel {k}: "
        f"{int(a[i, j, k])} vs {int(b[i, j, k])}"
    )


def verify(kind: str, img: np.ndarray) -> None:
    """Every implementation gives the same bytes, and the kind behaves as intended."""
    ours = varnelle.monochrome(img)
    if ours.shape != img.shape or ours.dtype != np.uint8:
        raise VerificationError(f"{kind}: varnelle returned {ours.shape} {ours.dtype}")
    remapped = not np.array_equal(ours, img)
    others = {"numpy": numpy_impl.monochrome(img), "numpy*": numpy_impl.monochrome_threaded(img)}
    if opencv_impl is not None:
        others["opencv"] = opencv_impl.monochrome(img)
        others["opencv1"] = opencv_one_thread(img)
    for name, out in others.items():
        if not np.array_equal(out, ours):
            raise VerificationError(
                f"{kind}: {name} and varnelle give different bytes: {first_difference(out, ours)}"
            )
    if remapped != EXPECT_REMAPPED[kind]:
        raise VerificationError(
            f"{kind}: expected the image to be {'remapped' if EXPECT_REMAPPED[kind] else 'unchanged'}, "
            f"but it came back {'remapped' if remapped else 'unchanged'}; the timings would be of the wrong path"
        )


# ---------------------------------------------------------------------------
# Timing


def interleaved(funcs: dict, arg, reps: int) -> dict[str, list[float]]:
    """Seconds per call, one call of every function per round, the order rotating."""
    names = list(funcs)
    times: dict[str, list[float]] = {n: [] for n in names}
    for f in funcs.values():  # warm-up: first-touch of code, lookups, allocator
        f(arg)
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for r in range(reps):
            order = names[r % len(names):] + names[: r % len(names)]
            for n in order:
                f = funcs[n]
                t0 = time.perf_counter_ns()
                out = f(arg)
                t1 = time.perf_counter_ns()
                del out  # free the result before the next call, like a caller that is done with it
                times[n].append((t1 - t0) * 1e-9)
    finally:
        if gc_was_enabled:
            gc.enable()
    return times


def back_to_back(funcs: dict, arg, reps: int) -> dict[str, list[float]]:
    """Seconds of the second of two calls in a row, each function in turn: the worker pool's
    threads are then still awake from the first, where after other work (the rounds above)
    the system may take a while to run them again."""
    times: dict[str, list[float]] = {n: [] for n in funcs}
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(reps):
            for n, f in funcs.items():
                f(arg)  # its result is dropped at once
                t0 = time.perf_counter_ns()
                out = f(arg)
                t1 = time.perf_counter_ns()
                del out
                times[n].append((t1 - t0) * 1e-9)
    finally:
        if gc_was_enabled:
            gc.enable()
    return times


def thread_scaling(
    img: np.ndarray, threads: int, calls: int, rounds: int, func=None
) -> tuple[float, float, float]:
    """(one-thread seconds, N-thread seconds, scaling) for `calls` calls of `func`
    (default varnelle.monochrome) per thread."""
    func = func or varnelle.monochrome
    imgs = [img.copy() for _ in range(threads)]

    def work(a):
        for _ in range(calls):
            func(a)

    def run_threads() -> float:
        barrier = threading.Barrier(threads + 1)

        def body(a):
            barrier.wait()
            work(a)

        ts = [threading.Thread(target=body, args=(a,)) for a in imgs]
        for t in ts:
            t.start()
        barrier.wait()
        t0 = time.perf_counter()
        for t in ts:
            t.join()
        return time.perf_counter() - t0

    def run_one() -> float:
        t0 = time.perf_counter()
        work(imgs[0])
        return time.perf_counter() - t0

    work(imgs[0])
    one, many = [], []
    for _ in range(rounds):  # interleaved rounds
        one.append(run_one())
        many.append(run_threads())
    t1 = statistics.median(one)
    tn = statistics.median(many)
    # Throughput with N threads (N*calls/tn) over N times one thread's (calls/t1).
    return t1, tn, t1 / tn


_MEMORY_CHILD = r"""
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[3])

def status():
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                key, val = line.split(":")
                out[key] = int(val.split()[0]) * 1024  # reported in kB
    return out

def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False

name = sys.argv[2]
if name == "varnelle":
    import varnelle
    fn = varnelle.monochrome
elif name == "numpy":
    import numpy_impl
    fn = numpy_impl.monochrome
else:
    import opencv_impl
    fn = opencv_impl.monochrome
img = np.load(sys.argv[1])
fn(img[:64, :64].copy())  # one small call first: lazy lookups and code pages
before = status()
did_reset = reset_peak()
if did_reset:
    before = status()
out = fn(img)
after = status()
base = before["VmRSS"] if did_reset else max(before["VmRSS"], before["VmHWM"])
print(json.dumps({"extra": after["VmHWM"] - base, "image": img.nbytes,
                  "reset": did_reset, "result": out.nbytes}))
"""


def extra_memory(path: str, impl: str) -> dict:
    """Peak resident memory added by one call, measured in a fresh interpreter."""
    proc = subprocess.run(
        [sys.executable, "-c", _MEMORY_CHILD, path, impl, str(HERE)],
        capture_output=True, text=True, timeout=300,
    )
    if proc.returncode != 0:
        raise RuntimeError(f"memory probe for {impl} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def per_call_overhead(reps: int, loops: int) -> tuple[dict[str, float], int]:
    """Median microseconds per call on 64 x 64 images, and where np.copy's result began
    past its source (modulo 4 KiB) once they were timed."""
    small = {k: images.with_room_after(images.make_small(k)) for k in images.KINDS}
    images.check_small_verdicts(small, varnelle.monochrome)
    # np.copy is the baseline of the small-call targets: its result must not land where the
    # C library's copy is slow, or the ratios over it would flatter.
    a, _kept = images.placed_for_np_copy(small["colour"])
    out = np.empty_like(a)
    # The C library's slow copy case, shown with a copy into a chosen place.
    room = np.zeros(2 * 4096 + 2 * a.nbytes, np.uint8)
    near = room[4096 + a.nbytes + 16:][:a.nbytes]
    apart = room[4096 + a.nbytes + 272:][:a.nbytes]
    src = room[4096:4096 + a.nbytes]
    cases = {
        "np.copy(a)": lambda: np.copy(a),
        "np.add(a, 0, out=o)": lambda: np.add(a, 0, out=out),
        "varnelle, colour (unchanged)": lambda: varnelle.monochrome(a),
        "varnelle, cast (remapped)": lambda s=small["cast"]: varnelle.monochrome(s),
        "varnelle, empty 0x0": lambda e=np.empty((0, 0, 3), np.uint8): varnelle.monochrome(e),
        "np.copyto, 16 B past the source (mod 4 KiB)": lambda: np.copyto(near, src),
        "np.copyto, 272 B past the source": lambda: np.copyto(apart, src),
    }
    times = time_calls(cases, reps, loops)
    return times, images.np_copy_distance(a)


def time_calls(cases: dict, reps: int, loops: int) -> dict[str, float]:
    """Median microseconds per call of each case: `loops` calls in a row per round, one
    round of every case after another, the starting case rotating."""
    results: dict[str, list[float]] = {k: [] for k in cases}
    for f in cases.values():
        f()
    gc.disable()
    try:
        names = list(cases)
        for r in range(reps):
            for n in names[r % len(names):] + names[: r % len(names)]:
                f = cases[n]
                t0 = time.perf_counter_ns()
                for _ in range(loops):
                    f()
                results[n].append((time.perf_counter_ns() - t0) / loops / 1000)
    finally:
        gc.enable()
    return {k: statistics.median(v) for k, v in results.items()}


# ---------------------------------------------------------------------------
# Reporting


class TargetLines:
    """Prints one target per line, with its figure and PASS or MISS, and counts the misses."""

    def __init__(self, label_width: int) -> None:
        self.label_width = label_width
        self.misses = 0

    def line(self, label: str, value: float, target: float, higher_better: bool, unit: str = "x") -> None:
        ok = value >= target if higher_better else value <= target
        self.misses += not ok
        rel = ">=" if higher_better else "<="
        print(f"  {label:<{self.label_width}}{value:>8.2f}{unit}   target {rel} {target:g}{unit}   {verdict(ok)}")


def verdict(ok: bool) -> str:
    return "PASS" if ok else "MISS"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smoke run: one small image, few repetitions")
    parser.add_argument("--sizes", help="comma-separated image sizes in megapixels (default 1,12,24)")
    parser.add_argument("--reps", type=int, help="timed rounds per image (default depends on size)")
    parser.add_argument("--threads", type=int, help="threads for the scaling test (default: cores, at most 8)")
    parser.add_argument("--no-memory", action="store_true", help="skip the peak-memory subprocesses")
    parser.add_argument(
        "--pool", choices=["off", "on", "both"], default="both",
        help="varnelle without its worker pool, with it (VARNELLE_NUM_THREADS), or both, one "
             "interpreter each, then the targets that compare them (default both)",
    )
    parser.add_argument("--pool-threads", default="auto", help="VARNELLE_NUM_THREADS for --pool on (default auto)")
    parser.add_argument("--json", help=argparse.SUPPRESS)  # where a --pool off/on run leaves its figures
    args = parser.parse_args(argv)
    if args.pool == "both":
        return run_both(sys.argv[1:] if argv is None else argv, args)
    # The module reads the variable on its first call, which is still to come.
    if args.pool == "on":
        os.environ["VARNELLE_NUM_THREADS"] = args.pool_threads
    else:
        os.environ.pop("VARNELLE_NUM_THREADS", None)

    if args.sizes:
        sizes = [float(s) for s in args.sizes.split(",") if s.strip()]
        sizes = [int(s) if s.is_integer() else s for s in sizes]
    else:
        sizes = [1] if args.quick else [1, 12, 24]
    largest = max(sizes)
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count() or 1
    nthreads = args.threads or min(cores, 8)

    mode = f"pool on (VARNELLE_NUM_THREADS={os.environ['VARNELLE_NUM_THREADS']})" if args.pool == "on" else "pool off"
    print(f"varnelle benchmark, {mode}")
    for line in machine_description():
        print("  " + line)
    print("  method: each round calls every contender once on the same image, in rotating order;")
    print("          figures are medians over rounds; every result is freed before the next call")
    if CV2_MISSING:
        print(f"  NOTE: OpenCV column skipped: cv2 is not importable ({CV2_MISSING});")
        print("        install opencv-python-headless (pip install '.[bench]') to include it")
    print()

    funcs = contenders()
    summary: dict[str, dict] = {}
    for mp in sizes:
        reps = args.reps or (3 if args.quick else (15 if mp <= 2 else 7))
        h, w = images.size_for(mp)
        print(f"== {mp} MP images ({h} x {w} x 3 = {h * w * 3 / 2**20:.1f} MiB), {reps} rounds")
        cols = [n for n in funcs if n != "copy"]
        baselines = [n for n in cols if n != "varnelle"]
        header = f"  {'kind':<8}{'np.copy':>10}" + "".join(f"{n:>10}" for n in cols)
        header += f"{'/copy':>8}" + "".join(f"{'vs ' + n:>12}" for n in baselines)
        print(header + "   (milliseconds, median)")
        for kind in images.KINDS:
            img = images.make_image(kind, mp, seed=1)
            try:
                verify(kind, img)
            except VerificationError as exc:
                print(f"\nVERIFICATION FAILED at {mp} MP: {exc}", file=sys.stderr)
                print("No timings are reported for an implementation that gives wrong bytes.", file=sys.stderr)
                return 1
            t = interleaved(funcs, img, reps)
            med = {n: statistics.median(v) for n, v in t.items()}
            ratio = med["varnelle"] / med["copy"]
            row = f"  {kind:<8}{med['copy'] * 1e3:>10.2f}" + "".join(f"{med[n] * 1e3:>10.2f}" for n in cols)
            row += f"{ratio:>7.2f}x"
            entry = {"copy_ratio": ratio, "ms": {k: v * 1e3 for k, v in med.items()}}
            for n in baselines:
                entry["vs_" + n] = med[n] / med["varnelle"]
                row += f"{entry['vs_' + n]:>11.1f}x"
            # The same ratio with only np.copy beside it: the other contenders' thread pools
            # (OpenCV's, the threaded NumPy version's) can still hold cores when the next
            # call starts, which the worker pool notices and np.copy does not.
            pair = interleaved({"copy": np.copy, "varnelle": varnelle.monochrome}, img, reps)
            entry["copy_ratio_pair"] = statistics.median(pair["varnelle"]) / statistics.median(pair["copy"])
            twice = back_to_back({"copy": np.copy, "varnelle": varnelle.monochrome}, img, reps)
            entry["copy_ratio_twice"] = statistics.median(twice["varnelle"]) / statistics.median(twice["copy"])
            print(row)
            summary.setdefault(mp, {})[kind] = entry
            del img
        pairs = ", ".join(f"{k} {summary[mp][k]['copy_ratio_pair']:.2f}x" for k in images.KINDS)
        print(f"  /copy with only np.copy and varnelle in the rounds: {pairs}")
        twice = ", ".join(f"{k} {summary[mp][k]['copy_ratio_twice']:.2f}x" for k in images.KINDS)
        print(f"  /copy of the second of two calls in a row, each: {twice}")
        print("  (/copy: varnelle time over np.copy time; vs: baseline time over varnelle time;")
        print(f"   numpy, opencv1: one thread; numpy*: {usable_cpus()} Python threads over bands of rows;")
        print("   opencv: OpenCV's own threads)")
        print()

    # Thread scaling on the largest image.
    scaling = {}
    bounds = {}
    scaling_times = {}
    print(f"== thread scaling: {nthreads} threads, each on its own {largest} MP image, vs one thread")
    calls = 2 if args.quick else 3
    rounds = 3 if args.quick else 5
    for kind in images.KINDS:
        img = images.make_image(kind, largest, seed=2)
        t1, tn, s = thread_scaling(img, nthreads, calls, rounds)
        scaling[kind] = s
        scaling_times[kind] = {"one": t1, "many": tn, "calls": calls, "threads": nthreads}
        print(
            f"  {kind:<8} one thread {calls} calls {t1 * 1e3:8.1f} ms; {nthreads} threads x {calls} calls "
            f"{tn * 1e3:8.1f} ms; throughput ratio {s:.2f} (1.00 = perfect)"
        )
        # The copy into the new buffer runs with the interpreter lock held, so the threads'
        # copies take turns: N threads need at least N * calls copies' time.
        copy_s = statistics.median(interleaved({"copy": np.copy}, img, 5)["copy"])
        bound = min(1.0, t1 / (nthreads * calls * copy_s))
        bounds[kind] = bound
        if args.pool == "off":  # with the pool the copies run without the lock
            print(
                f"  {'':<8} bound from copies taking turns: one-thread time / ({nthreads} x {calls} x np.copy "
                f"{copy_s * 1e3:.1f} ms) = {bound:.2f}"
            )
        del img
    # What the memory system gives a copy that does run in parallel: np.copy releases the
    # interpreter lock inside its copy loop.
    img = images.make_image("colour", largest, seed=2)
    t1, tn, s = thread_scaling(img, nthreads, calls, rounds, func=np.copy)
    print(
        f"  np.copy  one thread {calls} calls {t1 * 1e3:8.1f} ms; {nthreads} threads x {calls} calls "
        f"{tn * 1e3:8.1f} ms; throughput ratio {s:.2f} (the copy alone, lock released)"
    )
    del img
    print()

    memory = {}
    if not args.no_memory:
        print(f"== extra peak memory of one call on a {largest} MP image")
        print("  method: a fresh interpreter loads the image, makes one small call, then resets its")
        print("  peak-RSS counter (writes 5 to /proc/self/clear_refs) and reads VmRSS; after one call")
        print("  (result kept) it reads VmHWM. Extra = VmHWM after - VmRSS before, over the image size;")
        print("  the result array itself counts, so 1.00 means no memory beyond the new image.")
        impls = ["varnelle", "numpy"] + (["opencv"] if opencv_impl is not None else [])
        with tempfile.TemporaryDirectory() as tmp:
            for kind in images.KINDS:
                path = os.path.join(tmp, f"{kind}.npy")
                np.save(path, images.make_image(kind, largest, seed=3))
                parts = []
                for impl in impls:
                    m = extra_memory(path, impl)
                    memory.setdefault(kind, {})[impl] = m["extra"] / m["image"]
                    if not m["reset"]:
                        parts.append(f"{impl} (no peak reset: baseline is the earlier peak)")
                    parts.append(f"{impl} {m['extra'] / m['image']:.2f}x")
                print(f"  {kind:<8} " + ", ".join(p for p in parts))
                os.remove(path)
        print()

    print("== fixed per-call overhead, 64 x 64 images (microseconds per call, median)")
    overhead, copy_distance = per_call_overhead(reps=7 if args.quick else 21, loops=200 if args.quick else 2000)
    for name, us in overhead.items():
        print(f"  {name:<44}{us:>9.2f} us")
    slow = copy_distance in images.SLOW_COPY_DISTANCES
    print(f"  (np.copy's result began {copy_distance} B past its source, modulo 4 KiB"
          + (": the C library's slow case, so the 64 x 64 targets divide by the np.copyto"
             " 272 B past figure instead)" if slow else ")"))
    overhead["baseline"] = overhead["np.copyto, 272 B past the source" if slow else "np.copy(a)"]
    print()

    # Targets.
    res = summary[largest]
    note = "" if largest == 24 else f"   [targets are set for 24 MP; measured at {largest} MP]"
    print(f"== targets on the {largest} MP image{note}")
    targets = TargetLines(44)
    line = targets.line

    for kind in images.KINDS:
        line(f"{kind}: varnelle / np.copy", res[kind]["copy_ratio"], TARGET_COPY_RATIO[kind], False)
    for kind in images.KINDS:
        line(f"{kind}: speed-up over NumPy version", res[kind]["vs_numpy"], TARGET_VS_NUMPY, True)
    if "opencv" in funcs:
        for kind in images.KINDS:
            line(f"{kind}: speed-up over OpenCV version", res[kind]["vs_opencv"], TARGET_VS_OPENCV, True)
    else:
        print("  speed-up over OpenCV version: skipped, cv2 is not installed")
    for kind in images.KINDS:
        line(f"{kind}: thread scaling ({nthreads} threads)", scaling[kind], TARGET_THREAD_SCALING, True, "")
        if args.pool == "off":
            print(f"  {'':<44}{'':>8}    (bound from the copies under the lock: {bounds[kind]:.2f})")
    if memory:
        for kind in images.KINDS:
            line(f"{kind}: extra peak memory / image", memory[kind]["varnelle"], TARGET_EXTRA_MEMORY, False)
    else:
        print("  extra peak memory: skipped (--no-memory)")
    print(f"  {targets.misses} target(s) missed" if targets.misses else "  all targets met")
    if args.json:
        Path(args.json).write_text(json.dumps({
            "summary": {str(k): v for k, v in summary.items()}, "largest": str(largest),
            "scaling": scaling, "scaling_times": scaling_times, "overhead": overhead,
            "cores": cores, "mode": args.pool,
        }))
    return 0


# ---------------------------------------------------------------------------
# Pool off and on, and the targets that compare them

# With the pool, by usable CPUs: 16 cores and 2 cores.
TARGET_POOL_RATIO = {16: {"cast": 0.6, "grey": 0.45, "colour": 0.4}, 2: {"cast": 1.3, "grey": 1.4, "colour": 1.05}}
TARGET_POOL_VS_OPENCV = 5.0
TARGET_POOL_CALLERS = 0.6  # N callers with the pool: throughput over N x one caller without
TARGET_SMALL_RATIO = 8.0   # 64 x 64 call over np.copy of the same array
# Without the pool, the figures before it existed (README, three runs on this machine):
# varnelle / np.copy on 24 MP ranged over cast 3.2-4.5, grey 2.5-3.1, colour 2.25-2.6.
BEFORE_POOL_RATIO = {"cast": 4.5, "grey": 3.1, "colour": 2.6}


def cpu_capacity(threads: int, seconds: float = 0.5) -> dict[str, tuple[float, float]]:
    """How much work `threads` threads do together, as a multiple of one thread alone, and
    the slowest thread's share of one alone, for two loops that release the interpreter lock
    and stay in each core's cache: SHA-256 of 1 MiB (computation alone) and a radix sort of
    32 Ki 32-bit values (table loads and stores, as counting does). Below `threads`, the
    CPUs are not all whole cores: a virtual machine's CPUs sharing their cores with other
    work, or hyper-threads."""
    data = bytes(range(256)) * 4096
    values = np.random.default_rng(0).integers(0, 1 << 32, 1 << 15, dtype=np.uint32)
    loops = {
        "SHA-256": lambda: hashlib.sha256(data).digest(),
        "radix sort": lambda: np.sort(values, kind="stable"),
    }

    def rounds(loop, n: int) -> list[int]:
        counts = [0] * n
        start = threading.Barrier(n + 1)
        stop = threading.Event()

        def body(i: int) -> None:
            start.wait()
            k = 0
            while not stop.is_set():
                loop()
                k += 1
            counts[i] = k

        workers = [threading.Thread(target=body, args=(i,)) for i in range(n)]
        for w in workers:
            w.start()
        start.wait()
        time.sleep(seconds)
        stop.set()
        for w in workers:
            w.join()
        return counts

    result = {}
    for name, loop in loops.items():
        one = rounds(loop, 1)[0]
        many = rounds(loop, threads)
        result[name] = (sum(many) / one, min(many) / one)
    return result


def run_both(argv: list[str], args) -> int:
    """Runs this script with the pool off, then on, each in an interpreter of its own (the
    module reads VARNELLE_NUM_THREADS once per process), then prints the joint targets."""
    passed = []
    skip = False
    for a in argv:  # drop --pool and its value, keep everything else
        if skip:
            skip = False
            continue
        if a == "--pool":
            skip = True
            continue
        if a.startswith("--pool="):
            continue
        passed.append(a)
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for mode in ("off", "on"):
            out = os.path.join(tmp, f"{mode}.json")
            extra = ["--no-memory"] if mode == "on" else []  # memory: once, pool off
            env = {k: v for k, v in os.environ.items() if k != "VARNELLE_NUM_THREADS"}
            code = subprocess.run(
                [sys.executable, __file__, *passed, *extra, "--pool", mode, "--json", out], env=env
            ).returncode
            if code != 0:
                return code
            results[mode] = json.loads(Path(out).read_text())
            print()
    return joint_targets(results["off"], results["on"], args.pool_threads)


def joint_targets(off: dict, on: dict, setting: str) -> int:
    largest = on["largest"]
    cores = on["cores"]
    key = 2 if cores <= 2 else 16
    note = "" if cores == key else f" (targets set for {key} cores; {cores} usable here)"
    print(f"== targets of the pool on the {largest} MP image, {cores} usable CPUs, "
          f"VARNELLE_NUM_THREADS={setting}{note}")
    # The targets assume whole cores; a shared virtual machine gives less, and says so here.
    for name, (capacity, slowest) in cpu_capacity(cores).items():
        print(f"  CPU capacity, {name}: {cores} threads did {capacity:.1f}x the work of one "
              f"(the slowest thread {slowest:.2f} of one alone)")
    targets = TargetLines(52)
    line = targets.line

    res_on = on["summary"][largest]
    res_off = off["summary"][largest]
    for kind in images.KINDS:
        line(f"{kind}: pool on, varnelle / np.copy", res_on[kind]["copy_ratio"], TARGET_POOL_RATIO[key][kind], False)
        line(f"{kind}: the same, only np.copy beside it", res_on[kind]["copy_ratio_pair"],
             TARGET_POOL_RATIO[key][kind], False)
        print(f"  {'':<52}(second of two calls in a row: {res_on[kind]['copy_ratio_twice']:.2f}x)")
    for kind in images.KINDS:
        if "vs_opencv" in res_on[kind]:
            line(f"{kind}: pool on, speed-up over OpenCV (all threads)", res_on[kind]["vs_opencv"],
                 TARGET_POOL_VS_OPENCV, True)
    for kind in images.KINDS:
        line(f"{kind}: pool off, varnelle / np.copy (before: <= {BEFORE_POOL_RATIO[kind]})",
             res_off[kind]["copy_ratio"], BEFORE_POOL_RATIO[kind], False)
    for kind in images.KINDS:
        t_on = on["scaling_times"][kind]
        t_off = off["scaling_times"][kind]
        # N callers x calls with the pool, against one caller's calls without it.
        value = t_off["one"] / t_on["many"]
        line(f"{kind}: {t_on['threads']} callers, pool on, vs {t_on['threads']} x one caller off", value,
             TARGET_POOL_CALLERS, True, "")
        print(f"  {'':<52}(pool off, same callers: {off['scaling'][kind]:.2f}; measured in two interpreters)")
    for mode, res in (("off", off), ("on", on)):
        copy_us = res["overhead"]["baseline"]
        for name in ("varnelle, colour (unchanged)", "varnelle, cast (remapped)"):
            line(f"64 x 64, pool {mode}: {name[10:]} / np.copy", res["overhead"][name] / copy_us,
                 TARGET_SMALL_RATIO, False)
    print(f"  {targets.misses} target(s) missed" if targets.misses else "  all targets met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
