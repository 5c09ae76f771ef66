"""A GIF whose picture covers only some of its logical screen.

Pillow reads such a picture filled out to the screen (with the transparent index, else
palette index 0) and grows the screen to hold a picture that reaches beyond it. The fill
is not picture: the decision is made on the picture's own pixels, and the
result is the picture alone, at its own place on a screen of the file's size.
"""

from __future__ import annotations

import io
import re
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import varnelle
from helpers import gif_descriptor_at
from varnelle_cli.demo import bundled_photo
from varnelle_cli.judge import judge


def _faded(height: int, width: int) -> np.ndarray:
    """A piece of the bundled photograph as a faded print with a warm cast."""
    rng = np.random.default_rng(3)
    g = 70 + bundled_photo()[:height, :width].astype(np.float64) / 255 * 120
    rgb = np.stack([g * 1.08, g, g * 0.85], axis=-1) + rng.normal(0, 3, g.shape + (3,))
    return np.clip(np.rint(rgb), 0, 255).astype(np.uint8)


def _placement(data: bytes) -> tuple[tuple[int, int], tuple[int, int, int, int]]:
    """A GIF's logical screen size and its first picture's left, top, width and height."""
    at = gif_descriptor_at(data)
    return struct.unpack("<2H", data[6:10]), struct.unpack("<4H", data[at + 1 : at + 9])


def _frame_gif(
    path: Path, screen, box, *, transparent: bool, interlace: bool, holes: bool | None = None, background: int = 0,
    grey: bool = False,
) -> Path:
    """A picture of ``box``'s size, placed at ``box``'s corner on a screen of ``screen``'s
    size, written by Pillow with palette index 0 black (as many encoders have it, and
    the colour Pillow fills the rest of the screen with). With ``transparent``, index 255
    is the transparent one, and unless ``holes`` is False some pixels have it. With
    ``grey``, the picture in grey with the whole grey ramp as its palette (which Pillow
    reads as L)."""
    left, up, width, height = box
    picture = Image.fromarray(_faded(height, width)).quantize(254)
    indices = np.asarray(picture).astype(np.uint8) + 1
    palette = [0, 0, 0] + picture.getpalette()[: 3 * 254] + [0, 255, 0]
    if grey:
        indices = np.asarray(Image.fromarray(_faded(height, width)).convert("L")).copy()
        palette = [v for level in range(256) for v in (level, level, level)]
    options: dict = {"interlace": interlace}
    if transparent:
        options["transparency"] = 255
    if transparent and holes is not False:
        indices[10:20, 10:40] = 255
        indices[height // 2, ::7] = 255
    image = Image.fromarray(indices, "P")
    image.putpalette(palette)
    buffer = io.BytesIO()
    image.save(buffer, "GIF", optimize=False, **options)
    data = bytearray(buffer.getvalue())
    data[6:10] = struct.pack("<2H", *screen)
    data[11] = background
    at = gif_descriptor_at(data)
    data[at + 1 : at + 5] = struct.pack("<2H", left, up)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(bytes(data))
    return path


def _magick_gif(path: Path, screen, box) -> Path:
    """The same kind of file, written by ImageMagick with ``-page`` from a palette PNG
    (Pillow's palette: ImageMagick's own quantising leaves no faded print)."""
    left, up, width, height = box
    path.parent.mkdir(parents=True, exist_ok=True)
    png = path.with_suffix(".png")
    Image.fromarray(_faded(height, width)).quantize(255).save(png)
    subprocess.run(["convert", str(png), "-page", f"{screen[0]}x{screen[1]}+{left}+{up}", str(path)], check=True)
    png.unlink()
    return path


def _frame_rgba(path: Path) -> np.ndarray:
    """The RGBA pixels of a GIF's own picture, as Pillow decodes it, without the fill."""
    with Image.open(path) as im:
        x0, y0, x1, y1 = im.tile[0][1]  # a plain tuple before Pillow 11
        return np.asarray(im.convert("RGBA"))[y0:y1, x0:x1]


def _varnelle(*argv: str | Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "varnelle_cli", *map(str, argv)], capture_output=True, text=True, timeout=120
    )


def _page_geometry(path: Path) -> str:
    described = subprocess.run(["identify", "-verbose", str(path)], capture_output=True, text=True, check=True).stdout
    return re.search(r"Page geometry: (\S+)", described).group(1)


# Screen size and picture box (left, top, width, height): placed inside the screen, at its
# corner, and reaching beyond it (which Pillow reads on a screen grown to hold it).
PLACED = [
    pytest.param((480, 460), (100, 50, 320, 375), id="inside"),
    pytest.param((480, 460), (0, 0, 320, 375), id="corner"),
    pytest.param((300, 300), (100, 50, 320, 375), id="beyond"),
]


@pytest.mark.parametrize(("screen", "box"), PLACED)
@pytest.mark.parametrize(
    ("transparent", "interlace", "grey"),
    [(False, False, False), (True, False, False), (False, True, False), (False, False, True)],
    ids=["opaque", "transparent", "interlaced", "grey"],
)
def test_a_picture_smaller_than_its_screen_is_fixed_alone_at_its_place(tmp_path, screen, box, transparent, interlace, grey):
    src = _frame_gif(tmp_path / "in" / "scan.gif", screen, box, transparent=transparent, interlace=interlace, grey=grey)
    with Image.open(src) as im:
        assert im.mode == ("L" if grey else "P")
    before = _frame_rgba(src)
    assert before.shape[:2] == (box[3], box[2])
    opaque = before[..., 3] == 255
    frame = np.ascontiguousarray(before[..., :3])
    _, decision = judge(frame)
    assert decision.outcome == "fixed"  # the picture alone is a faded print

    done = _varnelle("-v", src, "-o", tmp_path / "out")

    assert done.returncode == 0, done.stderr
    # The points are those of the picture's own pixels, not of the black fill around it.
    black, white = decision.black, decision.white
    assert f"fixed: {src}: black at RGB {black}, white at RGB {white}" in done.stderr
    result = tmp_path / "out" / "scan.gif"
    data = result.read_bytes()
    assert _placement(data) == _placement(src.read_bytes()) == (screen, box)
    assert bool(data[gif_descriptor_at(data) + 9] & 0x40) == interlace
    if shutil.which("identify") is not None:  # ImageMagick, a reader of its own, places it so too
        assert _page_geometry(result) == _page_geometry(src) == f"{screen[0]}x{screen[1]}+{box[0]}+{box[1]}"
    after = _frame_rgba(result)
    assert after.shape == before.shape
    assert np.array_equal(after[..., 3], before[..., 3])
    assert np.array_equal(after[..., :3][opaque], varnelle.monochrome(frame)[opaque])


@pytest.mark.skipif(shutil.which("convert") is None or shutil.which("identify") is None, reason="needs ImageMagick")
def test_a_picture_written_by_imagemagick_on_a_larger_screen_keeps_its_place(tmp_path):
    screen, box = (520, 480), (90, 60, 320, 375)
    src = _magick_gif(tmp_path / "in" / "scan.gif", screen, box)
    frame = np.ascontiguousarray(_frame_rgba(src)[..., :3])
    _, decision = judge(frame)
    assert decision.outcome == "fixed"

    done = _varnelle("-v", src, "-o", tmp_path / "out")

    assert done.returncode == 0, done.stderr
    assert f"fixed: {src}: black at RGB {decision.black}, white at RGB {decision.white}" in done.stderr
    result = tmp_path / "out" / "scan.gif"
    assert _placement(result.read_bytes()) == (screen, box)
    assert _page_geometry(result) == "520x480+90+60"
    assert np.array_equal(_frame_rgba(result)[..., :3], varnelle.monochrome(frame))


def test_the_fill_around_a_picture_does_not_decide_its_fix(tmp_path):
    """A piece of the photograph that is no faded print by its own histograms (three peaks
    in one channel) was fixed with its black point at the black fill around it."""
    src = _frame_gif(tmp_path / "in" / "scan.gif", (400, 360), (60, 40, 240, 200), transparent=False, interlace=False)
    frame = np.ascontiguousarray(_frame_rgba(src)[..., :3])
    _, decision = judge(frame)
    assert decision.outcome == "unchanged"

    done = _varnelle("-v", src, "-o", tmp_path / "out")

    assert done.returncode == 0, done.stderr
    assert f"unchanged: {src}: {decision.reason}" in done.stderr
    assert "black at RGB (0, 0, 0)" not in done.stderr
    assert (tmp_path / "out" / "scan.gif").read_bytes() == src.read_bytes()



def _identify(path: Path, field: str) -> str:
    described = subprocess.run(["identify", "-verbose", str(path)], capture_output=True, text=True, check=True).stdout
    return re.search(rf"^\s*{field}: (.+)$", described, re.M).group(1)


@pytest.mark.parametrize("holes", [False, True], ids=["no-transparent-pixel", "transparent-pixels"])
def test_a_transparent_background_around_the_picture_stays_transparent(tmp_path, holes):
    """The file's background is its transparent index: around the picture the screen shows
    through. The written file keeps a transparent index and names it as its background,
    also when no pixel of the picture is transparent (its palette has a slot for it)."""
    box = (100, 50, 320, 375)
    src = _frame_gif(tmp_path / "in" / "scan.gif", (480, 460), box, transparent=True, interlace=False, holes=holes, background=255)
    before = _frame_rgba(src)
    assert (before[..., 3] == 0).any() == holes
    frame = np.ascontiguousarray(before[..., :3])
    magick = shutil.which("identify") is not None
    if magick:
        assert _identify(src, "Background color") == "srgba(0,255,0,0)"

    done = _varnelle("-v", src, "-o", tmp_path / "out")

    assert done.returncode == 0, done.stderr
    assert "fixed: " in done.stderr and "GIF background" not in done.stderr + done.stdout
    result = tmp_path / "out" / "scan.gif"
    written = result.read_bytes()
    control = written.index(b"!\xf9\x04")
    assert written[control + 3] & 1 and written[11] == written[control + 6]  # background: the transparent index
    if magick:  # ImageMagick reads the background as the transparent colour, as in the source
        assert _identify(result, "Background color") == _identify(result, "Transparent color") == "srgba(0,255,0,0)"
    assert _placement(written) == ((480, 460), (100, 50, 320, 375))
    after = _frame_rgba(result)
    opaque = before[..., 3] == 255
    assert np.array_equal(after[..., 3], before[..., 3])
    assert np.array_equal(after[..., :3][opaque], varnelle.monochrome(frame)[opaque])


@pytest.mark.parametrize("stray", [b"\x00", b"\x00\x07\xff"], ids=["one-byte", "three-bytes"])
def test_stray_bytes_before_the_picture_leave_it_at_its_place(tmp_path, stray):
    """Bytes before the image descriptor that are no block: Pillow reads past them, and the
    blocks the tool keeps end there. The picture's place then came from nowhere, and the
    whole screen (the black fill included) was judged and written as picture."""
    screen, box = (480, 460), (100, 50, 320, 375)
    clean = _frame_gif(tmp_path / "clean" / "scan.gif", screen, box, transparent=False, interlace=False)
    data = clean.read_bytes()
    at = gif_descriptor_at(data)
    src = tmp_path / "in" / "scan.gif"
    src.parent.mkdir()
    src.write_bytes(data[:at] + stray + data[at:])

    done = _varnelle("-v", src, "-o", tmp_path / "out")
    expected = _varnelle("-v", clean, "-o", tmp_path / "expected")

    assert done.returncode == 0, done.stderr
    assert "fixed:" in done.stderr and "black at RGB (0, 0, 0)" not in done.stderr
    assert "where the file is damaged" in done.stderr  # the blocks after the stray bytes are named
    out = (tmp_path / "out" / "scan.gif").read_bytes()
    assert _placement(out) == (screen, box)
    np.testing.assert_array_equal(_frame_rgba(tmp_path / "out" / "scan.gif"),
                                  _frame_rgba(tmp_path / "expected" / "scan.gif"))
    assert expected.returncode == 0
