"""Command line batch tool and demo for the ``varnelle`` level fix.

``varnelle`` itself is a single extension module with one function,
:func:`varnelle.monochrome`; this package holds what is built around it: the
``varnelle`` console script (:mod:`varnelle_cli.cli`: options in :mod:`~varnelle_cli.parser`, file discovery in :mod:`~varnelle_cli.planning`, the per-file work in :mod:`~varnelle_cli.batch`, outcomes and the summary in :mod:`~varnelle_cli.reporting`), image reading and
writing with Pillow (:mod:`varnelle_cli.images`) and the demo
(:mod:`varnelle_cli.demo`).
"""

from __future__ import annotations

from importlib import metadata

try:
    __version__ = metadata.version("varnelle")
except metadata.PackageNotFoundError:  # run from a source tree
    __version__ = "unknown"

__all__ = ["__version__"]
