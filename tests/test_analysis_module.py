"""The tool's private engine module: the decision record of ``varnelle_cli._engine.analyse``."""

from __future__ import annotations

import numpy as np
import pytest
import varnelle

from varnelle_cli import _engine


def _pixels(*groups: tuple[int, tuple[int, int, int]]) -> np.ndarray:
    rows = [np.tile(np.array(colour, np.uint8), (n, 1)) for n, colour in groups]
    return np.concatenate(rows).reshape(1, -1, 3)


# (image, params, reason, channel, black, white)
CASES = [
    (np.zeros((0, 4, 3), np.uint8), {}, "empty", None, None, None),
    (_pixels((1, (9, 9, 9))), {}, "no peak", 0, None, None),
    (_pixels((500, (40, 45, 50)), (500, (200, 180, 160))), {}, "remap", None, (40, 45, 50), (200, 180, 160)),
    (_pixels((1000, (90, 90, 90))), {}, "remap", None, (90, 90, 90), (90, 90, 90)),
    (_pixels((1000, (90, 90, 90))), {"percentage": 0}, "dark masses", None, (90, 90, 90), (90, 90, 90)),
    (_pixels((500, (40, 40, 200)), (500, (200, 200, 200))), {}, "dark masses", None, (40, 40, 200), (200, 200, 200)),
    (_pixels((400, (40, 40, 40)), (300, (120, 120, 120)), (300, (200, 200, 200))), {}, "too many peaks", 0, None, None),
    (_pixels((400, (40, 40, 40)), (300, (120, 120, 40)), (300, (200, 200, 200))), {}, "too many peaks", 0, None, None),
    (_pixels((400, (40, 40, 40)), (300, (40, 120, 120)), (300, (200, 200, 200))), {}, "too many peaks", 1, None, None),
]


@pytest.mark.parametrize(("img", "params", "reason", "channel", "black", "white"), CASES)
def test_record_names_the_decision_and_agrees_with_monochrome(img, params, reason, channel, black, white):
    record = _engine.analyse(img, **params)
    assert (record["reason"], record["channel"]) == (reason, channel)
    assert (record["black"], record["white"]) == (black, white)
    assert record["remap"] is (reason == "remap")
    assert record["pixels"] == img.shape[0] * img.shape[1]
    unchanged = np.array_equal(varnelle.monochrome(img, **params), img)
    if not record["remap"]:
        assert unchanged
    if black is not None:
        # The masses are those under the first and last peak of each channel.
        assert record["dark_masses"] == tuple(m[0] for m in record["masses"])
        assert record["light_masses"] == tuple(m[-1] for m in record["masses"])
        assert record["black"] == tuple(p[0] for p in record["peaks"])


def test_deviations_are_those_the_neutrality_test_compares():
    # Masses 491, 491 and 993 (blue has one peak): mean 658.33.., deviations as the engine has them.
    record = _engine.analyse(_pixels((500, (40, 40, 200)), (500, (200, 200, 200))))
    masses = record["dark_masses"]
    mean = sum(masses) / 3.0
    assert record["dark_deviations"] == tuple(abs(m - mean) / mean for m in masses)
    # With a percentage just above the largest deviation the image is remapped.
    above = float(np.nextafter(max(record["dark_deviations"]), 3.0))
    assert _engine.analyse(_pixels((500, (40, 40, 200)), (500, (200, 200, 200))), percentage=above)["remap"]


def test_histograms_are_the_smoothed_ones():
    record = _engine.analyse(_pixels((1000, (1, 1, 1))), blur_n=1)
    # One pass of floor(c/2) + floor(l/4) + floor(r/4) over a spike of 1000 at bin 1.
    assert record["histograms"][0][:3] == (250, 500, 250)
    assert sum(record["histograms"][2]) == 1000


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "message"),
    [
        ((), {}, TypeError, "analyse() missing 1 required positional argument: 'img'"),
        ((np.zeros((1, 1, 3), np.uint8),), {"blur": 1}, TypeError, "analyse() got an unexpected keyword argument 'blur'"),
        ((np.zeros((1, 1, 4), np.uint8),), {}, ValueError, "expected an (H, W, 3) array, got 4 channels"),
        ((np.zeros((1, 1, 3), np.uint8),), {"window_radius": 0}, ValueError, "window_radius must be in 1..256, got 0"),
        ((np.zeros((1, 1, 3), np.float32),), {}, TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    ],
)
def test_arguments_are_checked_as_monochrome_checks_them(args, kwargs, error, message):
    with pytest.raises(error) as caught:
        _engine.analyse(*args, **kwargs)
    assert str(caught.value) == message
    if args:
        with pytest.raises(error) as same:
            varnelle.monochrome(*args, **kwargs)
        assert str(same.value) == message.replace("analyse()", "monochrome()")


def test_the_module_is_not_part_of_varnelles_surface():
    assert varnelle.__all__ == ["monochrome", "__doc__"]
    assert _engine.__all__ == ["analyse", "remap16", "block_spreads", "packed"]
