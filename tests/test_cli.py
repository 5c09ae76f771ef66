"""The ``varnelle`` batch tool end to end on temporary folders.

Most tests call ``varnelle_cli.cli.main`` in-process (fast, output captured);
a few run the installed console script to check the entry point and the
progress bar on a terminal.
"""

from __future__ import annotations

import hashlib
import inspect
import io
import json
import os
import pty
import re
import select
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, ImageCms, JpegImagePlugin, PngImagePlugin, TiffImagePlugin

import varnelle
from varnelle_cli import cli

# ---------------------------------------------------------------- pictures


def grey_scene(h: int = 48, w: int = 64, seed: int = 0) -> np.ndarray:
    """A grey picture with one dark and one light mass: what the fix is for."""
    rng = np.random.default_rng(seed)
    g = np.empty((h, w))
    g[:, : w // 2] = rng.normal(70, 6, (h, w // 2))
    g[:, w // 2 :] = rng.normal(180, 6, (h, w - w // 2))
    return np.clip(np.rint(g), 0, 255).astype(np.uint8)


def faded(g: np.ndarray, levels=((40, 230), (35, 225), (30, 210))) -> np.ndarray:
    """Each channel squeezed onto its own (black, white): grey blacks, warm cast."""
    x = g.astype(np.float64) / 255
    return np.stack([np.rint(b + x * (w - b)) for b, w in levels], -1).astype(np.uint8)


def colour_scene(h: int = 48, w: int = 64) -> np.ndarray:
    """Three unrelated channel ramps: plainly not monochrome."""
    y, x = np.mgrid[0:h, 0:w]
    planes = [x * 255 // (w - 1), y * 255 // (h - 1), (x + y) * 255 // (h + w - 2)]
    return np.stack(planes, -1).astype(np.uint8)


def srgb_profile() -> bytes:
    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


def fake_profile(space: bytes) -> bytes:
    """A minimal ICC header naming ``space``; enough for a file to carry it."""
    header = bytearray(128)
    header[0:4] = (128).to_bytes(4, "big")
    header[12:16] = b"mntr"
    header[16:20] = space
    header[20:24] = b"XYZ "
    header[36:40] = b"acsp"
    return bytes(header)


def save(path: Path, pixels: np.ndarray, **options) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.fromarray(pixels).save(path, **options)
    return path


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def pixels_of(path: Path) -> np.ndarray:
    with Image.open(path) as im:
        return np.asarray(im.convert("RGB"))


def run(capsys, *argv: str | Path) -> tuple[int, str, str]:
    rc = cli.main([str(a) for a in argv])
    captured = capsys.readouterr()
    return rc, captured.out, captured.err


def counts(stdout: str) -> dict[str, int]:
    """The numbers of the summary line: files, fixed, unchanged, failed, skipped."""
    line = next(x for x in stdout.splitlines() if re.match(r"varnelle: \d+ files?:", x))
    found = {"files": int(re.search(r"(\d+) files?:", line).group(1))}
    for key, word in (("fixed", "fixed"), ("unchanged", "left unchanged"), ("failed", "failed"), ("skipped", "skipped")):
        m = re.search(rf"(\d+) {word}", line)
        found[key] = int(m.group(1)) if m else 0
    return found


FADED = faded(grey_scene())
COLOUR = colour_scene()


def test_fixtures_do_what_the_tests_need():
    assert not np.array_equal(varnelle.monochrome(FADED), FADED)
    assert np.array_equal(varnelle.monochrome(COLOUR), COLOUR)


# ---------------------------------------------------------------- a batch


@pytest.fixture
def archive(tmp_path: Path) -> Path:
    """A folder of scans: several formats, a sub-folder, a colour picture, a corrupt file."""
    src = tmp_path / "scans"
    save(src / "a.png", FADED)
    save(src / "b.tif", FADED, compression="tiff_lzw")
    save(src / "c.jpg", FADED, quality=95)
    save(src / "colour.png", COLOUR)
    save(src / "box2" / "d.png", faded(grey_scene(seed=1)))
    save(src / "box2" / "deeper" / "e.bmp", faded(grey_scene(seed=2)))
    (src / "box2" / "broken.jpg").write_bytes(b"\xff\xd8\xff\xe0 this is not really a JPEG")
    (src / "notes.txt").write_text("not an image, not looked at")
    return src


def test_recursive_batch_into_output_folder(capsys, archive: Path, tmp_path: Path):
    before = {p: digest(p) for p in archive.rglob("*") if p.is_file()}
    out = tmp_path / "out"

    rc, stdout, stderr = run(capsys, "-r", archive, "--output", out, "--jobs", "3")

    assert rc == 1  # the broken file
    assert "box2/broken.jpg: cannot read image" in stderr.replace(os.sep, "/")
    assert counts(stdout) == {"files": 7, "fixed": 5, "unchanged": 1, "failed": 1, "skipped": 0}
    written = sorted(p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file())
    assert written == [
        "a.png",
        "b.tif",
        "box2/d.png",
        "box2/deeper/e.bmp",
        "c.jpg",
        "colour.png",
    ]
    # Lossless formats hold exactly what the extension returns.
    for name in ("a.png", "b.tif", "box2/d.png", "box2/deeper/e.bmp"):
        expected = varnelle.monochrome(pixels_of(archive / name))
        assert np.array_equal(pixels_of(out / name), expected), name
    # Each result keeps its format.
    for name, fmt in (("a.png", "PNG"), ("b.tif", "TIFF"), ("c.jpg", "JPEG"), ("box2/deeper/e.bmp", "BMP")):
        with Image.open(out / name) as im:
            assert im.format == fmt
    # The JPEG was fixed too: grey, full range.
    jpeg = pixels_of(out / "c.jpg").astype(int)
    assert np.abs(jpeg[..., 0] - jpeg[..., 2]).max() <= 3
    assert jpeg.min() <= 5 and jpeg.max() >= 250
    # The colour picture is copied byte for byte, not re-encoded.
    assert digest(out / "colour.png") == before[archive / "colour.png"]
    # Inputs untouched.
    assert {p: digest(p) for p in archive.rglob("*") if p.is_file()} == before


def test_without_recursive_only_the_top_folder_and_a_hint(capsys, archive: Path, tmp_path: Path):
    rc, stdout, _ = run(capsys, archive, "-o", tmp_path / "out")
    assert rc == 0
    assert counts(stdout) == {"files": 4, "fixed": 3, "unchanged": 1, "failed": 0, "skipped": 0}
    assert "1 sub-folder(s) not searched; use -r" in stdout
    assert not (tmp_path / "out" / "box2").exists()


def test_results_next_to_inputs_with_suffix(capsys, tmp_path: Path):
    a = save(tmp_path / "a.png", FADED)
    c = save(tmp_path / "c.png", COLOUR)
    before = digest(a), digest(c)

    rc, stdout, _ = run(capsys, a, c)

    assert rc == 0
    assert counts(stdout) == {"files": 2, "fixed": 1, "unchanged": 1, "failed": 0, "skipped": 0}
    assert (digest(a), digest(c)) == before
    assert np.array_equal(pixels_of(tmp_path / "a_fixed.png"), varnelle.monochrome(FADED))
    # Nothing is written for an image left unchanged next to its input.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png", "a_fixed.png", "c.png"]

    # A second run over the folder does not fix the results again.
    rc, stdout, _ = run(capsys, tmp_path, "--suffix", "_fixed")
    assert rc == 0
    assert counts(stdout) == {"files": 2, "fixed": 1, "unchanged": 1, "failed": 0, "skipped": 1}
    assert "1 fixed (1 already there, identical)" in stdout  # nothing written again
    assert not (tmp_path / "a_fixed_fixed.png").exists()


@pytest.mark.parametrize(
    "again, said",
    [
        pytest.param([], "2 files: 1 fixed (1 already there, identical), 1 left unchanged "
                     "(1 not monochrome; 1 already there, identical), 0 failed", id="re-run"),
        pytest.param(["--dry-run"], "dry run, nothing written: 2 files: 1 would be fixed, "
                     "1 left unchanged (1 not monochrome), 0 failed", id="dry-run-writes-nothing"),
        pytest.param(["--overwrite"], "2 files: 1 fixed, 1 left unchanged (1 not monochrome), 0 failed",
                     id="overwrite-writes-both-again"),
    ],
)
def test_a_re_run_into_the_output_folder_counts_the_copies_already_there(capsys, tmp_path: Path, again, said):
    src, out = tmp_path / "in", tmp_path / "out"
    save(src / "a.png", FADED)
    save(src / "c.png", COLOUR)
    rc, stdout, _ = run(capsys, src, "-o", out)
    assert rc == 0 and "already there" not in stdout  # the first run wrote both

    rc, stdout, _ = run(capsys, src, "-o", out, *again)

    assert rc == 0
    assert stdout.splitlines()[0] == f"varnelle: {said}"


@pytest.mark.parametrize("quiet", [False, True])
def test_an_earlier_result_beside_a_picture_now_left_unchanged_is_named(capsys, tmp_path: Path, quiet):
    a = save(tmp_path / "a.png", FADED)
    save(tmp_path / "c.png", COLOUR)
    rc, _, _ = run(capsys, a)
    assert rc == 0
    earlier = digest(tmp_path / "a_fixed.png")

    # Other settings, under which the same picture is left alone: the old result stays,
    # and the run says that it is not this run's.
    rc, stdout, stderr = run(capsys, a, tmp_path / "c.png", "--min-span", "255", *(["-q"] if quiet else []))

    assert rc == 0
    assert counts(stdout)["unchanged"] == 2
    assert digest(tmp_path / "a_fixed.png") == earlier
    note = "a_fixed.png was already there and is left as it is, but it is not this run's result"
    assert (note in stderr) != quiet
    assert "c_fixed.png" not in stderr  # nothing there, nothing to say


@pytest.mark.parametrize("overwrite", [False, True])
@pytest.mark.parametrize("where", ["suffix", "output"])
def test_a_dry_run_says_which_targets_are_already_there(capsys, tmp_path: Path, where, overwrite):
    a = save(tmp_path / "in" / "a.png", FADED)
    c = save(tmp_path / "in" / "c.png", COLOUR)
    out = tmp_path / "out"
    placed = [out / "a.png", out / "c.png"] if where == "output" else [tmp_path / "in" / "a_fixed.png"]
    for path in placed:
        save(path, COLOUR)  # someone else's files, where the results would go
    given = ["-o", out] if where == "output" else []

    rc, _, stderr = run(capsys, a, c, *given, "--dry-run", "-v", *(["--overwrite"] if overwrite else []))

    assert rc == 0
    said = [path.name for path in placed if f"{path.name} is already there: a real run would fail" in stderr]
    assert said == ([] if overwrite else [path.name for path in placed])
    assert "target already there" not in stderr and "targets already there" not in stderr


@pytest.mark.parametrize(
    "there, line",
    [
        pytest.param(3, "varnelle: 3 targets already there: a real run would fail on each unless it holds the "
                     "result's bytes already (--overwrite replaces them); -v names each", id="several"),
        pytest.param(1, "varnelle: 1 target already there: a real run would fail on it unless it holds the "
                     "result's bytes already (--overwrite replaces it); -v names it", id="one"),
        pytest.param(0, None, id="none"),
    ],
)
def test_without_verbose_a_dry_run_counts_the_targets_already_there_in_one_line(capsys, tmp_path: Path, there, line):
    # A dry run over the output folder of an earlier run: one line, not one per file.
    src, out = tmp_path / "in", tmp_path / "out"
    names = [f"{i}.png" for i in range(3)]
    for i, name in enumerate(names):
        save(src / name, faded(grey_scene(seed=90 + i)))
    for name in names[:there]:
        save(out / name, COLOUR)

    rc, stdout, stderr = run(capsys, src, "-o", out, "--dry-run")

    assert rc == 0
    assert "is already there" not in stderr
    assert [x for x in stderr.splitlines() if "already there" in x] == ([line] if line else [])
    assert stdout.startswith("varnelle: dry run, nothing written: 3 files: 3 would be fixed")
    _, _, quiet = run(capsys, src, "-o", out, "--dry-run", "-q")
    assert quiet == ""


@pytest.mark.parametrize(
    "argv",
    [
        pytest.param(["{dir}/a.png", "--output", "{dir}"], id="file-into-its-own-folder"),
        pytest.param(["{dir}", "--output", "{dir}"], id="folder-into-itself"),
        pytest.param(["-r", "{dir}/sub/..", "--output", "{dir}"], id="same-folder-other-spelling"),
    ],
)
def test_an_input_is_never_overwritten_without_in_place(capsys, tmp_path: Path, argv):
    (tmp_path / "sub").mkdir()
    a = save(tmp_path / "a.png", FADED)
    before = digest(a)
    argv = [x.format(dir=tmp_path) for x in argv]

    rc, stdout, stderr = run(capsys, *argv)

    assert rc == 1
    assert "would overwrite an input; use --in-place" in stderr
    assert counts(stdout)["failed"] == 1
    assert digest(a) == before


def test_a_file_named_and_found_with_the_suffix_is_one_record(capsys, tmp_path: Path):
    # Named on the command line it is read whatever its name; its folder's search must
    # not count it once more as skipped.
    named = save(tmp_path / "b_fixed.png", FADED)
    save(tmp_path / "a.png", faded(grey_scene(seed=6)))
    report = tmp_path / "run.jsonl"

    rc, stdout, _ = run(capsys, named, tmp_path, "--report", report)

    assert rc == 0
    assert counts(stdout) == {"files": 2, "fixed": 2, "unchanged": 0, "failed": 0, "skipped": 0}
    records = [json.loads(line) for line in report.read_text().splitlines()]
    assert sorted((Path(r["path"]).name, r["outcome"]) for r in records) == [
        ("a.png", "fixed"),
        ("b_fixed.png", "fixed"),
    ]
    assert (tmp_path / "b_fixed_fixed.png").is_file()


def test_output_folder_inside_the_input_is_not_read_back(capsys, tmp_path: Path):
    save(tmp_path / "a.png", FADED)
    save(tmp_path / "b.png", faded(grey_scene(seed=6)))
    for _ in range(2):
        rc, stdout, _ = run(capsys, "-r", tmp_path, "-o", tmp_path / "fixed")
        assert rc == 0
    assert counts(stdout) == {"files": 2, "fixed": 2, "unchanged": 0, "failed": 0, "skipped": 2}
    assert sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*.png")) == [
        "a.png",
        "b.png",
        "fixed/a.png",
        "fixed/b.png",
    ]


def test_an_empty_suffix_is_refused(capsys, tmp_path: Path):
    a = save(tmp_path / "a.png", FADED)
    with pytest.raises(SystemExit) as exc:
        cli.main([str(a), "--suffix", ""])
    assert exc.value.code == 2
    assert "--in-place" in capsys.readouterr().err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png"]


def test_in_place_rewrites_fixed_files_only(capsys, tmp_path: Path):
    a = save(tmp_path / "a.png", FADED)
    c = save(tmp_path / "c.png", COLOUR)
    os.chmod(a, 0o640)
    colour_before = digest(c), c.stat().st_mtime_ns

    rc, stdout, _ = run(capsys, "--in-place", tmp_path)

    assert rc == 0
    assert counts(stdout) == {"files": 2, "fixed": 1, "unchanged": 1, "failed": 0, "skipped": 0}
    assert np.array_equal(pixels_of(a), varnelle.monochrome(FADED))
    assert (digest(c), c.stat().st_mtime_ns) == colour_before
    assert a.stat().st_mode & 0o777 == 0o640  # the replacement keeps the permissions
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png", "c.png"]  # no temporary left


def test_unwritable_target_is_reported_and_the_rest_goes_on(capsys, tmp_path: Path):
    src = tmp_path / "src"
    save(src / "a.png", FADED)
    save(src / "sub" / "b.png", faded(grey_scene(seed=3)))
    out = tmp_path / "out"
    out.mkdir()
    (out / "sub").write_text("a file where the sub-folder should go")

    rc, stdout, stderr = run(capsys, "-r", src, "-o", out)

    assert rc == 1
    assert f"cannot write {out / 'sub' / 'b.png'}" in stderr
    assert counts(stdout) == {"files": 2, "fixed": 1, "unchanged": 0, "failed": 1, "skipped": 0}
    assert np.array_equal(pixels_of(out / "a.png"), varnelle.monochrome(FADED))


def test_missing_path_fails_and_others_still_run(capsys, tmp_path: Path):
    a = save(tmp_path / "a.png", FADED)
    rc, stdout, stderr = run(capsys, tmp_path / "nope.png", a)
    assert rc == 1
    assert "nope.png: no such file or folder" in stderr
    assert counts(stdout) == {"files": 2, "fixed": 1, "unchanged": 0, "failed": 1, "skipped": 0}
    assert (tmp_path / "a_fixed.png").exists()


def test_two_inputs_for_one_output_file(capsys, tmp_path: Path):
    save(tmp_path / "x" / "p.png", FADED)
    save(tmp_path / "y" / "p.png", faded(grey_scene(seed=4)))
    rc, stdout, stderr = run(capsys, tmp_path / "x", tmp_path / "y", "-o", tmp_path / "out")
    assert rc == 1
    assert "would also be written from" in stderr
    assert np.array_equal(pixels_of(tmp_path / "out" / "p.png"), varnelle.monochrome(FADED))


@pytest.mark.parametrize("named_first", [False, True], ids=["folder-first", "file-first"])
def test_a_file_named_and_in_a_folder_given_is_mirrored_under_the_folder(tmp_path: Path, named_first: bool):
    """Where a result goes does not hang on the order of the arguments: named first, the
    file in a sub-folder was put at the top of the output, onto its namesake's target."""
    top = save(tmp_path / "scans" / "a.png", FADED)
    inner = save(tmp_path / "scans" / "box" / "a.png", faded(grey_scene(seed=4)))
    paths = [str(inner), str(tmp_path / "scans")]
    out = tmp_path / "out"
    done = subprocess.run(
        [sys.executable, "-m", "varnelle_cli", "-q", "-r", "-o", str(out), *(paths if named_first else paths[::-1])],
        capture_output=True, text=True, timeout=120,
    )
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    assert counts(done.stdout) == {"files": 2, "fixed": 2, "unchanged": 0, "failed": 0, "skipped": 0}
    assert sorted(p.relative_to(out).as_posix() for p in out.rglob("*.png")) == ["a.png", "box/a.png"]
    assert np.array_equal(pixels_of(out / "a.png"), varnelle.monochrome(pixels_of(top)))
    assert np.array_equal(pixels_of(out / "box" / "a.png"), varnelle.monochrome(pixels_of(inner)))


def test_multi_page_tiff_is_refused_not_truncated(capsys, tmp_path: Path):
    pages = [Image.fromarray(FADED), Image.fromarray(faded(grey_scene(seed=5)))]
    src = tmp_path / "book.tif"
    pages[0].save(src, save_all=True, append_images=pages[1:])
    before = digest(src)

    rc, _, stderr = run(capsys, "--in-place", src)

    assert rc == 1
    assert "2 frames" in stderr
    assert digest(src) == before


# ---------------------------------------------------------------- parameters


def test_option_defaults_are_the_functions_defaults():
    signature = inspect.signature(varnelle.monochrome)
    args = cli.build_parser().parse_args(["x.png"])
    for _, dest, _, _, _ in cli.PARAMETERS:
        assert getattr(args, dest) == signature.parameters[dest].default, dest
    assert [dest for _, dest, *_ in cli.PARAMETERS] == list(signature.parameters)[1:]


@pytest.mark.parametrize(
    ("option", "keyword", "value"),
    [
        ("--blur-n", "blur_n", 50),
        ("--window-radius", "window_radius", 150),
        ("--min-prominence", "min_prominence", 30.0),
        ("--min-distance", "min_distance", 200),
        ("--percentage", "percentage", 0.0),
    ],
)
def test_each_option_reaches_the_function(capsys, tmp_path: Path, option, keyword, value):
    a = save(tmp_path / "a.png", FADED)
    expected = varnelle.monochrome(FADED, **{keyword: value})
    # The value must matter for this picture, or the test shows nothing.
    assert not np.array_equal(expected, varnelle.monochrome(FADED))

    # The library's own result, which some of these values make a step the guards refuse.
    rc, _, _ = run(capsys, a, "-o", tmp_path / "out", "--no-guards", option, str(value))

    assert rc == 0
    assert np.array_equal(pixels_of(tmp_path / "out" / "a.png"), expected)


def test_other_files_of_the_folders_are_counted_not_read(capsys, tmp_path: Path):
    src = tmp_path / "box"
    save(src / "a.png", FADED)
    (src / "notes.txt").write_text("box 12, 1950s")
    (src / "scan.jp2").write_bytes(b"\x00\x00\x00\x0cjP  ")
    (src / ".DS_Store").write_bytes(b"\x00")  # hidden: not worth a word
    save(src / "deeper" / "b.png", FADED)
    (src / "deeper" / "c.raw").write_bytes(b"\x00")  # in a folder that is not searched

    rc, out, _ = run(capsys, src, "--dry-run")

    assert rc == 0
    assert "varnelle: 2 other file(s) in the folders not read: their names do not end in .bmp, .gif," in out
    rc, out, _ = run(capsys, "-r", src, "--dry-run")
    assert "varnelle: 3 other file(s) in the folders not read" in out


@pytest.mark.parametrize("mode", [["-o", "out"], ["--in-place"]])
def test_a_suffix_that_has_no_effect_gets_a_word(capsys, tmp_path: Path, mode):
    a = save(tmp_path / "a.png", FADED)
    argv = [tmp_path / m if m == "out" else m for m in mode]
    rc, _, err = run(capsys, a, *argv, "--suffix", "_levelled")
    assert rc == 0
    where = "--in-place" if "--in-place" in mode else "--output"
    assert f"varnelle: --suffix '_levelled' is not used: with {where} results keep their names" in err
    assert not (tmp_path / "a_levelled.png").exists()


@pytest.mark.parametrize(
    "name, content",
    [("empty.jpg", b""), ("notes.png", b"a list of boxes, not a picture\n"), ("short.tif", b"II*\x00")],
)
def test_files_that_are_no_image_are_named_in_plain_words(capsys, tmp_path: Path, name, content):
    bad = tmp_path / name
    bad.write_bytes(content)
    rc, stdout, stderr = run(capsys, bad, "-o", tmp_path / "out")
    assert rc == 1
    assert stderr.splitlines() == [f"varnelle: {bad}: cannot read image: not an image Pillow can identify (an unknown format, or a damaged or empty file)"]
    assert stdout.splitlines()[-1] == "varnelle: 1 file: 0 fixed, 0 left unchanged, 1 failed"


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--blur-n", "5000"], "--blur-n must be a whole number from 0 to 1024, got 5000"),
        (["--blur-n", "-1"], "--blur-n must be a whole number from 0 to 1024, got -1"),
        (["--blur-n", str(2**70)], f"--blur-n must be a whole number from 0 to 1024, got {2**70}"),
        (["--window-radius", "0"], "--window-radius must be a whole number from 1 to 255, got 0"),
        (["--window-radius", "256"], "--window-radius must be a whole number from 1 to 255, got 256"),
        (["--min-distance", "256"], "--min-distance must be a whole number from 1 to 255, got 256"),
        (["--min-prominence", "nan"], "--min-prominence must be a finite number of 0 or more, got nan"),
        (["--percentage", "-1"], "--percentage must be a finite number of 0 or more, got -1.0"),
        (["--percentage", "inf"], "--percentage must be a finite number of 0 or more, got inf"),
    ],
)
def test_rejected_parameter_values_stop_before_any_file(capsys, tmp_path: Path, argv, message):
    a = save(tmp_path / "a.png", FADED)
    rc, _, stderr = run(capsys, a, *argv)
    assert rc == 2
    assert stderr.splitlines()[-1] == f"varnelle: error: {message}"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png"]


@pytest.mark.parametrize(
    "option, value",
    [("--blur-n", 0), ("--blur-n", 1024), ("--window-radius", 255), ("--min-distance", 1), ("--percentage", 0.0)],
)
def test_parameter_values_at_their_limits_are_taken(capsys, tmp_path: Path, option, value):
    a = save(tmp_path / "a.png", FADED)
    rc, _, _ = run(capsys, a, "--no-guards", "-o", tmp_path / "out", option, str(value))
    assert rc == 0


@pytest.mark.parametrize("argv", [["--jobs", "0"], ["--blur-n", "three"], []])
def test_usage_errors_exit_2(capsys, argv):
    with pytest.raises(SystemExit) as exc:
        cli.main(argv)
    assert exc.value.code == 2


def test_threads_give_the_same_files_as_one(capsys, tmp_path: Path):
    for i in range(12):
        save(tmp_path / "src" / f"{i:02}.png", faded(grey_scene(seed=10 + i)))
    rc1, _, _ = run(capsys, tmp_path / "src", "-o", tmp_path / "one", "-j", "1")
    rc8, _, _ = run(capsys, tmp_path / "src", "-o", tmp_path / "eight", "-j", "8")
    assert rc1 == rc8 == 0
    for i in range(12):
        name = f"{i:02}.png"
        assert digest(tmp_path / "one" / name) == digest(tmp_path / "eight" / name)


# ---------------------------------------------------------------- modes


def test_modes_are_converted_and_written_back_as_documented(capsys, tmp_path: Path):
    grey = grey_scene()
    alpha = np.tile(np.arange(64, dtype=np.uint8) * 4, (48, 1))
    src = tmp_path / "src"
    save(src / "grey.png", grey)
    save(src / "grey_alpha.png", np.dstack([grey, alpha]))
    save(src / "rgba.png", np.dstack([FADED, alpha]))
    Image.fromarray(FADED).convert("P", palette=Image.Palette.ADAPTIVE, colors=256).save(src / "palette.png")
    deep = Image.fromarray(grey.astype("<u2") * 257)
    assert deep.mode == "I;16"
    deep.save(src / "deep.png")
    Image.fromarray(FADED).convert("CMYK").save(src / "cmyk.jpg", quality=95)

    rc, stdout, _ = run(capsys, src, "-o", tmp_path / "out")

    assert rc == 0
    assert counts(stdout) == {"files": 6, "fixed": 6, "unchanged": 0, "failed": 0, "skipped": 0}
    out = tmp_path / "out"
    expected_modes = {
        "grey.png": "L",
        "grey_alpha.png": "LA",
        "rgba.png": "RGBA",
        "palette.png": "RGB",
        "deep.png": "I;16",  # a 16-bit master stays 16-bit
        "cmyk.jpg": "RGB",
    }
    for name, mode in expected_modes.items():
        with Image.open(out / name) as im:
            assert im.mode == mode, name
    fixed_grey = varnelle.monochrome(np.repeat(grey[:, :, None], 3, axis=2))[:, :, 0]
    assert np.array_equal(np.asarray(Image.open(out / "grey.png")), fixed_grey)
    # The 16-bit stretch, reduced to 8 bits, is within one level of the 8-bit fix.
    deep_fixed = np.asarray(Image.open(out / "deep.png")).astype(np.int64)
    assert np.abs((deep_fixed + 128) // 257 - fixed_grey.astype(np.int64)).max() <= 1
    la = np.asarray(Image.open(out / "grey_alpha.png"))
    assert np.array_equal(la[..., 0], fixed_grey) and np.array_equal(la[..., 1], alpha)
    rgba = np.asarray(Image.open(out / "rgba.png"))
    assert np.array_equal(rgba[..., :3], varnelle.monochrome(FADED))
    assert np.array_equal(rgba[..., 3], alpha)
    # The summary says what was converted.
    for note in (
        "8-bit grey read as RGB",
        "grey with alpha: alpha kept aside",
        "RGBA read as RGB, alpha kept aside",
        "palette read as RGB",
        "CMYK converted to RGB by Pillow",
    ):
        assert note in stdout, note


# ---------------------------------------------------------------- metadata


def _exif() -> bytes:
    exif = Image.Exif()
    exif[0x010E] = "Box 12, print 7"  # ImageDescription
    exif[0x013B] = "Studio Archive"  # Artist
    return exif.tobytes()


def _fixed_copy(capsys, src: Path, tmp_path: Path) -> Path:
    rc, stdout, _ = run(capsys, src, "-o", tmp_path / "out")
    assert rc == 0 and counts(stdout)["fixed"] == 1
    return tmp_path / "out" / src.name


def test_jpeg_keeps_exif_icc_dpi_comment_and_its_quality(capsys, tmp_path: Path):
    icc = srgb_profile()
    src = save(
        tmp_path / "scan.jpg", FADED, quality=80, subsampling=1, exif=_exif(),
        icc_profile=icc, dpi=(300, 300), comment=b"scanned 1998",
    )
    target = _fixed_copy(capsys, src, tmp_path)
    with Image.open(src) as a, Image.open(target) as b:
        assert b.getexif()[0x010E] == "Box 12, print 7"
        assert b.getexif()[0x013B] == "Studio Archive"
        assert b.info["icc_profile"] == icc
        assert tuple(round(x) for x in b.info["dpi"]) == (300, 300)
        assert b.info["comment"] == b"scanned 1998"
        assert b.quantization == a.quantization
        assert JpegImagePlugin.get_sampling(b) == JpegImagePlugin.get_sampling(a) == 1


def test_png_keeps_exif_icc_dpi_and_text(capsys, tmp_path: Path):
    icc = srgb_profile()
    text = PngImagePlugin.PngInfo()
    text.add_text("Source", "Box 12")
    text.add_itxt("Author", "Zoë Brun", lang="fr", tkey="Auteur")
    src = save(tmp_path / "scan.png", FADED, exif=_exif(), icc_profile=icc, dpi=(600, 600), pnginfo=text)
    target = _fixed_copy(capsys, src, tmp_path)
    with Image.open(target) as b:
        b.load()
        assert b.getexif()[0x010E] == "Box 12, print 7"
        assert b.info["icc_profile"] == icc
        assert tuple(round(x) for x in b.info["dpi"]) == (600, 600)
        assert b.text["Source"] == "Box 12"
        author = b.text["Author"]
        assert (author, author.lang, author.tkey) == ("Zoë Brun", "fr", "Auteur")
    # Plain text stays in a tEXt chunk, which older readers show (they skip iTXt).
    data = target.read_bytes()
    assert b"tEXtSource\x00Box 12" in data and b"iTXtSource" not in data


def test_webp_keeps_exif_and_icc_and_is_written_lossless(capsys, tmp_path: Path):
    icc = srgb_profile()
    src = save(tmp_path / "scan.webp", FADED, lossless=True, exif=_exif(), icc_profile=icc)
    target = _fixed_copy(capsys, src, tmp_path)
    with Image.open(target) as b:
        assert b.format == "WEBP"
        assert b.getexif()[0x013B] == "Studio Archive"
        assert b.info["icc_profile"] == icc
        assert np.array_equal(np.asarray(b.convert("RGB")), varnelle.monochrome(FADED))


@pytest.mark.parametrize("compression", ["tiff_lzw", "tiff_adobe_deflate", "raw"])
def test_tiff_keeps_resolution_compression_icc_and_tags(capsys, tmp_path: Path, compression):
    icc = srgb_profile()
    tags = TiffImagePlugin.ImageFileDirectory_v2()
    tags[270] = "Box 12, print 7"
    tags[315] = "Studio Archive"
    src = save(
        tmp_path / "scan.tif", FADED, compression=compression, dpi=(400, 400),
        icc_profile=icc, tiffinfo=tags,
    )
    target = _fixed_copy(capsys, src, tmp_path)
    with Image.open(target) as b:
        assert b.info["compression"] == compression
        assert tuple(round(x) for x in b.info["dpi"]) == (400, 400)
        assert b.info["icc_profile"] == icc
        assert b.tag_v2[270] == "Box 12, print 7"
        assert b.tag_v2[315] == "Studio Archive"
        assert np.array_equal(np.asarray(b), varnelle.monochrome(FADED))


def test_tiff_resolution_in_centimetres_stays_in_centimetres(capsys, tmp_path: Path):
    tags = TiffImagePlugin.ImageFileDirectory_v2()
    tags[296] = 3  # centimetre
    tags[282] = 118.0
    tags[283] = 118.0
    src = save(tmp_path / "scan.tif", FADED, tiffinfo=tags)
    target = _fixed_copy(capsys, src, tmp_path)
    with Image.open(target) as b:
        assert b.tag_v2[296] == 3
        assert float(b.tag_v2[282]) == pytest.approx(118.0)


@pytest.mark.parametrize(
    ("profile_space", "kept"),
    [(b"GRAY", True), (b"RGB ", False)],
)
def test_icc_profile_kept_only_for_its_own_colour_space(capsys, tmp_path: Path, profile_space, kept):
    profile = fake_profile(profile_space)
    src = save(tmp_path / "grey.png", grey_scene(), icc_profile=profile)
    rc, stdout, _ = run(capsys, src, "-o", tmp_path / "out")
    assert rc == 0
    with Image.open(tmp_path / "out" / "grey.png") as b:
        assert (b.info.get("icc_profile") == profile) is kept
    assert ("dropped ICC profile of another colour space" in stdout) is not kept


def test_cmyk_profile_is_not_put_on_rgb_output(capsys, tmp_path: Path):
    src = tmp_path / "cmyk.jpg"
    Image.fromarray(FADED).convert("CMYK").save(src, icc_profile=fake_profile(b"CMYK"), quality=95)
    target = _fixed_copy(capsys, src, tmp_path)
    with Image.open(target) as b:
        assert b.mode == "RGB"
        assert "icc_profile" not in b.info


# ---------------------------------------------------------------- the installed script


def _script() -> Path:
    return Path(sys.executable).with_name("varnelle")


def test_console_script_runs_quietly_without_a_terminal(tmp_path: Path):
    a = save(tmp_path / "a.png", FADED)
    done = subprocess.run(
        [_script(), a, "-o", tmp_path / "out"], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert counts(done.stdout)["fixed"] == 1
    assert done.stderr == ""  # no progress bar when stderr is not a terminal
    assert (tmp_path / "out" / "a.png").exists()


def test_python_dash_m_reports_failure_status(tmp_path: Path):
    bad = tmp_path / "bad.png"
    bad.write_bytes(b"\x89PNG\r\n\x1a\n truncated")
    done = subprocess.run(
        [sys.executable, "-m", "varnelle_cli", bad], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 1
    assert "bad.png: cannot read image" in done.stderr


def test_progress_bar_on_a_terminal(tmp_path: Path):
    for i in range(3):
        save(tmp_path / "src" / f"{i}.png", faded(grey_scene(seed=20 + i)))
    leader, follower = pty.openpty()
    try:
        proc = subprocess.Popen(
            [_script(), tmp_path / "src", "-o", tmp_path / "out"],
            stdout=subprocess.PIPE,
            stderr=follower,
            stdin=subprocess.DEVNULL,
        )
        os.close(follower)
        seen = b""
        while True:
            ready, _, _ = select.select([leader], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal closes with the process
                break
            if not chunk:
                break
            seen += chunk
        stdout, _ = proc.communicate(timeout=60)
    finally:
        os.close(leader)
    assert proc.returncode == 0
    assert b"3/3" in seen and b"100%" in seen
    assert counts(stdout.decode())["fixed"] == 3


# A made run, biggest file first as the pool runs them: the work of each file, and which
# have finished by each moment.
_WORK = {Path("a.tif"): 6000, Path("b.png"): 2000, Path("c.jpg"): 1000, Path("d.jpg"): 1000}


@pytest.mark.parametrize(
    "finished, elapsed, left",
    [
        pytest.param([], 3.0, None, id="nothing-done-yet"),
        # A count of files would say 3 x 6 = 18 s here: three of four files are left.
        pytest.param(["a.tif"], 6.0, 4.0, id="the-big-file-is-most-of-the-work"),
        pytest.param(["a.tif", "b.png"], 8.0, 2.0, id="two-done"),
        pytest.param(["a.tif", "b.png", "b.png"], 8.0, 2.0, id="a-file-reported-twice-counts-once"),
        pytest.param(["a.tif", "elsewhere.png"], 6.0, 4.0, id="a-file-not-planned-adds-nothing"),
        pytest.param(["a.tif", "b.png", "c.jpg", "d.jpg"], 10.0, 0.0, id="all-done"),
        pytest.param(["d.jpg"], 1.0, 9.0, id="a-small-file-first"),
    ],
)
def test_the_time_left_follows_the_work_done_not_the_files(finished, elapsed, left):
    from varnelle_cli.batch import TimeLeft

    estimate = TimeLeft(_WORK)
    for name in finished:
        estimate.finished(Path(name))
    assert estimate.seconds(elapsed) == (None if left is None else pytest.approx(left))


def test_each_file_weighs_its_bytes_and_a_file_s_own_cost(tmp_path: Path):
    from varnelle_cli.batch import PER_FILE_BYTES, work_of
    from varnelle_cli.planning import Job

    big, small = tmp_path / "big.png", tmp_path / "small.png"
    big.write_bytes(b"x" * 3_000_000)
    small.write_bytes(b"x" * 1000)
    jobs = [Job(p, tmp_path / "out" / p.name) for p in (big, small, tmp_path / "gone.png")]
    assert work_of(jobs) == {
        big: 3_000_000 + PER_FILE_BYTES, small: 1000 + PER_FILE_BYTES, tmp_path / "gone.png": PER_FILE_BYTES
    }


def test_the_bar_counts_files_and_shows_the_time_left_of_the_work():
    from varnelle_cli.batch import _Progress

    err = io.StringIO()
    with _Progress(len(_WORK), err, True, _WORK) as progress:
        bar = progress.bar
        bar.start_t = bar._time() - 6.0  # six seconds into the run, the big file done
        progress.update(Path("a.tif"))
        line = str(bar)
    assert "1/4 [00:06<00:04, " in line, line  # a count of files would say 00:18


def test_version_on_standard_output_and_as_an_attribute():
    from importlib import metadata

    import varnelle_cli

    done = subprocess.run([sys.executable, "-m", "varnelle_cli", "--version"], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, f"varnelle {metadata.version('varnelle')}\n", "")
    assert varnelle_cli.__version__ == metadata.version("varnelle")
    with pytest.raises(AttributeError, match="no attribute 'nothing'"):
        varnelle_cli.nothing  # noqa: B018


# ---------------------------------------------------------------- refused before any file is read


def _usage_status(capsys, *argv: str | Path) -> tuple[int, str, str]:
    """run(), with argparse's own exit taken as a status."""
    try:
        return run(capsys, *argv)
    except SystemExit as exc:
        captured = capsys.readouterr()
        return exc.code, captured.out, captured.err


def _untouched(tmp_path: Path, before: dict[str, str]) -> None:
    after = {p.relative_to(tmp_path).as_posix(): digest(p) for p in tmp_path.rglob("*") if p.is_file()}
    assert after == before


@pytest.mark.parametrize(
    "report, sheet",
    [
        pytest.param("r.jsonl", "r.jsonl", id="same-name"),
        pytest.param("r.jsonl", "sub/../r.jsonl", id="another-spelling"),
        pytest.param("r.csv", "link.csv", id="a-link-to-it"),
        pytest.param("r.jsonl", "linked/r.jsonl", id="through-a-linked-folder"),
        pytest.param("old.jsonl", "old_link", id="an-existing-report-and-a-link-to-it"),
    ],
)
def test_report_and_contact_sheet_on_one_file_are_refused(capsys, tmp_path: Path, report, sheet):
    save(tmp_path / "in" / "a.png", FADED)
    (tmp_path / "sub").mkdir()
    (tmp_path / "link.csv").symlink_to("r.csv")
    (tmp_path / "linked").symlink_to(tmp_path)
    assert cli.main([str(tmp_path / "in"), "-o", str(tmp_path / "old"), "--report", str(tmp_path / "old.jsonl")]) == 0
    (tmp_path / "old_link").symlink_to("old.jsonl")
    capsys.readouterr()
    before = {p.relative_to(tmp_path).as_posix(): digest(p) for p in tmp_path.rglob("*") if p.is_file()}

    rc, stdout, err = _usage_status(
        capsys, tmp_path / "in", "-o", tmp_path / "out", "--report", tmp_path / report, "--contact-sheet", tmp_path / sheet
    )

    assert rc == 2
    assert err.splitlines()[-1] == (
        f"varnelle: error: --report {tmp_path / report} and --contact-sheet {tmp_path / sheet} "
        "are the same file; give each its own"
    )
    assert stdout == "" and not (tmp_path / "out").exists()
    _untouched(tmp_path, before)


def test_report_and_contact_sheet_side_by_side_are_both_written(capsys, tmp_path: Path):
    save(tmp_path / "in" / "a.png", FADED)
    (tmp_path / "linked").symlink_to(tmp_path)
    rc, _, _ = run(
        capsys, tmp_path / "in", "--dry-run", "--report", tmp_path / "r.jsonl", "--contact-sheet", tmp_path / "linked" / "r.html"
    )
    assert rc == 0
    assert (tmp_path / "r.jsonl").read_text().startswith("{")
    assert (tmp_path / "r.html").read_text().lstrip().lower().startswith("<!doctype html")


@pytest.mark.parametrize(
    "option, wanted, message",
    [
        pytest.param("--report", "no\nsuch/r.jsonl", "the folder of the report {q} does not exist", id="no-folder"),
        pytest.param(
            "--report", "my\nnotes.jsonl",
            "--report {q} exists and was not written by varnelle; use --overwrite to replace it",
            id="a-file-of-the-user",
        ),
        pytest.param(
            "--contact-sheet", "in/a\tb.png", "--contact-sheet {q} is an image of this batch or the result of one",
            id="an-image-of-the-batch",
        ),
    ],
)
def test_a_report_or_sheet_name_with_a_control_character_stays_on_one_line(capsys, tmp_path: Path, option, wanted, message):
    save(tmp_path / "in" / "a\tb.png", FADED)
    (tmp_path / "my\nnotes.jsonl").write_text("the user's own notes")
    path = tmp_path / wanted

    rc, stdout, err = _usage_status(capsys, tmp_path / "in", option, path)

    assert rc == 2
    assert err.splitlines()[-1] == "varnelle: error: " + message.format(q=repr(str(path)))
    assert stdout == ""


@pytest.mark.parametrize(
    "option, name",
    [
        pytest.param("--report", "r" * 245 + ".jsonl", id="report"),
        pytest.param("--report", "r" * 247 + ".csv", id="csv-report"),
        pytest.param("--contact-sheet", "s" * 250 + ".html", id="contact-sheet"),
        pytest.param("--contact-sheet", "é" * 122 + ".html", id="contact-sheet-of-two-byte-letters"),
    ],
)
def test_a_report_or_sheet_named_up_to_the_longest_name_is_written(capsys, tmp_path: Path, option, name):
    assert len(os.fsencode(name)) <= 255
    save(tmp_path / "in" / "a.png", FADED)

    rc, _, err = run(capsys, tmp_path / "in", "-o", tmp_path / "out", option, tmp_path / name)

    assert rc == 0, err
    assert (tmp_path / name).stat().st_size > 0
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["in", "out", name])


@pytest.mark.parametrize(
    "option, what", [("--report", "report"), ("--contact-sheet", "contact sheet")]
)
def test_a_report_or_sheet_name_too_long_stops_before_any_file(capsys, tmp_path: Path, option, what):
    save(tmp_path / "in" / "a.png", FADED)
    wanted = tmp_path / ("n" * 300 + ".html")

    rc, stdout, err = _usage_status(capsys, tmp_path / "in", "-o", tmp_path / "out", option, wanted)

    assert rc == 2
    assert err.splitlines()[-1] == (
        f"varnelle: error: cannot write the {what} {wanted}: its name is longer than the file system allows"
    )
    assert stdout == "" and not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "output, message",
    [
        pytest.param("gone", "{d}/gone: a symbolic link to a missing place ({d}/nowhere)", id="dangling-link"),
        pytest.param("gone/sub", "{d}/gone/sub: {d}/gone is a symbolic link to a missing place ({d}/nowhere)", id="below-a-dangling-link"),
        pytest.param("loop/sub", "{d}/loop/sub: {d}/loop is a symbolic link that loops", id="below-a-link-loop"),
        pytest.param("notes.txt/sub", "{d}/notes.txt/sub: {d}/notes.txt is not a folder", id="below-a-file"),
        pytest.param("notes.txt/a/b", "{d}/notes.txt/a/b: {d}/notes.txt is not a folder", id="two-below-a-file"),
        pytest.param("to_notes", "{d}/to_notes: not a folder", id="a-link-to-a-file"),
        pytest.param(
            "b" * 300 + "/sub",
            "{d}/" + "b" * 300 + "/sub: a name longer than the file system allows (File name too long)",
            id="a-name-too-long",
        ),
    ],
)
def test_an_output_no_folder_can_be_made_at_is_one_usage_error(capsys, tmp_path: Path, output, message):
    save(tmp_path / "in" / "a.png", FADED)
    save(tmp_path / "in" / "b.png", faded(grey_scene(seed=3)))
    (tmp_path / "notes.txt").write_text("a file")
    (tmp_path / "gone").symlink_to(tmp_path / "nowhere")
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    (tmp_path / "to_notes").symlink_to(tmp_path / "notes.txt")
    before = {p.relative_to(tmp_path).as_posix(): digest(p) for p in tmp_path.rglob("*") if p.is_file()}

    rc, stdout, err = run(capsys, tmp_path / "in", "-o", tmp_path / output)

    assert rc == 2
    assert err.splitlines() == [f"varnelle: {message.format(d=tmp_path)}"]
    assert stdout == ""
    _untouched(tmp_path, before)
    assert not (tmp_path / "nowhere").exists()


def test_an_output_below_a_link_to_a_folder_is_made(capsys, tmp_path: Path):
    save(tmp_path / "in" / "a.png", FADED)
    (tmp_path / "store").mkdir()
    (tmp_path / "to_store").symlink_to(tmp_path / "store")
    rc, _, _ = run(capsys, tmp_path / "in", "-o", tmp_path / "to_store" / "new" / "deeper")
    assert rc == 0
    assert (tmp_path / "store" / "new" / "deeper" / "a.png").is_file()


@pytest.mark.parametrize(
    "argv, message",
    [
        pytest.param(["--max-pixels", "1e9"], "argument --max-pixels: must be a whole number of pixels (0 for no limit), not '1e9'", id="max-pixels-1e9"),
        pytest.param(["--max-pixels", "many"], "argument --max-pixels: must be a whole number of pixels (0 for no limit), not 'many'", id="max-pixels-a-word"),
        pytest.param(["--max-pixels", "2.5"], "argument --max-pixels: must be a whole number of pixels (0 for no limit), not '2.5'", id="max-pixels-a-fraction"),
        pytest.param(["--max-pixels", "-1"], "argument --max-pixels: must be 0 (no limit) or more, not -1", id="max-pixels-negative"),
        pytest.param(["-j", "x"], "argument -j/--jobs: must be a whole number of 1 or more, not 'x'", id="jobs-a-word"),
        pytest.param(["--jobs", "1.5"], "argument -j/--jobs: must be a whole number of 1 or more, not '1.5'", id="jobs-a-fraction"),
        pytest.param(["-j", "0"], "argument -j/--jobs: must be at least 1, not 0", id="jobs-zero"),
    ],
)
def test_a_number_option_says_what_it_takes(capsys, tmp_path: Path, argv, message):
    a = save(tmp_path / "a.png", FADED)
    rc, _, err = _usage_status(capsys, a, *argv)
    assert rc == 2
    assert err.splitlines()[-1] == f"varnelle: error: {message}"
    assert "invalid" not in err and "_pixels" not in err and "_positive_int" not in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png"]


@pytest.mark.parametrize("suffix", ["\n", "_a\nb", "\t", "_\r", "\0", "_\x1b[31m", "_\x7f", "_\x85"])
def test_a_suffix_with_a_control_character_is_refused(capsys, tmp_path: Path, suffix):
    a = save(tmp_path / "a.png", FADED)
    rc, _, err = _usage_status(capsys, a, "--suffix", suffix)
    assert rc == 2
    assert err.splitlines()[-1].startswith("varnelle: error: argument --suffix: ")
    assert "holds the control character" in err and "a suffix is part of a file name" in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png"]


@pytest.mark.parametrize("suffix", ["_levelled", " fixed", "_é", "_v2.1"])
def test_printable_suffixes_are_taken(capsys, tmp_path: Path, suffix):
    a = save(tmp_path / "a.png", FADED)
    rc, _, _ = run(capsys, a, "--suffix", suffix)
    assert rc == 0
    assert (tmp_path / f"a{suffix}.png").is_file()


@pytest.mark.parametrize(
    "names, mode",
    [
        pytest.param(["tw/a.png", "tw/l.png", "tw"], ["--in-place"], id="in-place-link-named-and-found"),
        pytest.param(["tw/l.png", "tw"], ["-o", "out"], id="link-named-and-found"),
        pytest.param(["tw", "tw"], ["-o", "out"], id="folder-named-twice"),
        pytest.param(["tw", "./tw/"], ["-o", "out"], id="folder-named-twice-spelt-apart"),
    ],
)
def test_a_path_reached_twice_is_noted_and_counted_once(capsys, tmp_path: Path, monkeypatch, names, mode):
    save(tmp_path / "tw" / "a.png", FADED)
    (tmp_path / "tw" / "l.png").symlink_to("a.png")
    monkeypatch.chdir(tmp_path)

    rc, stdout, err = run(capsys, *names, *mode)

    assert rc == 0
    assert err.splitlines() == ["varnelle: tw/l.png: the same file as tw/a.png, done once; skipped"]
    assert counts(stdout) == {"files": 1, "fixed": 1, "unchanged": 0, "failed": 0, "skipped": 1}
    assert os.readlink(tmp_path / "tw" / "l.png") == "a.png"


def _with_transparent_colour(path: Path) -> Path:
    if path.name == "rgb_trns.png":
        Image.fromarray(FADED).save(path, transparency=tuple(int(v) for v in FADED[0, 0]))
    else:
        palette = Image.fromarray(FADED).quantize(64)
        palette.save(path, transparency=int(np.asarray(palette)[0, 0]))
    return path


@pytest.mark.parametrize(
    "name, mode, note",
    [
        ("rgb_trns.png", "RGB", "RGB with a transparent colour: alpha kept aside"),
        ("palette_trns.png", "P", "palette with a transparent colour read as RGB, alpha kept aside"),
        ("palette_trns.gif", "P", "palette with a transparent colour read as RGB, alpha kept aside"),
    ],
)
def test_a_transparent_colour_is_named_in_words_in_the_conversion_note(tmp_path: Path, name, mode, note):
    # Before, these read "RGB read as RGB, alpha kept aside" and "P read as RGB, alpha
    # kept aside": Pillow's mode letters, where every other note says what the file is.
    src = _with_transparent_colour(tmp_path / name)
    with Image.open(src) as im:
        assert im.mode == mode and "transparency" in im.info
    report = tmp_path / "r.jsonl"
    done = subprocess.run(
        [sys.executable, "-m", "varnelle_cli", "--dry-run", "-v", "--report", str(report), str(src)],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert f"  1 x {note}" in done.stdout.splitlines()
    assert [json.loads(line)["conversion"] for line in report.read_text().splitlines()] == [note]
