"""The tool's analysis module tells what ``varnelle.monochrome`` decided, on the
kind of images the property test draws: near-neutral pictures of a few grey
levels with a small cast and noise, now and then arbitrary colours or noise."""

from __future__ import annotations

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import reference as ref
import varnelle
from varnelle_cli import _engine


@st.composite
def images(draw):
    tiny = draw(st.integers(0, 3)) == 0
    h = draw(st.integers(1, 8) if tiny else st.integers(8, 48))
    w = draw(st.integers(1, 8) if tiny else st.integers(8, 48))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    kind = draw(st.integers(0, 9))
    if kind == 0:
        return rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    n = draw(st.integers(1, 3))
    spread = 255 if kind == 1 else draw(st.integers(0, 10))
    base = np.array([[draw(st.integers(0, 255))] * 3 for _ in range(n)])
    cast = np.array([[draw(st.integers(-spread, spread)) for _ in range(3)] for _ in range(n)])
    weights = np.array([draw(st.integers(1, 10)) for _ in range(n)], dtype=float)
    noise = draw(st.integers(0, 4))
    which = rng.choice(n, size=(h, w), p=weights / weights.sum())
    img = base[which] + cast[which] + rng.integers(-noise, noise + 1, (h, w, 3))
    return np.clip(img, 0, 255).astype(np.uint8)


@st.composite
def parameters(draw):
    wide = [draw(st.integers(0, 4)) == 0 for _ in range(5)]
    return dict(
        blur_n=draw(st.integers(0, 64) if wide[0] else st.integers(0, 6)),
        window_radius=draw(st.integers(1, 255) if wide[1] else st.integers(1, 6)),
        min_prominence=draw(
            st.sampled_from([0.0, 1e308]) | st.floats(0.0, 100.0) if wide[2] else st.floats(0.0, 5.0)
        ),
        min_distance=draw(st.integers(1, 255) if wide[3] else st.integers(1, 20)),
        percentage=draw(st.sampled_from([0.0, 2.5]) | st.floats(0.0, 3.0) if wide[4] else st.floats(0.0, 0.5)),
    )


def check(img: np.ndarray, params: dict) -> dict:
    rec = _engine.analyse(img, **params)
    out = varnelle.monochrome(img, **params)
    if not rec["remap"]:
        assert np.array_equal(out, img)
    else:
        expected = ref.remap_to_grey(img.tobytes(), list(rec["black"]), list(rec["white"]))
        assert out.tobytes() == expected
    # The record itself is the engine's: the slow model's stages give the same.
    model = ref.analyse(img.tobytes(), ref.Params(**params))
    if model is None:  # no whole pixel
        assert (rec["pixels"], rec["reason"], rec["remap"], rec["black"]) == (0, "empty", False, None)
        return rec
    assert rec["pixels"] == model.pixels and rec["threshold"] == model.threshold
    assert [list(h) for h in rec["histograms"]] == model.hists
    assert [list(p) for p in rec["peaks"]] == [[pos for _, pos in s] for s in model.segments]
    assert [list(m) for m in rec["masses"]] == [[mass for mass, _ in s] for s in model.segments]
    assert rec["remap"] == model.remap and (rec["reason"] == "remap") == model.remap
    counts = [len(p) for p in rec["peaks"]]
    if all(c in (1, 2) for c in counts):
        assert rec["black"] == tuple(p[0] for p in rec["peaks"])
        assert rec["white"] == tuple(p[-1] for p in rec["peaks"])
        assert rec["dark_masses"] == tuple(m[0] for m in rec["masses"])
        assert rec["light_masses"] == tuple(m[-1] for m in rec["masses"])
        assert rec["channel"] is None
        if not model.remap:
            assert rec["reason"] in ("dark masses", "light masses")
    else:
        first = next(c for c, n in enumerate(counts) if n not in (1, 2))
        assert rec["channel"] == first
        assert rec["reason"] == ("no peak" if counts[first] == 0 else "too many peaks")
        assert rec["black"] is rec["white"] is rec["dark_masses"] is rec["dark_deviations"] is None
    return rec


@settings(max_examples=150, derandomize=True, database=None, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(images(), parameters())
def test_the_analysis_agrees_with_monochrome(img, params):
    check(img, params)


def test_both_ways_are_exercised():
    """Not vacuous: remaps and every kind of refusal occur on such images."""
    seen = set()
    rng = np.random.default_rng(5)
    for seed in range(60):
        img = np.clip(
            rng.integers(20, 230) + rng.integers(-3, 4, (24, 24, 3)) + (rng.integers(0, 2, (24, 24, 1)) * rng.integers(0, 120)),
            0,
            255,
        ).astype(np.uint8)
        if seed % 5 == 0:
            img = rng.integers(0, 256, (24, 24, 3), dtype=np.uint8)
        seen.add(check(img, {"percentage": 0.22 if seed % 3 else 0.01})["reason"])
    seen.add(check(np.zeros((0, 5, 3), np.uint8), {})["reason"])
    three = np.repeat(np.repeat(np.array([[[30] * 3], [[120] * 3], [[220] * 3]], np.uint8), 10, 0), 30, 1)
    seen.add(check(three, {})["reason"])
    assert {"remap", "empty", "no peak", "too many peaks"} <= seen, seen
    assert seen & {"dark masses", "light masses"}, seen


def test_the_deviations_are_the_relative_distances_from_the_mean():
    img = np.zeros((30, 30, 3), np.uint8)
    img[:10] = (20, 20, 20)
    img[10:, :, 0] = 200
    img[10:, :, 1] = 200
    img[10:, :, 2] = 200
    img[:10, :3, 2] = 200  # blue has less under its dark peak
    rec = _engine.analyse(img)
    m = rec["dark_masses"]
    mean = sum(m) / 3
    assert rec["dark_deviations"] == pytest.approx(tuple(abs(x - mean) / mean for x in m), rel=1e-12)


@pytest.mark.parametrize(
    ("args", "kwargs", "error"),
    [
        ((), {}, TypeError),
        ((np.zeros((2, 2, 3), np.uint8),), {"blur_n": 3, "bogus": 1}, TypeError),
        ((np.zeros((2, 2, 3), np.uint8), 3), {"blur_n": 3}, TypeError),
        ((np.zeros((2, 2)),), {}, TypeError),
        ((np.zeros((2, 2, 3), np.uint8),), {"window_radius": 0}, ValueError),
        ((np.zeros((2, 2, 3), np.uint8),), {"min_distance": 2**70}, OverflowError),
        ((np.zeros((2, 2, 3), np.uint8),), {"min_prominence": "x"}, TypeError),
        ((np.zeros((2, 2, 3), np.uint8),), {"percentage": -1.0}, ValueError),
    ],
)
def test_arguments_are_checked_as_monochrome_checks_them(args, kwargs, error):
    with pytest.raises(error) as expected:
        varnelle.monochrome(*args, **kwargs)
    with pytest.raises(error) as got:
        _engine.analyse(*args, **kwargs)
    # Binding errors name the function called; everything else is word for word.
    assert str(got.value) == str(expected.value).replace("monochrome()", "analyse()")
    assert getattr(got.value, "__notes__", None) == getattr(expected.value, "__notes__", None)
