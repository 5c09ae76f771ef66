"""Entry point of the ``varnelle`` console script and of ``python -m varnelle_cli``."""

from __future__ import annotations

import os
import signal
import sys
from collections.abc import Sequence

# Nothing in the tool uses BLAS; OpenBLAS would otherwise start a thread per core
# when NumPy is imported, and they spin for a while, taking cores from the workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from varnelle_cli.cli import main as _main  # noqa: E402

__all__ = ["main"]


def main(argv: Sequence[str] | None = None) -> int:
    """The command, then its exit status kept to the end."""
    status = _main(argv)
    # Everything is written and said. A Ctrl-C from now on (a second press, as the
    # interpreter shuts down) would only end the process by the signal instead of
    # with this status (130 after an interrupted run, say).
    try:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    except ValueError:  # not the main thread: signals are not the command's to handle
        pass
    return status


if __name__ == "__main__":
    sys.exit(main())
