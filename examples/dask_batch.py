"""Fix a folder of scans on a Dask cluster.

Each task loads one image file, runs ``varnelle.monochrome`` on it and saves
the result, so only file names travel between the scheduler and the workers,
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
import shutil
import sys
from collections import Counter
from pathlib import Path
from typing import Any

import dask.bag as db
import numpy as np
from dask.distributed import Client, LocalCluster

import varnelle
from varnelle_cli.images import IMAGE_SUFFIXES, load_image, write_image


def fix_one(source: str, target: str, params: dict[str, Any]) -> tuple[str, str]:
    """One task: load, fix, save. Returns (source, "fixed" | "unchanged" | "failed: why")."""
    try:
        image = load_image(Path(source))
        fixed = varnelle.monochrome(image.rgb, **params)
        Path(target).parent.mkdir(parents=True, exist_ok=True)
        if np.array_equal(fixed, image.rgb):
            shutil.copy2(source, target)
            return source, "unchanged"
        write_image(image, fixed, Path(target), Path(source))
        return source, "fixed"
    except Exception as exc:  # reported per file; the other tasks go on
        return source, f"failed: {type(exc).__name__}: {exc}"


def image_files(folder: Path) -> list[Path]:
    return sorted(
        p for p in folder.rglob("*") if p.is_file() and p.suffix.lower() in IMAGE_SUFFIXES
    )


def fix_folder(
    client: Client, input_dir: Path, output_dir: Path, params: dict[str, Any] | None = None
) -> dict[str, str]:
    """Fixes every image under ``input_dir`` on the cluster behind ``client``."""
    if output_dir.resolve() == input_dir.resolve():
        raise ValueError("the output folder must not be the input folder")
    sources = [p for p in image_files(input_dir) if not p.resolve().is_relative_to(output_dir.resolve())]
    pairs = [(str(p), str(output_dir / p.relative_to(input_dir))) for p in sources]
    if not pairs:
        return {}
    workers = max(1, len(client.scheduler_info()["workers"]))
    bag = db.from_sequence(pairs, npartitions=min(len(pairs), 4 * workers))
    tasks = bag.map(lambda pair: fix_one(pair[0], pair[1], params or {}))
    return dict(client.compute(tasks).result())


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
    tally = Counter(outcome.split(":")[0] for outcome in results.values())
    print(
        f"{len(results)} files: {tally['fixed']} fixed, "
        f"{tally['unchanged']} left unchanged, {tally['failed']} failed"
    )
    return 1 if tally["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
