"""``varnelle.monochrome`` equals the reference model bit for bit on random images and parameters.

The budget is small and derandomised by default; set
``VARNELLE_HYPOTHESIS_PROFILE=thorough`` for a long randomised run.
"""

import numpy as np
from hypothesis import event, given, settings

import reference as ref
import varnelle
from sources import SeededSource, drawn


def build_image(src):
    """Mostly near-neutral pictures: a few grey levels, each with a small per-channel cast,
    plus pixel noise; now and then arbitrary colours or plain noise."""
    tiny = src.randint(0, 3) == 0  # a few pixels hardly survive smoothing: keep them a minority
    h, w = (src.randint(1, 8), src.randint(1, 8)) if tiny else (src.randint(8, 64), src.randint(8, 64))
    rng = np.random.default_rng(src.randint(0, 2**32 - 1))
    kind = src.randint(0, 9)
    if kind == 0:
        return rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    n_levels = src.randint(1, 3)
    spread = 255 if kind == 1 else src.randint(0, 10)  # how far a level's channels may differ
    levels = np.array(
        [[src.randint(0, 255)] * 3 for _ in range(n_levels)], dtype=np.int64
    ) + np.array([[src.randint(-spread, spread) for _ in range(3)] for _ in range(n_levels)])
    weights = np.array([src.randint(1, 10) for _ in range(n_levels)], dtype=float)
    noise = src.randint(0, 4)
    which = rng.choice(n_levels, size=(h, w), p=weights / weights.sum())
    img = levels[which] + rng.integers(-noise, noise + 1, (h, w, 3))
    return np.clip(img, 0, 255).astype(np.uint8)


def build_params(src):
    """Valid parameters, weighted towards the useful range, with the limits included."""
    wide = [src.randint(0, 4) == 0 for _ in range(5)]
    return dict(
        blur_n=src.randint(0, 1024) if wide[0] else src.randint(0, 6),
        window_radius=src.randint(1, 255) if wide[1] else src.randint(1, 6),
        min_prominence=(
            [0.0, -0.0, 1e308, src.uniform(0.0, 100.0)][src.randint(0, 3)] if wide[2]
            else src.uniform(0.0, 5.0)
        ),
        min_distance=src.randint(1, 255) if wide[3] else src.randint(1, 20),
        percentage=(
            [0.0, -0.0, 2.5, src.uniform(0.0, 3.0)][src.randint(0, 3)] if wide[4]
            else src.uniform(0.0, 0.5)
        ),
    )


def build_case(src):
    return build_image(src), build_params(src)


def check_against_reference(img, params):
    before = img.copy()
    out = varnelle.monochrome(img, **params)
    expected = ref.monochrome(img, **params)
    assert out.dtype == np.uint8 and out.shape == img.shape
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_array_equal(img, before)
    return out


def outcome(img, params):
    """Which way the reference model decided, for the run statistics."""
    analysis = ref.analyse(np.ascontiguousarray(img).tobytes(), ref.Params(**params))
    if analysis.remap:
        return "remapped"
    counts = [len(s) for s in analysis.segments]
    if 0 in counts:
        return "unchanged: a channel without peaks"
    if max(counts) > 2:
        return "unchanged: a channel with three or more peaks"
    return "unchanged: masses not neutral"


@settings(settings.get_profile("varnelle-property"))
@given(drawn(build_case))
def test_monochrome_matches_reference(case):
    img, params = case
    check_against_reference(img, params)
    event(outcome(img, params))


BATCH = [build_case(SeededSource(seed)) for seed in range(200)]


def test_generated_cases_are_often_remapped():
    """Not vacuous: a real share of the generated inputs takes the remap path."""
    remapped = 0
    for img, params in BATCH:
        analysis = ref.analyse(np.ascontiguousarray(img).tobytes(), ref.Params(**params))
        if analysis.remap:
            remapped += 1
            out = check_against_reference(img, params)
            assert (out == out[..., :1]).all()
    assert remapped >= 0.2 * len(BATCH), f"only {remapped} of {len(BATCH)} remapped"
