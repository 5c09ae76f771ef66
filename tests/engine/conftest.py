"""Builds the test-only ``_engine_probe`` module once per session and hands it to the tests.

The probe is compiled from this checkout with the project's own meson build
(release, warnings as errors), so the engine under test is the same code that
goes into the extension module.
"""

from __future__ import annotations

import importlib.util
import json
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def _build_env() -> dict[str, str]:
    """PATH with this interpreter's script directory first, so that meson finds the ninja,
    pybind11-config and numpy-config installed beside it even in a non-activated venv."""
    env = dict(os.environ)
    scripts = [sysconfig.get_path("scripts"), str(Path(sys.executable).parent)]
    env["PATH"] = os.pathsep.join([*scripts, env.get("PATH", "")])
    try:  # a second route to pybind11 when its config tool is missing
        import pybind11

        pc = Path(pybind11.__file__).parent / "share" / "pkgconfig"
        if pc.is_dir():
            env["PKG_CONFIG_PATH"] = os.pathsep.join(
                p for p in (str(pc), env.get("PKG_CONFIG_PATH", "")) if p
            )
    except ImportError:
        pass
    return env


def _run(args: list[str], env: dict[str, str]) -> None:
    proc = subprocess.run(args, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        pytest.fail(
            f"{' '.join(args)} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}",
            pytrace=False,
        )


@pytest.fixture(scope="session")
def probe(tmp_path_factory):
    """The compiled engine probe module."""
    build = tmp_path_factory.mktemp("engine-probe")
    env = _build_env()
    meson = [sys.executable, "-m", "mesonbuild.mesonmain"]
    _run(
        [
            *meson, "setup", str(build), str(ROOT),
            "-Dengine_probe=true", "--werror", "-Dbuildtype=release", "-Db_ndebug=if-release",
        ],
        env,
    )
    info = subprocess.run(
        [*meson, "introspect", "--targets", str(build)],
        env=env, capture_output=True, text=True, check=True,
    )
    target = next(t for t in json.loads(info.stdout) if t["name"].startswith("_engine_probe"))
    (filename,) = target["filename"]
    _run([*meson, "compile", "-C", str(build), Path(filename).name], env)
    module_spec = importlib.util.spec_from_file_location("_engine_probe", filename)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    if os.environ.get("VARNELLE_NUM_THREADS"):
        return ParallelProbe(module, os.environ["VARNELLE_NUM_THREADS"])
    return module


class ParallelProbe:
    """The probe with its whole-image entry points run on the worker pool, in pieces small
    enough (and of sizes prime to 3 and to the counting runs) that every test image is split
    among several participants: with VARNELLE_NUM_THREADS set, the engine tests check the
    parallel engine against the same references."""

    COPY_PIECE_BYTES = 1000
    REMAP_PIECE_PIXELS = 97

    def __init__(self, module, setting):
        self._module = module
        enabled, threads, _, error = module.parse_thread_setting(setting, None, module.available_cpus())
        if not enabled:
            raise ValueError(error)
        self.threads = max(threads, 2)

    def __getattr__(self, name):
        return getattr(self._module, name)

    def count_channels(self, data):
        hists, pixels, copy = self._module.copy_and_count(data, self.threads, self.COPY_PIECE_BYTES)
        assert copy == data
        return hists, pixels

    def fix_levels(self, data, *params, **named):
        return self._module.fix_levels_parallel(
            data, self.threads, self.COPY_PIECE_BYTES, self.REMAP_PIECE_PIXELS, *params, **named
        )
