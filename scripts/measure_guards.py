"""Measures the guards' two figures on the test pictures and prints them.

For every picture of ``tests/pictures.py`` (scikit-image's sample photographs
and scans, their faded variants and quarters, flat pictures, made document
scans and faded prints): what ``varnelle.monochrome`` alone does, what the
guarded fix decides, and, where the engine would stretch two peaks per
channel, the colour spread and the black-to-white span per kind. Also checks
the promises: no colour or flat picture changed, no grey picture of 64 levels
or more cut below 16, a second run changes nothing. Needs the test extra:

    python -m pip install '.[test]' && python scripts/measure_guards.py
"""
import sys
from pathlib import Path
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import numpy as np, varnelle
from varnelle_cli import _engine
from varnelle_cli.judge import colour_spread, judge
import pictures as P
from collections import defaultdict

def variants(case):
    img = case.make()
    yield case.name, img
    if case.kind in ("colour", "grey"):
        h, w = img.shape[:2]
        for i, (ys, xs) in enumerate([(slice(0,h//2),slice(0,w//2)),(slice(0,h//2),slice(w//2,w)),(slice(h//2,h),slice(0,w//2)),(slice(h//2,h),slice(w//2,w))]):
            yield f"{case.name}-q{i}", np.ascontiguousarray(img[ys, xs])
    if case.kind == "colour":
        f = img.astype(float)
        yield case.name + "-faded", np.clip(40 + f * 0.7 + np.array([10, 0, -10]), 0, 255).astype(np.uint8)

spread = defaultdict(list); span = defaultdict(list); outcomes = defaultdict(lambda: defaultdict(int)); total = defaultdict(int)
lib_damage = defaultdict(int)
for case in P.all_cases():
    for name, img in variants(case):
        rec = _engine.analyse(img)
        total[case.kind] += 1
        out, d = judge(img)
        outcomes[case.kind][d.outcome + ":" + (d.guard or d.engine)] += 1
        lib = varnelle.monochrome(img)
        if not np.array_equal(lib, img): lib_damage[case.kind] += 1
        if rec["remap"] and all(len(p) == 2 for p in rec["peaks"]):
            spread[case.kind].append((colour_spread(img, rec["black"], rec["white"]), name))
            span[case.kind].append((min(w - b for b, w in zip(rec["black"], rec["white"])), name))
        if case.kind in ("grey",) and P.levels(img) >= 64:
            assert P.levels(out) >= 16, name
        if case.kind in ("colour","flat"):
            assert np.array_equal(out, img), name
        again, d2 = judge(out)
        assert np.array_equal(again, out), name
for k in total:
    s = sorted(spread[k]); p = sorted(span[k])
    print(k, "files", total[k], "library changes", lib_damage[k], dict(outcomes[k]))
    if s: print("   two-peak remaps:", len(s), "spread min %.1f (%s) max %.1f (%s)" % (s[0][0], s[0][1], s[-1][0], s[-1][1]), " span min %d (%s) max %d (%s)" % (p[0][0], p[0][1], p[-1][0], p[-1][1]))
    if k == "grey": print("   grey spans:", sorted(x for x, _ in p))
