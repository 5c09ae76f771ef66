"""The guarded fix on real pictures: colour photographs, grey photographs and
scans as they are and faded with a cast, flat pictures, made document scans
and faded prints (see ``pictures.py``)."""

from __future__ import annotations

import hashlib
import re
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import pictures as P
import varnelle
from varnelle_cli import _engine, cli
from varnelle_cli.judge import Guards, colour_spread, judge, same_pixels

CASES = {c.name: c for c in P.all_cases()}
_made: dict[str, np.ndarray] = {}


def picture(name: str) -> np.ndarray:
    if name not in _made:
        _made[name] = CASES[name].make()
    return _made[name]


def names(kind: str) -> list[str]:
    return [n for n, c in CASES.items() if c.kind == kind]


def test_the_corpus_has_what_the_tables_need():
    # Each guard must have real work: the library alone damages these.
    damaged = {k: 0 for k in ("colour", "grey", "flat")}
    for kind in damaged:
        for n in names(kind):
            img = picture(n)
            out = varnelle.monochrome(img)
            if not np.array_equal(out, img):
                damaged[kind] += 1
    assert damaged["colour"] >= 5 and damaged["grey"] >= 30 and damaged["flat"] >= 4, damaged
    assert len(names("document")) >= 20 and len(names("print")) >= 6


@pytest.mark.parametrize("name", names("colour"))
def test_colour_photographs_are_never_changed(name):
    img = picture(name)
    out, decision = judge(img)
    assert decision.outcome == "unchanged", decision
    assert np.array_equal(out, img)


@pytest.mark.parametrize("name", names("grey"))
def test_grey_pictures_are_never_cut_to_a_few_levels(name):
    img = picture(name)
    out, decision = judge(img)
    if P.levels(img) >= 64:
        assert P.levels(out) >= 16, decision
    if not decision.fixed:
        assert np.array_equal(out, img)


@pytest.mark.parametrize("name", names("flat"))
def test_flat_pictures_are_left_alone(name):
    img = picture(name)
    out, decision = judge(img)
    assert decision.outcome == "unchanged" and np.array_equal(out, img), decision


@pytest.mark.parametrize("name", names("document") + names("print"))
def test_document_scans_and_faded_prints_are_fixed_ink_black_paper_white(name):
    img = picture(name)
    # The made scans need a clear ink and paper peak; one falls short of that.
    out, decision = judge(img)
    if [len(p) for p in _engine.analyse(img)["peaks"]] != [2, 2, 2]:
        # No ink peak the library can find (one scan): not what the fix is for,
        # and the step it would make is refused.
        assert CASES[name].kind == "document"
        assert (decision.outcome, decision.guard) == ("unchanged", "stretch")
        return
    assert decision.fixed, decision
    assert np.array_equal(out, varnelle.monochrome(img))
    assert (out == out[..., :1]).all()  # grey
    grey = out[..., 0]
    # Ink (or the dark of a print) at or near black, paper (the light) white.
    assert np.percentile(grey, 5) <= 16 and np.percentile(grey, 90) == 255


def test_at_least_nine_in_ten_document_scans_are_fixed():
    docs = names("document")
    fixed = sum(judge(picture(n))[1].fixed for n in docs)
    assert fixed >= 0.9 * len(docs), f"{fixed} of {len(docs)}"


@pytest.mark.parametrize("name", list(CASES))
def test_a_second_run_changes_nothing(name):
    out, _ = judge(picture(name))
    again, decision = judge(out)
    assert decision.outcome == "unchanged", decision
    assert np.array_equal(again, out)


@pytest.mark.parametrize("name", list(CASES))
def test_without_guards_the_result_is_the_librarys(name):
    img = picture(name)
    out, decision = judge(img, guards=Guards.off())
    expected = varnelle.monochrome(img)
    assert np.array_equal(out, expected)
    assert decision.fixed == (not np.array_equal(expected, img))
    assert decision.guard is None


# ---------------------------------------------------------------- each guard, its reason, its switch


@pytest.mark.parametrize(
    ("name", "guard", "words", "lifted", "then"),
    [
        ("clock", "stretch", "only 14 levels apart in each channel of the grey picture", Guards(stretch=False), "fixed"),
        ("moon", "stretch", "one histogram peak in each channel of the grey picture (at 113); the fix would turn the picture into a step", Guards(stretch=False), "fixed"),
        ("blank-page", "stretch", "would turn that channel into a step", Guards(stretch=False, colour=False), "fixed"),
        ("retina", "colour", "colour guard: a colour picture", Guards(colour=False), "fixed"),
        ("colorwheel", "colour", "limit 32", Guards(colour=False), "stable"),
        ("colorwheel", "colour", "limit 32", Guards(colour=False, stable=False), "fixed"),
    ],
)
def test_each_guard_says_why_and_has_its_own_switch(name, guard, words, lifted, then):
    img = picture(name)
    out, decision = judge(img)
    assert (decision.outcome, decision.guard) == ("unchanged", guard)
    assert words in decision.reason
    out, decision = judge(img, guards=lifted)
    if then == "fixed":
        assert decision.fixed and np.array_equal(out, varnelle.monochrome(img))
    else:
        assert (decision.outcome, decision.guard) == ("unchanged", then)
        assert "second run would change" in decision.reason


@pytest.mark.parametrize(
    ("name", "engine", "channel", "words"),
    [
        ("logo", "too many peaks", 1, "4 histogram peaks in the green channel (at most 2)"),
        ("camera", "too many peaks", 0, "not monochrome: 4 histogram peaks in each channel of the grey picture (at most 2)"),
        ("astronaut", "dark masses", None, "under the darkest peak differ from their mean by up to 59% (limit 22%)"),
    ],
)
def test_the_librarys_own_refusal_is_named(name, engine, channel, words):
    _, decision = judge(picture(name))
    assert (decision.engine, decision.channel, decision.guard) == (engine, channel, None)
    assert words in decision.reason


def test_a_fix_reports_its_points():
    _, decision = judge(picture("scan-warm-noise2"))
    assert decision.fixed
    assert decision.black == (53, 45, 37) and decision.white == (236, 226, 198)
    assert decision.reason == "black at RGB (53, 45, 37), white at RGB (236, 226, 198)"


def test_a_levelled_picture_is_already_levelled():
    out, _ = judge(picture("scan-clean-noise2"))
    again, decision = judge(out)
    assert decision.reason == "already levelled: the fix changes no pixel" and decision.guard is None


def test_the_limits_are_options():
    img = picture("scan-yellowed-noise2")  # span 99, spread about 4
    assert judge(img, guards=Guards(min_span=100))[1].guard == "stretch"
    assert judge(img, guards=Guards(min_span=99))[1].fixed
    assert judge(img, guards=Guards(max_colour=1.0))[1].guard == "colour"


@pytest.mark.parametrize(
    "limits, error, message",
    [
        (dict(max_colour=float("nan")), ValueError, "max_colour must be between 0 and 255, got nan"),
        (dict(max_colour=float("inf")), ValueError, "max_colour must be between 0 and 255, got inf"),
        (dict(max_colour=-0.5), ValueError, "max_colour must be between 0 and 255, got -0.5"),
        (dict(max_colour=256), ValueError, "max_colour must be between 0 and 255, got 256"),
        (dict(max_colour="32"), TypeError, "max_colour must be a real number, not str"),
        (dict(min_span=-1), ValueError, "min_span must be between 0 and 255, got -1"),
        (dict(min_span=256), ValueError, "min_span must be between 0 and 255, got 256"),
        (dict(min_span=31.5), TypeError, "'float' object cannot be interpreted as an integer"),
        (dict(min_span="32"), TypeError, "'str' object cannot be interpreted as an integer"),
        (dict(min_span=True), TypeError, "min_span must be a whole number, not bool"),
    ],
)
def test_guard_limits_are_checked_when_made_as_the_options_are(limits, error, message):
    # Unchecked, a NaN limit let every colour picture through the colour guard, and a
    # limit of the wrong type failed only on the pictures that reached its guard.
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        Guards(**limits)


@pytest.mark.parametrize(
    "limits, guard",
    [
        (dict(max_colour=0), "colour"),
        (dict(max_colour=np.float32(32)), "colour"),
        (dict(max_colour=255.0, stable=False), None),  # the spread never exceeds 255
        (dict(min_span=np.int64(255)), "stretch"),
        (dict(min_span=0), "colour"),
    ],
)
def test_guard_limits_at_their_ends_and_numpy_scalars_are_taken(limits, guard):
    assert judge(picture("retina"), guards=Guards(**limits))[1].guard == guard


def test_colour_spread_ignores_pixel_noise_but_not_colour():
    rng = np.random.default_rng(0)
    grey = np.repeat(rng.integers(40, 200, (64, 64, 1)), 3, axis=2)
    noisy = np.clip(grey + rng.normal(0, 8, grey.shape), 0, 255).astype(np.uint8)
    # Pixel by pixel the noise alone would read as colour; block means average it out.
    assert colour_spread(noisy, (40, 40, 40), (200, 200, 200), block=1) > 40
    assert colour_spread(noisy, (40, 40, 40), (200, 200, 200)) < 20
    tinted = noisy.copy()
    tinted[:8, :, 0] = 255  # a red band on an eighth of the picture
    assert colour_spread(tinted, (40, 40, 40), (200, 200, 200)) > 100


def plain_colour_spread(img, black, white, block):
    """The colour guard's measure block by block, in the same single-precision steps."""
    h, w, _ = img.shape
    if h < block or w < block:
        block = 1
    hb, wb = h // block, w // block
    if hb == 0 or wb == 0:
        return 0.0
    lo = np.array(black, dtype=np.float32)
    width = np.maximum(np.array(white, dtype=np.float32) - lo, np.float32(1.0))
    spreads = np.empty(hb * wb, dtype=np.float32)
    for i in range(hb):
        for j in range(wb):
            cell = img[i * block : (i + 1) * block, j * block : (j + 1) * block].reshape(-1, 3)
            mean = cell.sum(axis=0, dtype=np.int64).astype(np.float32) / np.float32(block * block)
            s = np.clip((mean - lo) / width, np.float32(0.0), np.float32(1.0))
            spreads[i * wb + j] = s.max() - s.min()
    return float(np.percentile(spreads * np.float32(255.0), 99))


@pytest.mark.parametrize(
    ("shape", "block"),
    [
        ((1, 1, 3), 4),  # smaller than a block: measured pixel by pixel
        ((3, 7, 3), 4),
        ((9, 13, 3), 4),  # rows and columns left over at the edges
        ((12, 5, 3), 3),
        ((17, 9, 3), 1),
        ((2, 0, 3), 4),
        ((40, 40, 3), 16),  # 256 x 255 still fits the 16-bit sums
        ((34, 34, 3), 17),  # past it: 32-bit sums
        ((1030, 6, 3), 4),  # more than one band of rows
    ],
)
@pytest.mark.parametrize(
    ("black", "white"), [((10, 20, 30), (200, 210, 250)), ((0, 0, 0), (255, 255, 255)), ((5, 5, 5), (5, 5, 6))]
)
def test_colour_spread_equals_the_block_by_block_measure(shape, block, black, white):
    rng = np.random.default_rng(sum(shape) * block)
    img = rng.integers(0, 256, shape, dtype=np.uint8)
    img[: shape[0] // 2] = 255  # saturated blocks: the largest sums
    assert colour_spread(img, black, white, block=block) == plain_colour_spread(img, black, white, block)


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        ((np.zeros((4, 4, 3), np.uint8)[:, ::2], (0, 0, 0), (9, 9, 9), 4), ValueError, "C-contiguous (H, W, 3) uint8"),
        ((np.zeros((4, 4, 3), np.uint16), (0, 0, 0), (9, 9, 9), 4), ValueError, "C-contiguous (H, W, 3) uint8"),
        ((np.zeros((4, 4, 4), np.uint8), (0, 0, 0), (9, 9, 9), 4), ValueError, "C-contiguous (H, W, 3) uint8"),
        ((np.zeros((4, 4, 3), np.uint8), (0, 0, 0), (9, 9, 9), 0), ValueError, "block must be in 1..4096, not 0"),
        ((np.zeros((4, 4, 3), np.uint8), (0, 0, 0), (9, 9, 9), 4097), ValueError, "block must be in 1..4096"),
        ((np.zeros((4, 4, 3), np.uint8), (0, 0, 256), (9, 9, 9), 4), ValueError, "black[2] must be in 0..255"),
        ((np.zeros((4, 4, 3), np.uint8), (0, 0), (9, 9, 9), 4), ValueError, "black must hold 3 values"),
        ((np.zeros((4, 4, 3), np.uint8), (0, 0, 0), "abc", 4), TypeError, "white must be a sequence of 3 ints"),
        ((b"no array", (0, 0, 0), (9, 9, 9), 4), TypeError, "img must be a numpy.ndarray, not bytes"),
    ],
)
def test_block_spreads_refuses_what_it_cannot_measure(args, error, message):
    with pytest.raises(error, match=re.escape(message)):
        _engine.block_spreads(*args)


def test_block_spreads_of_an_image_smaller_than_a_block_is_empty():
    out = _engine.block_spreads(np.zeros((3, 9, 3), np.uint8), (0, 0, 0), (9, 9, 9), 4)
    assert out.dtype == np.float32 and out.shape == (0,)


def _changed(shape, where):
    img = np.zeros(shape, dtype=np.uint8)
    if where is not None:
        img[where] = 1
    return img


@pytest.mark.parametrize(
    ("shape", "where", "equal"),
    [
        ((700, 600, 3), None, True),  # several bands of rows, all equal
        ((700, 600, 3), (0, 0, 0), False),
        ((700, 600, 3), (699, 599, 2), False),  # the last byte of the last band
        ((583, 600, 3), (582, 0, 1), False),  # a band boundary: 582 rows per band here
        ((1, 1, 3), (0, 0, 2), False),
        ((0, 5, 3), None, True),
        ((4, 0, 3), None, True),
    ],
)
def test_same_pixels_finds_any_difference(shape, where, equal):
    assert same_pixels(np.zeros(shape, dtype=np.uint8), _changed(shape, where)) is equal


def test_same_pixels_compares_shapes():
    assert not same_pixels(np.zeros((2, 3, 3), np.uint8), np.zeros((3, 2, 3), np.uint8))


@pytest.mark.parametrize(
    ("img", "kwargs", "error"),
    [
        (np.zeros((2, 2, 4), np.uint8), {}, ValueError),
        (np.zeros((2, 2, 3), np.float32), {}, TypeError),
        (np.zeros((2, 2, 3), np.uint8), {"blur_n": 5000}, ValueError),
        (np.zeros((2, 2, 3), np.uint8), {"percentage": float("nan")}, ValueError),
    ],
)
def test_bad_arguments_raise_what_the_library_raises(img, kwargs, error):
    with pytest.raises(error) as expected:
        varnelle.monochrome(img, **kwargs)
    with pytest.raises(error) as got:
        judge(img, **kwargs)
    assert str(got.value) == str(expected.value)


# ---------------------------------------------------------------- the command line on a real folder


def digest_tree(root: Path) -> dict[str, str]:
    return {p.relative_to(root).as_posix(): hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(root.rglob("*.png"))}


@pytest.fixture(scope="module")
def folder(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("corpus")
    for name, case in CASES.items():
        (root / case.kind).mkdir(exist_ok=True)
        Image.fromarray(picture(name)).save(root / case.kind / f"{name}.png")
    return root


def test_the_tool_on_a_real_folder_in_place_twice(folder: Path, tmp_path: Path, capsys):
    work = tmp_path / "w"
    import shutil

    shutil.copytree(folder, work)
    before = digest_tree(work)
    rc = cli.main(["-r", str(work), "--in-place", "-q", "--report", str(tmp_path / "r.jsonl")])
    assert rc == 0
    after = digest_tree(work)
    changed = {k for k in before if before[k] != after[k]}
    for kind in ("colour", "grey", "flat"):
        assert not {k for k in changed if k.startswith(kind + "/")}, kind
    docs = [k for k in before if k.startswith("document/")]
    assert len([k for k in docs if k in changed]) >= 0.9 * len(docs)
    assert all(k in changed for k in before if k.startswith("print/"))
    out = capsys.readouterr().out
    assert re.search(r"left unchanged \(\d+ stretch guard, \d+ not monochrome, \d+ colour guard\)", out), out

    rc = cli.main(["-r", str(work), "--in-place", "-q"])
    assert rc == 0
    assert digest_tree(work) == after  # a second run changes nothing
    assert "0 fixed" in capsys.readouterr().out


def test_no_guards_gives_the_librarys_result(folder: Path, tmp_path: Path, capsys):
    rc = cli.main([str(folder / "grey" / "moon.png"), "-o", str(tmp_path / "o"), "--no-guards", "-v"])
    assert rc == 0
    with Image.open(tmp_path / "o" / "moon.png") as im:
        got = np.asarray(im.convert("RGB"))
    assert np.array_equal(got, varnelle.monochrome(picture("moon")))
    assert "fixed: " in capsys.readouterr().err


@pytest.mark.parametrize(
    ("option", "file", "guard"),
    [
        ("--no-stretch-guard", "grey/clock.png", "stretch"),
        ("--no-colour-guard", "colour/retina.png", "colour"),
    ],
)
def test_lifting_one_guard_from_the_command_line(folder: Path, tmp_path: Path, capsys, option, file, guard):
    rc = cli.main([str(folder / file), "-o", str(tmp_path / "a"), "-v"])
    err = capsys.readouterr().err
    assert rc == 0 and f"unchanged: {folder / file}: {guard} guard" in err
    rc = cli.main([str(folder / file), "-o", str(tmp_path / "b"), "-v", option])
    err = capsys.readouterr().err
    assert rc == 0 and f"fixed: {folder / file}: black at RGB" in err


def test_the_summary_names_each_guard_as_its_option_does(tmp_path: Path, capsys):
    wheel = tmp_path / "colorwheel.png"
    Image.fromarray(picture("colorwheel")).save(wheel)
    rc = cli.main([str(wheel), "--dry-run", "--no-colour-guard"])
    out = capsys.readouterr().out
    assert rc == 0
    assert "1 left unchanged (1 stability guard)" in out


def test_dry_run_writes_nothing_and_says_what_it_would_do(folder: Path, tmp_path: Path, capsys):
    import shutil

    work = tmp_path / "w"
    shutil.copytree(folder / "print", work)
    before = sorted(p.name for p in work.iterdir())
    digests = digest_tree(work)
    rc = cli.main([str(work), "--dry-run", "-v"])
    captured = capsys.readouterr()
    assert rc == 0
    assert sorted(p.name for p in work.iterdir()) == before and digest_tree(work) == digests
    assert "varnelle: dry run, nothing written: 6 files: 6 would be fixed" in captured.out
    assert captured.err.count("fixed (dry run): ") == 6
    rc = cli.main([str(work), "--dry-run", "-o", str(tmp_path / "out")])
    assert rc == 0 and not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    ("argv", "words"),
    [
        (["--max-colour", "nan"], "--max-colour must be between 0 and 255, not nan"),
        (["--max-colour", "-1"], "--max-colour must be between 0 and 255"),
        (["--min-span", "256"], "--min-span must be between 0 and 255, not 256"),
    ],
)
def test_guard_limits_out_of_range_stop_the_run(tmp_path: Path, capsys, argv, words):
    a = tmp_path / "a.png"
    Image.fromarray(picture("hopper-faded-warm")).save(a)
    with pytest.raises(SystemExit) as stop:
        cli.main([str(a), *argv])
    assert stop.value.code == 2 and words in capsys.readouterr().err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png"]


@pytest.mark.parametrize(
    ("option", "keyword", "value", "with_guards"),
    [
        ("--blur-n", "blur_n", 50, "fixed"),
        ("--window-radius", "window_radius", 150, "stretch"),
        ("--min-prominence", "min_prominence", 1.5, "stretch"),
        ("--min-distance", "min_distance", 200, "stretch"),
        ("--percentage", "percentage", 0.0, "not monochrome"),
    ],
)
def test_each_parameter_reaches_the_library_and_the_guards_judge_its_result(
    capsys, tmp_path: Path, option, keyword, value, with_guards
):
    img = picture("hopper-faded-warm")
    a = tmp_path / "a.png"
    Image.fromarray(img).save(a)
    expected = varnelle.monochrome(img, **{keyword: value})
    assert not np.array_equal(expected, varnelle.monochrome(img))  # the value matters here

    assert cli.main([str(a), "-o", str(tmp_path / "raw"), "--no-guards", option, str(value)]) == 0
    with Image.open(tmp_path / "raw" / "a.png") as im:
        assert np.array_equal(np.asarray(im.convert("RGB")), expected)

    capsys.readouterr()
    assert cli.main([str(a), "-o", str(tmp_path / "guarded"), "-v", option, str(value)]) == 0
    err = capsys.readouterr().err
    if with_guards == "fixed":
        assert f"fixed: {a}: black at RGB" in err
    elif with_guards == "not monochrome":
        assert f"unchanged: {a}: not monochrome: " in err
    else:
        # Those values leave one peak per channel: the library makes a step of it.
        assert f"unchanged: {a}: stretch guard: one histogram peak" in err


def test_the_per_file_work_runs_in_another_process(tmp_path: Path):
    """Arguments and result of the per-file work cross a process boundary intact."""
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    from varnelle_cli.batch import FileOptions, process
    from varnelle_cli.planning import Job

    a = tmp_path / "a.png"
    Image.fromarray(picture("retina-q0" if "retina-q0" in CASES else "retina")).save(a)
    job = Job(a, tmp_path / "a_fixed.png")
    args = (job, {"blur_n": 3}, FileOptions(guards=Guards(max_colour=40.0), dry_run=True, thumbnails=True))
    here = process(*args)
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        there = pool.submit(process, *args).result()
    assert there == here
    assert there.decision is not None and there.decision.guard == "colour"
    assert there.thumbnails is not None and there.thumbnails[0].startswith(b"\xff\xd8")
