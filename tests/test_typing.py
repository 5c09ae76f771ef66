"""Type information as a user's type checker sees it, with the package installed.

mypy ignores a stub beside a top-level extension module, so the distribution
ships the stub-only package ``varnelle-stubs``; these runs show that mypy
finds it (``--strict`` fails on an untyped import) and that it rejects wrong
arguments.
"""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

EXAMPLES = Path(__file__).parent / "typing_examples"


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    cache = tmp_path_factory.mktemp("mypy-cache")
    workdir = tmp_path_factory.mktemp("mypy-cwd")  # nothing importable by accident

    def run(*args: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir", str(cache), *args],
            capture_output=True,
            text=True,
            cwd=workdir,
            timeout=300,
        )

    return run


@pytest.mark.parametrize(
    "target",
    [pytest.param([str(EXAMPLES / "good.py")], id="typed-usage"), pytest.param(["-p", "varnelle_cli"], id="cli-package")],
)
def test_typed_code_passes(mypy, target):
    done = mypy(*target)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success: no issues found" in done.stdout


def test_every_misuse_is_reported_where_it_is(mypy):
    source = (EXAMPLES / "bad.py").read_text().splitlines()
    marked = {n for n, line in enumerate(source, 1) if "# error:" in line}
    assert len(marked) >= 5

    done = mypy(str(EXAMPLES / "bad.py"))

    assert done.returncode == 1, done.stdout + done.stderr
    reported = {int(m) for m in re.findall(r"bad\.py:(\d+): error:", done.stdout)}
    assert reported == marked, done.stdout


def test_the_stub_describes_the_real_function():
    import inspect

    import varnelle

    stub = (Path(__file__).parent.parent / "src/python/varnelle-stubs/__init__.pyi").read_text()
    params = inspect.signature(varnelle.monochrome).parameters
    for name, param in params.items():
        if param.default is inspect.Parameter.empty:
            assert re.search(rf"\b{name}: npt\.NDArray\[np\.uint8\],", stub), name
        else:
            assert re.search(rf"\b{name}: [^=]+ = {param.default!r},", stub), name
    assert '__all__ = ["monochrome", "__doc__"]' in stub
    assert list(varnelle.__all__) == ["monochrome", "__doc__"]
    assert stub.startswith(f'"""{varnelle.__doc__}"""')
