"""``--report FILE``: one record per input file, JSON Lines or CSV."""

from __future__ import annotations

import csv
import errno
import html
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image

import pictures as P
from helpers import failing_link
from varnelle_cli import cli
from varnelle_cli.report import FIELDS


@pytest.fixture
def batch(tmp_path: Path) -> Path:
    src = tmp_path / "in"
    src.mkdir()
    Image.fromarray(P.fade(P.hopper(), "warm")).save(src / "print.png")
    Image.fromarray(P.skimage_picture("retina")[::4, ::4]).save(src / "retina.png")
    Image.fromarray(P.skimage_picture("moon")[..., 0]).save(src / "moon.png")  # 8-bit grey file
    Image.fromarray(P.skimage_picture("logo")[::2, ::2]).save(src / "logo.png")
    (src / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n not really")
    return src


def run(argv: list) -> int:
    return cli.main([str(a) for a in argv])


@pytest.mark.parametrize("name", ["r.jsonl", "r.csv"])
def test_one_record_per_input_file(batch: Path, tmp_path: Path, capsys, name: str):
    report = tmp_path / name
    rc = run([batch, "-o", tmp_path / "out", "--report", report])
    capsys.readouterr()
    assert rc == 1  # the broken file
    if name.endswith(".csv"):
        with open(report, newline="", encoding="utf-8") as fh:
            rows = list(csv.DictReader(fh))
        assert list(rows[0]) == list(FIELDS)
    else:
        rows = [json.loads(line) for line in report.read_text().splitlines()]
        assert all(list(r) == list(FIELDS) for r in rows)
    by_name = {Path(r["path"]).name: r for r in rows}
    assert sorted(by_name) == ["broken.png", "logo.png", "moon.png", "print.png", "retina.png"]

    fixed = by_name["print.png"]
    assert fixed["outcome"] == "fixed" and fixed["output"] == str(tmp_path / "out" / "print.png")
    assert fixed["reason"].startswith("black at RGB (")
    retina, moon, logo = by_name["retina.png"], by_name["moon.png"], by_name["logo.png"]
    assert (retina["outcome"], retina["guard"], retina["engine"]) == ("unchanged", "colour", "remap")
    assert (moon["outcome"], moon["guard"]) == ("unchanged", "stretch")
    assert moon["conversion"] == "8-bit grey read as RGB"
    assert (logo["outcome"], logo["engine"]) == ("unchanged", "too many peaks")
    assert by_name["broken.png"]["outcome"] == "failed" and "cannot read image" in by_name["broken.png"]["reason"]
    if name.endswith(".csv"):
        assert len(fixed["black"].split()) == 3 and fixed["written"] == "true"
        assert logo["black"] == "" and logo["channel"] in ("red", "green", "blue")
    else:
        assert len(fixed["black"]) == 3 and fixed["written"] is True
        assert logo["black"] is None and logo["channel"] in ("red", "green", "blue")
        assert fixed["black"] < fixed["white"]
    # The unchanged files were copied into --output (the folder is complete).
    assert retina["output"] == str(tmp_path / "out" / "retina.png")


def test_a_dry_run_reports_the_outputs_it_would_write(batch: Path, tmp_path: Path, capsys):
    report = tmp_path / "r.jsonl"
    rc = run([batch, "--dry-run", "--report", report])
    capsys.readouterr()
    assert rc == 1
    rows = {Path(r["path"]).name: r for r in map(json.loads, report.read_text().splitlines())}
    assert rows["print.png"]["output"] == str(batch / "print_fixed.png")
    assert rows["print.png"]["written"] is False
    assert not (batch / "print_fixed.png").exists()
    assert rows["retina.png"]["output"] is None


def test_a_report_in_a_missing_folder_stops_before_any_file(batch: Path, tmp_path: Path, capsys):
    with pytest.raises(SystemExit) as stop:
        run([batch, "--report", tmp_path / "nowhere" / "r.jsonl"])
    assert stop.value.code == 2
    assert "nowhere" in capsys.readouterr().err
    assert not (batch / "print_fixed.png").exists()


def test_paths_that_are_not_plain_text_survive_the_round_trip(tmp_path: Path, capsys):
    odd = tmp_path / 'a "quoted", name\u00e9.png'
    Image.fromarray(P.fade(P.hopper(), "cold")).save(odd)
    for name in ("r.jsonl", "r.csv"):
        report = tmp_path / name
        assert run([odd, "-o", tmp_path / "out", "--report", report]) == 0
        text = report.read_text(encoding="utf-8")
        if name.endswith(".csv"):
            (row,) = list(csv.DictReader(text.splitlines()))
        else:
            (row,) = [json.loads(text)]
        assert row["path"] == str(odd) and row["outcome"] == "fixed"
    capsys.readouterr()
    assert np.asarray(Image.open(tmp_path / "out" / odd.name)).ndim == 3


@pytest.mark.parametrize("option", ["--report", "--contact-sheet"])
def test_the_report_never_lands_on_a_picture_of_the_batch(batch: Path, tmp_path: Path, capsys, option):
    before = (batch / "print.png").read_bytes()
    for where in (batch / "print.png", tmp_path / "out" / "print.png"):
        with pytest.raises(SystemExit) as stop:
            run([batch, "-o", tmp_path / "out", option, where])
        assert stop.value.code == 2
        assert "is an image of this batch or the result of one" in capsys.readouterr().err
    assert (batch / "print.png").read_bytes() == before
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "option, name, content",
    [
        ("--report", "notes.txt", "my own notes\n"),
        ("--report", "list.csv", "box,year\n12,1950\n"),
        ("--report", "data.jsonl", '{"box": 12}\n'),
        ("--contact-sheet", "index.html", "<!DOCTYPE html><title>My archive</title>"),
        ("--contact-sheet", "scan.png", "\x89PNG not a page"),
    ],
)
def test_a_file_the_tool_did_not_write_is_not_replaced_by_a_report(batch: Path, tmp_path: Path, capsys, option, name, content):
    theirs = tmp_path / name
    theirs.write_text(content, encoding="utf-8")

    with pytest.raises(SystemExit) as stop:
        run([batch, "--dry-run", option, theirs])

    assert stop.value.code == 2
    assert f"{option} {theirs} exists and was not written by varnelle; use --overwrite to replace it" in capsys.readouterr().err
    assert theirs.read_text(encoding="utf-8") == content
    run([batch, "--dry-run", option, theirs, "--overwrite"])
    assert theirs.read_text(encoding="utf-8") != content


@pytest.mark.parametrize("option, name", [("--report", "r.jsonl"), ("--report", "r.csv"), ("--contact-sheet", "s.html")])
def test_a_report_of_an_earlier_run_is_replaced(batch: Path, tmp_path: Path, capsys, option, name):
    again = tmp_path / name
    run([batch, "--dry-run", option, again])
    (batch / "broken.png").unlink()
    assert run([batch, "--dry-run", option, again]) == 0
    capsys.readouterr()
    assert "broken.png" not in again.read_text(encoding="utf-8")


def test_written_says_whether_this_run_wrote_the_file(batch: Path, tmp_path: Path, capsys):
    (batch / "broken.png").unlink()
    first, second = tmp_path / "first.jsonl", tmp_path / "second.jsonl"
    assert run([batch, "-o", tmp_path / "out", "--report", first]) == 0
    assert run([batch, "-o", tmp_path / "out", "--report", second]) == 0  # the same results already there
    capsys.readouterr()
    records = [{r["path"]: r for r in map(json.loads, f.read_text().splitlines())} for f in (first, second)]
    assert {r["outcome"] for r in records[0].values()} == {"fixed", "unchanged"}
    assert all(r["written"] is True and r["output"] for r in records[0].values())
    assert all(r["written"] is False and r["output"] for r in records[1].values())


@pytest.mark.parametrize("name", ["r.jsonl", "r.csv", "sheet.html"])
def test_reports_go_through_a_temporary_name_no_one_could_prepare(batch: Path, tmp_path: Path, capsys, monkeypatch, name):
    # A link planted where a name built from the process id would put the temporary file.
    import os

    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    monkeypatch.setattr(os, "getpid", lambda: 4242)
    (tmp_path / f".{name}.tmp4242").symlink_to(victim)
    option = "--contact-sheet" if name.endswith(".html") else "--report"
    rc = run([batch, "--dry-run", option, tmp_path / name])
    capsys.readouterr()
    assert rc == 1  # the broken file
    assert victim.read_text() == "precious"
    assert not (tmp_path / name).is_symlink() and (tmp_path / name).stat().st_size > 0
    assert oct((tmp_path / name).stat().st_mode & 0o777) == oct(0o666 & ~_umask())
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(f".{name}.") and not p.is_symlink()]


def _umask() -> int:
    import os

    mask = os.umask(0o022)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("name", ["r.jsonl", "r.csv", "sheet.html"])
def test_names_that_are_not_utf8_are_written_escaped(tmp_path: Path, capsys, name):
    import os

    src = tmp_path / "in"
    src.mkdir()
    odd = os.fsdecode(b"caf\xe9.png")
    Image.fromarray(P.fade(P.hopper(), "warm")).save(src / odd)
    option = "--contact-sheet" if name.endswith(".html") else "--report"
    rc = run([src, "--dry-run", option, tmp_path / name])
    capsys.readouterr()
    assert rc == 0
    text = (tmp_path / name).read_text(encoding="utf-8")
    assert "caf\\udce9.png" in text
    if name.endswith(".jsonl"):
        assert os.fsencode(json.loads(text.splitlines()[0])["path"]).endswith(b"caf\xe9.png")


@pytest.mark.parametrize(
    "case, error",
    [
        ("target exists", "already exists and was not written by this run"),
        ("disk full", "No space left on device"),
        ("16-bit in place at 8 bits", "--in-place with --depth 8 would replace 16-bit samples with 8-bit ones"),
    ],
)
def test_a_file_that_fails_when_written_is_reported_with_its_error(tmp_path: Path, capsys, monkeypatch, case, error):
    folder = tmp_path / "wf"
    folder.mkdir()
    if case == "16-bit in place at 8 bits":
        from test_deep_cli import at_16_bits, print_scan

        src = folder / "a.tif"
        tifffile.imwrite(src, at_16_bits(print_scan(4)), photometric="rgb", metadata=None)
        argv = ["--in-place", "--depth", "8", src]
    else:
        src = folder / "a.png"
        Image.fromarray(P.fade(P.hopper(), "warm")).save(src)
        argv = [src]
        if case == "target exists":
            (folder / "a_fixed.png").write_text("mine\n")
        else:
            monkeypatch.setattr(os, "link", failing_link(errno.ENOSPC))
    sheet = tmp_path / "wf.html"

    rows = {}
    for name in ("r.jsonl", "r.csv"):
        rc = run(["-q", "-j", "1", *argv, "--report", tmp_path / name, "--contact-sheet", sheet])
        err = capsys.readouterr().err
        assert rc == 1
        if name.endswith(".csv"):
            with open(tmp_path / name, newline="", encoding="utf-8") as fh:
                (rows[name],) = list(csv.DictReader(fh))
        else:
            (rows[name],) = [json.loads(line) for line in (tmp_path / name).read_text().splitlines()]

    # The reason is the message printed for the file, word for word.
    head = f"varnelle: {src}: "
    (printed,) = [line.removeprefix(head) for line in err.splitlines() if line.startswith(head)]
    assert error in printed
    for rec in rows.values():
        assert (rec["outcome"], rec["reason"]) == ("failed", printed)
    # The decision that came before the failure is still there: the points it found.
    assert rows["r.jsonl"]["engine"] == "remap" and len(rows["r.jsonl"]["black"]) == 3
    assert len(rows["r.csv"]["white"].split()) == 3
    (reason,) = re.findall(r'<div class="reason">([^<]*)</div>', sheet.read_text())
    assert html.unescape(reason) == printed


@pytest.mark.parametrize(
    "name",
    [
        '=HYPERLINK("http:","x").png',
        "+1.png",
        "-2.png",
        "@SUM(A1).png",
        "\tlead.png",
        "\rlead.png",
    ],
)
def test_csv_cells_never_start_a_spreadsheet_formula_yet_name_the_same_file(tmp_path: Path, name):
    """A relative path beginning with a formula character gets ``./`` in the CSV: still the
    same file for a program, plain text for a spreadsheet; the JSON keeps it as given."""
    import subprocess
    import sys

    Image.fromarray(P.fade(P.hopper(), "warm")).save(tmp_path / name, format="PNG")
    done = subprocess.run(
        [sys.executable, "-m", "varnelle_cli", "-q", "-o", "=out", "--report", "r.csv", "--", name],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    with open(tmp_path / "r.csv", newline="", encoding="utf-8") as fh:
        (row,) = list(csv.DictReader(fh))
    assert row["outcome"] == "fixed"
    for cell, meant in ((row["path"], name), (row["output"], os.path.join("=out", name))):
        assert not cell.startswith(("=", "+", "-", "@", "\t", "\r")), cell
        assert os.path.samefile(tmp_path / cell, tmp_path / meant)
    done = subprocess.run(
        [sys.executable, "-m", "varnelle_cli", "-q", "--dry-run", "--report", "r.jsonl", "--", name],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert json.loads((tmp_path / "r.jsonl").read_text(encoding="utf-8"))["path"] == name


@pytest.mark.parametrize("presses, fixed", [(1, ["0.png"]), (2, [])])
def test_an_interrupted_run_keeps_one_record_per_file_and_says_which_were_not_done(
    tmp_path: Path, capsys, monkeypatch, presses, fixed
):
    import signal

    from varnelle_cli import batch

    src = tmp_path / "src"
    src.mkdir()
    for i in range(3):
        Image.fromarray(P.fade(P.hopper(), "warm")).save(src / f"{i}.png")
    real = batch.process

    def pressed(job, params, options):
        for _ in range(presses):  # Ctrl-C while this file is in progress (a second stops it)
            signal.raise_signal(signal.SIGINT)
        return real(job, params, options)

    monkeypatch.setattr(batch, "process", pressed)
    report, sheet = tmp_path / "r.jsonl", tmp_path / "sheet.html"
    rc = run([src, "-o", tmp_path / "out", "-j", "1", "--report", report, "--contact-sheet", sheet])
    capsys.readouterr()
    assert rc == 130
    rows = {Path(r["path"]).name: r for r in map(json.loads, report.read_text().splitlines())}
    assert sorted(rows) == ["0.png", "1.png", "2.png"]
    assert sorted(n for n, r in rows.items() if r["outcome"] == "fixed") == fixed
    for name in {"0.png", "1.png", "2.png"} - set(fixed):
        assert (rows[name]["outcome"], rows[name]["reason"], rows[name]["written"]) == (
            "skipped", "not done: the run was interrupted", False
        )
    page = sheet.read_text(encoding="utf-8")
    assert page.count("not done: the run was interrupted") == 3 - len(fixed)
    header = re.search(r'<p class="summary">([^<]*)</p>', page).group(1)
    # Counted apart from skipped paths, as the summary line counts them.
    assert header.startswith(f"{len(fixed)} file{'' if fixed else 's'}") and "skipped" not in header
    assert f"; interrupted, {3 - len(fixed)} of 3 files not done. " in header


@pytest.mark.parametrize(
    "case, said",
    [
        ("report in a missing folder", "the folder of the report {p} does not exist"),
        ("a file of the user's", "--report {p} exists and was not written by varnelle"),
        ("report and sheet one file", "--report {p} and --contact-sheet {p} are the same file"),
        ("report on an input", "--report {p} is an image of this batch"),
        ("demo folder", "wrote document_before.png"),
    ],
)
def test_messages_naming_the_report_sheet_or_demo_folder_quote_a_newline(tmp_path: Path, case, said):
    import subprocess
    import sys

    picture = tmp_path / "in.png"
    Image.fromarray(P.fade(P.hopper(), "warm")).save(picture)
    odd = tmp_path / "two\nlines"
    argv = {
        "report in a missing folder": [picture, "--report", odd / "r.jsonl"],
        "a file of the user's": [picture, "--report", odd],
        "report and sheet one file": [picture, "--report", odd, "--contact-sheet", odd],
        "report on an input": [odd, "--report", odd],
        "demo folder": ["--demo", odd],
    }[case]
    if case == "a file of the user's":
        odd.write_text("precious")
    if case == "report on an input":
        Image.fromarray(P.fade(P.hopper(), "warm")).save(odd, format="PNG")
    target = odd / "r.jsonl" if case == "report in a missing folder" else odd
    done = subprocess.run(
        [sys.executable, "-m", "varnelle_cli", *map(str, argv)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == (0 if case == "demo folder" else 2), done.stderr
    text = done.stdout + done.stderr
    assert str(target) not in text  # never the bare newline, which splits the message
    lines = [line for line in text.splitlines() if line.startswith(("varnelle", "wrote")) and said.split("{p}")[0] in line]
    assert len(lines) == 1, text
    if case == "demo folder":
        assert lines[0].endswith(f" to {str(odd)!r}")
    else:
        assert said.replace("{p}", repr(str(target))) in lines[0]
    if case == "a file of the user's":
        assert odd.read_text() == "precious"


@pytest.mark.parametrize("case", ["batch with a report", "demo"])
def test_an_output_closed_early_ends_the_run_quietly_and_keeps_the_report(tmp_path: Path, case):
    """As `varnelle ... | head` when head has gone: no traceback, no message blaming the
    demo's folder, the status of a program SIGPIPE ended, and the report still written."""
    import subprocess
    import sys

    Image.fromarray(P.fade(P.hopper(), "warm")).save(tmp_path / "a.png")
    report = tmp_path / "r.csv"
    argv = ["--demo", tmp_path / "demo"] if case == "demo" else [tmp_path / "a.png", "--dry-run", "--report", report]
    read, write = os.pipe()
    os.close(read)  # the reader has gone
    try:
        done = subprocess.run(
            [sys.executable, "-m", "varnelle_cli", *map(str, argv)],
            stdout=write, stderr=subprocess.PIPE, text=True, timeout=120,
        )
    finally:
        os.close(write)
    assert done.returncode == 141, done.stderr
    assert done.stderr == ""
    if case != "demo":
        with open(report, newline="", encoding="utf-8") as fh:
            (row,) = list(csv.DictReader(fh))
        assert row["outcome"] == "fixed"


@pytest.mark.parametrize("closed", ["0<&-", ">&-", "2>&-", "<&- >&- 2>&-"])
def test_a_run_with_a_standard_stream_closed_does_its_work(tmp_path: Path, closed: str):
    """`varnelle ... 2>&-` in a script: the files are fixed, and no message lands in one of them."""
    import shlex
    import subprocess
    import sys

    Image.fromarray(P.fade(P.hopper(), "warm")).save(tmp_path / "a.png")
    # A libtiff complaint is written to standard error while the result is being made.
    Image.fromarray(P.fade(P.hopper(), "warm")).save(tmp_path / "b.tif", compression="tiff_lzw")
    command = f"{shlex.quote(sys.executable)} -m varnelle_cli a.png b.tif -o out -v --report r.jsonl {closed}"
    done = subprocess.run(["sh", "-c", command], cwd=tmp_path, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    records = [json.loads(line) for line in (tmp_path / "r.jsonl").read_text(encoding="utf-8").splitlines()]
    assert [r["outcome"] for r in records] == ["fixed", "fixed"]
    for name in ("a.png", "b.tif"):
        with Image.open(tmp_path / "out" / name) as im:
            im.load()  # a message written into the file would break it
            assert im.size == P.hopper().shape[1::-1]
    if ">&-" not in closed:
        assert b"2 files: 2 fixed" in done.stdout


class ChunkError(Exception):
    """Stands for a codec's error whose text begins with its own name."""


@pytest.mark.parametrize(
    "exc, said",
    [
        pytest.param(OSError(errno.ENOSPC, "No space left on device"), "No space left on device", id="system-error"),
        pytest.param(ValueError("tile cannot extend outside image"), "ValueError: tile cannot extend outside image",
                     id="library-error"),
        pytest.param(ChunkError("ChunkError: Checksum error in IDAT chunk"), "ChunkError: Checksum error in IDAT chunk",
                     id="name-already-in-its-text"),
        pytest.param(ValueError(), "ValueError", id="no-text"),
    ],
)
def test_an_error_is_told_in_one_plain_line(exc: BaseException, said: str):
    from varnelle_cli.reporting import describe_error

    assert describe_error(exc) == said


def _tiny(size: int, kind: str) -> np.ndarray:
    """A picture of ``size`` x ``size`` pixels, each of its own level: grey, or a different
    level in each channel (a colour picture)."""
    levels = (np.arange(size * size, dtype=np.int64).reshape(size, size) * 37 + 11) % 256
    if kind == "grey":
        return np.repeat(levels[..., None], 3, axis=2).astype(np.uint8)
    return np.stack([levels, 255 - levels, (levels * 3 + 90) % 256], axis=2).astype(np.uint8)


def _dry_run_report(src: Path, tmp_path: Path) -> tuple[str, dict[str, dict]]:
    import subprocess
    import sys

    report = tmp_path / "r.jsonl"
    done = subprocess.run(
        [sys.executable, "-m", "varnelle_cli", "--dry-run", "-v", "--report", str(report), str(src)],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    rows = [json.loads(line) for line in report.read_text(encoding="utf-8").splitlines()]
    return done.stdout + done.stderr, {Path(r["path"]).name: r for r in rows}


def test_a_picture_too_small_for_a_histogram_peak_is_reported_as_such(tmp_path: Path):
    """Smoothing empties the histograms of a picture of a few pixels: the engine's "no peak"
    then names the first channel it tried, which is no more at fault than the others, and
    three empty histograms are alike for a colour picture too."""
    src = tmp_path / "in"
    src.mkdir()
    names = []
    for size in (1, 2, 3, 4):
        for kind in ("grey", "colour"):
            name = f"{kind}{size}.png"
            Image.fromarray(_tiny(size, kind)).save(src / name)
            names.append(name)
    out, rows = _dry_run_report(src, tmp_path)
    assert sorted(rows) == sorted(names)
    for name, row in rows.items():
        pixels = int(re.sub(r"\D", "", name)) ** 2
        assert (row["outcome"], row["engine"], row["channel"], row["guard"]) == ("unchanged", "no peak", None, None), row
        assert row["reason"] == (
            "too few pixels for a histogram peak: every channel's histogram is empty after smoothing "
            f"({pixels} pixels)"
        ), row
    assert "8 left unchanged (8 too few pixels)" in out, out


@pytest.mark.parametrize(
    ("channel", "words"),
    [
        (0, "not monochrome: no histogram peak in the red channel, whose histogram is empty after smoothing"),
        (2, "not monochrome: no histogram peak in the blue channel, whose histogram is empty after smoothing"),
    ],
)
def test_a_channel_whose_histogram_alone_is_empty_is_named(tmp_path: Path, channel: int, words: str):
    """Flat channels beside one of scattered levels: that one has no peak left, and is named."""
    img = np.full((4, 4, 3), 120, np.uint8)
    img[..., channel] = _tiny(4, "grey")[..., 0]
    src = tmp_path / "in"
    src.mkdir()
    Image.fromarray(img).save(src / "mixed.png")
    out, rows = _dry_run_report(src, tmp_path)
    row = rows["mixed.png"]
    assert (row["engine"], row["channel"], row["reason"]) == ("no peak", ("red", "green", "blue")[channel], words), row
    assert "1 left unchanged (1 not monochrome)" in out, out


# ---------------------------------------------------------------- notes that hold "; "


def _webp_with_chunk(path: Path, kind: bytes) -> None:
    """A faded print as an extended WebP (an XMP packet makes it one) with a chunk of an
    unknown kind at its end, which Pillow's writer does not put back."""
    import io
    import struct

    buf = io.BytesIO()
    Image.fromarray(P.fade(P.hopper(), "warm")).save(buf, "WEBP", lossless=True, xmp=b"<x:xmpmeta/>")
    data = buf.getvalue() + kind + struct.pack("<I", 4) + b"abcd"
    path.write_bytes(data[:4] + struct.pack("<I", len(data) - 8) + data[8:])


def _odd_tiled_tiff(path: Path, tile: tuple[int, int] = (24, 40)) -> None:
    """A faded print as a big-endian TIFF, JPEG-compressed in RGB, in tiles whose sides are
    no multiple of 16: put together here, since libtiff and tifffile write no such tiles."""
    import struct

    import imagecodecs

    img = P.fade(P.hopper(), "warm")
    (h, w), (tl, tw) = img.shape[:2], tile
    tiles = []
    for y in range(0, h, tl):
        for x in range(0, w, tw):
            t = np.zeros((tl, tw, 3), np.uint8)
            part = img[y : y + tl, x : x + tw]
            t[: part.shape[0], : part.shape[1]] = part
            tiles.append(imagecodecs.jpeg8_encode(t, level=90, colorspace="RGB", outcolorspace="RGB"))
    n = len(tiles)
    short = [(256, w), (257, h), (259, 7), (262, 2), (277, 3), (284, 1), (322, tw), (323, tl)]
    entries = len(short) + 3
    bits_at = 8 + 2 + 12 * entries + 4
    offsets_at = bits_at + 6
    counts_at = offsets_at + 4 * n
    at = counts_at + 4 * n
    offsets = []
    for t in tiles:
        offsets.append(at)
        at += len(t)
    ifd = [struct.pack(">HHIHH", code, 3, 1, value, 0) for code, value in short]
    ifd += [struct.pack(">HHII", 258, 3, 3, bits_at), struct.pack(">HHII", 324, 4, n, offsets_at),
            struct.pack(">HHII", 325, 4, n, counts_at)]
    ifd.sort()  # entries in the order of their tags, as TIFF has them
    blob = b"MM\0*" + struct.pack(">IH", 8, entries) + b"".join(ifd) + struct.pack(">I", 0)
    blob += struct.pack(">3H", 8, 8, 8) + struct.pack(f">{n}I", *offsets) + struct.pack(f">{n}I", *map(len, tiles))
    path.write_bytes(blob + b"".join(tiles))


@pytest.mark.parametrize(
    "name, make, note",
    [
        ("chunk.webp", lambda p: _webp_with_chunk(p, b"a; b"), "dropped WebP 'a; b' chunk"),
        (
            "tiles.tif",
            _odd_tiled_tiff,
            "dropped 40 x 24 tiles, whose sides are not multiples of 16 as TIFF requires (written in strips), "
            "big-endian byte order (a JPEG-compressed TIFF is written by Pillow, in strips, samples "
            "interleaved, little-endian)",
        ),
    ],
    ids=["a chunk named with '; '", "two layout notes"],
)
def test_a_note_holding_a_semicolon_is_counted_whole(tmp_path: Path, name, make, note):
    """The summary sorts the notes into conversions and metadata left out: a note whose own
    text holds "; " is not cut there, its tail passing for a conversion."""
    import subprocess
    import sys

    src = tmp_path / "in"
    src.mkdir()
    make(src / name)
    rows = {}
    for report in ("r.jsonl", "r.csv"):
        done = subprocess.run(
            [sys.executable, "-m", "varnelle_cli", "-v", "-o", str(tmp_path / "out"), "--overwrite",
             "--report", str(tmp_path / report), str(src / name)],
            capture_output=True, text=True, timeout=120,
        )
        assert done.returncode == 0, done.stderr
        assert "1 file: 1 fixed" in done.stdout, done.stdout
        # One line for the one note, under the metadata left out, and no conversion at all.
        assert f"varnelle: 1 file(s) with metadata left out of the result:\n  1 x {note}\n" in done.stdout + "\n"
        assert "converted" not in done.stdout, done.stdout
        assert f"fixed: {src / name}: " in done.stderr and done.stderr.rstrip().endswith(f" ({note})"), done.stderr
        if report.endswith(".csv"):
            with open(tmp_path / report, newline="", encoding="utf-8") as fh:
                (rows[report],) = list(csv.DictReader(fh))
        else:
            (rows[report],) = [json.loads(line) for line in (tmp_path / report).read_text(encoding="utf-8").splitlines()]
    assert rows["r.jsonl"]["conversion"] == rows["r.csv"]["conversion"] == note


# ---------------------------------------------------------------- the report and the summary agree


def _png_with_time(path: Path, pixels: np.ndarray) -> None:
    """A PNG with a tIME chunk, which a fixed file does not keep (its note says so)."""
    import io
    import struct
    import zlib

    buf = io.BytesIO()
    Image.fromarray(pixels).save(buf, "PNG")
    data, body = buf.getvalue(), struct.pack(">HBBBBB", 2020, 1, 2, 3, 4, 5)
    chunk = struct.pack(">I", len(body)) + b"tIME" + body + struct.pack(">I", zlib.crc32(b"tIME" + body))
    path.write_bytes(data[:33] + chunk + data[33:])  # after IHDR


def _mixed_folder(src: Path) -> None:
    """A folder of every kind of file a batch meets."""
    import varnelle
    from test_deep_cli import at_16_bits, colour16, print_scan

    src.mkdir()
    faded = P.fade(P.hopper(), "warm")
    Image.fromarray(faded).save(src / "print.png")
    _png_with_time(src / "timed.png", P.fade(P.hopper(), "cold"))
    Image.fromarray(P.fade(P.hopper(), "neutral")).save(src / "taken.png")  # its target is taken
    Image.fromarray(P.fade(P.skimage_picture("camera"), "neutral")[..., 0]).save(src / "grey.png")
    Image.fromarray(P.skimage_picture("retina")[::4, ::4]).save(src / "retina.png")
    Image.fromarray(P.skimage_picture("colorwheel")).save(src / "wheel.png")
    Image.fromarray(P.skimage_picture("moon")[..., 0]).save(src / "moon.png")
    Image.fromarray(P.skimage_picture("logo")[::2, ::2]).save(src / "logo.png")
    Image.fromarray(_tiny(2, "colour")).save(src / "tiny.png")
    Image.fromarray(varnelle.monochrome(faded)).save(src / "levelled.png")
    (src / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n not really")
    frames = [Image.fromarray(np.full((8, 8, 3), v, np.uint8)) for v in (40, 200)]
    frames[0].save(src / "two.gif", save_all=True, append_images=frames[1:])
    tifffile.imwrite(src / "master.tif", at_16_bits(print_scan(1)), photometric="rgb", metadata=None)
    tifffile.imwrite(src / "colour16.tif", colour16(), photometric="rgb", metadata=None)
    (src / "notes.txt").write_text("box 12\n")
    os.symlink("print.png", src / "link.png")
    os.mkfifo(src / "pipe.png")


# What each file comes to in a run with --output into a folder that holds a file of the
# user's at taken.png: its outcome, and what the reason says (a guard's name, the summary's
# word for why it was left alone, or words of the message).
_MIXED = {
    "print.png": ("fixed", "black at RGB"),
    "timed.png": ("fixed", "black at RGB"),
    "taken.png": ("failed", "already exists and was not written by this run"),
    "grey.png": ("unchanged", "not monochrome"),
    "retina.png": ("unchanged", "colour guard"),
    "wheel.png": ("unchanged", "colour guard"),
    "moon.png": ("unchanged", "stretch guard"),
    "logo.png": ("unchanged", "not monochrome"),
    "tiny.png": ("unchanged", "too few pixels"),
    "levelled.png": ("unchanged", "already levelled"),
    # Its PNG signature is followed by no chunk: named so, not left at Pillow's "cannot identify".
    "broken.png": ("failed", "cannot read image: damaged PNG: the chunk at byte 8 has no type"),
    "two.gif": ("failed", "GIF file with 2 frames"),
    "master.tif": ("fixed", "black at RGB"),
    "colour16.tif": ("unchanged", "not monochrome"),
    "link.png": ("skipped", "the same file as"),
    "pipe.png": ("skipped", "a named pipe"),
}
_RUNS = {
    "output": ([], {}),
    # The second run into the same folder finds the fixed results there already.
    "output, again": ([], {}),
    "dry run": (["--dry-run"], {"taken.png": ("fixed", "black at RGB")}),
    "next to the inputs": ([], {"taken_fixed.png": ("skipped", "already carries the suffix '_fixed'")}),
    "in place": (["--in-place"], {"taken.png": ("fixed", "black at RGB")}),
    "8-bit copies, no colour guard": (
        ["--depth", "8", "--no-colour-guard"],
        {"retina.png": ("fixed", "black at RGB"), "wheel.png": ("unchanged", "stability guard")},
    ),
}


def _why(rec: dict) -> str:
    """The summary's word for why a file was left unchanged, from its record alone."""
    if rec["guard"]:
        return {"stable": "stability"}.get(rec["guard"], rec["guard"]) + " guard"
    if rec["engine"] == "remap":
        return "already levelled"
    if rec["engine"] == "no peak" and rec["channel"] is None:
        return "too few pixels"
    return "not monochrome"


def _check_record(rec: dict, dry_run: bool) -> None:
    """A record's fields as the README describes them: names, types, empty values."""
    assert list(rec) == list(FIELDS)
    assert isinstance(rec["path"], str) and rec["outcome"] in ("fixed", "unchanged", "failed", "skipped")
    assert isinstance(rec["reason"], str) and rec["reason"]
    assert rec["guard"] in (None, "stretch", "colour", "stable")
    assert rec["engine"] in (None, "remap", "empty", "no peak", "too many peaks", "dark masses", "light masses")
    assert rec["channel"] in (None, "red", "green", "blue")
    for points in (rec["black"], rec["white"]):
        assert points is None or (len(points) == 3 and all(isinstance(v, int) and 0 <= v <= 255 for v in points))
    assert rec["span"] is None or (isinstance(rec["span"], int) and 0 <= rec["span"] <= 255)
    assert rec["colour_spread"] is None or (isinstance(rec["colour_spread"], (int, float)) and rec["colour_spread"] >= 0)
    assert rec["output"] is None or isinstance(rec["output"], str)
    assert isinstance(rec["written"], bool)
    assert rec["conversion"] is None or (isinstance(rec["conversion"], str) and rec["conversion"])
    assert rec["bits"] in (None, 8, 16)
    if rec["written"]:
        assert rec["output"] and not dry_run and rec["outcome"] in ("fixed", "unchanged")
    if rec["outcome"] == "skipped":
        assert {k for k, v in rec.items() if v not in (None, False)} == {"path", "outcome", "reason"}
    if rec["guard"]:
        assert rec["outcome"] in ("unchanged", "failed") and rec["reason"].startswith(_why(rec))
    if rec["outcome"] == "fixed":
        assert rec["engine"] == "remap" and rec["guard"] is None
        assert rec["reason"] == "black at RGB ({}, {}, {}), white at RGB ({}, {}, {})".format(*rec["black"], *rec["white"])
    if rec["engine"] == "remap":
        assert rec["black"] is not None and rec["white"] is not None
        assert rec["span"] == min(w - b for b, w in zip(rec["black"], rec["white"]))


def _summary_of(records: list[dict], dry_run: bool) -> list[str]:
    """The summary's lines, as the README describes them, made from the records alone."""
    from collections import Counter

    n = Counter(r["outcome"] for r in records)
    total = n["fixed"] + n["unchanged"] + n["failed"]
    why = Counter(_why(r) for r in records if r["outcome"] == "unchanged")
    there = 0 if dry_run else sum(1 for r in records if r["outcome"] == "fixed" and not r["written"])
    fixed = f"{n['fixed']} {'would be fixed' if dry_run else 'fixed'}" + (f" ({there} already there, identical)" if there else "")
    unchanged = f"{n['unchanged']} left unchanged"
    copies = 0 if dry_run else sum(1 for r in records if r["outcome"] == "unchanged" and r["output"] and not r["written"])
    said = [", ".join(f"{k} {w}" for w, k in sorted(why.items(), key=lambda kv: (-kv[1], kv[0])))] if why else []
    said += [f"{copies} already there, identical"] if copies else []
    if said:
        unchanged += " (" + "; ".join(said) + ")"
    head = "varnelle: dry run, nothing written: " if dry_run else "varnelle: "
    lines = [f"{head}{total} files: {fixed}, {unchanged}, {n['failed']} failed" + (f"; {n['skipped']} skipped" if n["skipped"] else "")]
    masters = [r for r in records if r["bits"] is not None and r["outcome"] != "failed"]
    if masters:
        done = "would be fixed" if dry_run else "fixed"
        kept = sum(1 for r in masters if r["outcome"] == "fixed" and r["bits"] == 16)
        eight = sum(1 for r in masters if r["outcome"] == "fixed" and r["bits"] == 8)
        alone = [r for r in masters if r["outcome"] != "fixed"]
        copies = sum(1 for r in alone if r["bits"] == 8 and r["output"])
        parts = [f"{kept} {done} and kept at 16 bits per channel"]
        parts += [f"{eight} {done} and written at 8 bits (--depth 8)"] * bool(eight)
        verb = "would be copied" if dry_run else "copied"
        parts.append(f"{len(alone)} left unchanged" + (f" ({copies} {verb} at 8 bits, --depth 8)" if copies else ""))
        lines.append(f"varnelle: {len(masters)} 16-bit file(s): " + ", ".join(parts))
    return lines


def _mixed_run(tmp_path: Path, case: str, report: str) -> subprocess.CompletedProcess:
    """The mixed folder made afresh and run through the case's command with ``--report``."""
    import shutil

    for made in ("in", "out"):
        shutil.rmtree(tmp_path / made, ignore_errors=True)
    src = tmp_path / "in"
    _mixed_folder(src)
    extra, _ = _RUNS[case]
    if case == "next to the inputs":
        where = []
        (src / "taken_fixed.png").write_text("mine\n")
    elif case == "in place":
        where = []
    else:
        where = ["-o", str(tmp_path / "out")]
        (tmp_path / "out").mkdir()
        (tmp_path / "out" / "taken.png").write_text("mine\n")
    argv = [sys.executable, "-m", "varnelle_cli", "-v", "-j", "2", *where, *extra, str(src)]
    if case == "output, again":
        subprocess.run(argv, capture_output=True, timeout=300)
    return subprocess.run([*argv, "--report", str(tmp_path / report)], capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("case", list(_RUNS))
def test_the_report_the_summary_and_the_lines_tell_one_story(tmp_path: Path, case: str):
    """A mixed folder: the summary's counts are the records' (each reason for leaving a file
    alone, the 16-bit files, the conversions and metadata left out), every record's fields
    are as documented, the CSV holds the JSON's records, and each record's reason is the
    -v line's or the message's."""
    extra, changes = _RUNS[case]
    expected = {**_MIXED, **changes}
    dry_run = "--dry-run" in extra
    said = {}
    for report in ("r.jsonl", "r.csv"):
        said[report] = _mixed_run(tmp_path, case, report)
        assert said[report].returncode == 1, said[report].stderr  # files failed
    with open(tmp_path / "r.csv", newline="", encoding="utf-8") as fh:
        rows = list(csv.DictReader(fh))
    records = [json.loads(line) for line in (tmp_path / "r.jsonl").read_text(encoding="utf-8").splitlines()]

    assert {Path(r["path"]).name: r["outcome"] for r in records} == {k: v[0] for k, v in expected.items()}
    for rec in records:
        _check_record(rec, dry_run)
        outcome, words = expected[Path(rec["path"]).name]
        assert words in rec["reason"], rec
        if outcome == "unchanged":
            assert _why(rec) == words, rec
    by_name = {Path(r["path"]).name: r for r in records}
    assert by_name["master.tif"]["bits"] == by_name["colour16.tif"]["bits"] == (8 if "--depth" in extra else 16)
    assert by_name["timed.png"]["conversion"] == "dropped tIME chunk"
    assert by_name["grey.png"]["conversion"] == by_name["moon.png"]["conversion"] == "8-bit grey read as RGB"
    assert by_name["tiny.png"]["channel"] is None and by_name["logo.png"]["channel"] == "green"
    # A grey picture's reason names each channel; the field names the first, red.
    assert by_name["grey.png"]["channel"] == by_name["moon.png"]["channel"] == "red"
    assert "in each channel of the grey picture" in by_name["grey.png"]["reason"]
    if case == "output, again":
        assert [n for n, r in by_name.items() if r["outcome"] == "fixed" and not r["written"]] != []

    # The CSV: the same records, each value as its cell shows it.
    def cell(value: object) -> str:
        if value is None:
            return ""
        if isinstance(value, bool):
            return "true" if value else "false"
        return " ".join(map(str, value)) if isinstance(value, list) else str(value)

    assert rows == [{k: cell(v) for k, v in rec.items()} for rec in records]

    out, err = said["r.jsonl"].stdout.splitlines(), said["r.jsonl"].stderr
    summary = _summary_of(records, dry_run)
    assert out[: len(summary)] == summary, said["r.jsonl"].stdout
    # Conversions and what was left out: each heading counts the files under it.
    for head, files in (
        ("were not RGB8 and were converted:", [r for r in records if r["conversion"] and not r["conversion"].startswith("dropped ")]),
        ("with metadata left out of the result:", [r for r in records if r["conversion"] and "dropped " in r["conversion"]]),
    ):
        (line,) = [text for text in out if text.endswith(head)]
        assert line == f"varnelle: {len(files)} file(s) {head}", said["r.jsonl"].stdout
    # Each record's reason and conversion, word for word as the run told them.
    tell = " (dry run)" if dry_run else ""
    for rec in records:
        if rec["outcome"] == "failed":
            told = f"varnelle: {rec['path']}: {rec['reason']}"
        elif rec["outcome"] == "skipped":
            told = f"skipped: {rec['path']} ({rec['reason']})"
        else:
            told = f"{rec['outcome']}{tell}: {rec['path']}: {rec['reason']}"
            told += f" ({rec['conversion']})" * bool(rec["conversion"]) + f" ({rec['bits']} bits per channel)" * bool(rec["bits"])
        assert told + "\n" in err, (told, err)
