"""Random test inputs built once and drawn two ways.

A builder takes a *source* and calls on it the ``random.Random`` methods that
``DrawSource`` offers. With a ``SeededSource`` (a seeded ``random.Random``) it
gives the same inputs on every run: fixed batches, and the explicit examples
of the ``@given`` tests. With a ``DrawSource`` every call is a Hypothesis draw,
so that a failing input shrinks towards a small one.

Bulk content (thousands of pixels or bytes) comes from ``source.bulk()``, a
``random.Random``: the seeded source itself, or one seeded by a single draw,
so that it costs one draw however large it is.
"""

from __future__ import annotations

import random
from collections.abc import Callable, Iterable, Sequence
from typing import Any

from hypothesis import example
from hypothesis import strategies as st


class SeededSource(random.Random):
    """A seeded ``random.Random``; its bulk content continues the same stream."""

    def bulk(self) -> random.Random:
        return self


class DrawSource:
    """The ``random.Random`` methods the builders use, each one a Hypothesis draw."""

    def __init__(self, draw):
        self.draw = draw

    def randrange(self, start: int, stop: int | None = None) -> int:
        if stop is None:
            start, stop = 0, start
        return self.draw(st.integers(start, stop - 1))

    def randint(self, a: int, b: int) -> int:
        return self.draw(st.integers(a, b))

    def choice(self, seq: Sequence):
        return self.draw(st.sampled_from(seq))

    def sample(self, population: Sequence, k: int) -> list:
        return self.draw(st.lists(st.sampled_from(population), min_size=k, max_size=k, unique=True))

    def random(self) -> float:
        return self.draw(st.floats(0.0, 1.0, exclude_max=True))

    def uniform(self, a: float, b: float) -> float:
        return self.draw(st.floats(a, b, allow_nan=False, allow_infinity=False))

    def bulk(self) -> random.Random:
        return random.Random(self.draw(st.integers(0, 2**64 - 1)))


def drawn(build: Callable[..., Any], *args: Any) -> st.SearchStrategy:
    """The inputs ``build(source, *args)`` makes from Hypothesis draws."""

    @st.composite
    def strategy(draw):
        return build(DrawSource(draw), *args)

    return strategy()


def seeded(build: Callable[..., Any]) -> Callable[[int], Any]:
    """``seed -> build(SeededSource(seed))``: the inputs of a fixed batch."""
    return lambda seed: build(SeededSource(seed))


def replaying(make: Callable[[int], Any], seeds: Iterable[int], name: str = "case"):
    """Explicit examples for a ``@given`` test: ``make(seed)`` for every seed, passed as
    the argument ``name``, run in seed order before any drawn input."""

    def decorate(test):
        for seed in reversed(list(seeds)):
            test = example(**{name: make(seed)})(test)
        return test

    return decorate
