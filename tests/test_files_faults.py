"""The batch tool under real faults: pipes, links, owners, read-only places,
short memory, kill -9 and Ctrl-C, odd names and options.

Each test makes the real thing (a FIFO, a symlink, a second hard link, a
read-only mount, a process without root's rights, a killed run) rather than
imitating it.
"""

from __future__ import annotations

import errno
import gc
import io
import json
import os
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image

import varnelle
from helpers import failing_link
from test_cli import COLOUR, FADED, counts, digest, faded, grey_scene, pixels_of, run, save
from varnelle_cli import cli, output
from varnelle_cli.reporting import Outcome

NOBODY = 65534
PYTHON = sys.executable
# AddressSanitizer reserves its heap up front and keeps freed memory in
# quarantine: neither an address-space limit nor the resident size then
# says what the program itself holds.
under_asan = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="under AddressSanitizer, address-space limits and resident sizes do not measure the program",
)


def tool(*argv: str | Path, timeout: float = 120, **kwargs) -> subprocess.CompletedProcess[str]:
    """The tool in a process of its own (for what could hang or must die)."""
    return subprocess.run(
        [PYTHON, "-m", "varnelle_cli", *map(str, argv)],
        capture_output=True, text=True, timeout=timeout, **kwargs,
    )


def big_scene(h: int, w: int, seed: int) -> np.ndarray:
    """A large faded grey picture (noise keeps the encoders busy)."""
    rng = np.random.default_rng(seed)
    g = np.where(np.arange(w)[None, :] < w // 2, 70, 180) + rng.integers(-8, 9, (h, w))
    return faded(np.clip(g, 0, 255).astype(np.uint8))


@pytest.fixture
def shared_dir():
    """A folder that a process without root's rights can use (pytest's own is private to root)."""
    path = Path(tempfile.mkdtemp(prefix="varnelle-test-"))
    path.chmod(0o777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def as_nobody(*argv: str | Path) -> subprocess.CompletedProcess[str]:
    """The tool run by a process that gave up root for the user nobody."""
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to the user nobody")
    # Imported first: the interpreter may live where nobody cannot read.
    code = (
        "import locale, os, sys; from varnelle_cli.cli import main; import varnelle_cli.report; "
        "os.setgroups([]); os.setgid(%d); os.setuid(%d); sys.exit(main(sys.argv[1:]))" % (NOBODY, NOBODY)
    )
    return subprocess.run([PYTHON, "-c", code, *map(str, argv)], capture_output=True, text=True, timeout=120)


# ---------------------------------------------------------------- usage


@pytest.mark.parametrize(
    "argv, message",
    [
        pytest.param(["{d}/a.png", "--suffix", "/x"], "a suffix is part of a file name", id="suffix-with-slash"),
        pytest.param(["{d}/a.png", "--suffix", "sub/x"], "a suffix is part of a file name", id="suffix-naming-a-folder"),
        pytest.param(["{d}/a.png", "--max-pixels", "-5"], "must be 0 (no limit) or more", id="negative-max-pixels"),
        pytest.param(["{d}/a.png", "-o", "{d}/a.png"], "a.png: not a folder", id="output-is-a-file"),
        pytest.param(["--demo", "{d}/a.png"], "a.png: not a folder", id="demo-into-a-file"),
    ],
)
def test_bad_options_are_usage_errors_with_a_message(capsys, tmp_path: Path, argv, message):
    a = save(tmp_path / "a.png", FADED)
    before = digest(a)
    try:
        rc = cli.main([x.format(d=tmp_path) for x in argv])
    except SystemExit as exc:  # argparse's own usage errors
        rc = exc.code
    err = capsys.readouterr().err
    assert rc == 2
    assert message in err
    assert "Traceback" not in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png"] and digest(a) == before


@pytest.mark.parametrize(
    "argv, option",
    [
        pytest.param([""], "PATH", id="path"),
        pytest.param(["sub/b.png", ""], "PATH", id="path-beside-another"),
        pytest.param(["sub/b.png", "-o", ""], "-o/--output", id="output"),
        pytest.param(["sub/b.png", "--report", ""], "--report", id="report"),
        pytest.param(["sub/b.png", "--contact-sheet", ""], "--contact-sheet", id="contact-sheet"),
        pytest.param(["--demo", ""], "--demo", id="demo"),
    ],
)
def test_an_empty_argument_is_no_name_for_the_current_folder(tmp_path: Path, argv, option):
    # What a script's unset variable gives ("$SCANS"): not the folder it runs in.
    a = save(tmp_path / "a.png", FADED)
    save(tmp_path / "sub" / "b.png", faded(grey_scene(seed=8)))
    before = {p.relative_to(tmp_path).as_posix(): digest(p) for p in tmp_path.rglob("*") if p.is_file()}

    done = tool(*argv, cwd=tmp_path)

    assert done.returncode == 2, done.stderr
    assert done.stderr.splitlines()[-1] == f"varnelle: error: argument {option}: an empty name names no file or folder"
    assert done.stdout == ""
    assert {p.relative_to(tmp_path).as_posix(): digest(p) for p in tmp_path.rglob("*") if p.is_file()} == before
    assert digest(a) == before["a.png"]


def test_demo_on_an_impossible_path_is_a_message(capsys, tmp_path: Path):
    (tmp_path / "file.txt").write_text("x")
    rc, _, err = run(capsys, "--demo", tmp_path / "file.txt" / "demo")
    assert rc == 1
    assert err.startswith(f"varnelle: {tmp_path / 'file.txt' / 'demo'}: cannot write the demo:")


# ---------------------------------------------------------------- odd files


def test_named_pipes_are_skipped_with_a_note_not_waited_for(tmp_path: Path):
    src = tmp_path / "src"
    save(src / "a.png", FADED)
    os.mkfifo(src / "pipe.png")
    os.mkfifo(tmp_path / "named.png")

    done = tool(src, tmp_path / "named.png", "-o", tmp_path / "out", timeout=60)

    assert done.returncode == 0, done.stderr
    assert f"varnelle: {src / 'pipe.png'}: a named pipe, not a regular file; skipped" in done.stderr
    assert f"varnelle: {tmp_path / 'named.png'}: a named pipe, not a regular file; skipped" in done.stderr
    assert counts(done.stdout) == {"files": 1, "fixed": 1, "unchanged": 0, "failed": 0, "skipped": 2}


def test_a_cut_off_tiff_is_reported_in_the_words_of_the_library_that_found_it(tmp_path: Path):
    whole = save(tmp_path / "whole.tif", FADED, compression="tiff_lzw")
    cut = tmp_path / "cut.tif"
    cut.write_bytes(whole.read_bytes()[: whole.stat().st_size // 2])  # Pillow writes the directory last

    done = tool(cut, "-o", tmp_path / "out")

    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert any(line.startswith(f"varnelle: {cut}: tifffile: invalid offset to first page ") for line in lines), lines
    assert not any("libtiff: <tifffile" in line or "TiffPages @" in line for line in lines)
    assert lines[-1].startswith(f"varnelle: {cut}: cannot read image: ")


def _tiff_with_samples_per_pixel(path: Path, count: int) -> Path:
    tifffile.imwrite(path, FADED[:, :, 0], photometric="minisblack")
    data = bytearray(path.read_bytes())
    with tifffile.TiffFile(path) as tif:
        entry = tif.pages.first.tags[277].offset  # SamplesPerPixel, a SHORT held in its entry
    struct.pack_into("<H", data, entry + 8, count)
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_what_pillow_logs_about_a_file_comes_with_its_name_and_its_own(tmp_path: Path, jobs):
    bad = _tiff_with_samples_per_pixel(tmp_path / "many.tif", 65535)
    good = save(tmp_path / "good.png", FADED)

    done = tool(bad, good, "-o", tmp_path / "out", "--jobs", jobs)

    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert all(line.startswith("varnelle: ") for line in lines), lines
    said = f"varnelle: {bad}: PIL.TiffImagePlugin: More samples per pixel than can be decoded: 65535"
    assert lines.count(said) == 1, lines
    assert lines[-1].startswith(f"varnelle: {bad}: cannot read image: "), lines
    assert counts(done.stdout) == {"files": 2, "fixed": 1, "unchanged": 0, "failed": 1, "skipped": 0}


def test_a_libtiff_complaint_is_told_once_without_pillows_stream_name(capsys, tmp_path: Path):
    path = tmp_path / "webp.tif"
    tifffile.imwrite(path, FADED, photometric="rgb", compression="webp", tile=(16, 16), metadata=None)

    rc, _, err = run(capsys, path, "-o", tmp_path / "out")

    lines = err.splitlines()
    said = f"varnelle: {path}: libtiff: WEBP compression support is not configured."
    if rc == 0:
        pytest.skip("this libtiff reads WebP-compressed TIFFs")
    assert lines.count(said) == 1, lines
    assert not any("tempfile.tif" in line for line in lines), lines


def test_a_tifffile_complaint_is_told_once_without_the_page_it_names(capsys, tmp_path: Path):
    path = tmp_path / "strips.tif"
    tifffile.imwrite(path, FADED[:, :, 0], photometric="minisblack", rowsperstrip=16)
    data = bytearray(path.read_bytes())
    with tifffile.TiffFile(path) as tif:
        tag = tif.pages.first.tags[278]  # RowsPerStrip: 1 calls for 48 strips, where 3 are
    struct.pack_into("<H" if tag.dtype == 3 else "<I", data, tag.offset + 8, 1)
    path.write_bytes(bytes(data))

    _, _, err = run(capsys, path, "-o", tmp_path / "out")

    lines = err.splitlines()
    # tifffile 2023.7.10 checks StripOffsets first; both hold 3 entries
    said = [line for line in lines if re.fullmatch(
        rf"varnelle: {re.escape(str(path))}: tifffile: incorrect Strip(ByteCounts|Offsets) count \(3 != 48\)", line)]
    assert said and len(said) == len(set(said)), lines
    assert not any("<tifffile" in line for line in lines), lines


def _lose_tag(path: Path, code: int) -> None:
    # The entry's value offset set to 0, where no array can start: tifffile drops the tag.
    data = bytearray(path.read_bytes())
    with tifffile.TiffFile(path) as tif:
        entry = tif.pages.first.tags[code].offset
    struct.pack_into("<I", data, entry + 8, 0)
    path.write_bytes(bytes(data))


def _zero_first_count(path: Path, code: int) -> None:
    data = bytearray(path.read_bytes())
    with tifffile.TiffFile(path) as tif:
        tag = tif.pages.first.tags[code]
        at = struct.unpack_from("<I", data, tag.offset + 8)[0] if tag.count > 1 else tag.offset + 8
    struct.pack_into("<H" if tag.dtype == 3 else "<I", data, at, 0)
    path.write_bytes(bytes(data))


WIDE = FADED.astype(np.uint16) * 257 + 128  # a 16-bit master of the faded picture
PLANES_WITH_ALPHA = np.concatenate([FADED, np.full(FADED.shape[:2] + (1,), 200, np.uint8)], -1).transpose(2, 0, 1)


@pytest.mark.parametrize(
    "pixels, options, damage, said",
    [
        pytest.param(
            WIDE, {"photometric": "rgb", "compression": "lzw", "tile": (16, 16)},
            lambda p: _lose_tag(p, 325), "the picture has 12 tile(s), its directory gives 12 offsets and 1 byte counts",
            id="16-bit-tiles-byte-counts-lost",
        ),
        pytest.param(
            WIDE[:, :, 1].copy(), {"photometric": "minisblack", "rowsperstrip": 8},
            lambda p: _lose_tag(p, 279), "the picture has 6 strip(s), its directory gives 6 offsets and 1 byte counts",
            id="16-bit-strips-byte-counts-lost",
        ),
        pytest.param(
            WIDE[:, :, 1].copy(), {"photometric": "minisblack", "rowsperstrip": 8, "compression": "zlib"},
            lambda p: _zero_first_count(p, 279), "strip 0 of 6 has no data (byte count 0)",
            id="16-bit-strip-without-data",
        ),
        pytest.param(
            PLANES_WITH_ALPHA, {"photometric": "rgb", "planarconfig": "separate", "extrasamples": [2], "rowsperstrip": 16},
            lambda p: _lose_tag(p, 279), "the picture has 12 strip(s), its directory gives 12 offsets and 1 byte counts",
            id="8-bit-planes-with-alpha-byte-counts-lost",
        ),
    ],
)
def test_a_tiff_whose_directory_lost_segments_fails_instead_of_reading_black(tmp_path: Path, pixels, options, damage, said):
    # tifffile decodes a strip or tile it has no size for as zeros and only logs it: the
    # picture was judged, and fixed, with black bands where its pixels were.
    path = tmp_path / "damaged.tif"
    tifffile.imwrite(path, pixels, metadata=None, **options)
    damage(path)
    before = path.read_bytes()

    done = tool(path, "-o", tmp_path / "out", "--report", tmp_path / "r.jsonl")

    assert done.returncode == 1, done.stderr
    lines = done.stderr.splitlines()
    assert lines[-1] == f"varnelle: {path}: cannot read image: damaged TIFF: {said}", lines
    assert counts(done.stdout)["failed"] == 1
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())
    assert path.read_bytes() == before


def _cut_after_the_pixels(png: bytes) -> bytes:
    # The image data is whole; the file ends inside the chunk that follows it, where
    # Pillow reads on to find the text chunks a PNG may keep after its pixels.
    return png[: png.rindex(b"IEND") - 4] + struct.pack(">I", 100) + b"tEXtkey\0va"


def _garbled_pixels(png: bytes) -> bytes:
    # Bytes inside the compressed pixels overwritten: Pillow's decoder stops there.
    data = bytearray(png)
    at = data.index(b"IDAT") + 4
    data[at + 40 : at + 48] = b"\xff" * 8
    return bytes(data)


@pytest.mark.parametrize(
    "damage, reason",
    [
        # Pillow's words were "OSError: Truncated File Read" and "OSError: broken data
        # stream when reading image file" ("unrecognized data stream contents", as the damage falls).
        (_cut_after_the_pixels, "its tEXt chunk runs past the end of the file (bytes "),
        (_garbled_pixels, "its picture's data cannot be decoded ("),
    ],
    ids=["cut after the pixels", "garbled pixels"],
)
@pytest.mark.parametrize("fixable", [True, False], ids=["faded", "colour"])
def test_a_damaged_png_fails_naming_the_damage(capsys, tmp_path: Path, damage, reason, fixable):
    # Pillow loads a PNG to find its EXIF; the error of that loading must not be lost,
    # leaving what was decoded up to the damage to be judged.
    whole = save(tmp_path / "whole.png", FADED if fixable else COLOUR).read_bytes()
    bad = tmp_path / "bad.png"
    bad.write_bytes(damage(whole))

    rc, stdout, err = run(capsys, bad, "-o", tmp_path / "out")

    assert rc == 1
    (line,) = err.splitlines()
    assert line.startswith(f"varnelle: {bad}: cannot read image: damaged PNG: {reason}"), line
    assert counts(stdout)["failed"] == 1
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


def test_a_name_with_a_newline_stays_on_one_message_line(capsys, tmp_path: Path):
    bad = tmp_path / "bad\nname.png"
    bad.write_bytes(b"\x89PNG\r\n\x1a\nnot really")
    rc, _, err = run(capsys, tmp_path, "-o", tmp_path / "out")
    assert rc == 1
    lines = err.splitlines()
    assert lines == [f"varnelle: {str(bad)!r}: cannot read image: " + lines[0].split("cannot read image: ")[1]]


@pytest.mark.parametrize("recursive", [True, False])
def test_folders_reached_through_links_are_searched_once(capsys, tmp_path: Path, recursive):
    src = tmp_path / "src"
    save(src / "a.png", FADED)
    save(tmp_path / "elsewhere" / "b.png", faded(grey_scene(seed=7)))
    (src / "linked").symlink_to(tmp_path / "elsewhere")
    (src / "linked_again").symlink_to(tmp_path / "elsewhere")
    (tmp_path / "elsewhere" / "loop").symlink_to(src)  # back up: a loop

    rc, out, err = run(capsys, *(["-r"] if recursive else []), src, "-o", tmp_path / "out")

    assert rc == 0
    written = sorted(p.relative_to(tmp_path / "out").as_posix() for p in (tmp_path / "out").rglob("*.png"))
    if recursive:
        assert written == ["a.png", "linked/b.png"]
        assert f"varnelle: {src / 'linked_again'}: a link to {tmp_path / 'elsewhere'}, searched already; skipped" in err
        assert f"{src / 'linked' / 'loop'}: a link to {src}, searched already; skipped" in err
    else:
        assert written == ["a.png"]
        assert "2 sub-folder(s) not searched; use -r" in out


def test_a_folder_of_the_tree_is_searched_under_its_own_name_not_a_link_to_it(capsys, tmp_path: Path):
    # "alias" and "a_first" sort before the folders they point to.
    src = tmp_path / "src"
    save(src / "real" / "b.png", FADED)
    (src / "alias").symlink_to(src / "real")
    save(src / "z" / "inner" / "d.png", faded(grey_scene(seed=11)))
    (src / "a_first").symlink_to(src / "z" / "inner")
    save(tmp_path / "outside" / "c.png", faded(grey_scene(seed=9)))
    (src / "b_outside").symlink_to(tmp_path / "outside")
    (src / "real" / "outside_again").symlink_to(tmp_path / "outside")

    rc, out, err = run(capsys, "-r", src, "-o", tmp_path / "out")

    assert rc == 0
    written = sorted(p.relative_to(tmp_path / "out").as_posix() for p in (tmp_path / "out").rglob("*.png"))
    assert written == ["b_outside/c.png", "real/b.png", "z/inner/d.png"]
    assert f"varnelle: {src / 'alias'}: a link to {src / 'real'}, searched under its own name; skipped" in err
    assert f"varnelle: {src / 'a_first'}: a link to {src / 'z' / 'inner'}, searched under its own name; skipped" in err
    assert f"varnelle: {src / 'real' / 'outside_again'}: a link to {tmp_path / 'outside'}, searched already; skipped" in err


def test_a_file_and_a_link_to_it_are_one_job_with_a_word_on_the_link(capsys, tmp_path: Path):
    real = save(tmp_path / "in" / "scan.png", FADED)
    link = tmp_path / "in" / "another_name.png"
    link.symlink_to(real)
    report = tmp_path / "r.jsonl"

    rc, out, err = run(capsys, link, real, "-o", tmp_path / "out", "--report", report)

    assert rc == 0
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["scan.png"]
    assert f"varnelle: {link}: the same file as {real}, done once; skipped" in err
    assert sorted(json.loads(line)["path"] for line in report.read_text().splitlines()) == sorted([str(link), str(real)])


# ---------------------------------------------------------------- never over someone's file


@pytest.mark.parametrize("where", ["suffix", "output"])
def test_an_existing_file_this_run_did_not_make_is_kept(capsys, tmp_path: Path, where):
    src = save(tmp_path / "letter.png", FADED)
    mine = tmp_path / "letter_fixed.png" if where == "suffix" else tmp_path / "out" / "letter.png"
    save(mine, COLOUR)
    argv = [src] if where == "suffix" else [src, "-o", tmp_path / "out"]
    before = digest(mine)

    rc, out, err = run(capsys, *argv)

    assert rc == 1
    assert f"cannot write {mine}: already exists and was not written by this run; use --overwrite" in err
    assert digest(mine) == before
    assert sorted(p.name for p in mine.parent.iterdir()) == sorted({"letter.png", mine.name})

    rc, out, _ = run(capsys, *argv, "--overwrite")
    assert rc == 0 and counts(out)["fixed"] == 1
    assert np.array_equal(pixels_of(mine), varnelle.monochrome(FADED))


# ---------------------------------------------------------------- --in-place


def test_in_place_through_a_link_fixes_the_file_it_points_to(capsys, tmp_path: Path):
    real = save(tmp_path / "store" / "scan.png", FADED)
    link = tmp_path / "scan.png"
    link.symlink_to(real)

    rc, out, _ = run(capsys, "--in-place", link)

    assert rc == 0 and counts(out)["fixed"] == 1
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert np.array_equal(pixels_of(real), varnelle.monochrome(FADED))


def test_in_place_keeps_owner_group_and_mode(capsys, tmp_path: Path):
    if os.geteuid() != 0:
        pytest.skip("only root can give a file to another user")
    a = save(tmp_path / "a.png", FADED)
    os.chown(a, NOBODY, NOBODY)
    os.chmod(a, 0o604)

    rc, _, _ = run(capsys, "--in-place", a)

    assert rc == 0
    st = a.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (NOBODY, NOBODY, 0o604)
    assert np.array_equal(pixels_of(a), varnelle.monochrome(FADED))


# A file saved again by someone else while the run had it: as an editor saves (a new
# file renamed over it), or written over in place (same inode), or the same size
# rewritten a moment later. None: left alone, so the fix goes ahead.
def _save_over(path: Path, how: str | None) -> bytes | None:
    if how is None:
        return None
    old = path.read_bytes()
    if how == "rewritten, same size":
        newer = bytes(b ^ 0xFF for b in old[:64]) + old[64:]
    else:
        newer = old + b"a newer version"
    if how == "renamed over":
        spare = path.with_name(".editor-save")
        spare.write_bytes(newer)
        os.replace(spare, path)
    else:
        stamp = os.stat(path).st_mtime_ns
        with open(path, "r+b") as fh:
            fh.truncate(0)
            fh.write(newer)
        # Timestamps are coarser than the time a test takes: a save later than the read.
        os.utime(path, ns=(stamp + 10**9, stamp + 10**9))
    return newer


def _master(path: Path) -> np.ndarray:
    from test_deep_cli import at_16_bits, print_scan

    rgb = at_16_bits(print_scan(5))
    tifffile.imwrite(path, rgb, photometric="rgb", metadata=None)
    return rgb


@pytest.mark.parametrize("how", [None, "renamed over", "rewritten in place", "rewritten, same size"])
@pytest.mark.parametrize("kind", ["8-bit png", "16-bit tif"])
def test_in_place_leaves_a_file_saved_again_during_the_run_as_it_is_now(
    capsys, monkeypatch, tmp_path: Path, kind, how
):
    from varnelle_cli import batch, deep

    folder = tmp_path / "scans"
    folder.mkdir()
    if kind == "8-bit png":
        scan = save(folder / "scan.png", FADED)
        hooked, name = batch, "encode_image"
    else:
        scan = folder / "scan.tif"
        master = _master(scan)
        hooked, name = deep, "encode"
    encode = getattr(hooked, name)
    newer: list[bytes | None] = []

    def saved_meanwhile(*args, **kwargs):
        # Between the read and the rename over the input.
        newer.append(_save_over(scan, how))
        return encode(*args, **kwargs)

    monkeypatch.setattr(hooked, name, saved_meanwhile)
    report = tmp_path / "r.jsonl"

    rc, out, err = run(capsys, "-j", "1", "--in-place", scan, "--report", report)

    assert len(newer) == 1
    (rec,) = [json.loads(line) for line in report.read_text().splitlines()]
    assert [p.name for p in folder.iterdir()] == [scan.name]  # no temporary left
    if how is None:
        assert rc == 0 and counts(out)["fixed"] == 1 and rec["outcome"] == "fixed"
        if kind == "8-bit png":
            assert np.array_equal(pixels_of(scan), varnelle.monochrome(FADED))
        else:
            from test_deep_cli import expected_fix

            assert np.array_equal(tifffile.imread(scan), expected_fix(master))
        return
    message = "changed while it was being fixed: left as it is now"
    assert rc == 1 and counts(out)["failed"] == 1 and counts(out)["fixed"] == 0
    assert f"varnelle: {scan}: {message}\n" in err
    assert scan.read_bytes() == newer[0]
    assert (rec["outcome"], rec["reason"], rec["written"]) == ("failed", message, False)


@pytest.mark.parametrize("how", [None, "renamed over", "rewritten in place", "rewritten, same size"])
@pytest.mark.parametrize("kind", ["8-bit png", "16-bit tif"])
def test_an_unchanged_file_saved_again_before_its_copy_is_not_copied(capsys, monkeypatch, tmp_path: Path, kind, how):
    from varnelle_cli import batch, masters

    folder = tmp_path / "scans"
    folder.mkdir()
    if kind == "8-bit png":
        scan = save(folder / "scan.png", COLOUR)
        hooked = batch
    else:
        scan = folder / "scan.tif"
        tifffile.imwrite(scan, COLOUR.astype(np.uint16) * 257, photometric="rgb", metadata=None)
        hooked = masters
    judged = getattr(hooked, "judge")
    newer: list[bytes | None] = []

    def saved_meanwhile(*args, **kwargs):
        # After the read, before the copy: the copy would hold what was never judged.
        newer.append(_save_over(scan, how))
        return judged(*args, **kwargs)

    monkeypatch.setattr(hooked, "judge", saved_meanwhile)
    out = tmp_path / "out"

    rc, stdout, err = run(capsys, "-j", "1", scan, "-o", out)

    assert len(newer) == 1
    if how is None:
        assert rc == 0 and counts(stdout)["unchanged"] == 1
        assert (out / scan.name).read_bytes() == scan.read_bytes()
        return
    assert rc == 1 and counts(stdout)["failed"] == 1
    assert f"varnelle: {scan}: changed since it was read: not copied\n" in err
    assert not out.exists() or not any(out.iterdir())
    assert scan.read_bytes() == newer[0]


def test_in_place_refuses_a_file_with_a_second_hard_link(capsys, tmp_path: Path):
    a = save(tmp_path / "a.png", FADED)
    other = tmp_path / "elsewhere.png"
    os.link(a, other)
    before = digest(a)

    rc, out, err = run(capsys, "--in-place", a)

    assert rc == 1
    assert f"varnelle: {a}: has 2 hard links; rewriting it would leave the other names" in err
    assert digest(a) == digest(other) == before
    assert a.stat().st_ino == other.stat().st_ino


@pytest.mark.parametrize(
    "owner, mode, message",
    [
        pytest.param(NOBODY, 0o444, "is write-protected; --in-place does not replace it", id="mode-444"),
        pytest.param(0, 0o666, "belongs to another user or group", id="someone-elses-file"),
    ],
)
def test_in_place_as_a_normal_user(shared_dir: Path, owner, mode, message):
    a = save(shared_dir / "a.png", FADED)
    os.chown(a, owner, owner)
    os.chmod(a, mode)
    before = digest(a)

    done = as_nobody("--in-place", a)

    assert done.returncode == 1, done.stderr
    assert message in done.stderr
    assert digest(a) == before and (a.stat().st_uid, stat.S_IMODE(a.stat().st_mode)) == (owner, mode)
    assert sorted(p.name for p in shared_dir.iterdir()) == ["a.png"]


# ---------------------------------------------------------------- extended attributes and ACLs

ACL = "system.posix_acl_access"


def acl(*entries: tuple[int, int, int]) -> bytes:
    """A POSIX ACL as the kernel stores it: version 2, then (tag, permissions, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


NO_ID = 2**32 - 1
# rw for the owner, read for user 1000 alone: the group bits of the mode are the
# mask, so a file given only the mode would open to its group.
READ_FOR_1000 = acl((0x01, 6, NO_ID), (0x02, 4, 1000), (0x04, 0, NO_ID), (0x10, 4, NO_ID), (0x20, 0, NO_ID))
ATTRIBUTES = {"user": ("user.checksum", b"sha256:abc"), "acl": (ACL, READ_FOR_1000)}


@pytest.fixture(scope="module")
def xattrs_here(tmp_path_factory) -> set[str]:
    """The kinds of ``ATTRIBUTES`` the tests' file system takes (probed once)."""
    if not hasattr(os, "setxattr"):
        return set()
    probe = tmp_path_factory.mktemp("xattr-probe") / "probe"
    probe.write_bytes(b"")
    kinds = set()
    for kind, (name, value) in ATTRIBUTES.items():
        try:
            os.setxattr(probe, name, value)
            kinds.add(kind)
        except OSError:
            pass
    return kinds


def with_attributes(path: Path, xattrs_here: set[str], *kinds: str) -> Path:
    for kind in kinds:
        if kind not in xattrs_here:
            pytest.skip(f"the file system of the tests takes no {ATTRIBUTES[kind][0]}")
        os.setxattr(path, *ATTRIBUTES[kind])
    return path


def attributes_of(path: Path) -> dict[str, bytes]:
    return {name: os.getxattr(path, name) for name in os.listxattr(path)}


FORMATS = {
    "png": lambda p: save(p.with_suffix(".png"), FADED),
    "jpeg": lambda p: save(p.with_suffix(".jpg"), FADED, quality=95),
    "tiff": lambda p: save(p.with_suffix(".tif"), FADED, compression="tiff_lzw"),
    "tiff-16-bit": lambda p: (
        tifffile.imwrite(p.with_suffix(".tif"), FADED.astype(np.uint16) * 257, photometric="rgb", metadata=None),
        p.with_suffix(".tif"),
    )[1],
}


@pytest.mark.parametrize("kind", ["user", "acl"])
@pytest.mark.parametrize("fmt", list(FORMATS))
def test_in_place_keeps_extended_attributes_and_acls(capsys, tmp_path: Path, xattrs_here, fmt, kind):
    a = FORMATS[fmt](tmp_path / "scan")
    os.chmod(a, 0o640)
    with_attributes(a, xattrs_here, kind)
    before, mode = attributes_of(a), a.stat().st_mode

    rc, out, err = run(capsys, "--in-place", a)

    assert rc == 0 and counts(out)["fixed"] == 1, err
    assert attributes_of(a) == before
    assert a.stat().st_mode == mode
    assert sorted(p.name for p in tmp_path.iterdir()) == [a.name]


@pytest.mark.parametrize(
    "kind, refusal",
    [
        pytest.param("user", PermissionError(errno.EPERM, os.strerror(errno.EPERM)), id="user-EPERM"),
        pytest.param("user", OSError(errno.E2BIG, os.strerror(errno.E2BIG)), id="user-E2BIG"),
        pytest.param("acl", OSError(errno.ENOTSUP, os.strerror(errno.ENOTSUP)), id="acl-ENOTSUP"),
    ],
)
def test_in_place_refuses_a_file_whose_attribute_cannot_be_kept(
    capsys, monkeypatch, tmp_path: Path, xattrs_here, kind, refusal
):
    a = with_attributes(save(tmp_path / "a.png", FADED), xattrs_here, "user", "acl")
    before, inode = (digest(a), attributes_of(a), a.stat().st_mode), a.stat().st_ino
    name = ATTRIBUTES[kind][0]
    setxattr = os.setxattr

    def refusing(where, attribute, *rest, **kwargs):
        if attribute == name:
            raise refusal
        return setxattr(where, attribute, *rest, **kwargs)

    monkeypatch.setattr(os, "setxattr", refusing)
    rc, out, err = run(capsys, "--in-place", a)

    assert rc == 1 and counts(out)["failed"] == 1
    assert f"varnelle: {a}: cannot write {a}: its extended attribute {name} could not be given" in err
    assert f"({refusal.strerror}); not replaced" in err
    assert (digest(a), attributes_of(a), a.stat().st_mode) == before and a.stat().st_ino == inode
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png"]


def test_in_place_gives_no_acl_from_the_folder_the_old_file_did_not_have(capsys, tmp_path: Path, xattrs_here):
    if "acl" not in xattrs_here:
        pytest.skip("the file system of the tests takes no ACLs")
    folder = tmp_path / "shared"
    a = save(folder / "a.png", FADED)
    os.chmod(a, 0o600)
    # Set on the folder after the file was made: a new file there inherits it.
    os.setxattr(folder, "system.posix_acl_default", acl((0x01, 7, NO_ID), (0x02, 7, 1000), (0x04, 5, NO_ID),
                                                        (0x10, 7, NO_ID), (0x20, 0, NO_ID)))

    rc, out, _ = run(capsys, "--in-place", a)

    assert rc == 0 and counts(out)["fixed"] == 1
    assert attributes_of(a) == {} and stat.S_IMODE(a.stat().st_mode) == 0o600


@pytest.mark.parametrize(
    "pixels, kept",
    [
        pytest.param(COLOUR, {"user", "acl"}, id="byte-for-byte-copy"),
        pytest.param(FADED, {"acl"}, id="new-result"),
    ],
)
def test_output_keeps_the_acl_and_copies_keep_every_attribute(capsys, tmp_path: Path, xattrs_here, pixels, kept):
    a = save(tmp_path / "in" / "a.png", pixels)
    os.chmod(a, 0o640)
    with_attributes(a, xattrs_here, "user", "acl")
    attributes, mode = attributes_of(a), a.stat().st_mode

    rc, _, err = run(capsys, a, "-o", tmp_path / "out")

    assert rc == 0, err
    result = tmp_path / "out" / "a.png"
    assert attributes_of(result) == {n: v for n, v in attributes.items() if n in {ATTRIBUTES[k][0] for k in kept}}
    assert result.stat().st_mode == mode


# ---------------------------------------------------------------- read-only output


# A folder made read-only for one command: a bind mount in a mount namespace of its own.
_READ_ONLY = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'


def with_read_only(folder: Path, *argv: str | Path) -> subprocess.CompletedProcess[str]:
    """``argv`` run with ``folder`` read-only; skips the test where that cannot be done."""
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("needs unshare(1) and root to mount a read-only file system")
    probe = subprocess.run(["unshare", "-m", "sh", "-c", _READ_ONLY, "sh", str(folder), "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"cannot mount in a private namespace here: {probe.stderr.decode().strip()}")
    return subprocess.run(
        ["unshare", "-m", "sh", "-c", _READ_ONLY, "sh", str(folder), *map(str, argv)],
        capture_output=True, text=True, timeout=120,
    )


def test_read_only_output_stops_before_reading_anything(tmp_path: Path):
    src = tmp_path / "src"
    for i in range(3):
        save(src / f"{i}.png", faded(grey_scene(seed=20 + i)))
    (src / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\nnot really")  # reading it would say so
    out = tmp_path / "out"
    out.mkdir()

    done = with_read_only(out, PYTHON, "-m", "varnelle_cli", src, "-o", out)

    assert done.returncode == 1
    assert done.stderr.splitlines() == [f"varnelle: {out}: cannot write here (Read-only file system); 4 files not read"]
    assert counts(done.stdout) == {"files": 4, "fixed": 0, "unchanged": 0, "failed": 4, "skipped": 0}
    assert "converted" not in done.stdout


def test_in_place_on_a_read_only_file_system_says_so(tmp_path: Path):
    src = tmp_path / "src"
    a = save(src / "a.png", FADED)
    before = digest(a)

    done = with_read_only(src, PYTHON, "-m", "varnelle_cli", "--in-place", a)

    assert done.returncode == 1
    assert done.stderr.splitlines() == [f"varnelle: {a}: is on a read-only file system; --in-place cannot replace it"]
    assert digest(a) == before


def test_a_dry_run_over_a_read_only_place_decides_every_file(tmp_path: Path):
    # Looking over a read-only archive before a run elsewhere: nothing is to be written,
    # so nothing may fail for want of a writable folder.
    src = tmp_path / "src"
    for i in range(2):
        save(src / f"{i}.png", faded(grey_scene(seed=30 + i)))
    save(src / "colour.png", COLOUR)
    before = {p.name: digest(p) for p in src.iterdir()}
    report = tmp_path / "plan.jsonl"

    done = with_read_only(src, PYTHON, "-m", "varnelle_cli", src, "--dry-run", "--report", report)

    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines() == [
        f"varnelle: {src}: cannot write here (Read-only file system); a run without --dry-run would fail its files"
    ]
    assert "3 files: 2 would be fixed, 1 left unchanged (1 not monochrome), 0 failed" in done.stdout
    assert len(report.read_text().splitlines()) == 3
    assert {p.name: digest(p) for p in src.iterdir()} == before


# ---------------------------------------------------------------- folders that cannot be read or written


def unprivileged(*argv: str | Path) -> subprocess.CompletedProcess[str]:
    """The tool run without the right to read or write past permissions (root's
    CAP_DAC_OVERRIDE): as nobody when the suite runs as root, else as this user."""
    if os.geteuid() == 0:
        return as_nobody(*argv)
    return tool(*argv)


_CLOSED_MESSAGE = "cannot list this folder (Permission denied); the files in it were not read"
_UNSEEN_MESSAGE = "cannot look at it (Permission denied)"


@pytest.mark.parametrize(
    "argv, mode, failed, fixed",
    [
        pytest.param(["in/closed"], 0o000, {"in/closed": _CLOSED_MESSAGE}, 0, id="given"),
        pytest.param(["-r", "in"], 0o000, {"in/closed": _CLOSED_MESSAGE}, 1, id="found-with-r"),
        pytest.param(["-r", "in"], 0o333, {"in/closed": _CLOSED_MESSAGE}, 1, id="searchable-not-readable"),
        # Its names can be listed, but none of its files looked at.
        pytest.param(["-r", "in"], 0o444, {"in/closed/b.png": _UNSEEN_MESSAGE}, 1, id="readable-not-searchable"),
        pytest.param(["in/closed/b.png", "in/a.png"], 0o000, {"in/closed/b.png": _UNSEEN_MESSAGE}, 1, id="file-inside"),
    ],
)
def test_a_folder_that_cannot_be_read_fails_the_run(shared_dir: Path, argv, mode, failed, fixed):
    save(shared_dir / "in" / "a.png", FADED)
    save(shared_dir / "in" / "closed" / "b.png", faded(grey_scene(seed=90)))
    closed = shared_dir / "in" / "closed"
    closed.chmod(mode)
    report = shared_dir / "report.jsonl"
    try:
        paths = (shared_dir / a if a.startswith("in") else a for a in argv)
        done = unprivileged(*paths, "-o", shared_dir / "out", "--report", report)
    finally:
        closed.chmod(0o755)

    assert done.returncode == 1, done.stderr
    for path, message in failed.items():
        assert f"varnelle: {shared_dir / path}: {message}" in done.stderr.splitlines()
    assert "Traceback" not in done.stderr
    assert counts(done.stdout) == {"files": fixed + 1, "fixed": fixed, "unchanged": 0, "failed": 1, "skipped": 0}
    records = [json.loads(line) for line in report.read_text().splitlines()]
    assert {r["path"]: r["reason"] for r in records if r["outcome"] == "failed"} == {
        str(shared_dir / path): message for path, message in failed.items()
    }


@pytest.mark.parametrize(
    "option, name, extra",
    [
        pytest.param("--report", "r.jsonl", [], id="report"),
        pytest.param("--contact-sheet", "sheet.html", [], id="contact-sheet"),
        pytest.param("--report", "r.csv", ["--dry-run"], id="report-of-a-dry-run"),
    ],
)
def test_an_unwritable_report_folder_stops_the_run_before_any_file_is_read(shared_dir: Path, option, name, extra):
    src = shared_dir / "src"
    save(src / "a.png", FADED)
    (src / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\nnot really")  # reading it would say so
    closed = shared_dir / "closed"
    closed.mkdir()
    closed.chmod(0o555)
    out = shared_dir / "out"

    done = unprivileged(src, "-o", out, option, closed / name, *extra)

    what = "report" if option == "--report" else "contact sheet"
    assert done.returncode == 2, done.stderr
    assert done.stderr.splitlines()[-1] == (
        f"varnelle: error: cannot write the {what} {closed / name}: "
        f"its folder {closed} cannot be written (Permission denied)"
    )
    assert "broken.png" not in done.stderr and done.stdout == ""
    assert not out.exists() and list(closed.iterdir()) == []


def test_an_output_folder_past_the_longest_path_fails_its_files_with_one_message(tmp_path: Path):
    # A deep archive mirrored under a longer output folder: its deepest folder would pass
    # the longest path the system takes (PATH_MAX) there; the others are still done.
    src = tmp_path / "src"
    deep = src
    while len(os.fsencode(deep)) < 4096 - 300:
        deep = deep / ("d" * 200)
    save(deep / "a.png", FADED)
    save(src / "top.png", faded(grey_scene(seed=40)))
    out = tmp_path / ("o" * 250)
    far = out / deep.relative_to(src)
    assert len(os.fsencode(far / "a.png")) >= 4096

    done = tool("-r", src, "-o", out)

    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr
    (line,) = done.stderr.splitlines()
    assert line.startswith(f"varnelle: {out}/") and line.endswith(": cannot write here (File name too long); 1 file not read")
    assert counts(done.stdout) == {"files": 2, "fixed": 1, "unchanged": 0, "failed": 1, "skipped": 0}
    assert (out / "top.png").is_file()


@pytest.mark.parametrize(
    "where, status, message",
    [
        pytest.param(
            ["-o", "{d}/closed/out"], 1,
            "varnelle: {d}/closed/out: cannot write here (Permission denied); 1 file not read",
            id="output",
        ),
        pytest.param(
            ["-o", "{d}/out", "--report", "{d}/closed/sub/r.jsonl"], 2,
            "varnelle: error: cannot write the report {d}/closed/sub/r.jsonl: "
            "its folder {d}/closed/sub cannot be looked at (Permission denied)",
            id="report",
        ),
        pytest.param(
            ["-o", "{d}/out", "--contact-sheet", "{d}/closed/sub/s.html"], 2,
            "varnelle: error: cannot write the contact sheet {d}/closed/sub/s.html: "
            "its folder {d}/closed/sub cannot be looked at (Permission denied)",
            id="contact-sheet",
        ),
    ],
)
def test_a_place_behind_a_folder_without_search_permission_is_said_not_a_traceback(
    shared_dir: Path, where, status, message
):
    src = shared_dir / "src"
    save(src / "a.png", FADED)
    closed = shared_dir / "closed"
    closed.mkdir()
    closed.chmod(0o000)
    try:
        done = unprivileged(src, *(w.format(d=shared_dir) for w in where))
    finally:
        closed.chmod(0o755)

    assert done.returncode == status, done.stderr
    assert "Traceback" not in done.stderr
    assert done.stderr.splitlines()[-1] == message.format(d=shared_dir)
    assert not (shared_dir / "out").exists()


# ---------------------------------------------------------------- memory


@under_asan
@pytest.mark.parametrize("jobs", ["1"])
def test_short_memory_fails_that_file_and_the_rest_goes_on(tmp_path: Path, jobs):
    src = tmp_path / "src"
    save(src / "small.png", FADED)
    save(src / "small2.png", faded(grey_scene(seed=8)))
    # 6000 x 6000 grey: 36 MB decoded, 108 MB as RGB, another 108 MB for the result.
    save(src / "big.png", np.tile(grey_scene(60, 60, seed=9), (100, 100)), compress_level=1)
    code = f"""
import resource, sys
import numpy, PIL.Image, varnelle
from varnelle_cli.cli import main
with open("/proc/self/status") as fh:
    vm = next(int(l.split()[1]) * 1024 for l in fh if l.startswith("VmSize:"))
limit = vm + 200 * 2**20  # room to decode the big one, not to fix it
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
sys.exit(main([{str(src)!r}, "-o", {str(tmp_path / 'out')!r}, "-j", {jobs!r}]))
"""
    done = subprocess.run([PYTHON, "-c", code], capture_output=True, text=True, timeout=120)

    assert done.returncode == 1, done.stderr
    assert (
        f"varnelle: {src / 'big.png'}: not enough memory for this image, "
        "even with no other image in progress"
    ) in done.stderr
    assert "Traceback" not in done.stderr
    assert counts(done.stdout) == {"files": 3, "fixed": 2, "unchanged": 0, "failed": 1, "skipped": 0}
    assert np.array_equal(pixels_of(tmp_path / "out" / "small.png"), varnelle.monochrome(FADED))
    assert not (tmp_path / "out" / "big.png").exists()


def _patch_entry(path: Path, code: int, *, count: int | None = None, value: int | None = None) -> None:
    data = bytearray(path.read_bytes())
    with tifffile.TiffFile(path) as tif:
        tag = tif.pages.first.tags[code]
    if count is not None:
        struct.pack_into("<I", data, tag.offset + 4, count)
    if value is not None:
        struct.pack_into("<H" if tag.dtype == 3 else "<I", data, tag.offset + 8, value)
    path.write_bytes(bytes(data))


@pytest.mark.parametrize(
    "options, code, patch, said",
    [
        pytest.param(
            {"photometric": "rgb"}, 256, {"count": 0},
            "its ImageWidth holds 0 values, where a whole number of 1 or more belongs", id="width-without-a-value",
        ),
        pytest.param(
            {"photometric": "rgb", "compression": "lzw", "tile": (16, 16)}, 322, {"count": 0},
            "its TileWidth holds 0 values, where a whole number of 1 or more belongs", id="tile-width-without-a-value",
        ),
        pytest.param(
            {"photometric": "rgb", "compression": "zlib"}, 278, {"value": 0},
            "its RowsPerStrip holds 0, where a whole number of 1 or more belongs", id="compressed-strips-of-0-rows",
        ),
        pytest.param(
            {"photometric": "rgb", "compression": "lzw", "tile": (16, 16)}, 322, {"value": 0xFFFFFFF0},
            "the picture has 3 tile(s), its directory gives 12 offsets and 12 byte counts", id="tile-width-huge",
        ),
        pytest.param(
            # tifffile read it as separate planes: part of the picture from the tiles, the
            # rest whatever memory held, judged differently from one run to the next.
            {"photometric": "rgb", "compression": "lzw", "tile": (16, 16)}, 284, {"value": 255},
            "its PlanarConfiguration holds 255, where 1 (samples interleaved) or 2 (separate planes) belongs",
            id="planar-configuration-255",
        ),
    ],
)
def test_a_16_bit_tiff_with_an_impossible_layout_entry_is_named_as_damaged(tmp_path: Path, options, code, patch, said):
    # These came out as Python's own words ("int() argument must be ... not 'tuple'",
    # "division by zero") or, for the huge tile, as a file too large for the memory.
    path = tmp_path / "master.tif"
    tifffile.imwrite(path, WIDE, metadata=None, **options)
    _patch_entry(path, code, **patch)

    done = tool(path, "-o", tmp_path / "out")

    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines()[-1] == f"varnelle: {path}: cannot read image: damaged TIFF: {said}"
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


def _widen_big_entry(path: Path, code: int, count: int) -> None:
    # A BigTIFF entry's 8-byte count: its values are then read from where the value was.
    data = bytearray(path.read_bytes())
    with tifffile.TiffFile(path) as tif:
        tag = tif.pages.first.tags[code]
    struct.pack_into("<Q", data, tag.offset + 4, count)
    path.write_bytes(bytes(data))


def _chain_to_the_end(path: Path) -> int:
    # The first directory's pointer to the next one, pointed at the file's last two bytes,
    # which say 5 entries: they would run past the end of the file.
    data = bytearray(path.read_bytes()) + struct.pack("<H", 5)
    with tifffile.TiffFile(path) as tif:
        first = tif.pages.first.offset
    (entries,) = struct.unpack_from("<H", data, first)
    struct.pack_into("<I", data, first + 2 + 12 * entries, len(data) - 2)
    path.write_bytes(bytes(data))
    return len(data) - 2


@pytest.mark.parametrize(
    "make, damage, said",
    [
        pytest.param(
            lambda p: tifffile.imwrite(p, FADED, photometric="rgb", compression="lzw", metadata=None),
            lambda p: _patch_entry(p, 278, count=0),
            "its RowsPerStrip holds 0 values, where a whole number of 1 or more belongs", id="8-bit-rows-per-strip-empty",
        ),
        pytest.param(
            lambda p: tifffile.imwrite(p, WIDE, photometric="rgb", metadata=None),
            lambda p: _patch_entry(p, 278, count=0),
            "its RowsPerStrip holds 0 values, where a whole number of 1 or more belongs", id="16-bit-rows-per-strip-empty",
        ),
        pytest.param(
            lambda p: tifffile.imwrite(p, WIDE, photometric="rgb", compression="zlib", metadata=None),
            lambda p: _patch_entry(p, 259, count=0),
            "its Compression holds 0 values, where one value belongs", id="16-bit-compression-empty",
        ),
        pytest.param(
            lambda p: tifffile.imwrite(p, WIDE, photometric="rgb", compression="lzw", predictor=True, metadata=None),
            lambda p: _patch_entry(p, 317, count=0),
            "its Predictor holds 0 values, where one value belongs", id="16-bit-predictor-empty",
        ),
        pytest.param(
            # The values are then read from offset 128, inside the directory: Pillow still opens it.
            lambda p: tifffile.imwrite(p, np.tile(FADED, (2, 2, 1)), photometric="rgb", bigtiff=True),
            lambda p: _widen_big_entry(p, 256, 4097),
            "its ImageWidth holds 4097 values, where a whole number of 1 or more belongs", id="8-bit-bigtiff-width-of-many",
        ),
    ],
)
def test_a_tiff_entry_without_its_one_value_is_named_not_told_in_pythons_words(tmp_path: Path, make, damage, said):
    # These failed as "TypeError: '<' not supported between instances of 'int' and
    # 'tuple'", "ValueError: () is not a known COMPRESSION", "The truth value of an array
    # with more than one element is ambiguous" (a 16-bit master among them, which tifffile
    # could not open, went to Pillow's 8-bit reading first).
    path = tmp_path / "scan.tif"
    make(path)
    damage(path)

    done = tool(path, "-o", tmp_path / "out")

    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines()[-1] == f"varnelle: {path}: cannot read image: damaged TIFF: {said}"
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


@pytest.mark.parametrize("pixels", [FADED, WIDE], ids=["8-bit", "16-bit"])
def test_a_tiff_whose_chain_points_past_its_end_fails_naming_where(tmp_path: Path, pixels):
    # Pillow could not walk the chain either and said "TypeError: Missing dimensions".
    path = tmp_path / "scan.tif"
    tifffile.imwrite(path, pixels, photometric="rgb", compression="zlib", metadata=None)
    where = _chain_to_the_end(path)

    done = tool(path, "-o", tmp_path / "out")

    assert done.returncode == 1, done.stderr
    last = done.stderr.splitlines()[-1]
    assert last.startswith(
        f"varnelle: {path}: cannot read image: damaged TIFF: directory 2 of its chain, at offset {where}, cannot be read ("
    ), last
    assert "Error" not in last, last

def _png_chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


@pytest.mark.parametrize(
    "kind, data, libpng_says",
    [
        (b"pHYs", b"\0\0", "pHYs: too short"),
        (b"cHRM", b"\0\0\0\1", "cHRM: too short"),
        (b"gAMA", b"\0\0\xb1\x8f\0", None),  # one byte too many: libpng says nothing
        (b"bKGD", b"\0\x10", None),  # a grey sample in an RGB file
    ],
    ids=["pHYs-short", "cHRM-short", "gAMA-long", "bKGD-grey-in-rgb"],
)
def test_a_16_bit_png_chunk_of_the_wrong_size_is_dropped_as_damaged(tmp_path: Path, kind, data, libpng_says):
    # Copied as it was, it made a result Pillow cannot open ("Truncated pHYs chunk").
    import imagecodecs

    blob = bytes(imagecodecs.png_encode(WIDE))
    src = tmp_path / "scan.png"
    src.write_bytes(blob[:33] + _png_chunk(kind, data) + blob[33:])
    report = tmp_path / "r.jsonl"

    done = tool(src, "-o", tmp_path / "out", "--report", report)

    assert done.returncode == 0, done.stderr
    (record,) = map(json.loads, report.read_text().splitlines())
    assert (record["outcome"], record["conversion"]) == ("fixed", f"dropped damaged {kind.decode()} chunk")
    with Image.open(tmp_path / "out" / "scan.png") as im:
        im.load()
        assert im.size == (WIDE.shape[1], WIDE.shape[0])
    assert kind not in (tmp_path / "out" / "scan.png").read_bytes()
    lines = done.stderr.splitlines()
    assert not any("libtiff" in line for line in lines), lines
    if libpng_says:
        # in its own words: libpng 1.6.47 says "too short", 1.6.39 (imagecodecs 2023.7.10) "invalid"
        older = libpng_says.replace("too short", "invalid")
        said = {f"varnelle: {src}: libpng: {libpng_says}", f"varnelle: {src}: libpng: {older}"}
        assert said & set(lines), lines


def _tiled_by_hand(pixels: np.ndarray, side: int) -> bytes:
    """An uncompressed little-endian TIFF of ``pixels`` in ``side`` x ``side`` tiles, a size
    tifffile's and libtiff's writers would not make (libtiff rounds it up to 16)."""
    samples = pixels if pixels.ndim == 3 else pixels[:, :, None]
    h, w, count = samples.shape
    across, down = -(-w // side), -(-h // side)
    padded = np.zeros((down * side, across * side, count), "<u2")
    padded[:h, :w] = samples
    tiles = [padded[r * side : (r + 1) * side, c * side : (c + 1) * side].tobytes() for r in range(down) for c in range(across)]
    values = b"".join(tiles)
    arrays = {324: [8 + i * len(tiles[0]) for i in range(len(tiles))], 325: [len(t) for t in tiles]}
    extra = 8 + len(values)
    fields = {256: (3, [w]), 257: (3, [h]), 258: (3, [16] * count), 259: (3, [1]), 262: (3, [2 if count == 3 else 1]),
              277: (3, [count]), 284: (3, [1]), 322: (3, [side]), 323: (3, [side]), 324: (4, arrays[324]), 325: (4, arrays[325])}
    entries = b""
    for code, (kind, items) in fields.items():
        raw = struct.pack("<" + ("H" if kind == 3 else "I") * len(items), *items)
        if len(raw) > 4:
            entries += struct.pack("<HHII", code, kind, len(items), extra)
            values += raw
            extra += len(raw)
        else:
            entries += struct.pack("<HHI", code, kind, len(items)) + raw.ljust(4, b"\0")
    return b"II*\0" + struct.pack("<I", extra) + values + struct.pack("<H", len(fields)) + entries + bytes(4)


@pytest.mark.parametrize("pixels", [WIDE, WIDE[:, :, 1].copy()], ids=["rgb", "grey"])
def test_a_16_bit_tiff_in_tiles_of_8_is_written_in_strips_with_a_note(tmp_path: Path, pixels):
    # tifffile's writer refused the tiles: "cannot write OUT: ValueError: invalid tile
    # shape (8, 8)"; the 8-bit path writes such a file in strips with a note.
    src = tmp_path / "src" / "master.tif"
    src.parent.mkdir()
    src.write_bytes(_tiled_by_hand(pixels, 8))
    plain = tmp_path / "plain" / "master.tif"
    plain.parent.mkdir()
    tifffile.imwrite(plain, pixels, photometric="rgb" if pixels.ndim == 3 else "minisblack", metadata=None)
    report = tmp_path / "r.jsonl"

    done = tool(src, "-o", tmp_path / "out", "--report", report)
    tool(plain, "-o", tmp_path / "want")

    assert done.returncode == 0, done.stderr
    (record,) = map(json.loads, report.read_text().splitlines())
    assert record["outcome"] == "fixed" and record["bits"] == 16, record
    assert record["conversion"] == "dropped 8 x 8 tiles, whose sides are not multiples of 16 as TIFF requires (written in strips)"
    with tifffile.TiffFile(tmp_path / "out" / "master.tif") as tif:
        page = tif.pages.first
        assert not page.is_tiled and page.dtype == np.uint16
        fixed = page.asarray()
    assert np.array_equal(fixed, tifffile.imread(tmp_path / "want" / "master.tif"))


@pytest.mark.parametrize("pixels", [WIDE, WIDE[:, :, 1].copy()], ids=["rgb", "grey"])
def test_a_16_bit_png_with_a_second_ihdr_fails_as_damaged_at_its_offset(tmp_path: Path, pixels):
    # libpng refused it in bytes its binding could not decode: "UnicodeDecodeError:
    # 'utf-8' codec can't decode byte 0xb0 in position 0".
    import imagecodecs

    blob = bytes(imagecodecs.png_encode(pixels))
    src = tmp_path / "master.png"
    src.write_bytes(blob[:33] + blob[8:33] + blob[33:])

    done = tool(src, "-o", tmp_path / "out")

    assert done.returncode == 1, done.stderr
    said = "PNG chunk 'IHDR' at offset 37 comes a second time: the file is damaged"
    assert done.stderr.splitlines()[-1] == f"varnelle: {src}: cannot read image: {said}"
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


def _top_down(bmp: bytes) -> bytes:
    # The same picture stored top row first, as a negative height says.
    data = bytearray(bmp)
    (offset,) = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    (bits,) = struct.unpack_from("<H", data, 28)
    row = (width * bits // 8 + 3) & ~3
    rows = [bytes(data[offset + i * row : offset + (i + 1) * row]) for i in range(height)]
    data[offset : offset + row * height] = b"".join(reversed(rows))
    struct.pack_into("<i", data, 22, -height)
    return bytes(data)


@pytest.mark.parametrize(
    "pixels, width, fixed",
    [
        (FADED, -5, False),
        (FADED[:, :, 0].copy(), -5, False),
        (FADED, None, True),  # a negative height is a picture stored top row first
    ],
    ids=["rgb-width-negative", "grey-width-negative", "height-negative"],
)
def test_a_bmp_width_below_1_fails_as_damaged_not_as_too_many_pixels(tmp_path: Path, pixels, width, fixed):
    # Pillow reads the width unsigned: -5 was "4294967291 x 48 = ... pixels, more than
    # --max-pixels allows ...; raise it", which no limit would have helped.
    buffer = io.BytesIO()
    Image.fromarray(pixels).save(buffer, format="BMP")
    data = _top_down(buffer.getvalue())
    if width is not None:
        data = data[:18] + struct.pack("<i", width) + data[22:]
    src = tmp_path / "scan.bmp"
    src.write_bytes(data)

    done = tool(src, "-o", tmp_path / "out")

    if fixed:
        assert done.returncode == 0, done.stderr
        assert np.array_equal(pixels_of(tmp_path / "out" / "scan.bmp"), varnelle.monochrome(FADED))
    else:
        assert done.returncode == 1, done.stderr
        said = f"damaged BMP: its header gives a width of {width} pixels"
        assert done.stderr.splitlines()[-1] == f"varnelle: {src}: cannot read image: {said}"
        assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


@under_asan
def test_a_16_bit_png_whose_profile_inflates_to_gigabytes_is_read_in_little_memory(tmp_path: Path):
    # 768 MiB of zeros in about 1 MB of iCCP: only the profile's header is needed to
    # know its colour space.
    import imagecodecs

    pack = zlib.compressobj(9)
    block = bytes(1 << 24)
    profile = b"".join(pack.compress(block) for _ in range(48)) + pack.flush()
    blob = bytes(imagecodecs.png_encode(WIDE))
    src = tmp_path / "src" / "bomb.png"
    src.parent.mkdir()
    src.write_bytes(blob[:33] + _png_chunk(b"iCCP", b"scanner\0\0" + profile) + blob[33:])
    report = tmp_path / "r.jsonl"
    code = f"""
import resource, sys
import numpy, PIL.Image, imagecodecs, tifffile, varnelle
from varnelle_cli.cli import main
with open("/proc/self/status") as fh:
    vm = next(int(l.split()[1]) * 1024 for l in fh if l.startswith("VmSize:"))
limit = vm + 300 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
sys.exit(main([{str(src)!r}, "-o", {str(tmp_path / 'out')!r}, "-j", "1", "--report", {str(report)!r}]))
"""
    done = subprocess.run([PYTHON, "-c", code], capture_output=True, text=True, timeout=120)

    assert done.returncode == 0, done.stderr
    (record,) = map(json.loads, report.read_text().splitlines())
    assert record["outcome"] == "fixed", record
    assert record["conversion"] == "dropped ICC profile of another colour space"
    assert b"iCCP" not in (tmp_path / "out" / "bomb.png").read_bytes()


_RESOLVED = {"resolution": (300, 300), "resolutionunit": 2, "metadata": None}
# Each way a TIFF is written again: Pillow's writer, tifffile's for an 8-bit LZW file, the master's.
_RESOLUTION_WRITERS = {
    "8-bit-pillow": lambda p: Image.fromarray(FADED).save(p, dpi=(300, 300)),
    "8-bit-tifffile": lambda p: tifffile.imwrite(p, FADED, photometric="rgb", compression="lzw", **_RESOLVED),
    "16-bit": lambda p: tifffile.imwrite(p, WIDE, photometric="rgb", **_RESOLVED),
}


@pytest.mark.parametrize(
    "writer, code, patch, said",
    [
        ("8-bit-pillow", 296, {"value": 0}, "ResolutionUnit 0"),
        ("8-bit-tifffile", 296, {"value": 0}, "ResolutionUnit 0"),
        ("16-bit", 296, {"value": 0}, "ResolutionUnit 0"),
        ("8-bit-tifffile", 296, {"value": 0xFFF0}, "ResolutionUnit 65520"),
        ("16-bit", 296, {"value": 0xFFF0}, "ResolutionUnit 65520"),
        # Pillow reads an entry without a value as no entry at all.
        ("8-bit-pillow", 282, {"count": 0}, "YResolution without XResolution"),
        ("8-bit-tifffile", 283, {"count": 0}, "XResolution without YResolution"),
        ("16-bit", 282, {"count": 0}, "XResolution without a value"),
        ("16-bit", 283, {"count": 0}, "YResolution without a value"),
    ],
)
def test_a_damaged_tiff_resolution_is_dropped_with_a_note_not_blamed_on_the_result(
    tmp_path: Path, writer, code, patch, said
):
    # tifffile's writer refused the unit ("cannot write OUT: ValueError: RESUNIT: invalid
    # argument 0") or the empty value ("IndexError: tuple index out of range"); Pillow's
    # copied unit 0 into the result, or the half of the resolution that was left.
    src = tmp_path / "scan.tif"
    _RESOLUTION_WRITERS[writer](src)
    _patch_entry(src, code, **patch)
    before = src.read_bytes()
    report = tmp_path / "r.jsonl"

    done = tool(src, "-o", tmp_path / "out", "--report", report)

    assert done.returncode == 0, done.stderr
    (record,) = map(json.loads, report.read_text().splitlines())
    assert (record["outcome"], record["conversion"]) == ("fixed", f"dropped damaged resolution ({said})"), record
    with tifffile.TiffFile(tmp_path / "out" / "scan.tif") as tif:
        page = tif.pages.first
        assert not {282, 283, 296} & set(page.tags.keys()), list(page.tags.keys())
        fixed = page.asarray()
    if writer == "16-bit":
        assert fixed.dtype == np.uint16 and fixed.shape == WIDE.shape
    else:
        assert np.array_equal(fixed, varnelle.monochrome(FADED))
    assert src.read_bytes() == before


# ---------------------------------------------------------------- kill -9 and Ctrl-C


def _group_files(pgid: int) -> list[str]:
    """Files the processes of a process group hold open."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as fh:
                if int(fh.read().rsplit(")", 1)[1].split()[2]) != pgid:
                    continue
            for fd in os.listdir(f"/proc/{pid}/fd"):
                found.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            continue
    return found


@pytest.fixture(scope="module")
def large_scans(tmp_path_factory) -> Path:
    src = tmp_path_factory.mktemp("large")
    for i in range(6):
        save(src / f"{i}.png", big_scene(2000, 2500, seed=i), compress_level=1)
    return src


def test_kill_9_while_writing_leaves_no_litter(large_scans: Path, tmp_path: Path):
    out = tmp_path / "out"
    run_ = subprocess.Popen(
        [PYTHON, "-m", "varnelle_cli", large_scans, "-o", out, "-j", "2", "-q"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
    )
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and run_.poll() is None:
            if any(f.startswith(str(out)) for f in _group_files(run_.pid)):
                break  # a result is being written right now
            time.sleep(0.005)
        else:
            pytest.fail("never caught the run writing a file")
        os.killpg(run_.pid, signal.SIGKILL)
    finally:
        run_.wait()

    left = sorted(p.name for p in out.iterdir()) if out.exists() else []
    assert all(name.endswith(".png") and not name.startswith(".") for name in left), left
    for name in left:  # whatever got a name is complete
        assert np.array_equal(pixels_of(out / name), varnelle.monochrome(pixels_of(large_scans / name)))


def test_ctrl_c_prints_the_summary_of_what_was_done_and_exits_130(large_scans: Path, tmp_path: Path):
    out = tmp_path / "out"
    run_ = subprocess.Popen(
        [PYTHON, "-m", "varnelle_cli", large_scans, "-o", out, "-j", "2", "-v"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )
    assert run_.stderr is not None
    for line in run_.stderr:
        if line.startswith("fixed: "):
            os.killpg(run_.pid, signal.SIGINT)  # as a terminal's Ctrl-C: the whole group
            break
    stdout, stderr = run_.communicate(timeout=60)

    assert run_.returncode == 130, stderr
    assert "varnelle: interrupted;" in stderr and "not started were left alone" in stderr
    done = counts(stdout)
    assert 1 <= done["fixed"] < 6 and done["failed"] == 0
    written = sorted(p.name for p in out.iterdir())
    assert len(written) == done["fixed"]
    for name in written:
        assert np.array_equal(pixels_of(out / name), varnelle.monochrome(pixels_of(large_scans / name)))


# ---------------------------------------------------------------- temporaries


def _dead_pid() -> int:
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_a_run_removes_only_the_temporaries_that_dead_runs_of_this_host_left(capsys, tmp_path: Path):
    src = save(tmp_path / "in" / "scan.png", FADED)
    out = tmp_path / "out"
    out.mkdir()
    elsewhere = tmp_path / "elsewhere.tmp"
    elsewhere.write_bytes(b"someone's")
    host, dead = output._HOST, _dead_pid()
    stale = out / f".varnelle-{host}-{dead}-5f1c0e9a2b3d.tmp"
    stale.write_bytes(b"a whole result")
    live = subprocess.Popen(["sleep", "60"])  # started before its temporary: it may be writing it
    try:
        for name in (
            f".varnelle-{host}-{live.pid}-0a1b2c3d4e5f.tmp",
            f".varnelle-{host}x-{dead}-0a1b2c3d4e5f.tmp",  # another machine's, in a shared folder
            f"varnelle-{host}-{dead}-0a1b2c3d4e5f.tmp",
            f".varnelle-{host}-{dead}-0a1b2c3d4e5f.tmp~",
            ".notes.tmp",
        ):
            (out / name).write_bytes(b"not stale")
        (out / f".varnelle-{host}-{dead}-link.tmp").symlink_to(elsewhere)
        (out / f".varnelle-{host}-{dead}-folder.tmp").mkdir()
        kept = sorted(p.name for p in out.iterdir() if p != stale)

        rc, stdout, _ = run(capsys, src, "-o", out)
    finally:
        live.kill()
        live.wait()

    assert rc == 0 and counts(stdout)["fixed"] == 1
    assert sorted(p.name for p in out.iterdir()) == sorted([*kept, "scan.png"])
    assert elsewhere.read_bytes() == b"someone's"
    assert (out / f".varnelle-{host}-{dead}-link.tmp").resolve() == elsewhere.resolve()


@pytest.mark.parametrize(
    "changed, writing",
    [(-120.0, False), (1.0, True)],
    ids=["changed-before-it-started-the-PID-was-reused", "changed-after-it-started"],
)
def test_a_live_process_may_be_the_writer_only_if_it_started_before_the_temporary_changed(changed, writing):
    then = time.time_ns()
    live = subprocess.Popen(["sleep", "60"])
    try:
        assert output._may_be_writing(live.pid, then + int(changed * 1e9)) is writing
    finally:
        live.kill()
        live.wait()


# The tool, killed (kill -9) as it calls os.<call> on one of its named temporaries.
KILLED_AT = """
import os, signal, sys
from varnelle_cli import cli
call = getattr(os, sys.argv[1])
def dying(path, *args, **kwargs):
    if os.path.basename(path).startswith(".varnelle-"):
        os.kill(os.getpid(), signal.SIGKILL)
    return call(path, *args, **kwargs)
setattr(os, sys.argv[1], dying)
import pathlib
if hasattr(getattr(pathlib, "_NormalAccessor", None), sys.argv[1]):  # Python 3.10's Path calls through it
    setattr(pathlib._NormalAccessor, sys.argv[1], staticmethod(dying))
sys.exit(cli.main(sys.argv[2:]))
"""


@pytest.mark.parametrize(
    "call, left",
    [
        ("replace", "result"),  # the result linked beside the input, not yet renamed over it
        ("unlink", "empty"),  # the probe of whether unnamed files can be named here
    ],
)
def test_a_run_killed_with_a_named_temporary_leaves_none_after_the_next_run(capsys, tmp_path: Path, call, left):
    scan = save(tmp_path / "scans" / "scan.png", FADED)
    before = digest(scan)

    killed = subprocess.run(
        [PYTHON, "-c", KILLED_AT, call, "--in-place", "-j1", scan.parent], capture_output=True, text=True, timeout=120
    )

    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert digest(scan) == before
    (temporary,) = [p for p in scan.parent.iterdir() if p != scan]
    assert temporary.name.startswith(f".varnelle-{output._HOST}-")
    if left == "result":
        assert np.array_equal(pixels_of(temporary), varnelle.monochrome(FADED))
    else:
        assert temporary.stat().st_size == 0

    rc, out, _ = run(capsys, "--in-place", scan.parent)

    assert rc == 0 and counts(out)["fixed"] == 1
    assert [p.name for p in scan.parent.iterdir()] == ["scan.png"]
    assert np.array_equal(pixels_of(scan), varnelle.monochrome(FADED))


@pytest.mark.parametrize("code", [errno.ENOSPC, errno.EDQUOT, errno.EIO], ids=errno.errorcode.get)
@pytest.mark.parametrize("mode", ["output", "in-place"])
def test_an_error_naming_the_result_is_reported_in_its_own_words(capsys, monkeypatch, tmp_path: Path, mode, code):
    scan = save(tmp_path / "scan.png", FADED)
    before = digest(scan)
    monkeypatch.setattr(os, "link", failing_link(code))
    if mode == "in-place":
        argv, target, expected = ["--in-place", scan], scan, ["scan.png"]
    else:
        argv, target, expected = [scan, "-o", tmp_path / "out"], tmp_path / "out" / "scan.png", ["out", "scan.png"]

    rc, out, err = run(capsys, *argv)

    assert rc == 1 and counts(out)["failed"] == 1
    assert f"varnelle: {scan}: cannot write {target}: {os.strerror(code)}\n" in err
    assert digest(scan) == before
    assert sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*")) == expected


def _stat_fields(pid: int) -> list[str]:
    """The fields of /proc/PID/stat after the command's name: state, parent, group, ..."""
    with open(f"/proc/{pid}/stat") as fh:
        return fh.read().rsplit(")", 1)[1].split()


def _children(pid: int) -> set[int]:
    found = set()
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            if int(_stat_fields(int(entry))[1]) == pid:
                found.add(int(entry))
        except (OSError, IndexError, ValueError):
            continue
    return found


def _descendants(pid: int) -> set[int]:
    found, parents = set(), {pid}
    while parents:
        parents = set().union(*map(_children, parents)) - found
        found |= parents
    return found


def _running(pid: int) -> bool:
    try:
        return _stat_fields(pid)[0] != "Z"  # a zombie has exited; its new parent reaps it
    except OSError:
        return False


def _wait_for(condition, what: str, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"waited {timeout} s for {what}")
        time.sleep(0.005)


def _start_writing(
    argv, out: Path, command=(PYTHON, "-m", "varnelle_cli"), **kwargs
) -> tuple[subprocess.Popen, set[int], set[str]]:
    """The tool in a session of its own, caught while one of its processes writes a result
    into ``out``; with the processes it started and the results already named then."""
    run_ = subprocess.Popen(
        [*command, *map(str, argv)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True, **kwargs,
    )
    try:
        _wait_for(
            lambda: run_.poll() is not None or any(f.startswith(str(out)) for f in _group_files(run_.pid)),
            "the run to write a result",
        )
        assert run_.poll() is None, "the run ended before it was caught writing"
        named = {p.name for p in out.iterdir() if not p.name.startswith(".")}
        return run_, _descendants(run_.pid), named
    except BaseException:
        os.killpg(run_.pid, signal.SIGKILL)
        run_.wait()
        raise


def _finish(run_: subprocess.Popen, workers: set[int]) -> tuple[str, str]:
    """The run's output once it ended, and a check that none of its workers outlived it."""
    try:
        stdout, stderr = run_.communicate(timeout=120)
        _wait_for(lambda: not any(map(_running, workers)), "the workers to end", timeout=30)
    finally:
        for pid in filter(_running, workers):
            os.kill(pid, signal.SIGKILL)  # no orphan left behind by a failing test
        if run_.poll() is None:
            os.killpg(run_.pid, signal.SIGKILL)
            run_.wait()
    return stdout, stderr


def _assert_complete_results(out: Path, sources: Path) -> list[str]:
    written = sorted(p.name for p in out.iterdir())
    assert all(not name.startswith(".") for name in written), written  # no temporary left
    for name in written:
        assert np.array_equal(pixels_of(out / name), varnelle.monochrome(pixels_of(sources / name)))
    return written


@pytest.mark.parametrize(
    "jobs, signum, whole_group, status",
    [
        pytest.param("1", signal.SIGINT, True, 130, id="ctrl-c-one-job"),
        pytest.param("1", signal.SIGTERM, False, 143, id="sigterm-one-job"),
        pytest.param("2", signal.SIGTERM, False, 143, id="sigterm-to-the-main-process"),
    ],
)
def test_an_interrupted_run_finishes_the_files_in_progress(
    large_scans: Path, tmp_path: Path, jobs, signum, whole_group, status
):
    out = tmp_path / "out"
    run_, workers, named = _start_writing([large_scans, "-o", out, "-j", jobs], out)
    (os.killpg if whole_group else os.kill)(run_.pid, signum)
    stdout, stderr = _finish(run_, workers)

    assert run_.returncode == status, stderr
    done = counts(stdout)
    written = _assert_complete_results(out, large_scans)
    # The file being written when the signal came was finished; no other was started.
    assert len(named) < len(written) == done["fixed"] < 6 and done["failed"] == 0
    by = "" if signum == signal.SIGINT else " by SIGTERM"
    assert stderr.splitlines()[-1] == f"varnelle: interrupted{by}; {6 - done['fixed']} file(s) not started were left alone"


def test_sigterm_to_the_whole_group_stops_the_workers_and_leaves_no_litter(large_scans: Path, tmp_path: Path):
    # As `kill -TERM -PGID`, timeout(1) or a service manager do: the workers get it too.
    out = tmp_path / "out"
    run_, workers, _ = _start_writing([large_scans, "-o", out, "-j", "2"], out)
    assert workers
    os.killpg(run_.pid, signal.SIGTERM)
    stdout, stderr = _finish(run_, workers)

    assert run_.returncode == 143, stderr
    assert "Traceback" not in stderr
    said = re.fullmatch(
        r"varnelle: interrupted by SIGTERM; (?:(\d+) file\(s\) in progress were stopped; )?"
        r"(\d+) file\(s\) not started were left alone",
        stderr.splitlines()[-1],
    )
    assert said, stderr
    stopped, not_started = int(said[1] or 0), int(said[2])
    done = counts(stdout)
    assert done["fixed"] + stopped + not_started == 6 and done["failed"] == 0
    written = _assert_complete_results(out, large_scans)
    # A stopped file may have been named just before its worker died; none is half there.
    assert done["fixed"] <= len(written) <= done["fixed"] + stopped


# The command with another thread running: the pool's workers then come from a fork server.
_WITH_A_THREAD = (
    "import sys, threading; from varnelle_cli.cli import main; "
    "threading.Thread(target=threading.Event().wait, daemon=True).start(); sys.exit(main(sys.argv[1:]))"
)


@pytest.mark.parametrize(
    "command",
    [
        pytest.param((PYTHON, "-m", "varnelle_cli"), id="forked-workers"),
        pytest.param((PYTHON, "-c", _WITH_A_THREAD), id="fork-server-workers"),
    ],
)
def test_workers_die_with_a_killed_main_process(large_scans: Path, tmp_path: Path, command):
    out = tmp_path / "out"
    run_, workers, _ = _start_writing([large_scans, "-o", out, "-j", "2", "-q"], out, command)
    assert len(workers) >= 2
    os.kill(run_.pid, signal.SIGKILL)  # the main process alone: the workers get no signal
    _finish(run_, workers)
    _assert_complete_results(out, large_scans)


_ORPHAN = """
import os, sys, time
from varnelle_cli.batch import _die_with_parent

parent = os.getpid()
if os.fork() == 0:
    with open(sys.argv[1], "w") as fh:
        fh.write(str(os.getpid()))
    while os.getppid() == parent:  # its parent dies before the worker sets itself up
        time.sleep(0.001)
    _die_with_parent(parent, "fork")
    open(sys.argv[2], "w").close()  # still here: nothing would ever end this process
    time.sleep(60)
    os._exit(0)
"""


def test_a_worker_whose_parent_died_before_it_started_ends_itself(tmp_path: Path):
    if not sys.platform.startswith("linux"):
        pytest.skip("the parent-death signal is Linux's")
    pid_file, survived = tmp_path / "pid", tmp_path / "survived"
    done = subprocess.run([PYTHON, "-c", _ORPHAN, pid_file, survived], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    _wait_for(lambda: pid_file.exists() and pid_file.read_text().isdigit(), "the worker to start")
    worker = int(pid_file.read_text())
    try:
        _wait_for(lambda: not _running(worker) or survived.exists(), "the worker to end", timeout=30)
    finally:
        if _running(worker):
            os.kill(worker, signal.SIGKILL)
    assert not survived.exists()


@pytest.mark.parametrize(
    "jobs, signum, whole_group",
    [
        pytest.param("1", signal.SIGINT, True, id="sigint-one-job"),
        pytest.param("2", signal.SIGINT, True, id="sigint-workers"),
        pytest.param("2", signal.SIGTERM, False, id="sigterm-workers"),
    ],
)
def test_a_signal_ignored_by_whoever_started_the_tool_stays_ignored(
    large_scans: Path, tmp_path: Path, jobs, signum, whole_group
):
    # A background job of a script starts with Ctrl-C ignored; nohup-like wrappers ignore more.
    out = tmp_path / "out"
    run_, workers, _ = _start_writing(
        [large_scans, "-o", out, "-j", jobs], out, preexec_fn=lambda: signal.signal(signum, signal.SIG_IGN)
    )
    (os.killpg if whole_group else os.kill)(run_.pid, signum)
    stdout, stderr = _finish(run_, workers)

    assert run_.returncode == 0, stderr
    assert "interrupted" not in stderr
    assert counts(stdout) == {"files": 6, "fixed": 6, "unchanged": 0, "failed": 0, "skipped": 0}
    assert len(_assert_complete_results(out, large_scans)) == 6


# Stands in for a Ctrl-C or SIGTERM that comes while a large tree is being searched:
# the process signals itself as the first folder is searched.
_DURING_PLANNING = """
import os, signal, sys
from varnelle_cli import planning
from varnelle_cli.cli import main

search = planning._folder_files

def searching(*args):
    os.kill(os.getpid(), signal.%s)
    return search(*args)

planning._folder_files = searching
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("name, status", [("SIGINT", 130), ("SIGTERM", 143)])
def test_a_signal_while_the_files_are_looked_for_stops_with_a_message(tmp_path: Path, name, status):
    src = tmp_path / "src"
    for i in range(3):
        save(src / "box" / f"{i}.png", faded(grey_scene(seed=70 + i)))
    out = tmp_path / "out"

    done = subprocess.run(
        [PYTHON, "-c", _DURING_PLANNING % name, "-r", src, "-o", out, "--report", tmp_path / "r.jsonl"],
        capture_output=True, text=True, timeout=120,
    )

    assert done.returncode == status, done.stderr
    assert done.stderr.splitlines() == ["varnelle: interrupted before any file was read; nothing was written"]
    assert done.stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["src"]


@pytest.mark.parametrize(
    "presses, fixed, said",
    [
        pytest.param(1, 1, "2 file(s) not started were left alone", id="once-finishes-it"),
        pytest.param(2, 0, "1 file(s) in progress were stopped; 2 file(s) not started were left alone", id="twice-stops-it"),
    ],
)
def test_ctrl_c_with_one_job_finishes_the_file_in_progress(capsys, monkeypatch, tmp_path: Path, presses, fixed, said):
    from varnelle_cli import batch

    src = tmp_path / "src"
    for i in range(3):
        save(src / f"{i}.png", faded(grey_scene(seed=80 + i)))
    out = tmp_path / "out"
    real = batch.process

    def pressed(job, params, options):
        for _ in range(presses):  # Ctrl-C while this file is in progress (handled at once)
            signal.raise_signal(signal.SIGINT)
        return real(job, params, options)

    monkeypatch.setattr(batch, "process", pressed)
    try:
        rc, stdout, stderr = run(capsys, src, "-o", out, "-j", "1")
    except KeyboardInterrupt:
        pytest.fail("Ctrl-C escaped the tool")

    assert rc == 130
    assert stderr.splitlines()[-1] == f"varnelle: interrupted; {said}"
    assert counts(stdout)["fixed"] == fixed
    written = sorted(p.name for p in out.iterdir()) if out.exists() else []
    assert written == ["0.png"][:fixed]


@pytest.mark.parametrize(
    "signum, presses, tail",
    [
        pytest.param(signal.SIGINT, 1, "1 fixed, 0 left unchanged, 0 failed; 1 skipped; interrupted, 2 of 3 files not done",
                     id="ctrl-c"),
        pytest.param(signal.SIGINT, 2, "0 fixed, 0 left unchanged, 0 failed; 1 skipped; interrupted, 3 of 3 files not done",
                     id="ctrl-c-twice"),
        pytest.param(signal.SIGTERM, 1,
                     "1 fixed, 0 left unchanged, 0 failed; 1 skipped; interrupted by SIGTERM, 2 of 3 files not done",
                     id="sigterm"),
    ],
)
def test_the_summary_line_of_an_interrupted_run_says_so_as_the_page_does(
    capsys, monkeypatch, tmp_path: Path, signum, presses, tail
):
    # Standard output alone (`varnelle ... > log`) must not read like a whole batch.
    from varnelle_cli import batch

    src = tmp_path / "src"
    for i in range(3):
        save(src / f"{i}.png", faded(grey_scene(seed=80 + i)))
    (src / "gone.png").symlink_to(tmp_path / "nowhere.png")  # a skipped path, no file not done
    real = batch.process

    def pressed(job, params, options):
        for _ in range(presses):
            signal.raise_signal(signum)
        return real(job, params, options)

    monkeypatch.setattr(batch, "process", pressed)
    sheet = tmp_path / "sheet.html"
    rc, stdout, stderr = run(capsys, src, "-o", tmp_path / "out", "-j", "1", "--contact-sheet", sheet)

    assert rc == (130 if signum == signal.SIGINT else 143), stderr
    line = stdout.splitlines()[0]
    assert line == f"varnelle: {'1 file' if presses == 1 else '0 files'}: {tail}"
    assert counts(stdout) == {"files": 2 - presses, "fixed": 2 - presses, "unchanged": 0, "failed": 0, "skipped": 1}
    header = re.search(r'<p class="summary">([^<]*)</p>', sheet.read_text(encoding="utf-8")).group(1)
    assert f"; 1 skipped; interrupted, {1 + presses} of 3 files not done. " in header


# ---------------------------------------------------------------- warnings and limits


def _corrupt_tiff(path: Path) -> Path:
    """A TIFF whose description tag points past the end of the file: Pillow warns."""
    save(path, FADED, description="x" * 100)
    data = bytearray(path.read_bytes())
    first = struct.unpack("<I", data[4:8])[0]
    for i in range(struct.unpack("<H", data[first : first + 2])[0]):
        entry = first + 2 + 12 * i
        if struct.unpack("<H", data[entry : entry + 2])[0] == 270:
            data[entry + 8 : entry + 12] = struct.pack("<I", len(data) + 1000)
    path.write_bytes(bytes(data))
    return path


def _garbled_deflate_tiff(path: Path) -> Path:
    """A deflate TIFF whose strip offset points into the header: libtiff complains."""
    save(path, FADED, compression="tiff_adobe_deflate")
    data = bytearray(path.read_bytes())
    first = struct.unpack("<I", data[4:8])[0]
    for i in range(struct.unpack("<H", data[first : first + 2])[0]):
        entry = first + 2 + 12 * i
        if struct.unpack("<H", data[entry : entry + 2])[0] == 273:
            data[entry + 8 : entry + 12] = struct.pack("<I", 10)
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize(
    "make, said",
    [
        pytest.param(_corrupt_tiff, "UserWarning: Truncated File Read", id="python-warning"),
        pytest.param(_garbled_deflate_tiff, "libtiff: ZIPDecode: Decoding error", id="libtiff-message"),
    ],
)
def test_warnings_become_messages_and_quiet_is_quiet(tmp_path: Path, make, said):
    bad = make(tmp_path / "src" / "odd.tif")
    save(tmp_path / "src" / "fine.png", FADED)
    loud = tool(tmp_path / "src", "-o", tmp_path / "out")
    quiet = tool(tmp_path / "src", "-o", tmp_path / "out2", "-q")
    assert "warnings.warn" not in loud.stderr
    assert all(line.startswith(f"varnelle: {bad}: ") for line in loud.stderr.splitlines()), loud.stderr
    assert f"varnelle: {bad}: {said}" in loud.stderr
    # With -q only the failure itself is said.
    assert quiet.stderr.splitlines() == [line for line in loud.stderr.splitlines() if "cannot read image" in line]
    assert len(quiet.stderr.splitlines()) == 1
    assert counts(quiet.stdout)["fixed"] == 1


def _png_header_only(path: Path, width: int, height: int) -> Path:
    """A grey PNG that announces width x height but holds one row: a bomb's header."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    idat = zlib.compress(b"\0" + bytes(width))
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b""))
    return path


@pytest.mark.parametrize(
    "argv, expected",
    [
        # A 20000 x 20000 A0 scan is over Pillow's limit: the message says how to lift it.
        pytest.param([], "20000 x 20000 = 400000000 pixels, more than --max-pixels allows (178956970); "
                     "raise it (--max-pixels 400000000)", id="default-names-the-option"),
        pytest.param(["--max-pixels", "100000000"], "more than --max-pixels allows (100000000)", id="lower"),
    ],
)
def test_max_pixels(capsys, tmp_path: Path, argv, expected):
    scan = _png_header_only(tmp_path / "a0.png", 20000, 20000)
    rc, _, err = run(capsys, scan, "-o", tmp_path / "out", *argv)
    assert rc == 1
    assert expected in err
    assert "DecompressionBomb" not in err


@pytest.mark.parametrize("limit, fixed", [("1000", False), (str(48 * 64), True), ("0", True)])
def test_max_pixels_sets_the_limit(capsys, tmp_path: Path, limit, fixed):
    a = save(tmp_path / "a.png", FADED)
    rc, out, err = run(capsys, a, "-o", tmp_path / "out", "--max-pixels", limit)
    assert (rc, counts(out)["fixed"]) == ((0, 1) if fixed else (1, 0))
    assert ("more than --max-pixels allows (1000)" in err) == (not fixed)


@under_asan
def test_nothing_of_an_image_outlives_its_file(tmp_path: Path):
    """An exception kept in a frame once held each image until the next
    garbage collection: a worker's memory grew file after file."""
    src = save(tmp_path / "scan.jpg", big_scene(3000, 4000, seed=40), quality=90)
    # In an interpreter of its own, as a worker is: the heap the test process has
    # built up over the suite moves its resident size by tens of MB either way.
    code = f"""
import gc
from pathlib import Path
from varnelle_cli.batch import FileOptions, process
from varnelle_cli.planning import Job

def rss_kib():
    with open("/proc/self/status") as fh:
        return next(int(line.split()[1]) for line in fh if line.startswith("VmRSS:"))

src, out = Path({str(src)!r}), Path({str(tmp_path)!r})
process(Job(src, out / "warm.jpg"), {{}}, FileOptions())
gc.collect()
gc.disable()  # what only a collection would free stays, and shows
before = rss_kib()
for i in range(3):
    assert process(Job(src, out / f"{{i}}.jpg"), {{}}, FileOptions()).outcome.value == "fixed"
grown = rss_kib() - before
gc.collect()
print(grown, grown - (rss_kib() - before))
"""
    done = subprocess.run([PYTHON, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # What a collection frees is what was still held: images kept that way freed 108 MiB
    # here (three files). The growth alone, with nothing held, was once 46 MiB on a loaded
    # machine (0 to 12 KiB on a quiet one), so it is only shown.
    grown, held = map(int, done.stdout.split())
    assert held < 3000 * 4000 * 3 // 1024, (held, grown)  # less than one RGB copy


def test_conversions_are_counted_only_for_files_written(capsys, tmp_path: Path):
    save(tmp_path / "src" / "sub" / "grey.png", grey_scene())  # read as RGB: a conversion
    save(tmp_path / "src" / "grey2.png", grey_scene(seed=3))
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "sub").write_text("a file where the sub-folder should go")

    rc, out, err = run(capsys, "-r", tmp_path / "src", "-o", tmp_path / "out")

    assert rc == 1 and "cannot write" in err
    assert counts(out) == {"files": 2, "fixed": 1, "unchanged": 0, "failed": 1, "skipped": 0}
    assert "varnelle: 1 file(s) were not RGB8 and were converted:" in out


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="under AddressSanitizer this run did not finish within 120 s (not yet understood); "
    "the pool's retry has no sanitized code of its own",
)
def test_a_worker_killed_mid_file_is_retried_alone(large_scans: Path, tmp_path: Path):
    """As the out-of-memory killer would: kill -9 one worker while it writes."""
    out = tmp_path / "out"
    run_ = subprocess.Popen(
        [PYTHON, "-m", "varnelle_cli", large_scans, "-o", out, "-j", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )
    deadline = time.monotonic() + 60
    victim = None
    while victim is None and time.monotonic() < deadline and run_.poll() is None:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat") as fh:
                    fields = fh.read().rsplit(")", 1)[1].split()
                if int(fields[2]) == run_.pid and int(pid) != run_.pid and any(
                    os.readlink(f"/proc/{pid}/fd/{fd}").startswith(str(out)) for fd in os.listdir(f"/proc/{pid}/fd")
                ):
                    victim = int(pid)  # a worker with a result open
                    break
            except OSError:
                continue
        time.sleep(0.005)
    assert victim is not None, "never caught a worker writing"
    os.kill(victim, signal.SIGKILL)
    stdout, stderr = run_.communicate(timeout=120)

    assert run_.returncode == 0, stderr
    assert counts(stdout) == {"files": 6, "fixed": 6, "unchanged": 0, "failed": 0, "skipped": 0}
    assert sorted(p.name for p in out.iterdir()) == sorted(p.name for p in large_scans.iterdir())
    for p in out.iterdir():
        assert np.array_equal(pixels_of(p), varnelle.monochrome(pixels_of(large_scans / p.name)))


@pytest.mark.parametrize(
    "cores, files, workers",
    [({0}, 4, 1), ({0, 1}, 4, 2), ({0, 1, 2}, 2, 2)],
    ids=["one-core", "two-cores", "fewer-files-than-cores"],
)
def test_default_workers_follow_the_cores_allowed_and_the_files(tmp_path: Path, cores, files, workers):
    if not cores <= os.sched_getaffinity(0):
        pytest.skip(f"this process may not run on cores {sorted(cores)}")
    for i in range(files):
        save(tmp_path / "src" / f"{i}.png", faded(grey_scene(seed=50 + i)))
    done = subprocess.run(
        [PYTHON, "-m", "varnelle_cli", "-v", tmp_path / "src", "-o", tmp_path / "out"],
        capture_output=True, text=True, timeout=120,
        preexec_fn=lambda: os.sched_setaffinity(0, cores),
    )
    assert done.returncode == 0, done.stderr
    assert f"varnelle: {workers} worker(s), memory budget for images in progress " in done.stderr
    assert counts(done.stdout)["fixed"] == files


@pytest.mark.parametrize(
    "available, cores, workers",
    [(6 << 30, 15, 7), (2 << 30, 15, 2), (400 << 20, 15, 1), (64 << 30, 15, 15), (16 << 30, 15, 15)],
    ids=["6-GiB", "2-GiB", "400-MiB", "64-GiB", "16-GiB"],
)
def test_default_workers_leave_the_images_a_budget(monkeypatch, available, cores, workers):
    # With 6 GiB available and 15 cores, 15 workers' own charges took the whole plan: a
    # budget of 0, so one image at a time, the other workers idle.
    from varnelle_cli import batch

    monkeypatch.setattr(batch, "memory_available", lambda: available)
    assert batch.default_workers(cores, 1000) == workers
    budget = batch.memory_budget(workers)
    assert budget is not None
    if workers > 1:
        assert budget >= workers * (batch.WORKER_BYTES + batch.KEPT_BYTES)  # half the plan or more


@pytest.mark.parametrize("jobs, files, workers", [(50, 2, 2), (3, 5, 3)], ids=["more-jobs-than-files", "fewer"])
def test_jobs_given_start_no_more_workers_than_files(tmp_path: Path, jobs, files, workers):
    for i in range(files):
        save(tmp_path / "src" / f"{i}.png", faded(grey_scene(seed=60 + i)))
    done = subprocess.run(
        [PYTHON, "-m", "varnelle_cli", "-v", "-j", str(jobs), tmp_path / "src", "-o", tmp_path / "out"],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert f"varnelle: {workers} worker(s), memory budget for images in progress " in done.stderr
    assert counts(done.stdout)["fixed"] == files


def test_the_biggest_files_start_first(tmp_path: Path):
    from varnelle_cli.batch import largest_first
    from varnelle_cli.planning import Job

    sizes = {"a": 10, "b": 30, "c": 20, "d": 30}
    jobs = []
    for name, size in sizes.items():
        (tmp_path / name).write_bytes(b"x" * size)
        jobs.append(Job(tmp_path / name, tmp_path / f"{name}.out"))
    jobs.append(Job(tmp_path / "gone", tmp_path / "gone.out"))  # vanished since planning: last
    assert [j.source.name for j in largest_first(jobs)] == ["b", "d", "c", "a", "gone"]


@pytest.mark.parametrize(("given", "seen"), [(None, "1"), ("4", "4")])
def test_the_command_keeps_openblas_from_starting_a_thread_per_core(given, seen):
    env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_NUM_THREADS"}
    if given is not None:
        env["OPENBLAS_NUM_THREADS"] = given
    done = subprocess.run(
        [PYTHON, "-c", "import os, varnelle_cli.__main__; print(os.environ['OPENBLAS_NUM_THREADS'])"],
        capture_output=True, text=True, timeout=60, env=env,
    )
    assert done.stdout.strip() == seen, done.stderr


def _timed_process(job, params, options):
    """Stands in for the per-file work in forked workers: records when it ran."""
    from varnelle_cli.reporting import Outcome, Result

    with open(job.target, "a") as log:
        log.write(f"{time.monotonic()} 1\n")
    time.sleep(0.3)
    with open(job.target, "a") as log:
        log.write(f"{time.monotonic()} -1\n")
    return Result(job.source, Outcome.UNCHANGED)


def _most_at_once(log: Path) -> int:
    events = sorted((float(t), int(d)) for t, d in (line.split() for line in log.read_text().splitlines()))
    running = most = 0
    for _, step in events:  # an end sorts before a start at the same instant
        running += step
        most = max(most, running)
    return most


@pytest.mark.parametrize(("budget", "most"), [(250, 2), (299, 2), (300, 3), (10_000, 4)])
def test_the_memory_budget_bounds_the_images_in_flight(monkeypatch, tmp_path: Path, budget, most):
    from varnelle_cli import batch
    from varnelle_cli.planning import Job

    if "fork" not in __import__("multiprocessing").get_all_start_methods():
        pytest.skip("the stand-in reaches the workers only when they are forked")
    log = tmp_path / "log"
    jobs = [Job(tmp_path / f"{i}.png", log) for i in range(8)]
    for job in jobs:
        job.source.write_bytes(b"")
    monkeypatch.setattr(batch, "process", _timed_process)
    monkeypatch.setattr(batch, "image_cost", lambda path: 100)  # each image: 100 bytes of budget
    done = []
    batch._pooled(jobs, {}, batch.FileOptions(), 4, budget, done.append)
    assert len(done) == 8
    assert _most_at_once(log) == most  # never more than the budget holds, and no fewer


def _logged_process(job, params, options):
    """Stands in for the per-file work in forked workers: logs its start and end, by name."""
    from varnelle_cli.reporting import Outcome, Result

    with open(job.target, "a") as log:
        log.write(f"start {job.source.name} {time.time()}\n")
    time.sleep(0.05 if job.source.name == "0.png" else 0.3)  # the first done early
    with open(job.target, "a") as log:
        log.write(f"end {job.source.name} {time.time()}\n")
    return Result(job.source, Outcome.UNCHANGED)


def _pool_stand_in(monkeypatch, tmp_path: Path, files: int):
    from varnelle_cli import batch
    from varnelle_cli.planning import Job

    if "fork" not in __import__("multiprocessing").get_all_start_methods():
        pytest.skip("the stand-in reaches the workers only when they are forked")
    log = tmp_path / "log"
    jobs = [Job(tmp_path / f"{i}.png", log) for i in range(files)]
    for job in jobs:
        job.source.write_bytes(b"")
    monkeypatch.setattr(batch, "process", _logged_process)
    return batch, jobs, log


def _log_lines(log: Path) -> list[tuple[str, str, float]]:
    return [(what, name, float(t)) for what, name, t in (line.split() for line in log.read_text().splitlines())]


def test_each_worker_has_its_next_file_waiting_while_the_main_process_is_busy(monkeypatch, tmp_path: Path):
    # While the main process takes in a result (here: for a whole second), the workers go
    # on with files sent ahead, instead of waiting for it to send them their next one.
    batch, jobs, log = _pool_stand_in(monkeypatch, tmp_path, 8)
    done, busy = [], []

    def report(result):
        if not done:
            start = time.time()
            time.sleep(1.0)
            busy.append((start, time.time()))
        done.append(result)

    assert batch._pooled(jobs, {}, batch.FileOptions(), 2, None, report) == (0, 0)
    assert len(done) == 8
    (start, end), = busy
    # Sent one file at a time, both workers would sit idle for that second.
    worked = [name for what, name, t in _log_lines(log) if what == "end" and start < t < end]
    assert len(worked) >= 2, (start, end, _log_lines(log))  # one waiting for each worker


@pytest.mark.parametrize("presses", [1, 2])
def test_a_file_sent_ahead_is_not_started_after_ctrl_c(monkeypatch, tmp_path: Path, presses):
    # The first Ctrl-C lets the files in progress finish and starts no other, however
    # many wait for a worker; the counts of stopped and not started files stay exact.
    batch, jobs, log = _pool_stand_in(monkeypatch, tmp_path, 8)
    interrupts = batch.Interrupts()
    done, pressed = [], []

    def report(result):
        done.append(result)
        if len(done) == 1:
            pressed.append(time.time())
            for _ in range(presses):
                interrupts._press(signal.SIGINT, None)

    stopped, not_started = batch._pooled(jobs, {}, batch.FileOptions(), 2, None, report, interrupts=interrupts)
    lines = _log_lines(log)
    started = {name for what, name, _ in lines if what == "start"}
    ended = {name for what, name, _ in lines if what == "end"}
    # The first file is done while the second is in progress and a file waits for each
    # worker: none starts after the press (the next would start 0.3 s on).
    late = [name for what, name, t in lines if what == "start" and t > pressed[0] + 0.1]
    assert not late, (pressed, lines)
    if presses == 1:
        assert started == ended and len(done) == len(started) and stopped == 0
    else:
        assert stopped >= len(started - ended) > 0  # killed in the middle
    assert not_started <= 8 - len(started) and len(done) + stopped + not_started == 8



def _dying_process(job, params, options):
    """Stands in for the per-file work: the worker reading 1.png is killed (as the
    out-of-memory killer, or a SIGTERM sent to the whole group, would kill it)."""
    from varnelle_cli.reporting import Outcome, Result

    if job.source.name == "1.png":
        time.sleep(0.2)
        os.kill(os.getpid(), signal.SIGKILL)
    time.sleep(0.05 if job.source.name == "0.png" else 0.3)
    return Result(job.source, Outcome.UNCHANGED)


def test_a_worker_killed_while_the_main_process_is_busy_costs_only_its_file(monkeypatch, tmp_path: Path):
    # The pool breaks while the main process takes in a result, before it knows: the
    # next file it sends is refused by the broken pool. That ended the run with a
    # traceback, no report and no summary; the files go on, on a new pool.
    batch, jobs, log = _pool_stand_in(monkeypatch, tmp_path, 8)
    monkeypatch.setattr(batch, "process", _dying_process)
    done = []

    def report(result):
        if not done:
            time.sleep(1.0)  # 1.png's worker dies meanwhile
        done.append(result)

    assert batch._pooled(jobs, {}, batch.FileOptions(), 2, None, report) == (0, 0)
    assert sorted(r.source.name for r in done) == sorted(j.source.name for j in jobs)
    failed = {r.source.name: r.message for r in done if r.outcome is not Outcome.UNCHANGED}
    assert failed == {"1.png": "the worker process reading it died (killed by the system, perhaps for want of memory)"}


_REUSE_PROBE = """
import resource
from varnelle_cli.batch import KEPT_BYTES, keep_freed_memory

def faults(n):
    # Page faults of allocating, filling and freeing n bytes.
    start = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    block = bytearray(n)
    del block
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - start

small, big = 100 << 20, KEPT_BYTES + (50 << 20)
before = [faults(small) for _ in range(2)]
kept = keep_freed_memory()
after = [faults(small) for _ in range(3)]
beyond = [faults(big) for _ in range(2)]
print(kept, before[-1], after[-1], min(beyond))
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="under AddressSanitizer its own allocator serves malloc, not glibc's, whose setting this is",
)
def test_a_worker_reuses_freed_memory_up_to_its_limit():
    """A 100 MiB block freed by one file is reused by the next without fresh page faults
    once the worker keeps freed memory; a block over the limit still goes back to the system."""
    import platform

    if platform.libc_ver()[0] != "glibc":
        pytest.skip("the allocator setting is glibc's")
    run = subprocess.run([sys.executable, "-c", _REUSE_PROBE], capture_output=True, text=True, check=True)
    kept, before, after, beyond = run.stdout.split()
    pages = (100 << 20) // 4096
    assert kept == "True"
    assert int(before) > pages // 2  # by default every such block is mapped afresh
    assert int(after) < pages // 20
    assert int(beyond) > pages  # more than the limit: still mapped and unmapped each time


def _scrambled_segment(path: Path, number: int) -> Path:
    """``path`` with the last two thirds of strip or tile ``number`` overwritten with noise, as
    a bad sector or a cut-off copy leaves it."""
    import tifffile

    with tifffile.TiffFile(path) as tif:
        offset, size = tif.pages.first.dataoffsets[number], tif.pages.first.databytecounts[number]
    data = bytearray(path.read_bytes())
    noise = np.random.default_rng(number).integers(0, 256, size - size // 3, dtype=np.uint8)
    data[offset + size // 3 : offset + size] = noise.tobytes()
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize(
    "compression, options, where",
    [
        pytest.param("lzw", {"rowsperstrip": 16}, "strip 5 of 15", id="lzw-strips"),
        pytest.param("adobe_deflate", {"rowsperstrip": 16}, "strip 5 of 15", id="deflate-strips"),
        pytest.param("lzw", {"tile": (32, 32)}, "tile 3 of 56", id="lzw-tiles"),
    ],
)
def test_a_tiff_whose_data_cannot_be_decoded_names_what_is_damaged(capsys, tmp_path, compression, options, where):
    import tifffile

    scan = np.tile(FADED, (5, 8, 1))[:240, :200]
    source = tmp_path / "scan.tif"
    tifffile.imwrite(source, scan, photometric="rgb", compression=compression, metadata=None, **options)
    _scrambled_segment(source, int(where.split()[1]))
    rc, out, err = run(capsys, source, "-o", tmp_path / "out")
    assert rc == 1 and counts(out)["failed"] == 1
    line = next(x for x in err.splitlines() if "cannot read image" in x)
    assert line == f"varnelle: {source}: cannot read image: damaged TIFF: its {where} cannot be decoded (decoder error -2)"
    assert not (tmp_path / "out" / "scan.tif").exists()
