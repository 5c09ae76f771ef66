"""Entry point of the ``varnelle`` console script and of ``python -m varnelle_cli``."""

from __future__ import annotations

import sys

from varnelle_cli.cli import main

__all__ = ["main"]

if __name__ == "__main__":
    sys.exit(main())
