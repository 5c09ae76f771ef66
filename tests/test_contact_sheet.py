"""``--contact-sheet FILE.html`` opened in a real headless browser (Debian's Chromium)."""

from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import pictures as P
from varnelle_cli import cli

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
needs_browser = pytest.mark.skipif(CHROMIUM is None, reason="needs Chromium (apt-get install chromium)")

# Appended to a copy of the page in the test only: counts what the browser shows.
PROBE = """<script>
window.addEventListener("load", () => {
  const imgs = [...document.images];
  document.body.dataset.images = imgs.length;
  document.body.dataset.decoded = imgs.filter(i => i.complete && i.naturalWidth > 0).length;
  document.body.dataset.entries = document.querySelectorAll("figure.entry").length;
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
    rc = cli.main([str(batch), "-o", str(tmp_path / "out"), "--contact-sheet", str(sheet)])
    capsys.readouterr()
    assert rc == 1  # the broken file; it still has its entry

    page = sheet.read_text(encoding="utf-8")
    # Self-contained: nothing is fetched, every picture is embedded.
    assert not re.search(r"""(src|href)=["'](?!data:)""", page)
    assert "<b>" not in page.replace("<body>", "") and "cat &lt;b&gt;&amp;amp;.jpg" in page

    probe = tmp_path / "probe.html"
    probe.write_text(page.replace("</body>", PROBE + "</body>"), encoding="utf-8")
    done = browser("--dump-dom", probe.as_uri(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    assert console_messages(done.stderr) == []
    body = re.search(r"<body([^>]*)>", done.stdout)
    assert body is not None, done.stdout[:500]
    attrs = dict(re.findall(r'data-(\w+)="(\d+)"', body.group(1)))
    assert attrs == {"images": "8", "decoded": "8", "entries": "5"}, attrs  # 4 read, 2 thumbnails each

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

    stored = P.fade(P.hopper(), "warm")[:, :200]  # taller than wide as stored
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
