"""Type information as a user's type checker sees it, with the package installed.

mypy ignores a stub beside a top-level extension module, so the distribution
ships the stub-only package ``varnelle-stubs``; these runs show that mypy and
pyright find it (``--strict`` fails on an untyped import) and that they reject
wrong arguments, each at the line marked in ``typing_examples/bad.py``.
"""

from __future__ import annotations

import json
import re
import shutil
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


@pytest.fixture(scope="module")
def pyright(tmp_path_factory):
    pytest.importorskip("pyright")
    if shutil.which("node") is None:  # pyright would try to download Node.js
        pytest.skip("pyright needs node on PATH")
    workdir = tmp_path_factory.mktemp("pyright-cwd")

    def run(path: Path) -> tuple[int, list[dict]]:
        done = subprocess.run(
            [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, str(path)],
            capture_output=True,
            text=True,
            cwd=workdir,
            timeout=300,
        )
        report = json.loads(done.stdout)
        return done.returncode, [d for d in report["generalDiagnostics"] if d["severity"] == "error"]

    return run


def test_pyright_accepts_the_good_example(pyright):
    rc, errors = pyright(EXAMPLES / "good.py")
    assert (rc, errors) == (0, [])


def test_pyright_reports_every_misuse_where_it_is(pyright):
    source = (EXAMPLES / "bad.py").read_text().splitlines()
    marked = {n for n, line in enumerate(source, 1) if "# error:" in line}
    rc, errors = pyright(EXAMPLES / "bad.py")
    assert rc == 1
    assert {e["range"]["start"]["line"] + 1 for e in errors} == marked, errors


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


def test_the_distribution_installs_stub_package_cli_and_module_side_by_side():
    from importlib import metadata

    files = {f.as_posix() for f in metadata.files("varnelle") or []}
    for path in (
        "varnelle-stubs/__init__.pyi",
        "varnelle_cli/__init__.py",
        "varnelle_cli/py.typed",
        "varnelle_cli/data/hopper.png",
    ):
        assert path in files, path
    assert any(re.fullmatch(r"varnelle\.abi3\.[a-z]+", f) for f in files), sorted(files)
    scripts = {e.name: e.value for e in metadata.entry_points(group="console_scripts") if e.dist and e.dist.name == "varnelle"}
    assert scripts == {"varnelle": "varnelle_cli.__main__:main"}
