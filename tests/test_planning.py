"""The planning step on its own: which paths become jobs, where each result
goes, and what is refused or skipped, before any image is read."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from varnelle_cli.planning import plan


def _tree(root: Path) -> None:
    """scans/{a.png, a_fixed.png, notes.txt, .hidden.png, pipe.png (FIFO), box/b.jpg},
    linked -> scans/box, shared.png with a second hard link, store/real.png and a link to it."""
    (root / "scans" / "box").mkdir(parents=True)
    for name in ("scans/a.png", "scans/a_fixed.png", "scans/.hidden.png", "scans/box/b.jpg", "store/real.png", "other/a.png"):
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(b"pixels")  # never read while planning
    (root / "scans" / "notes.txt").write_text("not an image")
    os.mkfifo(root / "scans" / "pipe.png")
    (root / "linked").symlink_to(root / "scans" / "box")
    (root / "shared.png").write_bytes(b"pixels")
    os.link(root / "shared.png", root / "shared_too.png")
    (root / "link.png").symlink_to(root / "store" / "real.png")
    (root / "readonly.png").write_bytes(b"pixels")
    os.chmod(root / "readonly.png", 0o444)


# (paths, options, jobs as (source, target), problems as (source, start of message),
#  skipped as (source, start of message)); all paths relative to the tree.
CASES = {
    "suffix-next-to-inputs": (
        ["scans"], {},
        [("scans/a.png", "scans/a_fixed.png")],
        [],
        [("scans/a_fixed.png", "already carries the suffix"), ("scans/pipe.png", "a named pipe")],
    ),
    "recursive-into-output": (
        ["scans"], {"recursive": True, "output": "out"},
        [("scans/a.png", "out/a.png"), ("scans/a_fixed.png", "out/a_fixed.png"), ("scans/box/b.jpg", "out/box/b.jpg")],
        [],
        [("scans/pipe.png", "a named pipe")],
    ),
    "a-file-named-twice-is-one-job": (
        ["scans/a.png", "scans/../scans/a.png"], {"output": "out"},
        [("scans/a.png", "out/a.png")], [], [],
    ),
    "output-onto-an-input": (
        ["scans/a.png"], {"output": "scans"},
        [], [("scans/a.png", "its result")], [],
    ),
    "a-folder-and-a-link-to-it-are-one-input": (
        ["scans/box/b.jpg", "linked"], {"output": "out", "suffix": ""},
        [("scans/box/b.jpg", "out/b.jpg")], [], [("linked/b.jpg", "the same file as scans/box/b.jpg, done once")],
    ),
    "a-link-named-before-its-file-yields-to-it": (
        ["link.png", "store/real.png"], {"output": "out"},
        [("store/real.png", "out/real.png")], [], [("link.png", "the same file as store/real.png, done once")],
    ),
    "two-inputs-one-target": (
        ["scans/a.png", "other/a.png"], {"output": "out"},
        [("scans/a.png", "out/a.png")], [("other/a.png", "its result")], [],
    ),
    "missing-path": (
        ["nope.png"], {}, [], [("nope.png", "no such file or folder")], [],
    ),
    "pipe-named-on-the-command-line": (
        ["scans/pipe.png"], {}, [], [], [("scans/pipe.png", "a named pipe")],
    ),
    "in-place-through-a-link-targets-the-file": (
        ["link.png"], {"in_place": True}, [("link.png", "store/real.png")], [], [],
    ),
    "a-pipe-named-and-found-is-noted-once": (
        ["scans/pipe.png", "scans"], {},
        [("scans/a.png", "scans/a_fixed.png")],
        [],
        [("scans/a_fixed.png", "already carries the suffix"), ("scans/pipe.png", "a named pipe")],
    ),
    "a-folder-named-twice-is-searched-and-noted-once": (
        ["scans", "scans/."], {},
        [("scans/a.png", "scans/a_fixed.png")],
        [],
        [("scans/a_fixed.png", "already carries the suffix"), ("scans/pipe.png", "a named pipe")],
    ),
    "a-missing-path-named-twice-fails-once": (
        ["nope.png", "./nope.png"], {}, [], [("nope.png", "no such file or folder")], [],
    ),
    "a-file-named-and-found-with-the-suffix-is-done-not-also-skipped": (
        ["scans/a_fixed.png", "scans"], {},
        [("scans/a_fixed.png", "scans/a_fixed_fixed.png")],
        [("scans/a.png", "its result")],
        [("scans/pipe.png", "a named pipe")],
    ),
    # A file named and also found in a folder given is mirrored under that folder, and a
    # file found in two nested folders given under the outer one, in either order.
    "a-folder-then-a-file-in-it": (
        ["scans", "scans/box/b.jpg"], {"recursive": True, "output": "out"},
        [("scans/a.png", "out/a.png"), ("scans/a_fixed.png", "out/a_fixed.png"), ("scans/box/b.jpg", "out/box/b.jpg")],
        [],
        [("scans/pipe.png", "a named pipe")],
    ),
    "a-file-then-the-folder-it-is-in": (
        ["scans/box/b.jpg", "scans"], {"recursive": True, "output": "out"},
        [("scans/box/b.jpg", "out/box/b.jpg"), ("scans/a.png", "out/a.png"), ("scans/a_fixed.png", "out/a_fixed.png")],
        [],
        [("scans/pipe.png", "a named pipe")],
    ),
    "an-inner-folder-then-the-outer-one": (
        ["scans/box", "scans"], {"recursive": True, "output": "out"},
        [("scans/box/b.jpg", "out/box/b.jpg"), ("scans/a.png", "out/a.png"), ("scans/a_fixed.png", "out/a_fixed.png")],
        [],
        [("scans/pipe.png", "a named pipe")],
    ),
    "a-linked-folder-then-the-tree-it-links-into": (
        ["linked", "scans"], {"recursive": True, "output": "out"},
        [("scans/box/b.jpg", "out/box/b.jpg"), ("scans/a.png", "out/a.png"), ("scans/a_fixed.png", "out/a_fixed.png")],
        [],
        [("scans/pipe.png", "a named pipe"), ("linked/b.jpg", "the same file as scans/box/b.jpg, done once")],
    ),
    "in-place-refuses-a-second-hard-link": (
        ["shared.png"], {"in_place": True}, [], [("shared.png", "has 2 hard links")], [],
    ),
}


@pytest.mark.parametrize("paths, options, jobs, problems, skipped", CASES.values(), ids=CASES.keys())
def test_plan(tmp_path: Path, paths, options, jobs, problems, skipped):
    _tree(tmp_path)
    os.chdir(tmp_path)
    kwargs = {"recursive": False, "output": None, "in_place": False, "suffix": "_fixed"} | options
    if kwargs["output"] is not None:
        kwargs["output"] = Path(kwargs["output"])

    made = plan([Path(p) for p in paths], **kwargs)

    assert made.fatal is None
    assert [(str(j.source), os.path.relpath(j.target)) for j in made.jobs] == jobs
    assert [(str(r.source), r.message.split(":")[0][: len(m)]) for r, (_, m) in zip(made.problems, problems)] == problems
    assert len(made.problems) == len(problems)
    got_skipped = sorted((str(r.source), r.message) for r in made.skipped)
    assert len(got_skipped) == len(skipped)
    for (source, message), (want_source, want) in zip(got_skipped, sorted(skipped)):
        assert source == want_source and message.startswith(want)


def test_in_place_refuses_a_write_protected_file_for_a_normal_user(tmp_path: Path):
    _tree(tmp_path)
    made = plan([tmp_path / "readonly.png"], recursive=False, output=None, in_place=True, suffix="")
    if os.geteuid() == 0:
        # Root may write anything, as with cp; tests/test_files_faults.py checks a normal user.
        assert [j.source.name for j in made.jobs] == ["readonly.png"]
    else:
        assert made.problems[0].message.startswith("is write-protected")


@pytest.mark.parametrize(
    "output, fatal",
    [
        pytest.param("shared.png", "{d}/shared.png: not a folder", id="a-file"),
        pytest.param("shared.png/sub", "{d}/shared.png/sub: {d}/shared.png is not a folder", id="below-a-file"),
        pytest.param("dangling", "{d}/dangling: a symbolic link to a missing place (nowhere)", id="a-dangling-link"),
        pytest.param("dangling/sub", "{d}/dangling/sub: {d}/dangling is a symbolic link to a missing place (nowhere)", id="below-a-dangling-link"),
    ],
)
def test_an_output_no_folder_can_be_made_at_stops_the_plan(tmp_path: Path, output, fatal):
    _tree(tmp_path)
    (tmp_path / "dangling").symlink_to("nowhere")
    made = plan([tmp_path / "scans"], recursive=False, output=tmp_path / output, in_place=False, suffix="")
    assert made.fatal == fatal.format(d=tmp_path)
    assert made.jobs == [] and made.problems == [] and made.skipped == []


@pytest.mark.parametrize("output", ["new/deeper", "linked/new", "scans", "linked"])
def test_an_output_a_folder_can_be_made_at_is_taken(tmp_path: Path, output):
    _tree(tmp_path)
    made = plan([tmp_path / "other"], recursive=False, output=tmp_path / output, in_place=False, suffix="")
    assert made.fatal is None and [j.source.name for j in made.jobs] == ["a.png"]


def test_an_output_that_is_a_file_stops_the_plan(tmp_path: Path):
    _tree(tmp_path)
    made = plan([tmp_path / "scans"], recursive=False, output=tmp_path / "shared.png", in_place=False, suffix="")
    assert made.fatal == f"{tmp_path / 'shared.png'}: not a folder"
    assert made.jobs == []


def _looped_tree(root: Path) -> None:
    """tree/{a/x.png, a/up -> tree, again -> a, elsewhere -> ../outside}, outside/y.png."""
    (root / "tree" / "a").mkdir(parents=True)
    (root / "outside").mkdir()
    (root / "tree" / "a" / "x.png").write_bytes(b"pixels")
    (root / "outside" / "y.png").write_bytes(b"pixels")
    (root / "tree" / "a" / "up").symlink_to("..")
    (root / "tree" / "again").symlink_to("a")
    (root / "tree" / "elsewhere").symlink_to("../outside")


@pytest.mark.parametrize("paths", [["tree/again", "tree"], ["tree", "tree/again"]], ids=["inner-first", "tree-first"])
def test_a_file_outside_the_tree_is_mirrored_under_the_tree_not_through_a_link_back_up_to_it(tmp_path: Path, paths):
    # Before, y.png, reached from tree/again through again/up (a link back up to the
    # tree) and from the tree through elsewhere, went to out/up/elsewhere/y.png: the
    # longer path below a folder given was taken for the outer folder.
    _looped_tree(tmp_path)
    os.chdir(tmp_path)

    made = plan([Path(p) for p in paths], recursive=True, output=Path("out"), in_place=False, suffix="_fixed")

    assert sorted(os.path.relpath(j.target) for j in made.jobs) == ["out/a/x.png", "out/elsewhere/y.png"]
    assert made.problems == []


def test_the_command_writes_a_file_outside_the_tree_under_the_tree(tmp_path: Path):
    import subprocess
    import sys

    import numpy as np
    from PIL import Image

    from pictures import document

    _looped_tree(tmp_path)
    for name in ("tree/a/x.png", "outside/y.png"):
        Image.fromarray(document(seed=3)).save(tmp_path / name)
    done = subprocess.run(
        [sys.executable, "-m", "varnelle_cli", "-r", "-o", "out", "tree/again", "tree"],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    written = sorted(str(p.relative_to(tmp_path / "out")) for p in (tmp_path / "out").rglob("*") if p.is_file())
    assert written == ["a/x.png", "elsewhere/y.png"]
    with Image.open(tmp_path / "out" / "elsewhere" / "y.png") as im:
        fixed = np.asarray(im.convert("RGB"))
    assert fixed.min() == 0 and fixed.max() == 255  # the fix, not a copy
