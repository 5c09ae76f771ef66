"""Entry point of the ``varnelle`` console script and of ``python -m varnelle_cli``."""

from __future__ import annotations

import os
import sys

# Nothing in the tool uses BLAS; OpenBLAS would otherwise start a thread per core
# when NumPy is imported, and they spin for a while, taking cores from the workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from varnelle_cli.cli import main  # noqa: E402

__all__ = ["main"]

if __name__ == "__main__":
    sys.exit(main())
