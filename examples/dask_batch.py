"""Fix a folder of scans on a Dask cluster.

Each task loads one image file, puts it through the ``varnelle`` command's
guarded fix (``varnelle.monochrome`` behind the colour, stretch and stability
guards, the same function the command runs on each file) and saves the
result, so only file names travel between the scheduler and the workers,
never pixels. Run here, the script starts a ``dask.distributed.LocalCluster``
of worker processes on this machine; given ``--scheduler`` it connects to a
running cluster instead, and the same code spreads the files over its
machines. There the workers need ``varnelle`` installed and must see the input
and output folders at the same paths (a shared file system).

    python -m pip install 'varnelle[dask]'
    python examples/dask_batch.py SCANS OUT                 # local cluster, 2 workers
    python examples/dask_batch.py SCANS OUT --workers 8
    python examples/dask_batch.py SCANS OUT --scheduler tcp://scheduler:8786

The results mirror the sub-folders of SCANS under OUT: fixed images are
written in their own format with their metadata (as the ``varnelle`` command
does), images left unchanged are copied. Exit status 1 if any file failed.
"""

from __future__ import annotations

import argparse
import sys
from collections import Counter
from pathlib import Path
from typing import Any

import dask.bag as db
from dask.distributed import Client, LocalCluster

from varnelle_cli.batch import FileOptions, process
from varnelle_cli.planning import Job, plan
from varnelle_cli.reporting import Outcome, Result


def fix_one(job: Job, params: dict[str, Any]) -> Result:
    """One task: the command's own per-file work (read, fix, write atomically, or copy)."""
    return process(job, params, FileOptions(copy_unchanged=True))


def fix_folder(
    client: Client, input_dir: Path, output_dir: Path, params: dict[str, Any] | None = None
) -> dict[str, str]:
    """Fixes every image under ``input_dir`` on the cluster behind ``client``.

    Returns source -> "fixed" | "unchanged" | "skipped: why" | "failed: why".
    The files and their targets are planned as the ``varnelle`` command plans
    them (results of an earlier run inside ``output_dir`` are not inputs; a
    target that would overwrite an input is refused).
    """
    the_plan = plan([input_dir], recursive=True, output=output_dir, in_place=False, suffix="")
    if the_plan.fatal is not None:
        raise ValueError(the_plan.fatal)
    results = {str(r.source): r for r in the_plan.problems + the_plan.notes}
    if the_plan.jobs:
        workers = max(1, len(client.scheduler_info()["workers"]))
        bag = db.from_sequence(the_plan.jobs, npartitions=min(len(the_plan.jobs), 4 * workers))
        done = client.compute(bag.map(fix_one, params or {})).result()
        results.update((str(r.source), r) for r in done)
    return {source: _word(r) for source, r in results.items()}


def _word(result: Result) -> str:
    if result.outcome in (Outcome.FAILED, Outcome.SKIPPED):
        return f"{result.outcome.value}: {result.message}"
    return result.outcome.value


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input_dir", type=Path)
    parser.add_argument("output_dir", type=Path)
    parser.add_argument("--workers", type=int, default=2, help="local worker processes (default 2)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler to use instead")
    args = parser.parse_args(argv)

    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        # Loopback only, no dashboard: a private cluster for this run.
        cluster = LocalCluster(
            n_workers=args.workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
        )
        client = Client(cluster)
    try:
        results = fix_folder(client, args.input_dir, args.output_dir)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    for source, outcome in sorted(results.items()):
        if outcome.startswith("failed"):
            print(f"{source}: {outcome}", file=sys.stderr)
    tally = Counter(outcome.split(":")[0] for outcome in results.values() if not outcome.startswith("skipped"))
    print(
        f"{sum(tally.values())} files: {tally['fixed']} fixed, "
        f"{tally['unchanged']} left unchanged, {tally['failed']} failed"
    )
    return 1 if tally["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
