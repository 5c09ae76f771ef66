"""The command against faults of the file system itself, made for real: a small tmpfs
that fills up, one remounted read-only while the run goes on, standard output and
error on /dev/full, loops of links, a name at the longest the system takes.

Mounting needs root (CI runs as root); where it cannot be done the test says why and
is skipped.
"""

from __future__ import annotations

import csv
import errno
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest
from PIL import Image

from pictures import document
from test_cli import FADED, counts, faded, grey_scene, save

PYTHON = sys.executable
NO_SPACE = os.strerror(errno.ENOSPC)
TAKEN = "already exists and was not written by this run; use --overwrite to replace such files"
TAKEN_ON_A_FULL_DISK = f"{TAKEN}; the file system is full as well ({NO_SPACE})"
READ_ONLY = os.strerror(errno.EROFS)


def tool(*argv: str | Path, **kwargs) -> subprocess.CompletedProcess[str]:
    kwargs.setdefault("capture_output", True)
    return subprocess.run([PYTHON, "-m", "varnelle_cli", *map(str, argv)], text=True, timeout=180, **kwargs)


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def names(folder: Path) -> list[str]:
    return sorted(os.listdir(folder))


@pytest.fixture
def tmpfs() -> Iterator[Callable[[Path, int], Path]]:
    """Mounts a tmpfs of some bytes on a new folder; unmounted after the test."""
    mounted: list[Path] = []

    def mount(where: Path, size: int) -> Path:
        if os.geteuid() != 0 or shutil.which("mount") is None:
            pytest.skip("needs root and mount(8) to make a small file system")
        where.mkdir(parents=True, exist_ok=True)
        done = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(where)], capture_output=True, text=True
        )
        if done.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
        mounted.append(where)
        return where

    yield mount
    for where in reversed(mounted):
        subprocess.run(["umount", "-l", str(where)], capture_output=True)


def remount(where: Path, options: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(["mount", "-o", f"remount,{options}", str(where)], capture_output=True, text=True)


def fill_up(disk: Path, leave: int = 0) -> Path:
    """A file taking all the room of ``disk`` but ``leave`` bytes (to the last byte for 0)."""
    filler = disk / "filler"
    st = os.statvfs(disk)
    filler.write_bytes(b"\0" * max(0, st.f_bavail * st.f_frsize - leave))
    if not leave:
        with open(filler, "ab", buffering=0) as fh:
            with pytest.raises(OSError) as full:
                while True:
                    fh.write(b"\0" * 512)
            assert full.value.errno == errno.ENOSPC
    return filler


def scans(folder: Path, n: int, size: tuple[int, int] = (320, 240)) -> list[Path]:
    """Made document scans, PNG, TIFF and JPEG in turn: all get fixed."""
    kinds = (("png", {}), ("tif", {"compression": "tiff_lzw"}), ("jpg", {"quality": 92}))
    made = []
    for i in range(n):
        ext, options = kinds[i % 3]
        made.append(save(folder / f"scan{i:03}.{ext}", document(seed=i, size=size), **options))
    return made


def report_rows(path: Path) -> dict[str, dict[str, str]]:
    with open(path, newline="", encoding="utf-8") as fh:
        return {Path(row["path"]).name: row for row in csv.DictReader(fh)}


# ---------------------------------------------------------------- an output folder that fills up


def test_an_output_folder_that_fills_up_keeps_whole_results_and_the_next_run_finishes_the_job(
    tmp_path: Path, tmpfs
):
    src = tmp_path / "src"
    sources = scans(src, 9)
    ref = tmp_path / "ref"
    assert tool("-j", "2", "-o", ref, src).returncode == 0
    sizes = sorted((ref / p.name).stat().st_size for p in sources)
    # Room for the smaller half of the results, page by page, not for all of them.
    room = sum(-(-s // 4096) * 4096 for s in sizes[: len(sizes) // 2])
    out = tmpfs(tmp_path / "out", room)
    report = tmp_path / "first.csv"

    first = tool("-j", "2", "-o", out, "--report", report, src)

    assert first.returncode == 1, first.stderr
    seen = counts(first.stdout)
    assert seen["fixed"] >= 1 and seen["failed"] >= 1 and seen["fixed"] + seen["failed"] == 9
    rows = report_rows(report)
    written = sorted(name for name, row in rows.items() if row["outcome"] == "fixed")
    failed = sorted(name for name, row in rows.items() if row["outcome"] == "failed")
    assert len(written) == seen["fixed"] and len(failed) == seen["failed"]
    # Every name there holds a whole result; nothing else is left, not even a temporary.
    assert names(out) == written
    for name in written:
        assert digest(out / name) == digest(ref / name), name
    for name in failed:
        assert f"varnelle: {src / name}: cannot write {out / name}: {NO_SPACE}" in first.stderr.splitlines()
        assert rows[name]["reason"] == f"cannot write {out / name}: {NO_SPACE}"
        assert rows[name]["written"] == "false"
    kept = {name: ((out / name).stat().st_ino, (out / name).stat().st_mtime_ns) for name in written}

    assert remount(out, f"size={4 * sum(sizes)}").returncode == 0
    second = tool("-j", "2", "-o", out, src)

    assert second.returncode == 0, second.stderr
    assert f"9 fixed ({len(written)} already there, identical)" in second.stdout
    assert names(out) == sorted(p.name for p in sources)
    for p in sources:
        assert digest(out / p.name) == digest(ref / p.name), p.name
    # What the first run finished is left as it was, not written again.
    assert {name: ((out / name).stat().st_ino, (out / name).stat().st_mtime_ns) for name in written} == kept


def _mixed_batch(src: Path) -> list[Path]:
    """A picture of each kind the tool writes: 8-bit PNG, TIFF and JPEG, 16-bit PNG and
    TIFF (fixed), and a colour photograph (left unchanged: copied byte for byte)."""
    made = scans(src, 3)
    made += [_sixteen_bit(src / "deep.png"), _sixteen_bit(src / "deep.tif")]
    from skimage import data

    made.append(save(src / "colour.png", data.astronaut()))
    return made


@pytest.mark.parametrize("full", ["blocks", "inodes"])
def test_a_re_run_over_a_full_output_disk_finds_what_is_done_there(tmp_path: Path, tmpfs, full):
    src = tmp_path / "src"
    made = _mixed_batch(src)
    out = tmpfs(tmp_path / "out", 16 << 20)
    if full == "inodes":  # inodes for the folder and one file each, no more
        assert remount(out, f"nr_inodes={len(made) + 1}").returncode == 0
    first = tool("-o", out, src)
    assert first.returncode == 0, first.stderr
    if full == "blocks":
        fill_up(out)
    else:
        with pytest.raises(OSError) as no_inode:
            (out / "one more").touch()
        assert no_inode.value.errno == errno.ENOSPC
    # One result is not what this run makes (same size, other bytes): that one cannot be written.
    other = out / made[0].name
    body = bytearray(other.read_bytes())
    body[-100] ^= 0xFF
    with open(other, "r+b") as fh:
        fh.write(body)
    kept = {p.name: ((out / p.name).stat().st_ino, (out / p.name).stat().st_mtime_ns) for p in made}
    there = names(out)

    again = tool("-o", out, src)

    assert again.returncode == 1
    assert again.stderr.splitlines() == [f"varnelle: {made[0]}: cannot write {other}: {TAKEN_ON_A_FULL_DISK}"]
    assert counts(again.stdout) == {"files": 6, "fixed": 4, "unchanged": 1, "failed": 1, "skipped": 0}
    assert "4 fixed (4 already there, identical)" in again.stdout
    assert "1 already there, identical" in again.stdout
    assert names(out) == there
    assert {p.name: ((out / p.name).stat().st_ino, (out / p.name).stat().st_mtime_ns) for p in made} == kept


@pytest.mark.parametrize(
    "kind, overwrite, said",
    [
        pytest.param("fixed", [], TAKEN_ON_A_FULL_DISK, id="fixed"),
        pytest.param("copied", [], TAKEN_ON_A_FULL_DISK, id="copied-unchanged"),
        pytest.param("folder", [], TAKEN_ON_A_FULL_DISK, id="a-folder-in-the-way"),
        # Allowed to replace it, the disk is all that keeps the result out.
        pytest.param("fixed", ["--overwrite"], NO_SPACE, id="fixed-overwrite"),
        pytest.param("copied", ["--overwrite"], NO_SPACE, id="copied-overwrite"),
    ],
)
def test_a_full_disk_with_a_file_of_the_users_at_the_target_names_that_file(
    tmp_path: Path, tmpfs, kind, overwrite, said
):
    """Without --overwrite the file already there is why the result is not written: the
    user is told so (and of the full disk), not only that there is no room."""
    from skimage import data

    src = tmp_path / "src"
    if kind == "copied":
        source = save(src / "colour.png", data.astronaut()[:200, :200])  # left unchanged: copied by -o
    else:
        source = save(src / "camera.png", faded(data.camera()[:200, :240]))
    out = tmpfs(tmp_path / "out", 256 << 10)
    other = out / source.name
    if kind == "folder":
        other.mkdir()
        (other / "notes.txt").write_text("the user's")
    else:
        save(other, faded(data.moon()[:64, :64]))  # another picture of the user's
    before = {p.name: digest(p) for p in other.rglob("*")} if kind == "folder" else digest(other)
    fill_up(out)
    there = names(out)
    report = tmp_path / "report.csv"

    done = tool("-o", out, "--report", report, *overwrite, src)

    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines() == [f"varnelle: {source}: cannot write {other}: {said}"]
    row = report_rows(report)[source.name]
    assert (row["outcome"], row["reason"], row["written"]) == ("failed", f"cannot write {other}: {said}", "false")
    # The user's file is kept, as it was, and nothing else is left behind.
    assert names(out) == there
    assert ({p.name: digest(p) for p in other.rglob("*")} if kind == "folder" else digest(other)) == before


def test_without_unnamed_temporaries_a_full_disk_leaves_none_with_a_name(tmp_path: Path, tmpfs, monkeypatch, capsys):
    from varnelle_cli import cli, output

    src = tmp_path / "src"
    made = _mixed_batch(src)
    out = tmpfs(tmp_path / "out", 256 << 10)
    fill_up(out)
    # As on a file system whose unnamed files cannot be named (or that has none: FAT, exFAT,
    # many network shares): named temporaries.
    monkeypatch.setattr(output, "_unnamed_files_work", lambda folder, fd: False)

    rc = cli.main(["-j", "1", "-o", str(out), str(src)])
    err = capsys.readouterr().err

    assert rc == 1
    assert names(out) == ["filler"]
    assert sorted(err.splitlines()) == sorted(
        f"varnelle: {p}: cannot write {out / p.name}: {NO_SPACE}" for p in made
    )


@pytest.mark.parametrize("room", ["none", "one result"])
def test_in_place_on_a_nearly_full_file_system_never_loses_an_original(tmp_path: Path, tmpfs, room):
    made = scans(tmp_path / "made", 6)
    ref = tmp_path / "ref"
    assert tool("-o", ref, tmp_path / "made").returncode == 0
    largest = max(p.stat().st_size for p in ref.iterdir())
    disk = tmpfs(tmp_path / "disk", 2 * sum(p.stat().st_size for p in made) + (1 << 20))
    inputs = [Path(shutil.copy2(p, disk / p.name)) for p in made]
    before = {p.name: digest(p) for p in inputs}
    fill_up(disk, leave=0 if room == "none" else largest + 8192)

    done = tool("-j", "1", "--in-place", disk)  # one at a time: the room is for one result

    seen = counts(done.stdout)
    assert seen["fixed"] + seen["failed"] == 6
    assert names(disk) == sorted([*before, "filler"])  # no temporary left
    for p in inputs:
        if digest(p) == before[p.name]:
            assert f"varnelle: {p}: cannot write {p}: {NO_SPACE}" in done.stderr.splitlines(), done.stderr
        else:
            assert digest(p) == digest(ref / p.name), p.name  # the whole result, never a piece of it
    if room == "none":
        assert done.returncode == 1 and seen["failed"] == 6
    else:
        assert seen["fixed"] >= 1


# ---------------------------------------------------------------- the report and the page


@pytest.mark.parametrize(
    ("option", "name", "what"),
    [
        ("--report", "run.csv", "report"),
        ("--report", "run.jsonl", "report"),
        ("--contact-sheet", "run.html", "contact sheet"),
    ],
)
def test_a_report_or_page_on_a_full_file_system_stops_the_run_before_any_file_is_read(
    tmp_path: Path, tmpfs, option, name, what
):
    for i in range(3):
        save(tmp_path / "src" / f"{i}.png", faded(grey_scene(seed=i)))
    disk = tmpfs(tmp_path / "disk", 64 << 10)
    fill_up(disk)
    out = tmp_path / "out"

    done = tool("-o", out, option, disk / name, tmp_path / "src")

    assert done.returncode == 2, done.stderr
    assert done.stderr.splitlines()[-1] == (
        f"varnelle: error: cannot write the {what} {disk / name}: its folder {disk} cannot be written ({NO_SPACE})"
    )
    assert not out.exists()  # not one file was read, let alone written
    assert names(disk) == ["filler"]


@pytest.mark.parametrize(("option", "name", "what"), [("--report", "run.jsonl", "report"), ("--contact-sheet", "run.html", "contact sheet")])
def test_a_report_or_page_that_outgrows_the_room_left_fails_the_run_and_leaves_no_part(
    tmp_path: Path, tmpfs, option, name, what
):
    for i in range(24):
        save(tmp_path / "src" / f"{i:02}.png", faded(grey_scene(seed=i)))
    disk = tmpfs(tmp_path / "disk", 64 << 10)
    fill_up(disk, leave=4096)  # room for the first bytes, not for the whole file
    out = tmp_path / "out"

    done = tool("-j", "2", "-o", out, option, disk / name, tmp_path / "src")

    assert done.returncode == 1, done.stderr
    assert f"varnelle: {disk / name}: cannot write the {what}: {NO_SPACE}" in done.stderr.splitlines()
    assert counts(done.stdout) == {"files": 24, "fixed": 24, "unchanged": 0, "failed": 0, "skipped": 0}
    assert len(names(out)) == 24
    assert names(disk) == ["filler"]  # neither a cut-off file under its name nor a temporary


# ---------------------------------------------------------------- standard output and error


def _full() -> Path:
    full = Path("/dev/full")
    if not full.exists():
        pytest.skip("no /dev/full here")
    return full


@pytest.mark.parametrize("full", ["stdout", "stderr", "both"])
def test_standard_streams_on_a_full_device_cost_no_file_and_fail_the_run(tmp_path: Path, full):
    for i in range(3):
        save(tmp_path / "src" / f"{i}.png", faded(grey_scene(seed=i)))
    out = tmp_path / "out"
    log = tmp_path / "log"
    with open(_full(), "w") as device, open(log, "w") as kept:
        streams = {
            "stdout": {"stdout": device, "stderr": kept},
            "stderr": {"stdout": kept, "stderr": device},
            "both": {"stdout": device, "stderr": device},
        }[full]
        # A missing path first: its message is the first line written to standard error.
        done = tool("-v", "-o", out, tmp_path / "missing.png", tmp_path / "src", capture_output=False, **streams)

    said = log.read_text()
    assert done.returncode == 1
    assert "Traceback" not in said
    # The batch went on whatever could not be said.
    assert names(out) == ["0.png", "1.png", "2.png"]
    if full == "stdout":
        assert said.splitlines()[-1] == (
            f"varnelle: cannot write to standard output ({NO_SPACE}); the summary written there is lost"
        )
        assert f"varnelle: {tmp_path / 'missing.png'}: no such file or folder" in said
    if full == "stderr":
        assert counts(said) == {"files": 4, "fixed": 3, "unchanged": 0, "failed": 1, "skipped": 0}


@pytest.mark.parametrize(("argv", "status"), [(["-q"], 0), (["-v"], 1)])
def test_a_full_standard_error_fails_a_good_run_only_when_a_line_was_lost(tmp_path: Path, argv, status):
    save(tmp_path / "src" / "a.png", FADED)
    with open(_full(), "w") as device:
        done = tool(*argv, "-o", tmp_path / "out", tmp_path / "src", stderr=device, capture_output=False, stdout=subprocess.PIPE)

    assert done.returncode == status
    assert counts(done.stdout)["fixed"] == 1
    assert names(tmp_path / "out") == ["a.png"]


# ---------------------------------------------------------------- read-only while the run goes on


def test_an_output_folder_made_read_only_during_the_run_fails_only_the_files_left(tmp_path: Path, tmpfs):
    src = tmp_path / "src"
    made = scans(tmp_path / "made", 4)
    src.mkdir()
    for i in range(160):
        shutil.copyfile(made[i % 4], src / f"{i:03}{made[i % 4].suffix}")
    ref = tmp_path / "ref"
    assert tool("-j", "4", "-o", ref, src).returncode == 0
    out = tmpfs(tmp_path / "out", 64 << 20)
    report = tmp_path / "run.csv"

    run = subprocess.Popen(
        [PYTHON, "-m", "varnelle_cli", "-j", "1", "-o", str(out), "--report", str(report), str(src)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        deadline = time.monotonic() + 60
        while len(os.listdir(out)) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        # A remount fails while a file is open for writing: tried again until a moment between two.
        while remount(out, "ro").returncode != 0 and run.poll() is None:
            time.sleep(0.005)
        stdout, stderr = run.communicate(timeout=120)
    finally:
        run.kill()
    seen = counts(stdout)
    if seen["failed"] == 0:
        pytest.fail("the run ended before the folder could be made read-only: give it more files")

    assert run.returncode == 1
    assert seen["fixed"] >= 3 and seen["fixed"] + seen["failed"] == 160
    rows = report_rows(report)
    written = sorted(name for name, row in rows.items() if row["outcome"] == "fixed")
    assert names(out) == written
    for name in written:
        assert digest(out / name) == digest(ref / name), name
    for name, row in rows.items():
        if row["outcome"] == "failed":
            assert row["reason"] == f"cannot write {out / name}: {READ_ONLY}"
    assert len([line for line in stderr.splitlines() if line.endswith(f": {READ_ONLY}")]) == seen["failed"]


# ---------------------------------------------------------------- links and names


@pytest.mark.parametrize("named", [True, False])
@pytest.mark.parametrize(
    "links",
    [
        {"loop.png": "loop.png"},
        {"a.png": "b.png", "b.png": "a.png"},
    ],
)
def test_a_loop_of_links_is_called_a_loop(tmp_path: Path, links, named):
    folder = tmp_path / "in"
    folder.mkdir()
    save(folder / "real.png", FADED)
    for name, to in links.items():
        (folder / name).symlink_to(to)
    (folder / "gone.png").symlink_to("nowhere.png")

    argv = [folder / name for name in [*links, "gone.png"]] if named else [folder]
    done = tool("-o", tmp_path / "out", *argv)

    lines = done.stderr.splitlines()
    end = "" if named else "; skipped"
    for name in links:
        assert f"varnelle: {folder / name}: a loop of links, which never reaches a file{end}" in lines
    assert f"varnelle: {folder / 'gone.png'}: a broken link{end}" in lines
    assert done.returncode == (1 if named else 0)


@pytest.mark.parametrize("named", [True, False])
def test_devices_and_links_to_them_are_skipped_unopened(tmp_path: Path, named):
    folder = tmp_path / "in"
    folder.mkdir()
    save(folder / "real.png", FADED)
    for name, device in (("zero.png", "/dev/zero"), ("random.tif", "/dev/urandom"), ("tty.jpg", "/dev/tty")):
        (folder / name).symlink_to(device)  # endless, or waiting for a keyboard, if read
    try:
        os.mknod(folder / "null.bmp", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pass  # not root here: the links to devices stand for it
    odd = sorted(p.name for p in folder.iterdir() if p.name != "real.png")

    done = tool("-o", tmp_path / "out", *([folder / n for n in odd] if named else [folder]), folder / "real.png")

    lines = done.stderr.splitlines()
    for name in odd:
        assert f"varnelle: {folder / name}: not a regular file; skipped" in lines
    assert done.returncode == 0
    assert names(tmp_path / "out") == ["real.png"]


def test_a_name_that_the_suffix_takes_past_the_longest_is_one_failure_and_leaves_nothing(tmp_path: Path):
    src = tmp_path / "src"
    stem = "s" * (255 - len(".png") - 3)  # fits; with "_fixed" it does not
    a = save(src / f"{stem}.png", FADED)
    b = save(src / "short.png", faded(grey_scene(seed=3)))

    into = tool("-o", tmp_path / "out", src)
    beside = tool(src)

    assert beside.returncode == 1
    assert beside.stderr.splitlines() == [
        f"varnelle: {a}: cannot write {src / (stem + '_fixed.png')}: {os.strerror(errno.ENAMETOOLONG)}"
    ]
    assert counts(beside.stdout) == {"files": 2, "fixed": 1, "unchanged": 0, "failed": 1, "skipped": 0}
    assert names(src) == sorted([a.name, b.name, "short_fixed.png"])
    assert into.returncode == 0 and names(tmp_path / "out") == sorted([a.name, b.name])
    with Image.open(tmp_path / "out" / a.name) as im:
        assert im.size == (FADED.shape[1], FADED.shape[0])


# ---------------------------------------------------------------- an input written to while read


def _sixteen_bit(path: Path) -> Path:
    import imagecodecs
    import tifffile

    grey = document(seed=5, size=(320, 240)).astype("uint16") * 257
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.suffix == ".png":
        path.write_bytes(imagecodecs.png_encode(grey))
    else:
        tifffile.imwrite(path, grey, photometric="rgb", compression="zlib")
    return path


@pytest.mark.parametrize("mode", [["-o", "out"], ["--in-place"], []])
@pytest.mark.parametrize(
    "make",
    [
        lambda p: save(p.with_suffix(".png"), FADED),
        lambda p: save(p.with_suffix(".tif"), FADED, compression="tiff_lzw"),
        lambda p: save(p.with_suffix(".jpg"), FADED, quality=95),
        lambda p: _sixteen_bit(p.with_suffix(".png")),
        lambda p: _sixteen_bit(p.with_suffix(".tif")),
    ],
    ids=["png", "tiff", "jpeg", "png16", "tiff16"],
)
def test_a_file_still_being_saved_while_it_is_read_is_not_fixed_from_what_was_read(
    tmp_path: Path, monkeypatch, capsys, make, mode
):
    from varnelle_cli import cli, deep, images

    src = make(tmp_path / "src" / "scan")
    grown = b"\0" * 64  # what the program saving it writes next, once the reading has begun

    def opened(st: os.stat_result, real=images.file_identity):
        seen = real(st)
        with open(src, "ab") as fh:
            fh.write(grown)
        return seen

    monkeypatch.setattr(images, "file_identity", opened)
    monkeypatch.setattr(deep, "file_identity", opened)
    monkeypatch.chdir(tmp_path)
    saved = src.read_bytes()

    rc = cli.main(["-j", "1", *mode, str(src)])
    err = capsys.readouterr().err

    assert rc == 1
    assert err.splitlines() == [
        f"varnelle: {src}: cannot read image: it changed while it was being read (still being saved?); "
        "run again once it is complete"
    ]
    assert src.read_bytes() == saved + grown  # as the other program left it
    assert sorted(p.name for p in tmp_path.rglob("*") if p.is_file()) == [src.name]

    monkeypatch.undo()  # saved whole now: the next run fixes it
    monkeypatch.chdir(tmp_path)
    assert cli.main(["-j", "1", *mode, str(src)]) == 0
