"""Hypothesis strategies for the fuzz test: calls of ``monochrome`` with arbitrary
arguments, and the odd objects they are made of.

Most values are ones the parameter accepts, in the many forms that convert to
them; the rest is anything at all. Images are mostly uint8 arrays in every
memory layout, else arrays of other dtypes, or no array at all.
"""

from __future__ import annotations

import fractions
import math
import mmap
import tempfile
import warnings
from decimal import Decimal

import numpy as np
from hypothesis import strategies as st

from call_model import NAMES, NUMBERS
from helpers import Boom, Index, RaisingFloat, RaisingIndex, Real, SubArray

# ------------------------------------------------------------------ argument objects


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
