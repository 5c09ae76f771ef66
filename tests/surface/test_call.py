"""The monochrome call: binding, conversion, validation, the copy of every
input layout, and the properties of the result array."""

import gc
import sys

import numpy as np
import pytest
from hypothesis import given, strategies as st

from helpers import Boom, Index, RaisingFloat, RaisingIndex, Real, SubArray, colour_noise, two_tone
from varnelle import monochrome

HAS_NOTES = sys.version_info >= (3, 11)
RNG = np.random.default_rng(20261218)


def image(h=4, w=5):
    return colour_noise(RNG, h, w)


IMG = image()


def call_error(*args, **kwargs):
    """Calls monochrome expecting a failure; checks the inputs stayed untouched."""
    arrays = [a for a in (*args, *kwargs.values()) if isinstance(a, np.ndarray)]
    copies = [a.copy() for a in arrays]
    gc.collect()
    gc.disable()  # a collection in between could drop unrelated references to the input
    try:
        refs = [sys.getrefcount(a) for a in arrays]
        try:
            monochrome(*args, **kwargs)
        except BaseException as caught:
            error = caught
        else:
            pytest.fail("monochrome did not raise")
        after = [sys.getrefcount(a) for a in arrays]
    finally:
        gc.enable()
    assert after == refs
    assert all(np.array_equal(a, c) for a, c in zip(arrays, copies))
    return error


def notes(error):
    return getattr(error, "__notes__", None)


def assert_conversion_error(error, kind, message, param):
    """The conversion's own error, with the note that names the parameter."""
    assert type(error) is kind
    assert str(error) == message
    if HAS_NOTES:
        assert notes(error) == [f"while processing '{param}'"]


# --- binding --------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "monochrome() missing 1 required positional argument: 'img'"),
        ((), {"blur_n": 3}, "monochrome() missing 1 required positional argument: 'img'"),
        ((IMG, 1, 2, 3, 4, 5, 6), {}, "monochrome() takes from 1 to 6 positional arguments but 7 were given"),
        # too many positionals wins over an unexpected keyword
        ((IMG, 1, 2, 3, 4, 5, 6, 7), {"bogus": 1},
         "monochrome() takes from 1 to 6 positional arguments but 8 were given"),
        ((IMG, 3), {"blur_n": 3}, "monochrome() got multiple values for argument 'blur_n'"),
        ((IMG,), {"img": IMG}, "monochrome() got multiple values for argument 'img'"),
        ((IMG,), {"Blur_n": 3}, "monochrome() got an unexpected keyword argument 'Blur_n'"),
        ((IMG,), {"blur_n\udcff": 3}, "monochrome() got an unexpected keyword argument 'blur_n\udcff'"),
        ((IMG,), {"blür_n": 3}, "monochrome() got an unexpected keyword argument 'blür_n'"),
        # the first offending keyword decides; later ones are not examined
        ((IMG, 3), {"x": 1, "blur_n": 3}, "monochrome() got an unexpected keyword argument 'x'"),
        ((IMG, 3), {"blur_n": 3, "x": 1}, "monochrome() got multiple values for argument 'blur_n'"),
        # binding comes before any conversion
        ((None,), {"bogus": 1}, "monochrome() got an unexpected keyword argument 'bogus'"),
        ((), {"blur_n": "x"}, "monochrome() missing 1 required positional argument: 'img'"),
    ],
)
def test_binding_errors(args, kwargs, message):
    error = call_error(*args, **kwargs)
    assert type(error) is TypeError
    assert error.args == (message,)
    assert notes(error) is None


def test_every_parameter_binds_by_keyword_in_any_order():
    values = dict(img=IMG, blur_n=0, window_radius=255, min_prominence=0.0, min_distance=1, percentage=0.0)
    expected = monochrome(*values.values())
    for order in (list(values), list(reversed(values)), sorted(values)):
        assert np.array_equal(monochrome(**{k: values[k] for k in order}), expected)
    assert np.array_equal(monochrome(IMG, 0, 255, min_distance=1, percentage=0.0, min_prominence=0.0), expected)


# --- img ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "img, message",
    [
        ([[[0, 0, 0]]], "'list' object is not an instance of 'ndarray'"),
        (None, "'None' is not an instance of 'ndarray'"),
        (b"abc", "'bytes' object is not an instance of 'ndarray'"),
        (np.uint8(3), "'uint8' object is not an instance of 'ndarray'"),
        (np.zeros((4, 3), np.uint8), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((1, 4, 3, 1), np.uint8), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((4, 4, 3), np.float64), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((4, 4, 3), np.int8), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((4, 4, 3), np.uint16), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((4, 4, 3), np.bool_), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((4, 4, 3), np.float32).view(SubArray), "'SubArray' object is not an instance of 'ndarray'"),
        (np.ma.zeros((4, 4, 3), np.float32), "'MaskedArray' object is not an instance of 'ndarray'"),
    ],
)
def test_img_type_errors(img, message):
    error = call_error(img)
    assert type(error) is TypeError
    assert error.args == (message,)
    if HAS_NOTES:
        assert notes(error) == ["while processing 'img'"]


@pytest.mark.parametrize("dtype", [np.uint8, np.ubyte, "B", "u1", ">u1", "<u1", "=u1"])
def test_uint8_equivalent_dtypes_are_accepted(dtype):
    img = IMG.astype(dtype)
    assert np.array_equal(monochrome(img, percentage=0), IMG)


@pytest.mark.parametrize("channels", [0, 1, 2, 4])
def test_channel_count_is_a_value_error(channels):
    error = call_error(np.zeros((3, 3, channels), np.uint8))
    assert type(error) is ValueError
    assert error.args == (f"expected an (H, W, 3) array, got {channels} channels",)
    assert notes(error) is None


# --- numbers: conversion ------------------------------------------------------------------

INT_PARAMS = ["blur_n", "window_radius", "min_distance"]
REAL_PARAMS = ["min_prominence", "percentage"]


@pytest.mark.parametrize("param", INT_PARAMS)
@pytest.mark.parametrize(
    "value, kind, message",
    [
        (-1, OverflowError, "can't convert negative int to unsigned"),
        (-(2**70), OverflowError, "can't convert negative int to unsigned"),
        (2**64, OverflowError, "int too big to convert"),
        (Index(2**64), OverflowError, "int too big to convert"),
        (Index(-5), OverflowError, "can't convert negative int to unsigned"),
        (3.0, TypeError, "'float' object cannot be interpreted as an integer"),
        (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
        ("3", TypeError, "'str' object cannot be interpreted as an integer"),
        (np.float64(3), TypeError, "'numpy.float64' object cannot be interpreted as an integer"),
        (RaisingIndex(), Boom, "no index today"),
    ],
)
def test_integer_conversion_errors(param, value, kind, message):
    assert_conversion_error(call_error(IMG, **{param: value}), kind, message, param)


def test_positional_conversion_carries_the_parameter_note():
    error = call_error(IMG, 3, 3, 0.5, -1)
    assert type(error) is OverflowError
    if HAS_NOTES:
        assert notes(error) == ["while processing 'min_distance'"]


def test_index_returning_non_int_keeps_interpreters_error():
    error = call_error(IMG, blur_n=Index(2.5))
    assert_conversion_error(error, TypeError, "__index__ returned non-int (type float)", "blur_n")


@pytest.mark.parametrize("param", REAL_PARAMS)
@pytest.mark.parametrize(
    "value, kind, message",
    [
        ("0.5", TypeError, "must be real number, not str"),
        (None, TypeError, "must be real number, not NoneType"),
        (1j, TypeError, "must be real number, not complex"),
        (2**1024, OverflowError, "int too large to convert to float"),
        (RaisingFloat(), Boom, "no float today"),
        (Real("x"), TypeError, "Real.__float__ returned non-float (type str)"),
    ],
)
def test_real_conversion_errors(param, value, kind, message):
    assert_conversion_error(call_error(IMG, **{param: value}), kind, message, param)


class NotedError(Exception):
    """An exception whose add_note fails: the original error must still come through."""

    def add_note(self, note):
        raise RuntimeError("no notes here")


class RaisesNoted:
    def __index__(self):
        raise NotedError("original")


def test_failing_add_note_keeps_the_original_exception():
    error = call_error(IMG, blur_n=RaisesNoted())
    assert type(error) is NotedError
    assert error.args == ("original",)
    assert error.__context__ is None


@pytest.mark.parametrize(
    "kwargs, params",
    [
        (dict(blur_n=True), dict(blur_n=1)),
        (dict(blur_n=np.int64(2)), dict(blur_n=2)),
        (dict(window_radius=Index(7)), dict(window_radius=7)),
        (dict(min_distance=np.uint8(12)), dict(min_distance=12)),
        (dict(min_prominence=2), dict(min_prominence=2.0)),
        (dict(min_prominence=Real(0.25)), dict(min_prominence=0.25)),
        (dict(percentage=Index(1)), dict(percentage=1.0)),
        (dict(percentage=np.float32(0.5)), dict(percentage=float(np.float32(0.5)))),
    ],
)
def test_conversions_through_number_protocols(kwargs, params):
    img = two_tone()
    assert np.array_equal(monochrome(img, **kwargs), monochrome(img, **params))


# --- numbers: validation ------------------------------------------------------------------

@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(blur_n=1025), "blur_n must be <= 1024, got 1025"),
        (dict(blur_n=2**64 - 1), "blur_n must be <= 1024, got 18446744073709551615"),
        (dict(window_radius=0), "window_radius must be in 1..256, got 0"),
        (dict(window_radius=256), "window_radius must be in 1..256, got 256"),
        (dict(window_radius=2**63), "window_radius must be in 1..256, got 9223372036854775808"),
        (dict(min_distance=0), "min_distance must be in 1..256, got 0"),
        (dict(min_distance=256), "min_distance must be in 1..256, got 256"),
        (dict(min_prominence=-1), "min_prominence must be a finite percentage >= 0, got -1"),
        (dict(min_prominence=float("nan")), "min_prominence must be a finite percentage >= 0, got NaN"),
        (dict(min_prominence=-float("nan")), "min_prominence must be a finite percentage >= 0, got NaN"),
        (dict(min_prominence=float("inf")), "min_prominence must be a finite percentage >= 0, got inf"),
        (dict(min_prominence=-float("inf")), "min_prominence must be a finite percentage >= 0, got -inf"),
        (dict(min_prominence=-5e-324),
         "min_prominence must be a finite percentage >= 0, got -0." + "0" * 323 + "5"),
        (dict(percentage=-2.5), "percentage must be a finite ratio >= 0, got -2.5"),
        (dict(percentage=-0.0000001), "percentage must be a finite ratio >= 0, got -0.0000001"),
        (dict(percentage=-1e300), "percentage must be a finite ratio >= 0, got -1" + "0" * 300),
        (dict(percentage=-0.1), "percentage must be a finite ratio >= 0, got -0.1"),
        (dict(percentage=-123456.789), "percentage must be a finite ratio >= 0, got -123456.789"),
        # precedence: conversions first, then channels, blur_n, window_radius, min_distance, ...
        (dict(window_radius=0, min_prominence=float("nan")), "window_radius must be in 1..256, got 0"),
        (dict(min_distance=0, min_prominence=-1), "min_distance must be in 1..256, got 0"),
        (dict(blur_n=5000, window_radius=0), "blur_n must be <= 1024, got 5000"),
        (dict(min_prominence=-1, percentage=-1), "min_prominence must be a finite percentage >= 0, got -1"),
    ],
)
def test_validation_errors(kwargs, message):
    error = call_error(IMG, **kwargs)
    assert type(error) is ValueError
    assert error.args == (message,)
    assert notes(error) is None


FOUR = np.zeros((2, 2, 4), np.uint8)


@pytest.mark.parametrize(
    "img, kwargs, kind, message",
    [
        (FOUR, dict(blur_n=5000), ValueError, "expected an (H, W, 3) array, got 4 channels"),
        (FOUR, dict(blur_n=-1), OverflowError, "can't convert negative int to unsigned"),
        (FOUR, dict(percentage="x"), TypeError, "must be real number, not str"),
        (IMG, dict(blur_n=2000, percentage="x"), TypeError, "must be real number, not str"),
        (None, dict(blur_n=-1), TypeError, "'None' is not an instance of 'ndarray'"),
    ],
)
def test_conversion_precedes_validation(img, kwargs, kind, message):
    error = call_error(img, **kwargs)
    assert type(error) is kind
    assert str(error) == message


@given(st.floats(max_value=-0.0, exclude_max=True, allow_nan=False, allow_infinity=False))
def test_negative_doubles_print_shortest_positional(value):
    error = call_error(IMG, percentage=value)
    text = np.format_float_positional(value, unique=True, trim="-")
    assert error.args == (f"percentage must be a finite ratio >= 0, got {text}",)
    assert float(text) == value


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(blur_n=0), dict(blur_n=1024), dict(window_radius=1), dict(window_radius=255),
        dict(min_distance=1), dict(min_distance=255), dict(min_prominence=0.0), dict(min_prominence=-0.0),
        dict(min_prominence=1e308), dict(percentage=0), dict(percentage=-0.0), dict(percentage=1e308),
    ],
)
def test_limit_values_are_accepted(kwargs):
    out = monochrome(IMG, **kwargs)
    assert out.shape == IMG.shape and out.dtype == np.uint8


# --- copy of every layout -----------------------------------------------------------------

def layouts(base):
    """The same logical image in many memory layouts."""
    h, w, _ = base.shape
    big = np.zeros((2 * h, 3 * w, 5), np.uint8)
    strided = big[::2, ::3, 1:4]
    strided[...] = base
    padded = np.zeros((h, w + 3, 3), np.uint8)[:, :w]
    padded[...] = base
    planar = np.ascontiguousarray(base.transpose(2, 0, 1)).transpose(1, 2, 0)
    readonly = base.copy()
    readonly.flags.writeable = False
    unaligned_buffer = np.zeros(base.size + 1, np.uint8)[1:].reshape(base.shape)
    unaligned_buffer[...] = base
    # Four bytes per pixel, as decoders and RGBA arrays hold them: copied a row at a time.
    rgba = np.full((h, w, 4), 77, np.uint8)
    rgba[..., :3] = base
    rgba_flipped = np.full((h, w, 4), 77, np.uint8)
    rgba_flipped[::-1, :, :3] = base
    return {
        "c-order": base.copy(),
        "fortran": np.asfortranarray(base),
        "reversed-rows": base[::-1].copy()[::-1],
        "reversed-all": base[::-1, ::-1, ::-1].copy()[::-1, ::-1, ::-1],
        "strided": strided,
        "padded-rows": padded,
        "planar": planar,
        "readonly": readonly,
        "subclass": base.copy().view(SubArray),
        "offset-buffer": unaligned_buffer,
        "matrix-of-bytes": np.frombuffer(base.tobytes(), np.uint8).reshape(base.shape),
        "rgba-view": rgba[..., :3],
        "rgba-view-reversed-rows": rgba_flipped[::-1, :, :3],
    }


@pytest.mark.parametrize("name", list(layouts(two_tone())))
@pytest.mark.parametrize("base", [two_tone(), image(7, 9)], ids=["neutral", "colour"])
def test_every_layout_gives_the_c_ordered_result(base, name):
    img = layouts(base)[name]
    assert np.array_equal(img, base)
    refs = sys.getrefcount(img)
    before = img.copy()
    out = monochrome(img)
    assert np.array_equal(out, monochrome(np.ascontiguousarray(base)))
    assert np.array_equal(img, before)
    assert sys.getrefcount(img) == refs
    assert not np.shares_memory(out, img)


# Each view ends on the last byte of a page whose successor is unmapped: a copy that reads
# one byte past the view's last pixel faults. Run in a child, so that a fault fails the test.
_GUARDED_COPY = r"""
import ctypes, mmap, sys
import numpy as np
import varnelle

libc = ctypes.CDLL(None, use_errno=True)
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
page = mmap.PAGESIZE
region = mmap.mmap(-1, 2 * page)
address = ctypes.addressof(ctypes.c_char.from_buffer(region))
assert libc.mprotect(address + page, page, 0) == 0  # PROT_NONE
memory = np.frombuffer(region, np.uint8, count=page)
rng = np.random.default_rng(5)
for offset in (0, 1):  # rgbx[..., :3] and xrgb[..., 1:]
    for width in range(1, 10):
        for height in (1, 3):
            # Four-byte groups from `start`, the view's last byte the page's last one.
            start = page - 3 - offset - (height * width - 1) * 4
            view = np.lib.stride_tricks.as_strided(
                memory[start + offset :], shape=(height, width, 3), strides=(width * 4, 4, 1)
            )
            view[...] = rng.integers(0, 256, view.shape, dtype=np.uint8)
            assert view[-1:, -1:, -1:].ctypes.data == address + page - 1
            expected = varnelle.monochrome(np.ascontiguousarray(view))
            assert np.array_equal(varnelle.monochrome(view), expected), (offset, width, height)
print("ok")
"""


@pytest.mark.parametrize(
    "setting",
    [{}, {"VARNELLE_NUM_THREADS": "2", "VARNELLE_PARALLEL_FROM": "0"}],
    ids=["calling thread", "pool"],
)
def test_four_byte_pixel_views_read_nothing_past_their_last_pixel(setting):
    import os
    import subprocess

    env = {k: v for k, v in os.environ.items() if not k.startswith("VARNELLE_")} | setting
    done = subprocess.run([sys.executable, "-c", _GUARDED_COPY], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", (done.returncode, done.stderr[-2000:])


@pytest.mark.parametrize(
    "shape, view",
    [
        ((5, 6, 3), lambda a: np.broadcast_to(a[:1, :1], a.shape)),  # zero strides everywhere
        ((5, 6, 3), lambda a: np.broadcast_to(a[:1], a.shape)),      # zero row stride
        ((5, 6, 3), lambda a: np.broadcast_to(a[:, :1], a.shape)),   # zero column stride
    ],
)
def test_zero_strides(shape, view):
    img = view(image(*shape[:2]))
    assert 0 in img.strides
    assert np.array_equal(monochrome(img), monochrome(np.ascontiguousarray(img)))


def test_unchanged_image_is_equal_to_its_input():
    img = image(16, 16)  # random colour noise is not neutral
    assert np.array_equal(monochrome(img), img)


# --- the result ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "img",
    [two_tone(), image(3, 2), image(1, 1), two_tone().view(SubArray), np.asfortranarray(two_tone())],
    ids=["neutral", "colour", "one-pixel", "subclass", "fortran"],
)
def test_result_array_properties(img):
    out = monochrome(img)
    h, w, _ = img.shape
    assert type(out) is np.ndarray
    assert out.dtype == np.uint8 and out.shape == img.shape
    assert out.strides == (3 * w, 3, 1)
    assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata is False
    assert out.base is not None and not isinstance(out.base, np.ndarray) and out.base is not img
    assert not np.shares_memory(out, img)
    out[...] = 7  # really writeable, and writing does not reach the input
    assert not (img == 7).all()


def test_results_are_independent():
    img = two_tone()
    a, b = monochrome(img), monochrome(img)
    assert not np.shares_memory(a, b)
    a[...] = 0
    assert np.array_equal(b, monochrome(img))


def test_owner_type_is_internal():
    owner_type = type(monochrome(IMG).base)
    with pytest.raises(TypeError):
        owner_type()


def test_result_survives_the_loss_of_its_array():
    view = monochrome(two_tone())[3:5, 2:4]
    expected = monochrome(two_tone())[3:5, 2:4].copy()
    assert np.array_equal(view, expected)


@pytest.mark.parametrize("shape", [(0, 5, 3), (5, 0, 3), (0, 0, 3)])
@pytest.mark.parametrize("layout", [np.ascontiguousarray, np.asfortranarray])
def test_empty_images(shape, layout):
    img = layout(np.zeros(shape, np.uint8))
    refs = sys.getrefcount(img)
    out = monochrome(img)
    assert type(out) is np.ndarray and out.shape == shape and out.dtype == np.uint8
    assert out.strides == (0, 0, 0)
    assert out.flags.c_contiguous and out.flags.writeable
    assert out.size == 0 and out.__array_interface__["data"][0] != 0
    assert sys.getrefcount(img) == refs


def test_success_leaves_reference_count_and_contents():
    img = two_tone()
    before = img.copy()
    refs = sys.getrefcount(img)
    for _ in range(50):
        monochrome(img)
    assert sys.getrefcount(img) == refs
    assert np.array_equal(img, before)


def test_call_takes_no_lasting_reference_to_arguments():
    values = [Index(3), Real(0.5), Index(10), Real(0.22)]
    refs = [sys.getrefcount(v) for v in values]
    monochrome(IMG, values[0], 3, values[1], values[2], values[3])
    assert [sys.getrefcount(v) for v in values] == refs
