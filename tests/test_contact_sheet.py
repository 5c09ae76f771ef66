"""``--contact-sheet FILE.html`` opened in a real headless browser (Debian's Chromium)."""

from __future__ import annotations

import re
import shutil
import subprocess
import tracemalloc
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import pictures as P
from varnelle_cli import cli
from varnelle_cli.reporting import Outcome, Result

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
needs_browser = pytest.mark.skipif(CHROMIUM is None, reason="needs Chromium (apt-get install chromium)")

# Appended to a copy of the page in the test only: counts what the browser shows, and
# lays out each entry as OUTCOME:DECODED-PICTURES:CAPTIONS (captions joined by "/").
PROBE = """<script>
window.addEventListener("load", () => {
  const decoded = i => i.complete && i.naturalWidth > 0;
  const imgs = [...document.images];
  document.body.dataset.images = imgs.length;
  document.body.dataset.decoded = imgs.filter(decoded).length;
  document.body.dataset.entries = document.querySelectorAll("figure.entry").length;
  document.body.dataset.layout = [...document.querySelectorAll("figure.entry")].map(f =>
    [f.classList[1], [...f.querySelectorAll("img")].filter(decoded).length,
     [...f.querySelectorAll(".thumb .label")].map(l => l.innerText).join("/")].join(":")).join(";");
});
</script>"""


def browser(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    assert CHROMIUM is not None
    return subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--enable-logging=stderr", "--v=0",
         "--virtual-time-budget=5000", *args],
        capture_output=True, text=True, timeout=60, cwd=cwd,
    )


def console_messages(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if ":CONSOLE" in line]


@pytest.fixture
def batch(tmp_path: Path) -> Path:
    src = tmp_path / "in"
    src.mkdir()
    Image.fromarray(P.fade(P.hopper(), "warm")).save(src / "print.png")
    Image.fromarray(P.document(seed=3, size=(240, 320), font_size=14)).save(src / "scan.png")
    Image.fromarray(P.skimage_picture("chelsea")).save(src / "cat <b>&amp;.jpg")
    Image.fromarray(P.skimage_picture("moon")[..., 0]).save(src / "moon.png")
    (src / "broken.png").write_bytes(b"not a picture")
    return src


@needs_browser
def test_the_page_loads_offline_without_errors_one_entry_per_file(batch: Path, tmp_path: Path, capsys):
    sheet = tmp_path / "sheet.html"
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "scan.png").write_bytes(b"the user's own file")  # kept: scan.png fails after it was read
    rc = cli.main([str(batch), "-o", str(tmp_path / "out"), "--contact-sheet", str(sheet)])
    capsys.readouterr()
    assert rc == 1  # the broken file and scan.png; they still have their entries

    page = sheet.read_text(encoding="utf-8")
    # Self-contained: nothing is fetched, every picture is embedded.
    assert not re.search(r"""(src|href)=["'](?!data:|#e\d+["'])""", page)  # links only within the page
    assert "<b>" not in page.replace("<body>", "") and "cat &lt;b&gt;&amp;amp;.jpg" in page

    probe = tmp_path / "probe.html"
    probe.write_text(page.replace("</body>", PROBE + "</body>"), encoding="utf-8")
    done = browser("--dump-dom", probe.as_uri(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    assert console_messages(done.stderr) == []
    body = re.search(r"<body([^>]*)>", done.stdout)
    assert body is not None, done.stdout[:500]
    attrs = dict(re.findall(r'data-(\w+)="([^"]*)"', body.group(1)))
    layout = attrs.pop("layout").split(";")
    assert attrs == {"images": "5", "decoded": "5", "entries": "5"}, attrs
    # In the order of their paths: an unread file shows no picture; one left unchanged its
    # picture once; a fixed one before and after; one that failed once read its input only.
    assert layout == [
        "failed:0:",  # broken.png
        "unchanged:1:unchanged (before = after)",  # cat <b>&amp;.jpg
        "unchanged:1:unchanged (before = after)",  # moon.png
        "fixed:2:before/after",  # print.png
        "failed:1:as read (failed: no result)",  # scan.png
    ], layout

    # The page as shipped, as a user opens it: no console messages at all, and a screenshot.
    shot = tmp_path / "shot.png"
    done = browser(f"--screenshot={shot}", "--window-size=1280,900", sheet.as_uri(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    assert console_messages(done.stderr) == []
    with Image.open(shot) as im:
        assert im.size == (1280, 900)
        pixels = np.asarray(im.convert("RGB"))
    # The thumbnails are on it: more than a blank page's handful of colours.
    assert len(np.unique(pixels.reshape(-1, 3), axis=0)) > 200


# Appended to a copy of the page: what each list above the entries links to, as
# CLASS:OPEN:ENTRY-OUTCOME=NAME,... (the name as the link and the entry both show it),
# and the entry a followed link makes the target.
INDEX_PROBE = """<script>
window.addEventListener("load", () => {
  const entryOf = a => { const t = document.getElementById(a.hash.slice(1)); return t && t.closest("figure.entry"); };
  document.body.dataset.index = [...document.querySelectorAll("nav.index details")].map(d =>
    [d.className, d.open, [...d.querySelectorAll("a")].map(a => {
      const e = entryOf(a);
      if (!e) return "nowhere";
      const path = e.querySelector(".path").textContent;
      return e.classList[1] + "=" + (path === a.textContent ? path.split("/").pop() : "other name");
    }).join(",")].join(":")).join(";");
  const first = document.querySelector("nav.index details.failed a");
  location.hash = first.hash;
  const target = document.querySelector(":target");
  document.body.dataset.target = target ? target.closest("figure.entry").querySelector(".path").textContent.split("/").pop() : "none";
  document.body.dataset.outlined = getComputedStyle(target.closest("figure.entry")).outlineStyle;
});
</script>"""


@needs_browser
def test_the_failed_and_fixed_files_are_listed_at_the_top_linked_to_their_entries(batch: Path, tmp_path: Path, capsys):
    # Among thousands of entries in path order, the few failures were buried.
    sheet = tmp_path / "sheet.html"
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "scan.png").write_bytes(b"the user's own file")  # scan.png fails as it is written
    assert cli.main([str(batch), "-o", str(tmp_path / "out"), "--contact-sheet", str(sheet)]) == 1
    capsys.readouterr()
    page = sheet.read_text(encoding="utf-8")
    assert page.index('<nav class="index">') < page.index('<div class="sheet">')
    assert "<script" not in page

    probe = tmp_path / "probe.html"
    probe.write_text(page.replace("</body>", INDEX_PROBE + "</body>"), encoding="utf-8")
    done = browser("--dump-dom", probe.as_uri(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    assert console_messages(done.stderr) == []
    attrs = dict(re.findall(r'data-(\w+)="([^"]*)"', re.search(r"<body([^>]*)>", done.stdout).group(1)))
    # Failed ones open, with their reasons; fixed ones folded; each link reaches its own entry.
    assert attrs["index"].split(";") == ["failed:true:failed=broken.png,failed=scan.png", "fixed:false:fixed=print.png"]
    assert (attrs["target"], attrs["outlined"]) == ("broken.png", "solid")
    assert "scan.png</a>: cannot write " in page


def test_the_lists_at_the_top_are_left_out_when_nothing_failed_or_was_fixed(tmp_path: Path, capsys):
    src = tmp_path / "in"
    src.mkdir()
    Image.fromarray(P.skimage_picture("chelsea")).save(src / "cat.png")  # colour: left unchanged
    sheet = tmp_path / "sheet.html"
    assert cli.main([str(src), "--dry-run", "--contact-sheet", str(sheet)]) == 0
    capsys.readouterr()
    page = sheet.read_text(encoding="utf-8")
    assert "<nav" not in page and page.count('<figure class="entry unchanged">') == 1


def test_entries_carry_outcome_and_reason(batch: Path, tmp_path: Path, capsys):
    sheet = tmp_path / "sheet.html"
    cli.main([str(batch), "--dry-run", "--contact-sheet", str(sheet)])
    capsys.readouterr()
    page = sheet.read_text(encoding="utf-8")
    entries = re.findall(r'<figure class="entry (\w+)">(.*?)</figure>', page, re.S)
    outcomes = {re.search(r'class="path">([^<]*)<', e).group(1).rsplit("/", 1)[-1]: (o, e) for o, e in entries}
    assert {k: v[0] for k, v in outcomes.items()} == {
        "print.png": "fixed",
        "scan.png": "fixed",
        "cat &lt;b&gt;&amp;amp;.jpg": "unchanged",
        "moon.png": "unchanged",
        "broken.png": "failed",
    }
    assert "stretch guard: one histogram peak" in outcomes["moon.png"][1]
    assert "fixed (dry run)" in outcomes["print.png"][1]
    assert "dry run: nothing written" in page
    assert sorted(p.name for p in batch.iterdir()) == sorted(
        ["print.png", "scan.png", "cat <b>&amp;.jpg", "moon.png", "broken.png"]
    )


def test_the_header_counts_files_as_the_summary_line_does(tmp_path: Path, capsys):
    src = tmp_path / "in"
    src.mkdir()
    Image.fromarray(P.fade(P.hopper(), "warm")).save(src / "print.png")
    Image.fromarray(P.fade(P.hopper(), "warm")).save(src / "print_fixed.png")  # skipped: the suffix
    (src / "broken.png").write_bytes(b"not a picture")
    sheet = tmp_path / "sheet.html"

    rc = cli.main([str(src), "--dry-run", "--contact-sheet", str(sheet)])

    out = capsys.readouterr().out
    assert rc == 1
    assert "2 files: 1 would be fixed, 0 left unchanged, 1 failed; 1 skipped" in out
    header = re.search(r'<p class="summary">([^<]*)</p>', sheet.read_text(encoding="utf-8")).group(1)
    assert header.startswith("2 files: 1 fixed, 1 failed; 1 skipped. ")


@pytest.mark.parametrize("fmt", ["tif", "jpg", "tif16"])
def test_thumbnails_show_a_turned_picture_as_viewers_do(tmp_path: Path, capsys, fmt):
    import base64
    import io

    from PIL import TiffImagePlugin, TiffTags

    stored = P.fade(P.hopper(), "warm")[:, 50:250]  # taller than wide as stored; fixed: before and after shown
    src = tmp_path / "in"
    src.mkdir()
    if fmt == "tif16":
        import tifffile

        wide = stored.astype(np.uint16) * 257
        tifffile.imwrite(src / "print.tif", wide, photometric="rgb", extratags=[(274, 3, 1, 6, True)], metadata=None)
        fmt = "tif"
    elif fmt == "tif":
        tags = TiffImagePlugin.ImageFileDirectory_v2()
        tags[274] = 6
        tags.tagtype[274] = TiffTags.SHORT
        Image.fromarray(stored).save(src / "print.tif", compression="tiff_lzw", tiffinfo=tags)
    else:
        exif = Image.Exif()
        exif[274] = 6
        Image.fromarray(stored).save(src / "print.jpg", exif=exif, quality=95)
    sheet = tmp_path / "sheet.html"

    assert cli.main([str(src), "-o", str(tmp_path / "out"), "--contact-sheet", str(sheet)]) == 0

    capsys.readouterr()
    shown = [Image.open(io.BytesIO(base64.b64decode(b))) for b in re.findall(r'src="data:image/jpeg;base64,([^"]+)"', sheet.read_text())]
    assert len(shown) == 2 and all(im.width > im.height for im in shown)  # turned a quarter, as 6 says
    if fmt == "tif":  # Pillow would report the TIFF's size turned upright
        import tifffile

        assert tifffile.imread(tmp_path / "out" / "print.tif").shape[:2] == stored.shape[:2]  # the file as stored
    else:
        with Image.open(tmp_path / "out" / "print.jpg") as out:
            assert out.size == (stored.shape[1], stored.shape[0])


def _sheet_of(tmp_path: Path, *argv: str) -> str:
    import sys

    sheet = tmp_path / "sheet.html"
    done = subprocess.run(
        [sys.executable, "-m", "varnelle_cli", "-q", "--dry-run", "--contact-sheet", str(sheet), *argv],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return sheet.read_text(encoding="utf-8")


def test_names_that_differ_only_in_a_control_character_are_told_apart(tmp_path: Path):
    """A browser shows a newline, a tab or a carriage return as a space: the page shows
    such a name quoted and escaped, as the messages do, not as another file's name."""
    import html

    src = tmp_path / "in"
    src.mkdir()
    names = ["a b.png", "a\nb.png", "a\tb.png", "a\rb.png"]
    for name in names:
        Image.fromarray(P.fade(P.hopper(), "warm")).save(src / name, format="PNG")
    page = _sheet_of(tmp_path, str(src))
    # The text a reader sees: entities decoded, each run of white space one space.
    seen = [" ".join(html.unescape(p).split()) for p in re.findall(r'<div class="path">([^<]*)</div>', page)]
    assert len(seen) == len(names) and len(set(seen)) == len(names), seen
    assert f"{src}/a b.png" in seen
    assert {repr(f"{src}/{n}") for n in names[1:]} <= set(seen), seen


def test_a_sheet_of_skipped_paths_only_says_so_plainly(tmp_path: Path):
    src = tmp_path / "in"
    src.mkdir()
    Image.fromarray(P.fade(P.hopper(), "warm")).save(src / "print_fixed.png")  # skipped: the suffix
    header = re.search(r'<p class="summary">([^<]*)</p>', _sheet_of(tmp_path, str(src))).group(1)
    assert header.startswith("0 files; 1 skipped. "), header


def _entry_pictures(page: str) -> dict[str, list[np.ndarray]]:
    """The decoded thumbnails of each entry, by the file's name."""
    import base64
    import io

    found = {}
    for entry in re.findall(r'<figure class="entry \w+">(.*?)</figure>', page, re.S):
        name = re.search(r'class="path">([^<]*)<', entry).group(1).rsplit("/", 1)[-1]
        blobs = re.findall(r'src="data:image/jpeg;base64,([^"]+)"', entry)
        found[name] = [np.asarray(Image.open(io.BytesIO(base64.b64decode(b))).convert("RGB"), np.int16) for b in blobs]
    return found


@pytest.mark.parametrize(
    ("bits", "how"),
    [
        (8, "target-taken"),  # refused when written: a file this run did not write is there
        (16, "target-taken"),
        (16, "in-place-depth-8"),  # refused before anything is written
    ],
)
def test_a_failed_file_shows_its_input_not_a_result_that_was_never_written(tmp_path: Path, bits: int, how: str):
    import io
    import sys

    import imagecodecs
    import varnelle

    from varnelle_cli.contact_sheet import thumbnail

    pixels = P.fade(P.hopper(), "warm")
    src = tmp_path / "in"
    src.mkdir()
    if bits == 16:
        (src / "print.png").write_bytes(bytes(imagecodecs.png_encode(pixels.astype(np.uint16) * 257)))
    else:
        Image.fromarray(pixels).save(src / "print.png")
    out = tmp_path / "out"
    out.mkdir()
    if how == "target-taken":
        (out / "print.png").write_bytes(b"the user's own file")
        argv = [str(src), "-o", str(out)]
    else:
        argv = [str(src), "--in-place", "--depth", "8"]
    before = (src / "print.png").read_bytes()
    sheet = tmp_path / "sheet.html"

    done = subprocess.run(
        [sys.executable, "-m", "varnelle_cli", "-q", "--contact-sheet", str(sheet), *argv],
        capture_output=True, text=True, timeout=120,
    )

    assert done.returncode == 1, done.stderr
    assert (src / "print.png").read_bytes() == before
    page = sheet.read_text(encoding="utf-8")
    entry = re.search(r'<figure class="entry failed">(.*?)</figure>', page, re.S).group(1)
    assert "as read (failed: no result)" in entry and ">after<" not in entry
    reason = re.search(r'<div class="reason">([^<]*)</div>', entry).group(1)
    assert reason and reason in done.stderr  # the failure's own words
    (shown,) = _entry_pictures(page)["print.png"]
    as_read, would_be = (
        np.asarray(Image.open(io.BytesIO(thumbnail(p))).convert("RGB"), np.int16)
        for p in (pixels, varnelle.monochrome(pixels))
    )
    assert np.abs(shown - as_read).mean() < 2 < 20 < np.abs(shown - would_be).mean()


def test_a_picture_left_unchanged_is_embedded_once(tmp_path: Path):
    """Its after is the same picture: embedded twice it doubled the page of a folder of them."""
    src = tmp_path / "in"
    src.mkdir()
    Image.fromarray(P.skimage_picture("chelsea")).save(src / "cat.png")  # the colour guard
    Image.fromarray(P.skimage_picture("moon")[..., 0]).save(src / "moon.png")  # the stretch guard
    Image.fromarray(P.fade(P.hopper(), "warm")).save(src / "print.png")  # fixed
    page = _sheet_of(tmp_path, str(src), "-o", str(tmp_path / "out"))
    pictures = _entry_pictures(page)
    assert {name: len(p) for name, p in pictures.items()} == {"cat.png": 1, "moon.png": 1, "print.png": 2}
    assert page.count("data:image/jpeg;base64,") == 4
    # The fixed file's two differ: before is the faded print, after its full range.
    before, after = pictures["print.png"]
    assert before.max() - before.min() < after.max() - after.min()


@pytest.mark.parametrize("outcome", [Outcome.FIXED, Outcome.UNCHANGED])
def test_the_page_of_a_big_batch_is_written_without_holding_it_whole(tmp_path: Path, outcome: Outcome):
    """A sheet of tens of thousands of files: built as one string, the page of 10,000
    small scans (64 MB) was held three times over in the main process. Written entry by
    entry, what the writing adds stays a small part of the page."""
    from varnelle_cli.contact_sheet import write_contact_sheet

    rng = np.random.default_rng(5)
    # Random bytes stand in for the JPEG thumbnails: the page's size is theirs in base64.
    results = [
        Result(
            Path(f"box/{i:04}.png"),
            outcome,
            "a reason",
            thumbnails=(rng.bytes(8000), rng.bytes(8000) if outcome is Outcome.FIXED else None),
        )
        for i in range(400)
    ]
    sheet = tmp_path / "sheet.html"
    tracemalloc.start()
    try:
        write_contact_sheet(sheet, results)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    page = sheet.read_text(encoding="utf-8")
    assert page.count("<figure") == 400 and page.rstrip().endswith("</html>")
    assert sheet.stat().st_size > 4_000_000
    assert peak < sheet.stat().st_size / 4
