"""Whole level fix through ``varnelle.monochrome`` on small synthetic images."""

import numpy as np
import pytest

import reference as ref
from helpers import groups
import varnelle

UNCHANGED = None


def picture(*parts, seed=0):
    """(count, colour) groups shuffled into a 2-D image, so results cannot depend on position."""
    pixels = groups(*parts).reshape(-1, 3)
    np.random.default_rng(seed).shuffle(pixels)
    n = len(pixels)
    width = next(w for w in (50, 40, 25, 20, 10, 8, 5, 4, 2, 1) if n % w == 0)
    return pixels.reshape(n // width, width, 3)


def expected_image(img, greys):
    """Each input colour replaced by its grey, or the input itself when ``greys`` is UNCHANGED."""
    if greys is UNCHANGED:
        return img.copy()
    out = np.empty_like(img)
    for colour, grey in greys.items():
        out[(img == colour).all(axis=2)] = grey
    return out


UNIFORM = [(90, 90, 90), (0, 0, 0), (255, 255, 255), (0, 128, 255)]
TWO_TONE = picture((500, (40, 40, 40)), (500, (200, 200, 200)))
CAST = picture((500, (40, 45, 50)), (500, (200, 180, 160)))
BLUE_DARK = picture((500, (40, 40, 200)), (500, (200, 200, 200)))
THREE_TONE = picture((400, (40, 40, 40)), (300, (120, 120, 120)), (300, (200, 200, 200)))
UNEVEN = picture((600, (40, 40, 40)), (400, (200, 200, 200)))
# blue's dark (or light) group split over two adjacent values loses a little more mass to
# smoothing: masses 491, 491, 484, a deviation of about 0.0096 on one side only
DARK_SPLIT = picture((250, (40, 40, 40)), (250, (40, 40, 41)), (500, (200, 200, 200)))
LIGHT_SPLIT = picture((500, (40, 40, 40)), (250, (200, 200, 200)), (250, (200, 200, 201)))
BLACK_WHITE = {(40, 40, 40): 0, (200, 200, 200): 255}
# black 40, white 200: 120 stretches to one half, and half the weights' sum rounds down
MIDDLE_GREY = {(40, 40, 40): 0, (120, 120, 120): 127, (200, 200, 200): 255}

CASES = [
    ("one pixel is emptied by smoothing", picture((1, (10, 20, 30))), {}, UNCHANGED),
    ("one pixel without smoothing", picture((1, (10, 20, 30))), {"blur_n": 0}, {(10, 20, 30): 0}),
    *[
        (f"uniform {c}", picture((1000, c)), {}, {c: 0})
        for c in UNIFORM
    ],
    *[
        (f"uniform {c}, percentage 0", picture((1000, c)), {"percentage": 0.0}, UNCHANGED)
        for c in UNIFORM
    ],
    ("uniform (1, 1, 1): plateau on 0 and 1", picture((1000, (1, 1, 1))), {}, {(1, 1, 1): 255}),
    ("uniform (254, 254, 254): edge plateau", picture((1000, (254, 254, 254))), {}, UNCHANGED),
    ("two tones", TWO_TONE, {}, BLACK_WHITE),
    ("two tones with a colour cast", CAST, {}, {(40, 45, 50): 0, (200, 180, 160): 255}),
    ("two tones, percentage 0", TWO_TONE, {"percentage": 0.0}, UNCHANGED),
    ("blue has one peak: dark masses differ", BLUE_DARK, {}, UNCHANGED),
    ("three tones", THREE_TONE, {}, UNCHANGED),
    ("600 dark and 400 light", UNEVEN, {}, BLACK_WHITE),
    ("dark masses alone fail", DARK_SPLIT, {"percentage": 0.005}, UNCHANGED),
    ("dark masses pass", DARK_SPLIT, {"percentage": 0.01}, {(40, 40, 40): 0, (40, 40, 41): 0, (200, 200, 200): 255}),
    ("light masses alone fail", LIGHT_SPLIT, {"percentage": 0.005}, UNCHANGED),
    ("light masses pass", LIGHT_SPLIT, {"percentage": 0.01}, {(40, 40, 40): 0, (200, 200, 200): 255, (200, 200, 201): 255}),
    ("prominence threshold overflows", TWO_TONE, {"min_prominence": 1e308}, UNCHANGED),
    ("three tones, percentage 3: three peaks still fail", THREE_TONE, {"percentage": 3.0}, UNCHANGED),
    # blue's single peak at 200 is a step: the light pixels lose the blue weight, 255 * (wR + wG)
    ("percentage 3 lets unequal masses pass", BLUE_DARK, {"percentage": 3.0},
     {(40, 40, 200): 0, (200, 200, 200): 226}),
    # the middle tone is skipped by spacing or hidden by the window: levels 40 and 200 remain
    ("min_distance skips the middle tone", THREE_TONE, {"min_distance": 81}, MIDDLE_GREY),
    ("min_distance equal to the gap keeps it", THREE_TONE, {"min_distance": 80}, UNCHANGED),
    ("window reaches the dark tone's higher bins", THREE_TONE, {"window_radius": 79}, MIDDLE_GREY),
    ("window stops short of them", THREE_TONE, {"window_radius": 78}, UNCHANGED),
]


@pytest.mark.parametrize("img, params, greys", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_level_fix(img, params, greys):
    before = img.copy()
    out = varnelle.monochrome(img, **params)
    assert out.shape == img.shape and out.dtype == np.uint8
    np.testing.assert_array_equal(out, expected_image(img, greys))
    np.testing.assert_array_equal(out, ref.monochrome(img, **params))
    np.testing.assert_array_equal(img, before)


@pytest.mark.parametrize("shape", [(0, 0, 3), (0, 7, 3), (7, 0, 3)])
def test_empty_image(shape):
    out = varnelle.monochrome(np.zeros(shape, np.uint8), blur_n=0)
    assert out.shape == shape and out.dtype == np.uint8
