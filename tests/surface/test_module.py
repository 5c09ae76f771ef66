"""The module object: its attributes, the function's introspection, and its
import where NumPy is missing (in a subprocess, since the lookup of NumPy's
interface is cached for the life of a process)."""

import importlib
import inspect
import subprocess
import sys
import textwrap

import varnelle

MODULE_DOC = "Monochrome level fix for RGB8 image arrays."
TEXT_SIGNATURE = (
    "(img, blur_n=3, window_radius=3, min_prominence=0.5, min_distance=10, percentage=0.22)"
)
FUNCTION_DOC = """\
Fix black/white levels of monochrome (neutral) images.

Args:
    img: ``(H, W, 3)`` uint8 RGB array.
    blur_n: histogram smoothing passes, ``>= 0``.
    window_radius: local maximum search radius in histogram bins.
    min_prominence: minimum peak prominence in percent of the total pixel count.
    min_distance: minimum distance between accepted peaks, in bins.
    percentage: max relative channel mass deviation treated as neutral colour.

Returns:
    New ``(H, W, 3)`` uint8 array; unchanged pixels when the image is not monochrome."""


def test_module_attributes():
    assert varnelle.__all__ == ["monochrome", "__doc__"]
    assert type(varnelle.__all__) is list
    assert varnelle.__doc__ == MODULE_DOC
    assert varnelle.__name__ == "varnelle"
    # One stable-ABI library serves every CPython from 3.10 on.
    assert varnelle.__file__.endswith("varnelle.abi3.so")


def test_star_import_binds_function_and_doc():
    namespace: dict = {}
    exec("from varnelle import *", namespace)
    assert namespace["monochrome"] is varnelle.monochrome
    assert namespace["__doc__"] == MODULE_DOC


def test_function_identity():
    f = varnelle.monochrome
    assert f.__name__ == "monochrome"
    assert f.__qualname__ == "monochrome"
    assert f.__module__ == "varnelle"
    assert f.__self__ is None
    assert repr(f).startswith("<built-in function monochrome")
    assert f.__text_signature__ == TEXT_SIGNATURE


def test_function_docstring_is_exact():
    assert varnelle.monochrome.__doc__ == FUNCTION_DOC
    full = "monochrome" + TEXT_SIGNATURE + "\n--\n\n" + FUNCTION_DOC
    assert len(full.encode()) == 642
    assert len(full.split("\n")) == 15


def test_signature_parameters_and_defaults():
    params = list(inspect.signature(varnelle.monochrome).parameters.values())
    assert [(p.name, p.kind, p.default) for p in params] == [
        ("img", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("blur_n", inspect.Parameter.POSITIONAL_OR_KEYWORD, 3),
        ("window_radius", inspect.Parameter.POSITIONAL_OR_KEYWORD, 3),
        ("min_prominence", inspect.Parameter.POSITIONAL_OR_KEYWORD, 0.5),
        ("min_distance", inspect.Parameter.POSITIONAL_OR_KEYWORD, 10),
        ("percentage", inspect.Parameter.POSITIONAL_OR_KEYWORD, 0.22),
    ]


def test_only_the_function_and_doc_are_public():
    public = {name for name in dir(varnelle) if not name.startswith("_")}
    assert public == {"monochrome"}


def test_reimport_runs_the_exec_step_again():
    original = sys.modules.pop("varnelle")
    try:
        fresh = importlib.import_module("varnelle")
        assert fresh is not original
        assert fresh.monochrome is not original.monochrome
        assert fresh.__all__ == ["monochrome", "__doc__"]
        assert fresh.monochrome.__self__ is None
    finally:
        sys.modules["varnelle"] = original


def run_python(code: str, *extra_path: str) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter; extra_path entries come first on sys.path."""
    prelude = f"import sys; sys.path[:0] = {list(extra_path)!r}\n"
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_import_without_numpy_and_internal_fault():
    result = run_python(
        """
        import sys
        sys.modules["numpy"] = None          # makes "import numpy" fail
        import varnelle
        assert varnelle.__all__ == ["monochrome", "__doc__"]
        assert "numpy" not in [m for m, v in sys.modules.items() if v is not None]
        for attempt in range(2):             # a failed lookup keeps nothing
            try:
                varnelle.monochrome(object())
            except Exception:
                raise SystemExit("caught by 'except Exception'")
            except BaseException as fault:
                cls = type(fault)
                assert cls.__bases__ == (BaseException,), cls.__bases__
                assert cls.__name__ not in dir(__builtins__)
                assert not any(v is cls for v in vars(varnelle).values())
                assert fault.args == (str(fault),)
                print(str(fault))
                print(getattr(fault, "__notes__", "no notes before 3.11"))
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    message = "Failed to access NumPy array API capsule: ModuleNotFoundError: import of numpy halted; None in sys.modules"
    note = "[\"while processing 'img'\"]" if sys.version_info >= (3, 11) else "no notes before 3.11"
    assert lines == [message, note] * 2
