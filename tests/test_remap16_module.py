"""``varnelle_cli._engine.remap16``: the 16-bit remap of the tool's private extension."""

from __future__ import annotations

import numpy as np
import pytest
from helpers import ticked_spans
from skimage import data as skdata
import reference16 as ref16
from varnelle_cli import _engine

CAST = ((31, 24, 40), (229, 214, 251))


def test_rewrites_in_place_as_the_model_does():
    rng = np.random.default_rng(3)
    img = rng.integers(0, 65536, (96, 80, 3), dtype=np.uint16)
    expected = ref16.remap16(img, *CAST)
    assert _engine.remap16(img, *CAST) is None
    assert np.array_equal(img, expected)


def test_real_picture_widened_matches_the_model():
    # A colour photograph at 16 bits, large enough (>= 65536 pixels) for the table kernel.
    x = skdata.astronaut()[::2, ::2].astype(np.uint16) * 257 + 100  # 256 x 256
    expected = ref16.remap16(x, (10, 20, 30), (240, 230, 220))
    _engine.remap16(x, [10, 20, 30], [240, 230, 220])
    assert np.array_equal(x, expected)


@pytest.mark.parametrize("points", [((40, 40, 40), (205, 205, 205)), CAST], ids=["shared", "cast"])
def test_large_grey_scan_matches_the_model(points):
    # A grey scan saved as RGB, over 2^20 pixels (the size from which grey pixels take part of
    # their results from a table), with a colour speck now and then.
    rng = np.random.default_rng(8)
    grey = rng.integers(0, 65536, 5000, dtype=np.uint16)[rng.integers(0, 5000, (1024, 1040))]
    img = np.repeat(grey[..., None], 3, axis=2)
    img.reshape(-1, 3)[::4099, 2] ^= 0x00FF
    expected = ref16.remap16(img, *points)
    _engine.remap16(img, *points)
    assert np.array_equal(img, expected)


def test_empty_image_is_fine():
    img = np.zeros((0, 5, 3), dtype=np.uint16)
    assert _engine.remap16(img, (0, 0, 0), (255, 255, 255)) is None


def _img():
    return np.zeros((4, 4, 3), dtype=np.uint16)


ERRORS = [
    # (img, black, white, exception, message)
    (lambda: [[0, 0, 0]], (0, 0, 0), (1, 1, 1), TypeError, "img must be a numpy.ndarray, not list"),
    (lambda: _img().astype(np.uint8), (0, 0, 0), (1, 1, 1), TypeError, r"img must have dtype uint16 in native byte order, not dtype\('uint8'\)"),
    (lambda: _img().astype(">u2"), (0, 0, 0), (1, 1, 1), TypeError, r"img must have dtype uint16 in native byte order, not dtype\('>u2'\)"),
    (lambda: _img()[:, :, :2], (0, 0, 0), (1, 1, 1), ValueError, r"img must have shape \(H, W, 3\), not \(4, 4, 2\)"),
    (lambda: _img()[0], (0, 0, 0), (1, 1, 1), ValueError, r"img must have shape \(H, W, 3\), not \(4, 3\)"),
    (lambda: _img()[:, ::2], (0, 0, 0), (1, 1, 1), ValueError, "img must be C-contiguous and aligned"),
    (lambda: _img().view(), (0, 0), (1, 1, 1), ValueError, r"black must hold 3 values \(red, green, blue\), not 2"),
    (lambda: _img(), (0, 0, 0), "abc", TypeError, "white must be a sequence of 3 ints, not str"),
    (lambda: _img(), (0, 0, 0), 7, TypeError, "white must be a sequence of 3 ints, not int"),
    (lambda: _img(), (0, 0.5, 0), (1, 1, 1), TypeError, r"black\[1\] must be an int, not float"),
    (lambda: _img(), (0, 0, True), (1, 1, 1), TypeError, r"black\[2\] must be an int, not bool"),
    (lambda: _img(), (0, 0, 0), (1, 256, 1), ValueError, r"white\[1\] must be in 0..255, not 256"),
    (lambda: _img(), (-1, 0, 0), (1, 1, 1), ValueError, r"black\[0\] must be in 0..255, not -1"),
    (lambda: _img(), (0, 0, 2**70), (1, 1, 1), ValueError, r"black\[2\] must be in 0..255, not 1180591620717411303424"),
    (lambda: _img(), (0, 9, 0), (1, 8, 1), ValueError, "the green black point 9 is above its white point 8"),
]


@pytest.mark.parametrize(("make", "black", "white", "exc", "message"), ERRORS)
def test_bad_arguments_are_refused_with_a_clear_message(make, black, white, exc, message):
    img = make()
    before = np.array(img, copy=True)
    with pytest.raises(exc, match="remap16\\(\\): " + message):
        _engine.remap16(img, black, white)
    assert np.array_equal(np.asarray(img), before)


def test_read_only_array_is_refused_and_untouched():
    img = np.full((4, 4, 3), 1234, dtype=np.uint16)
    img.flags.writeable = False
    with pytest.raises(ValueError, match="img must be writeable: it is rewritten in place"):
        _engine.remap16(img, (0, 0, 0), (255, 255, 255))
    assert (img == 1234).all()


def test_numpy_integers_and_keywords_are_taken():
    img = np.full((2, 2, 3), 40000, dtype=np.uint16)
    _engine.remap16(img=img, black=np.array([0, 0, 0], dtype=np.uint8), white=[np.int64(255)] * 3)
    assert (img == ref16.grey16((40000, 40000, 40000), ref16.constants((0, 0, 0), (255, 255, 255)))).all()


def test_interpreter_lock_is_released_while_the_kernel_runs():
    """A ticker thread keeps appending time stamps during the calls (as in
    tests/surface/test_threads.py): each call's span is split at every gap of
    more than two switch intervals between ticks, and the ticks must cover at
    least 10 % of the spans. A call that held the lock would leave one gap
    nearly as long as itself; the check of the arguments is all it holds it for.
    """
    rng = np.random.default_rng(0)
    img = rng.integers(0, 65536, (2000, 3000, 3), dtype=np.uint16)  # 6 MP, no grey pixel
    calls = 6
    covered_each, spans = ticked_spans(lambda: _engine.remap16(img, CAST[0], CAST[1]), calls)
    covered = sum(covered_each)
    total = sum(t1 - t0 for t0, t1 in spans)
    assert covered / total >= 0.10, f"ticks cover {covered / total:.0%} of {calls} calls taking {total / 1e6:.0f} ms"
