"""Per-call cost of varnelle.monochrome on small images, against np.copy of the same array.

Run `python benchmarks/small_calls.py` (a few seconds); `--reps` and `--loops` set the
number of interleaved rounds and the calls per round. The figures are medians in
microseconds per call; the ratio column divides by np.copy of the colour image. This
is the same measurement as the "fixed per-call overhead" section of run.py, kept short
so that it can be repeated often, for several sizes and for the empty call.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import images  # noqa: E402
from run import time_calls  # noqa: E402
import varnelle  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=21)
    parser.add_argument("--loops", type=int, default=2000)
    parser.add_argument("--sizes", default="64", help="square sides, comma separated (default 64)")
    args = parser.parse_args()
    for side in (int(s) for s in args.sizes.split(",")):
        small = {k: images.with_room_after(images.make_small(k)) for k in images.KINDS}
        if side != 64:  # tiles of the 64 x 64 crop
            small = {k: images.with_room_after(np.resize(v, (side, side, 3))) for k, v in small.items()}
        a, _kept = images.placed_for_np_copy(small["colour"])
        cases = {"np.copy(a)": lambda: np.copy(a)}
        for kind in ("colour", "cast", "grey"):
            img = small[kind]
            # Tiles of a crop need not get the crop's verdict: say which one each got.
            verdict = "unchanged" if np.array_equal(varnelle.monochrome(img), img) else "remapped"
            cases[f"{kind} ({verdict})"] = lambda s=img: varnelle.monochrome(s)
        cases.update({
            "empty 0x0": lambda e=np.empty((0, 0, 3), np.uint8): varnelle.monochrome(e),
        })
        res = time_calls(cases, args.reps, args.loops)
        copy_us = res["np.copy(a)"]
        print(f"== {side} x {side} (np.copy's result {images.np_copy_distance(a)} B past its source, mod 4 KiB)")
        for name, us in res.items():
            print(f"  {name:<22} {us:8.2f} us  {us / copy_us:6.2f}x")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
