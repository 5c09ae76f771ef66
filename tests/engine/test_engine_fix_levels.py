"""The whole engine on packed buffers: stage by stage, and against the reference model."""

import pytest
from hypothesis import given

import reference as ref
from helpers import groups
from sources import drawn, replaying, seeded


def image(*parts):
    """Packed buffer of (count, (r, g, b)) groups, in order."""
    return groups(*parts).tobytes()


def stages(probe, data, p=ref.Params()):
    """Segments of each channel, computed with the engine's own stage functions."""
    hists, n = probe.count_channels(data)
    hists = [probe.smooth_histogram(h, p.blur_n) for h in hists]
    t = probe.prominence_threshold(p.min_prominence, n)
    return [probe.peak_segments(probe.detect(h, p.window_radius, t, p.min_distance), h) for h in hists]


@pytest.mark.parametrize(
    "data, segments",
    [
        # one pixel and no smoothing: one peak of mass 1 per channel
        (image((1, (10, 20, 30))), [[(1, 10)], [(1, 20)], [(1, 30)]]),
        (image((1000, (0, 128, 255))), [[(997, 0)], [(993, 128)], [(997, 255)]]),
        (image((500, (40, 40, 200)), (500, (200, 200, 200))),
         [[(491, 40), (491, 200)], [(491, 40), (491, 200)], [(993, 200)]]),
        # the spike spreads into the plateau 327, 327 on bins 0 and 1, placed at bin 0
        (image((1000, (1, 1, 1))), [[(995, 0)]] * 3),
        (image((1000, (254, 254, 254))), [[], [], []]),
        (image((400, (40,) * 3), (300, (120,) * 3), (300, (200,) * 3)),
         [[(397, 40), (289, 120), (289, 200)]] * 3),
        (image((600, (40,) * 3), (400, (200,) * 3)), [[(594, 40), (397, 200)]] * 3),
    ],
    ids=["one pixel", "uniform 0-128-255", "blue cast dark", "uniform 1", "uniform 254", "three tones",
         "600-400"],
)
def test_stage_results(probe, data, segments):
    params = ref.Params(blur_n=0) if len(data) == 3 else ref.Params()
    assert stages(probe, data, params) == segments
    assert ref.analyse(data, params).segments == segments


def test_one_pixel_is_emptied_by_smoothing(probe):
    assert stages(probe, image((1, (10, 20, 30)))) == [[], [], []]


@pytest.mark.parametrize("data", [b"", b"\x05", b"\x05\x06"])
def test_buffer_without_a_whole_pixel_is_left_alone(probe, data):
    assert probe.fix_levels(data, blur_n=0) == data


DARK_SPLIT = image((250, (40, 40, 40)), (250, (40, 40, 41)), (500, (200, 200, 200)))
LIGHT_SPLIT = image((500, (40, 40, 40)), (250, (200, 200, 200)), (250, (200, 200, 201)))
BLACK_WHITE = image((500, (0, 0, 0)), (500, (255, 255, 255)))


@pytest.mark.parametrize(
    "data, params, expected",
    [
        (image((1, (10, 20, 30))), {"blur_n": 0}, bytes(3)),
        (image((1, (10, 20, 30))), {}, image((1, (10, 20, 30)))),
        (image((500, (40, 45, 50)), (500, (200, 180, 160))), {}, BLACK_WHITE),
        # trailing bytes of a partial pixel are neither counted nor rewritten
        (image((1000, (90, 90, 90))) + b"\xc8\x11", {}, bytes(3000) + b"\xc8\x11"),
        # blue's split group loses more to smoothing: dark masses 491, 491, 484 deviate by
        # up to about 0.0096, while the light masses are equal (and the other way round)
        (DARK_SPLIT, {"percentage": 0.005}, DARK_SPLIT),
        (DARK_SPLIT, {"percentage": 0.01}, BLACK_WHITE),
        (LIGHT_SPLIT, {"percentage": 0.005}, LIGHT_SPLIT),
        (LIGHT_SPLIT, {"percentage": 0.01}, BLACK_WHITE),
    ],
)
def test_fix_levels_outcomes(probe, data, params, expected):
    assert probe.fix_levels(data, **params) == expected
    assert ref.fix_levels(data, ref.Params(**params)) == expected


def test_split_groups_shift_only_one_mass(probe):
    assert stages(probe, DARK_SPLIT)[2] == [(484, 40), (491, 200)]
    assert stages(probe, LIGHT_SPLIT)[2] == [(491, 40), (484, 200)]


def random_buffer(rng):
    """Few grey levels with small per-channel casts and noise, sometimes pure noise."""
    n = rng.choice([1, 2, 5, 30, 200, 1000, 5000])
    bulk = rng.bulk()  # the pixels; the source decides the rest
    if rng.random() < 0.15:
        return bytes(bulk.getrandbits(8) for _ in range(3 * n + rng.randrange(3)))
    levels = [rng.randrange(256) for _ in range(rng.randrange(1, 4))]
    casts = [[rng.randrange(-12, 13) for _ in range(3)] for _ in levels]
    noise = rng.choice([0, 0, 1, 2, 5])
    out = bytearray()
    for _ in range(n):
        i = bulk.randrange(len(levels))
        for c in range(3):
            v = levels[i] + casts[i][c] + (bulk.randint(-noise, noise) if noise else 0)
            out.append(min(255, max(0, v)))
    tail = rng.randrange(3)
    return bytes(out) + bytes(bulk.getrandbits(8) for _ in range(tail))


def random_params(rng):
    return ref.Params(
        blur_n=rng.choice([0, 1, 2, 3, 3, 3, 5, 20]),
        window_radius=rng.choice([1, 2, 3, 3, 3, 8, 60, 255]),
        min_prominence=rng.choice([0.0, 0.5, 0.5, 0.5, 2.0, 10.0, 60.0]),
        min_distance=rng.choice([1, 5, 10, 10, 10, 40, 255]),
        percentage=rng.choice([0.0, 0.05, 0.22, 0.22, 0.5, 3.0]),
    )


def random_case(rng):
    return random_buffer(rng), random_params(rng)


SEEDS = range(400)
SEEDED_CASES = [seeded(random_case)(seed) for seed in SEEDS]


@pytest.fixture(scope="module")
def cases():
    return SEEDED_CASES


@given(case=drawn(random_case))
@replaying(SEEDED_CASES.__getitem__, SEEDS)
def test_fix_levels_matches_reference(probe, case):
    data, p = case
    got = probe.fix_levels(
        data, p.blur_n, p.window_radius, p.min_prominence, p.min_distance, p.percentage
    )
    assert len(got) == len(data)
    assert got == ref.fix_levels(data, p)


def test_random_buffers_take_both_outcomes(cases):
    decided = [ref.analyse(data, p) for data, p in cases]
    remapped = sum(1 for a in decided if a is not None and a.remap)
    assert 0.2 * len(cases) <= remapped <= 0.8 * len(cases)
