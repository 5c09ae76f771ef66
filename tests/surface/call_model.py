"""An independent model of ``monochrome``'s call: from the arguments alone, the
error it must raise (binding, then conversion of ``img`` and of the five numbers
in parameter order, then validation in its own order) or the numbers it must use.

It follows the interpreter's own number protocols (``operator.index``, the float
conversion) and their messages; the fuzz test holds the module to it.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from decimal import Decimal

import numpy as np

NAMES = ("img", "blur_n", "window_radius", "min_prominence", "min_distance", "percentage")
NUMBERS = NAMES[1:]
INTEGERS = frozenset({"blur_n", "window_radius", "min_distance"})
DEFAULTS = {"blur_n": 3, "window_radius": 3, "min_prominence": 0.5, "min_distance": 10, "percentage": 0.22}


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
