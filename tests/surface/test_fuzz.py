"""Arbitrary arguments thrown at ``monochrome``.

Every call either returns the array that the same numbers give on a plain
C-ordered copy of the image, or raises exactly the error that an independent
model of the call predicts from the arguments (binding, then conversion of
``img`` and of the five numbers in parameter order, then validation in its own
order). In both cases the arguments are left as they were: same contents, same
flags, same reference counts.

``VARNELLE_HYPOTHESIS_PROFILE=thorough`` runs a long randomised search; the
default is a fixed, derandomised budget suitable for every CI run.
"""

from __future__ import annotations

import copy
import fractions
import gc
import math
import mmap
import os
import sys
import tempfile
import warnings
from dataclasses import dataclass, field
from decimal import Decimal

import numpy as np
import pytest
from hypothesis import HealthCheck, event, example, given, settings
from hypothesis import strategies as st

from varnelle import monochrome

HAS_NOTES = sys.version_info >= (3, 11)
NAMES = ("img", "blur_n", "window_radius", "min_prominence", "min_distance", "percentage")
NUMBERS = NAMES[1:]
INTEGERS = frozenset({"blur_n", "window_radius", "min_distance"})
DEFAULTS = {"blur_n": 3, "window_radius": 3, "min_prominence": 0.5, "min_distance": 10, "percentage": 0.22}

_PROFILES = {
    "default": settings(
        max_examples=1500,
        derandomize=True,
        database=None,
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    ),
    "thorough": settings(
        max_examples=20000,
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    ),
}
FUZZ = _PROFILES[os.environ.get("VARNELLE_HYPOTHESIS_PROFILE", "default")]


def _sanitized() -> bool:
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


if _sanitized() and FUZZ.max_examples > 500:
    # Every call runs several times slower under AddressSanitizer.
    FUZZ = settings(FUZZ, max_examples=500)


# ------------------------------------------------------------------ argument objects


class Boom(Exception):
    pass


class Index:
    """Only the index protocol; ``__index__`` returns whatever it was given."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class Real:
    """Only the float protocol; ``__float__`` returns whatever it was given."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"Real({self.value!r})"


class Both:
    """Index and float protocols with different answers."""

    def __init__(self, index, real):
        self.index, self.real = index, real

    def __index__(self):
        return self.index

    def __float__(self):
        return self.real

    def __repr__(self):
        return f"Both({self.index!r}, {self.real!r})"


class RaisingIndex:
    def __index__(self):
        raise Boom("index refused")


class RaisingFloat:
    def __float__(self):
        raise Boom("float refused")


class IntSub(int):
    """An int subclass: read as an int for the integers, through its own __float__ for the doubles."""

    def __index__(self):
        raise Boom("IntSub.__index__ must not be called")

    def __float__(self):
        raise Boom("IntSub.__float__ refused")


class FloatSub(float):
    """A float subclass: its value is read directly, its __float__ never called."""

    def __float__(self):
        raise Boom("FloatSub.__float__ must not be called")


class PlainFloatSub(float):
    pass


class IndexAsBool:
    def __index__(self):
        return True


class FloatAsSubclass:
    def __float__(self):
        return PlainFloatSub(0.75)


class HasArray:
    """Convertible by np.asarray, but not an ndarray."""

    def __array__(self, dtype=None, copy=None):
        return np.zeros((2, 2, 3), np.uint8)


class Renamed:
    __qualname__ = "Outer.Renamed"


def make_local_class():
    class Local:
        pass

    return Local()


class Impostor:
    """Claims to be an ndarray through __class__; its real type is not one."""

    @property
    def __class__(self):
        return np.ndarray


class SubArray(np.ndarray):
    pass


class LyingArray(np.ndarray):
    """Reports a different shape, dtype and contents to Python code; the module reads the array itself."""

    @property
    def ndim(self):
        return 3

    @property
    def shape(self):
        return (1, 1, 3)

    @property
    def dtype(self):
        return np.dtype(np.uint8)

    def __getitem__(self, key):
        raise Boom("LyingArray.__getitem__")

    def __array__(self, dtype=None, copy=None):
        raise Boom("LyingArray.__array__")

    def __repr__(self):
        return f"LyingArray({np.ndarray.view(self, np.ndarray)!r})"


# ------------------------------------------------------------------ the model of the call


def tp_name(t: type) -> str:
    """The interpreter's internal name of a type, as its own conversion errors print it."""
    if t.__flags__ & (1 << 9) or t.__module__ == "builtins":  # heap type, or a builtin
        return t.__name__
    return f"{t.__module__}.{t.__name__}"


def as_index(value) -> int:
    """The index protocol (operator.index)."""
    t = type(value)
    if isinstance(value, int):
        return int.__index__(value)
    if not hasattr(t, "__index__"):
        raise TypeError(f"'{tp_name(t)}' object cannot be interpreted as an integer")
    result = t.__index__(value)
    if type(result) is int:
        return result
    if isinstance(result, int):
        raise DeprecationWarning(
            f"__index__ returned non-int (type {tp_name(type(result))}).  The ability to return an "
            "instance of a strict subclass of int is deprecated, and may be removed in a future "
            "version of Python."
        )
    raise TypeError(f"__index__ returned non-int (type {tp_name(type(result))})")


def as_u64(value) -> int:
    """An int (or int subclass) as it is; anything else through the index protocol; then 0..2**64-1."""
    number = int.__index__(value) if isinstance(value, int) else as_index(value)
    if number < 0:
        raise OverflowError("can't convert negative int to unsigned")
    if number >= 2**64:
        raise OverflowError("int too big to convert")
    return number


def as_double(value) -> float:
    """A float (or subclass) as it is; else its __float__, else its __index__."""
    t = type(value)
    if isinstance(value, float):
        return float.__float__(value)
    if hasattr(t, "__float__"):
        result = t.__float__(value)
        if type(result) is float:
            return result
        if isinstance(result, float):
            raise DeprecationWarning(
                f"{tp_name(t)}.__float__ returned non-float (type {tp_name(type(result))}).  The "
                "ability to return an instance of a strict subclass of float is deprecated, and may "
                "be removed in a future version of Python."
            )
        raise TypeError(f"{tp_name(t)}.__float__ returned non-float (type {tp_name(type(result))})")
    if hasattr(t, "__index__"):
        return float(as_index(value))  # OverflowError beyond the double range
    raise TypeError(f"must be real number, not {tp_name(t)}")


def shortest_fixed(value: float) -> str:
    """Shortest round-trip digits, fixed notation, no trailing zeros or point."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    text = format(Decimal(repr(value)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def raw_ndim(img) -> int:
    return np.ndarray.ndim.__get__(img)


def raw_shape(img) -> tuple:
    return np.ndarray.shape.__get__(img)


def is_rgb8_array(img) -> bool:
    return (
        issubclass(type(img), np.ndarray)  # the object's real type, whatever __class__ claims
        and raw_ndim(img) == 3
        and np.ndarray.dtype.__get__(img) == np.dtype(np.uint8)
    )


@dataclass
class Failure:
    kind: type
    message: str
    note: str | None = None  # the parameter named by the conversion note
    own: bool = True  # created by the module itself: the message is its only argument


@dataclass
class Success:
    values: dict = field(default_factory=dict)


def predict(args: tuple, kwargs: dict) -> Failure | Success:
    """What monochrome(*args, **kwargs) must do, derived from the arguments alone."""
    if len(args) > 6:
        return Failure(TypeError, f"monochrome() takes from 1 to 6 positional arguments but {len(args)} were given")
    slots = dict(zip(NAMES, args))
    for name, value in kwargs.items():
        if name not in NAMES:
            return Failure(TypeError, f"monochrome() got an unexpected keyword argument '{name}'")
        if name in slots:
            return Failure(TypeError, f"monochrome() got multiple values for argument '{name}'")
        slots[name] = value
    if "img" not in slots:
        return Failure(TypeError, "monochrome() missing 1 required positional argument: 'img'")

    img = slots["img"]
    if not is_rgb8_array(img):
        if img is None:
            return Failure(TypeError, "'None' is not an instance of 'ndarray'", note="img")
        return Failure(TypeError, f"'{type(img).__qualname__}' object is not an instance of 'ndarray'", note="img")

    values = {}
    for name in NUMBERS:
        if name not in slots:
            values[name] = DEFAULTS[name]
            continue
        try:
            values[name] = as_u64(slots[name]) if name in INTEGERS else as_double(slots[name])
        except Exception as error:  # noqa: BLE001 - whatever the protocol raised is the prediction
            return Failure(type(error), str(error), note=name, own=False)

    channels = raw_shape(img)[2]
    if channels != 3:
        return Failure(ValueError, f"expected an (H, W, 3) array, got {channels} channels")
    if values["blur_n"] > 1024:
        return Failure(ValueError, f"blur_n must be <= 1024, got {values['blur_n']}")
    for name in ("window_radius", "min_distance"):
        if not 1 <= values[name] <= 255:
            return Failure(ValueError, f"{name} must be in 1..256, got {values[name]}")
    for name, what in (("min_prominence", "percentage"), ("percentage", "ratio")):
        if not (math.isfinite(values[name]) and values[name] >= 0):
            return Failure(ValueError, f"{name} must be a finite {what} >= 0, got {shortest_fixed(values[name])}")
    return Success(values)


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


# ------------------------------------------------------------------ strategies

BOUND_INTS = [
    0, 1, 2, 3, 10, 254, 255, 256, 257, 1023, 1024, 1025, 2**31, 2**32, 2**63 - 1, 2**63,
    2**64 - 1, 2**64, 2**64 + 1, 2**100, -1, -2, -(2**63), -(2**64), -(2**100),
]
SPECIAL_FLOATS = [
    0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, -2.2250738585072014e-308, 1e-300,
    0.22, 0.5, 1.0, 100.0, 1e300, 1.7976931348623157e308, -1.0, -2.5, -1e-7, -1e300,
    math.nan, -math.nan, math.inf, -math.inf,
]

ints = st.one_of(st.sampled_from(BOUND_INTS), st.integers(-3, 300), st.integers())
floats = st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats(0, 100), st.floats())
np_ints = st.one_of(
    st.integers(-(2**63), 2**63 - 1).map(np.int64),
    st.integers(0, 2**64 - 1).map(np.uint64),
    st.integers(0, 255).map(np.uint8),
    st.integers(-128, 127).map(np.int8),
    st.sampled_from([np.True_, np.False_]),
)
def float32(value):
    with np.errstate(over="ignore"):  # large doubles become inf, as intended
        return np.float32(value)


np_floats = st.one_of(
    floats.map(np.float64),
    floats.map(float32),
    st.floats(width=16).map(np.float16),
    floats.map(np.longdouble),
)
odd_objects = st.sampled_from(
    [
        None, "3", "0.5", b"3", [3], (3,), {}, 1j, complex(0.5, 0), True, False,
        Decimal("2.5"), Decimal("-0"), Decimal("NaN"), Decimal("sNaN"), Decimal("1e400"),
        fractions.Fraction(1, 3), object(), RaisingIndex(), RaisingFloat(), IntSub(5), IntSub(-1),
        FloatSub(0.5), FloatSub(-1.0), IndexAsBool(), FloatAsSubclass(), Index("x"), Index(2.5),
        Index(None), Real("x"), Real(1), Real(None), Both(5, 0.5), Both(-1, -1.0),
        np.array(3), np.array(0.25), np.array([7]), np.array([0.5]), np.array([1, 2]),
    ]
)
any_number = st.one_of(
    ints,
    floats,
    ints.map(Index),
    floats.map(Real),
    np_ints,
    np_floats,
    st.builds(Both, ints, floats),
    odd_objects,
)

# Values each parameter accepts, in the many forms that convert to them.
_accepted_ints = {
    "blur_n": st.one_of(st.sampled_from([0, 1, 2, 3, 1024]), st.integers(0, 1024)),
    "window_radius": st.one_of(st.sampled_from([1, 2, 3, 5, 255]), st.integers(1, 255)),
    "min_distance": st.one_of(st.sampled_from([1, 5, 10, 20, 255]), st.integers(1, 255)),
}
_accepted_reals = {
    "min_prominence": st.one_of(st.sampled_from([0.0, -0.0, 0.5, 1.0, 5e-324]), st.floats(0, 20)),
    "percentage": st.one_of(st.sampled_from([0.0, -0.0, 0.22, 0.5, 1e308]), st.floats(0, 2)),
}
accepted = {
    **{
        name: st.one_of(
            values, values.map(Index), values.map(np.int64), values.map(IntSub), values.map(lambda v: Both(v, -1.0))
        )
        for name, values in _accepted_ints.items()
    },
    **{
        name: st.one_of(
            values, values.map(Real), values.map(np.float64), values.map(FloatSub), values.map(lambda v: Both(-1, v)),
            values.map(lambda v: fractions.Fraction(v)),
        )
        for name, values in _accepted_reals.items()
    },
}


@st.composite
def number_value(draw, name):
    """Mostly a value the parameter accepts, else anything at all."""
    return draw(accepted[name] if draw(st.integers(0, 99)) < 85 else any_number)


# A few kilobytes of an OS-level read-only mapping: a write to an array over it
# would crash the process instead of silently changing the data.
_READONLY_FILE = tempfile.TemporaryFile()
_READONLY_FILE.write(np.random.default_rng(7).integers(0, 256, 1 << 14, dtype=np.uint8).tobytes())
_READONLY_FILE.flush()
READONLY_MAP = mmap.mmap(_READONLY_FILE.fileno(), 1 << 14, prot=mmap.PROT_READ)
_READONLY_FILE.close()  # the mapping stays


@st.composite
def pixel_content(draw, shape):
    """uint8 content of `shape`: noise, a few tones with a colour cast (often neutral), or flat."""
    kind = draw(st.sampled_from(["noise", "tones", "flat"]))
    n = math.prod(shape)
    if kind == "flat" or n == 0:
        return np.full(shape, draw(st.integers(0, 255)), np.uint8)
    if kind == "noise":
        seed = draw(st.integers(0, 2**32 - 1))
        return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)
    tones = draw(st.lists(st.integers(0, 255), min_size=1, max_size=3))
    cast = draw(st.tuples(*[st.integers(-8, 8)] * 3))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    rgb = len(shape) > 0 and shape[-1] == 3
    pixels = n // 3 if rgb else n
    levels = np.array(tones)[rng.integers(0, len(tones), pixels)]
    flat = np.clip(levels[:, None] + np.array(cast)[None, :], 0, 255).astype(np.uint8)
    return (flat if rgb else flat[:, 0]).reshape(shape)


@st.composite
def uint8_arrays(draw):
    """uint8 arrays of many shapes (mostly (H, W, 3)), in every memory layout."""
    ndim = draw(st.sampled_from([3] * 20 + [0, 1, 2, 4, 5]))
    if ndim == 3:
        big = draw(st.booleans())
        side = st.integers(0, 40) if big else st.integers(0, 6)
        shape = (draw(side), draw(side), draw(st.sampled_from([3] * 8 + [0, 1, 2, 4])))
    else:
        shape = tuple(draw(st.lists(st.integers(0, 4), min_size=ndim, max_size=ndim)))
    base = draw(pixel_content(shape))
    layout = draw(
        st.sampled_from(
            ["c", "fortran", "reversed", "strided", "permuted", "readonly", "frombuffer",
             "os-readonly", "broadcast", "odd-strides", "subclass", "lying", "masked"]
        )
    )
    axes = list(range(ndim))
    if layout == "c" or (layout == "permuted" and not ndim):
        return base.copy()
    if layout == "fortran":
        return np.asfortranarray(base)
    if layout == "reversed":
        flip = tuple(draw(st.lists(st.sampled_from(axes), unique=True))) if axes else ()
        return np.flip(np.flip(base, flip).copy(), flip)
    if layout == "strided":
        steps = [draw(st.integers(1, 3)) for _ in axes]
        offsets = [draw(st.integers(0, 2)) for _ in axes]
        big = np.zeros([o + s * n + 1 for o, s, n in zip(offsets, steps, shape)], np.uint8)
        view = big[(*(slice(o, o + s * n, s) for o, s, n in zip(offsets, steps, shape)), ...)]
        view[...] = base
        return view
    if layout == "permuted" and ndim:
        perm = draw(st.permutations(axes))
        return np.ascontiguousarray(base.transpose(perm)).transpose(np.argsort(perm))
    if layout == "readonly":
        out = base.copy()
        out.flags.writeable = False
        return out
    if layout == "frombuffer":
        return np.frombuffer(base.tobytes(), np.uint8).reshape(shape)
    if layout == "os-readonly":
        n = base.size
        offset = draw(st.integers(0, READONLY_MAP.size() - n))
        return np.frombuffer(READONLY_MAP, np.uint8, count=n, offset=offset).reshape(shape)
    if layout == "broadcast":
        keep = [draw(st.booleans()) for _ in axes]
        small = base[tuple(slice(None) if k else slice(0, min(1, n)) for k, n in zip(keep, shape))]
        return np.broadcast_to(small, shape)
    if layout == "odd-strides":
        # Axes of length 0 or 1 are never stepped along: any stride is valid there.
        strides = [
            draw(st.integers(-(2**40), 2**40)) if n <= 1 else s
            for n, s in zip(shape, base.strides)
        ]
        if base.size == 0:
            strides = [draw(st.integers(-(2**40), 2**40)) for _ in axes]
        return np.lib.stride_tricks.as_strided(base, shape, strides)
    if layout == "subclass":
        return base.copy().view(SubArray)
    if layout == "lying":
        return base.copy().view(LyingArray)
    mask = np.random.default_rng(draw(st.integers(0, 99))).integers(0, 2, shape).astype(bool)
    return np.ma.masked_array(base.copy(), mask=mask)


OTHER_DTYPES = [
    np.bool_, np.int8, np.int16, np.uint16, ">u2", np.int32, np.uint32, np.int64, np.uint64,
    np.float16, np.float32, np.float64, ">f8", np.longdouble, np.complex64, np.complex128,
    "S1", "U1", "V1", "V3", "O", "M8[s]", "m8[ns]", [("r", "u1"), ("g", "u1"), ("b", "u1")],
    [("v", "u1")], np.dtype("u1", metadata={"unit": "count"}), ">u1", "<u1", "=u1", "B",
]


@st.composite
def other_dtype_arrays(draw):
    """Arrays of every other dtype (and uint8 spelled differently), some of them 3-dimensional."""
    dtype = np.dtype(draw(st.sampled_from(OTHER_DTYPES)))
    ndim = draw(st.sampled_from([3, 3, 3, 0, 1, 2, 4]))
    shape = tuple(draw(st.lists(st.integers(0, 4), min_size=ndim, max_size=ndim)))
    if ndim == 3 and draw(st.booleans()):
        shape = shape[:2] + (3,)
    out = np.zeros(shape, dtype)
    if dtype.kind == "u" and dtype.itemsize == 1 and out.size:
        out[...] = draw(pixel_content(shape))
    return np.asfortranarray(out) if draw(st.booleans()) else out


with warnings.catch_warnings():
    warnings.simplefilter("ignore", PendingDeprecationWarning)  # np.matrix is deprecated, not gone
    A_MATRIX = np.matrix([[1, 2, 3]], np.uint8)

non_arrays = st.one_of(
    st.sampled_from(
        [None, 0, 3.5, "img", b"\x00\x00\x00", bytearray(3), (), {}, object(), np.uint8(3),
         np.float64(1.0), np.ma.masked, HasArray(), Renamed(), make_local_class(), memoryview(b"abc"),
         A_MATRIX, range(3), Impostor()]
    ),
    st.builds(lambda a: a.tolist(), uint8_arrays()),
)

@st.composite
def images(draw):
    """Mostly uint8 arrays (in any layout), else arrays of other dtypes or no array at all."""
    roll = draw(st.integers(0, 99))
    return draw(uint8_arrays() if roll < 75 else other_dtype_arrays() if roll < 88 else non_arrays)

BOGUS_NAMES = ["Blur_n", "img ", "blur", "x", "", "blur_n\udcff", "blür_n", "percentage_", "IMG", "self"]


@st.composite
def calls(draw):
    """(args, kwargs): each parameter positional, by keyword or left out, keywords in any order,
    sometimes one positional too many, an unknown keyword or a parameter given twice."""
    values = {"img": draw(images())}
    for name in NUMBERS:
        values[name] = draw(number_value(name))
    positional = draw(st.integers(0, 6))
    args = [values[name] for name in NAMES[:positional]]
    if draw(st.integers(0, 19)) == 0:
        args += draw(st.lists(any_number, min_size=1, max_size=2))
    keywords = [name for name in NAMES[positional:] if draw(st.sampled_from(["keyword", "keyword", "omit"])) == "keyword"]
    keywords = list(draw(st.permutations(keywords)))
    if draw(st.integers(0, 14)) == 0:
        extra = draw(st.sampled_from(BOGUS_NAMES + list(NAMES[:positional] or ["img"])))
        if extra not in keywords:
            keywords.insert(draw(st.integers(0, len(keywords))), extra)
    kwargs = {name: values.get(name, values["blur_n"]) for name in keywords}
    return tuple(args), kwargs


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
@FUZZ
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


class Reshaping:
    """An index whose conversion gives the image a new shape in place, as any user code may."""

    def __init__(self, img, shape, value=3):
        self.img, self.shape, self.value = img, shape, value

    def __index__(self):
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
