"""Command line batch tool and demo for the ``varnelle`` level fix.

``varnelle`` itself is a single extension module with one function,
:func:`varnelle.monochrome`; this package holds what is built around it: the
``varnelle`` console script (:mod:`varnelle_cli.cli`: options in :mod:`~varnelle_cli.parser`, file discovery in :mod:`~varnelle_cli.planning`, the per-file work in :mod:`~varnelle_cli.batch`, outcomes and the summary in :mod:`~varnelle_cli.reporting`), image reading and
writing with Pillow (:mod:`varnelle_cli.images`) and the demo
(:mod:`varnelle_cli.demo`).
"""

from __future__ import annotations

from typing import Any

__all__ = ["__version__"]


def __getattr__(name: str) -> Any:
    # Looked up when first asked for: importlib.metadata takes a quarter of the command's
    # start-up, which every run would pay for a number it rarely prints.
    if name == "__version__":
        from importlib import metadata

        try:
            version = metadata.version("varnelle")
        except metadata.PackageNotFoundError:  # run from a source tree
            version = "unknown"
        globals()["__version__"] = version
        return version
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
