"""Arbitrary arguments thrown at ``monochrome``.

Every call either returns the array that the same numbers give on a plain
C-ordered copy of the image, or raises exactly the error that an independent
model of the call predicts from the arguments (binding, then conversion of
``img`` and of the five numbers in parameter order, then validation in its own
order). In both cases the arguments are left as they were: same contents, same
flags, same reference counts.

The model is in ``call_model.py``, the strategies that build the calls in
``call_strategies.py``. ``VARNELLE_HYPOTHESIS_PROFILE=thorough`` runs a long
randomised search; the default is a fixed, derandomised budget suitable for
every CI run.
"""

from __future__ import annotations

import contextlib
import copy
import gc
import math
import sys
import warnings

import numpy as np
import pytest
from hypothesis import event, example, given, settings

from call_model import DEFAULTS, Failure, predict
from call_strategies import READONLY_MAP, FloatAsSubclass, FloatSub, Impostor, IndexAsBool, IntSub, LyingArray, calls
from varnelle import monochrome

HAS_NOTES = sys.version_info >= (3, 11)


@pytest.mark.parametrize(
    "args, kwargs, kind, message",
    [
        ((), {}, TypeError, "monochrome() missing 1 required positional argument: 'img'"),
        ((None,) * 7, {"x": 1}, TypeError, "monochrome() takes from 1 to 6 positional arguments but 7 were given"),
        ((None, 3), {"blur_n": 3}, TypeError, "monochrome() got multiple values for argument 'blur_n'"),
        ((None,), {"Blur_n": 3}, TypeError, "monochrome() got an unexpected keyword argument 'Blur_n'"),
        ((np.zeros((2, 2)),), {}, TypeError, "'ndarray' object is not an instance of 'ndarray'"),
        ((np.zeros((1, 1, 4), np.uint8),), {"blur_n": 5000}, ValueError, "expected an (H, W, 3) array, got 4 channels"),
        ((np.zeros((1, 1, 4), np.uint8),), {"blur_n": -1}, OverflowError, "can't convert negative int to unsigned"),
        ((np.zeros((1, 1, 3), np.uint8),), {"blur_n": 2**64 - 1}, ValueError,
         "blur_n must be <= 1024, got 18446744073709551615"),
        ((np.zeros((1, 1, 3), np.uint8),), {"window_radius": 0, "min_prominence": math.nan}, ValueError,
         "window_radius must be in 1..256, got 0"),
        ((np.zeros((1, 1, 3), np.uint8),), {"percentage": -0.0000001}, ValueError,
         "percentage must be a finite ratio >= 0, got -0.0000001"),
        ((np.zeros((1, 1, 3), np.uint8),), {"min_prominence": -math.inf}, ValueError,
         "min_prominence must be a finite percentage >= 0, got -inf"),
        ((np.zeros((1, 1, 3), np.uint8),), {"percentage": 3.0j}, TypeError, "must be real number, not complex"),
    ],
)
def test_model_agrees_with_the_documented_messages(args, kwargs, kind, message):
    """The model is anchored to the documented texts, so module and model cannot drift together."""
    predicted = predict(args, kwargs)
    assert isinstance(predicted, Failure)
    assert (predicted.kind, predicted.message) == (kind, message)


# ------------------------------------------------------------------ the test


def snapshot(obj):
    """What must not change: an array's bytes, flags, shape and strides; a container's contents;
    any other object's attributes."""
    if issubclass(type(obj), np.ndarray):
        raw = np.ndarray.view(obj, np.ndarray)
        return (raw.tobytes(), raw.shape, raw.strides, raw.dtype, raw.flags.writeable)
    if type(obj) in (list, tuple, dict, bytearray):
        return copy.deepcopy(obj)
    return type(obj), dict(getattr(obj, "__dict__", {}))


def is_shared_singleton(obj) -> bool:
    return obj is None or type(obj) is bool or (type(obj) is int and -5 <= obj <= 256)


def plain_copy(img) -> np.ndarray:
    """The same logical image as a plain C-ordered ndarray, read without the subclass's methods."""
    return np.ndarray.copy(np.ndarray.view(img, np.ndarray), order="C")


@given(calls())
@settings(settings.get_profile("varnelle-fuzz"))
@example(((np.zeros((2, 2, 3), np.uint8), 1024, 255, -0.0, 1, 0.0), {}))
@example(((np.zeros((0, 5, 3), np.uint8),), {"percentage": 1e308}))
@example(((), {"img": np.zeros((2, 2, 3), np.uint8), "blur_n": 2**64}))
@example(((None,), {"blur_n\udcff": 1}))
@example(((np.zeros((3, 3, 3), np.uint8), IndexAsBool()), {}))
@example(((np.zeros((3, 3, 3), np.uint8),), {"percentage": FloatAsSubclass(), "min_prominence": FloatSub(1.0)}))
@example(((np.zeros((3, 3, 3), np.uint8), IntSub(2), IntSub(3)), {"percentage": IntSub(1)}))
@example(((np.zeros((3, 3, 3), np.uint8).view(LyingArray),), {}))
@example(((np.zeros((4, 4), np.float64).view(LyingArray),), {}))
@example(((Impostor(),), {}))
@example(((np.frombuffer(READONLY_MAP, np.uint8, count=300).reshape(10, 10, 3),), {"blur_n": 0}))
def test_any_arguments(call):
    args, kwargs = call
    arguments = [*args, *kwargs.values()]
    with warnings.catch_warnings():
        # Deprecated protocol results become errors, so both sides must agree on them.
        warnings.simplefilter("error")
        expected = predict(args, kwargs)
        before = [snapshot(a) for a in arguments]
        # Shared singletons (None, booleans, small ints) are referenced from everywhere.
        counted = [a for a in arguments if not is_shared_singleton(a)]
        result = outcome = None
        gc.disable()
        try:
            refs = [sys.getrefcount(a) for a in counted]
            try:
                result = monochrome(*args, **kwargs)
            except BaseException as error:  # noqa: BLE001 - the internal fault is a BaseException too
                outcome = (type(error), str(error), error.args, getattr(error, "__notes__", None))
                del error
            after_refs = [sys.getrefcount(a) for a in counted]
        finally:
            gc.enable()

    assert after_refs == refs, "an argument's reference count changed"
    assert [snapshot(a) for a in arguments] == before, "an argument was modified"

    if isinstance(expected, Failure):
        event(f"raises {expected.kind.__name__}" + (f" for {expected.note}" if expected.note else ""))
        assert outcome is not None, f"expected {expected.kind.__name__}: {expected.message}, got a result"
        kind, message, exc_args, notes = outcome
        assert (kind, message) == (expected.kind, expected.message)
        if expected.own:
            assert exc_args == (expected.message,)
        if expected.note is None:
            assert notes is None
        elif HAS_NOTES:
            assert notes is not None and notes[-1] == f"while processing '{expected.note}'"
        return

    assert outcome is None, f"expected a result, got {outcome[0].__name__}: {outcome[1]}"
    img = args[0] if args else kwargs["img"]
    plain = plain_copy(img)
    assert type(result) is np.ndarray
    assert result.dtype == np.uint8 and result.shape == plain.shape
    assert result.flags.c_contiguous and result.flags.writeable
    assert not np.shares_memory(result, np.ndarray.view(img, np.ndarray))
    assert np.array_equal(result, monochrome(plain, **expected.values))
    if expected.values == DEFAULTS:
        assert np.array_equal(result, monochrome(plain))
    # Either the image comes back unchanged or every pixel is grey.
    grey = bool(np.all(result[..., 0] == result[..., 1]) and np.all(result[..., 1] == result[..., 2]))
    assert np.array_equal(result, plain) or grey
    event("result: " + ("unchanged" if np.array_equal(result, plain) else "grey"))


# ------------------------------------------------------------------ conversions that change the image


@contextlib.contextmanager
def _in_place_changes_allowed():
    # NumPy 2.5 deprecates assigning an array's shape or dtype in place; user code still
    # does it, and the call must cope when it happens under its feet.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Setting the (shape|dtype) on a NumPy array", DeprecationWarning)
        yield


class Reshaping:
    """An index whose conversion gives the image a new shape in place, as any user code may."""

    def __init__(self, img, shape, value=3):
        self.img, self.shape, self.value = img, shape, value

    def __index__(self):
        with _in_place_changes_allowed():
            self.img.shape = self.shape
        return self.value


@pytest.mark.parametrize(
    "shape",
    [
        (4, 12),
        (2, 2, 2, 2, 3),
        # Would be read as 16 x 3 pixels (144 bytes of a 48-byte array) if the call
        # trusted the dimension count it saw before the conversions.
        (16, 3),
    ],
)
def test_image_reshaped_out_of_three_dimensions_during_conversion(shape):
    img = np.arange(48, dtype=np.uint8).reshape(4, 4, 3)
    with pytest.raises(TypeError) as caught:
        monochrome(img, blur_n=Reshaping(img, shape))
    assert caught.value.args == ("'ndarray' object is not an instance of 'ndarray'",)
    if HAS_NOTES:
        assert caught.value.__notes__ == ["while processing 'img'"]


@pytest.mark.parametrize("shape", [(16, 1, 3), (2, 8, 3), (1, 16, 3)])
def test_image_reshaped_within_three_dimensions_during_conversion(shape):
    """The call reads the array as it is after the conversions: its new shape, all of it."""
    img = np.empty((4, 4, 3), np.uint8)
    img[:2] = (40, 44, 48)
    img[2:] = (200, 190, 180)
    out = monochrome(img, blur_n=Reshaping(img, shape, 0))
    assert img.shape == shape
    assert np.array_equal(out, monochrome(img.copy(), blur_n=0))


class Retyping:
    """An index whose conversion gives the image another dtype of the same item size in place."""

    def __init__(self, img, dtype):
        self.img, self.dtype = img, dtype

    def __index__(self):
        with _in_place_changes_allowed():
            self.img.dtype = self.dtype
        return 3


@pytest.mark.parametrize("dtype", [np.int8, np.bool_])
def test_image_retyped_during_conversion(dtype):
    img = np.zeros((4, 4, 3), np.uint8)
    with pytest.raises(TypeError) as caught:
        monochrome(img, window_radius=Retyping(img, dtype))
    assert caught.value.args == ("'ndarray' object is not an instance of 'ndarray'",)
    if HAS_NOTES:
        assert caught.value.__notes__ == ["while processing 'img'"]


def test_image_reshaped_to_four_channels_during_conversion():
    img = np.zeros((4, 4, 3), np.uint8)
    with pytest.raises(ValueError) as caught:
        monochrome(img, blur_n=Reshaping(img, (4, 3, 4)))
    assert caught.value.args == ("expected an (H, W, 3) array, got 4 channels",)
