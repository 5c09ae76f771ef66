"""NumPy is looked up on the first call that needs it, and a failed lookup keeps
nothing: once NumPy becomes importable, the next call finds it and works.

Each scenario runs in a child interpreter, since a successful lookup is kept
for the life of the process. The child imports varnelle, hides every directory
that holds the real NumPy (optionally putting a broken stand-in first), checks
the internal fault, then makes the real NumPy importable and calls again.

This file imports no NumPy itself: it also runs in an environment without
NumPy, where ``VARNELLE_NUMPY_PATH`` names a directory that holds one.
"""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

PREFIX = "Failed to access NumPy array API capsule: "


def real_numpy_root() -> str | None:
    """The directory that holds the real numpy package, if there is one."""
    if os.environ.get("VARNELLE_NUMPY_PATH"):
        return os.environ["VARNELLE_NUMPY_PATH"]
    found = importlib.util.find_spec("numpy")
    if found is None or not found.submodule_search_locations:
        return None
    return str(Path(next(iter(found.submodule_search_locations))).parent)


def with_path(*path: str) -> dict[str, str]:
    """This environment with ``path`` first on a child interpreter's import path.
    (helpers.child_env does the same, but importing helpers imports NumPy.)"""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (*path, env.get("PYTHONPATH")) if p)
    return env


NUMPY_ROOT = real_numpy_root()
# The shared test helpers, which the children import once they have NumPy (this
# file itself imports neither).
TESTS = str(Path(__file__).resolve().parents[1])
needs_numpy_somewhere = pytest.mark.skipif(NUMPY_ROOT is None, reason="no NumPy to make importable")

# Stand-ins for a NumPy that is there but unusable. The capsule's table answers
# the three version probes (ABI version, byte order, feature version, at their
# slots of the array interface) with the values given.
BROKEN = {
    "import-error": {"numpy/__init__.py": "raise ImportError('numpy build is broken')\n"},
    "abi-too-new": {"abi": 0x3000000},
    "feature-too-old": {"feature": 0xB},
    "big-endian": {"endian": 2},
    "not-a-capsule": {"capsule": "object()"},
    # NumPy 1.x keeps its core in numpy.core, NumPy 2 in numpy._core: the major version picks.
    "numpy1-feature-too-old": {"version": "1.14.0", "core": "numpy/core", "abi": 0x1000009, "feature": 0xB},
    "numpy2-without-_core": {"core": "numpy/core"},
    "bad-version": {"version": "x.1.0"},
}
FAKE_MULTIARRAY = """
import ctypes
_probes = [
    ctypes.CFUNCTYPE(ctypes.c_uint)(lambda: {abi}),
    ctypes.CFUNCTYPE(ctypes.c_int)(lambda: {endian}),
    ctypes.CFUNCTYPE(ctypes.c_uint)(lambda: {feature}),
]
_table = (ctypes.c_void_p * 212)()
_table[0] = ctypes.cast(_probes[0], ctypes.c_void_p)
_table[210] = ctypes.cast(_probes[1], ctypes.c_void_p)
_table[211] = ctypes.cast(_probes[2], ctypes.c_void_p)
_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_ARRAY_API = {capsule}
"""
EXPECTED_CAUSE = {
    "missing": "ModuleNotFoundError: No module named 'numpy'",
    "import-error": "ImportError: numpy build is broken",
    "abi-too-new": "RuntimeError: module compiled against ABI version 0x2000000 but this version of numpy is 0x3000000",
    "feature-too-old": "RuntimeError: module was compiled against NumPy C-API version 0xc (NumPy 1.15) "
    "but the running NumPy has C-API version 0xb",
    "big-endian": "RuntimeError: module compiled as little endian, but detected different endianness at runtime",
    "not-a-capsule": "RuntimeError: _ARRAY_API is not a capsule",
    "numpy1-feature-too-old": "RuntimeError: module was compiled against NumPy C-API version 0xc (NumPy 1.15) "
    "but the running NumPy has C-API version 0xb",
    "numpy2-without-_core": "ModuleNotFoundError: No module named 'numpy._core'",
    "bad-version": "ValueError: invalid literal for int() with base 10: 'x'",
}


def write_broken_numpy(root: Path, kind: str) -> None:
    files = BROKEN[kind]
    if "numpy/__init__.py" not in files:
        values = {"version": "2.1.0", "core": "numpy/_core", "abi": 0x2000000, "feature": 0x13, "endian": 1,
                  "capsule": "_new(ctypes.addressof(_table), None, None)"}
        values.update(files)
        core = values["core"]
        files = {
            "numpy/__init__.py": f"__version__ = '{values['version']}'\n",
            "numpy/lib/__init__.py": "class NumpyVersion:\n    def __init__(self, v):\n        self.major = int(v.split('.')[0])\n",
            f"{core}/__init__.py": "",
            f"{core}/multiarray.py": FAKE_MULTIARRAY.format(**values),
        }
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


CHILD = textwrap.dedent(
    """
    import gc, importlib, os, sys, tracemalloc
    real_root, broken_root, expected = sys.argv[1:4]

    import varnelle  # may live beside numpy: imported before that directory is hidden

    sys.path[:] = [p for p in sys.path if not os.path.isdir(os.path.join(p or ".", "numpy"))]
    if broken_root:
        sys.path.insert(0, broken_root)
    importlib.invalidate_caches()

    def fault():
        try:
            varnelle.monochrome(None)
        except Exception as error:
            raise SystemExit(f"caught by 'except Exception': {error!r}")
        except BaseException as error:
            return error
        raise SystemExit("no fault without NumPy")

    first = fault()
    cls = type(first)
    assert cls.__bases__ == (BaseException,), cls.__bases__
    assert str(first) == expected, str(first)
    assert first.args == (expected,)

    # Every call tries again and fails the same way, leaving nothing behind: no
    # reference, no collectable object, no memory. (The interpreter's attribute
    # cache keeps the name strings of recent lookups; it is emptied before
    # memory is measured.)
    watched = [cls, type(first.__cause__) if first.__cause__ is not None else cls, varnelle.monochrome]
    for _ in range(100):
        fault()
    calls = 3000
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in watched]
    objects = len(gc.get_objects())
    tracemalloc.start()
    traced = []
    for run in range(2):  # the first run also takes the import system's one-off growth
        for _ in range(calls):
            again = fault()
            assert type(again) is cls and str(again) == expected
            del again
        gc.collect()
        (getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()
        traced.append(tracemalloc.get_traced_memory()[0])
    tracemalloc.stop()
    grown = traced[1] - traced[0]
    after = [sys.getrefcount(obj) for obj in watched]
    assert after == refs, (refs, after)
    assert len(gc.get_objects()) - objects < 50
    assert grown < calls * 4, f"{grown} bytes left behind by {calls} failed lookups"

    # Now the real NumPy becomes importable.
    for name in [m for m in sys.modules if m == "numpy" or m.startswith("numpy.")]:
        del sys.modules[name]
    if broken_root:
        sys.path.remove(broken_root)
    sys.path.append(real_root)
    importlib.invalidate_caches()
    import numpy as np
    from helpers import two_tone

    img = two_tone(40, 30)
    out = varnelle.monochrome(img)
    assert type(out) is np.ndarray and out.shape == img.shape and out.dtype == np.uint8
    assert (out[..., 0] == out[..., 1]).all() and (out[..., 1] == out[..., 2]).all()
    assert not np.array_equal(out, img)  # remapped: the engine ran on the real array
    assert np.array_equal(varnelle.monochrome(np.asfortranarray(img)), out)
    noise = np.random.default_rng(1).integers(0, 256, (16, 16, 3), dtype=np.uint8)
    assert np.array_equal(varnelle.monochrome(noise), noise)
    try:
        varnelle.monochrome(None)
    except TypeError as error:
        assert str(error) == "'None' is not an instance of 'ndarray'", str(error)
    print("ok")
    """
)


def run_child(*argv: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", CHILD, *argv], capture_output=True, text=True, timeout=120, env=with_path(TESTS)
    )


@needs_numpy_somewhere
@pytest.mark.parametrize("kind", ["missing", *BROKEN])
def test_failed_lookup_keeps_nothing_and_a_later_call_succeeds(tmp_path, kind):
    broken = ""
    if kind != "missing":
        write_broken_numpy(tmp_path, kind)
        broken = str(tmp_path)
    result = run_child(NUMPY_ROOT, broken, PREFIX + EXPECTED_CAUSE[kind])
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok"]


FIRST_CALLS = textwrap.dedent(
    """
    import threading
    import varnelle
    from helpers import two_tone

    img = two_tone(64, 48)
    count = 16
    start = threading.Barrier(count)
    results = [None] * count

    def first_call(i):
        start.wait()
        try:
            results[i] = varnelle.monochrome(img).tobytes()
        except BaseException as error:
            results[i] = repr(error)

    threads = [threading.Thread(target=first_call, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(results)) == 1, set(r for r in results if isinstance(r, str))
    assert results[0] == varnelle.monochrome(img).tobytes()
    print("ok")
    """
)


@needs_numpy_somewhere
def test_first_calls_from_many_threads_at_once():
    """The lookup and the owner type are made on first use, however many threads call first."""
    env = with_path(TESTS)
    env["PYTHONPATH"] += os.pathsep + NUMPY_ROOT
    result = subprocess.run(
        [sys.executable, "-c", FIRST_CALLS], capture_output=True, text=True, timeout=120, env=env
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok"]
