"""16-bit masters through the ``varnelle`` command: judged on the 8-bit view, fixed at 16 bits."""

from __future__ import annotations

import os
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import imagecodecs
import numpy as np
import pytest
import tifffile
from PIL import Image, ImageCms
from skimage import data as skdata

import varnelle
from varnelle_cli import _engine, cli, deep, masters

sys.path.insert(0, str(Path(__file__).resolve().parent))
import reference16 as ref16  # noqa: E402

CAST = ((40, 230), (35, 225), (30, 210))  # per channel (black, white) of a warm faded print


def print_scan(seed: int = 0) -> np.ndarray:
    """A scanned black-and-white print as float tones 0..1: a real silhouette (ink) on paper,
    uneven light and scanner noise, continuous between the two masses."""
    rng = np.random.default_rng(seed)
    mask = skdata.horse()[::2, ::2] == 0  # 164 x 200, True on the horse
    h, w = mask.shape
    light = np.linspace(-0.04, 0.04, w)[None, :] + np.linspace(0.03, -0.03, h)[:, None]
    tone = np.where(mask, 0.2, 0.8) + light + rng.normal(0, 0.025, (h, w))
    return np.clip(tone, 0, 1)


def at_16_bits(tone: np.ndarray, levels=CAST) -> np.ndarray:
    """Tones scanned at 16 bits per channel, each channel squeezed onto its own (black, white)."""
    planes = [np.rint((b + tone * (wt - b)) * 257) for b, wt in levels]
    return np.clip(np.stack(planes, -1), 0, 65535).astype(np.uint16)


def colour16() -> np.ndarray:
    return skdata.astronaut()[::4, ::4].astype(np.uint16) * 257 + 77


def expected_fix(rgb16: np.ndarray) -> np.ndarray:
    """What the tool must produce: the points of the 8-bit view, the stretch at 16 bits (slow model)."""
    view = deep.to_eight(rgb16)
    record = _engine.analyse(np.ascontiguousarray(view))
    assert record["remap"], record["reason"]
    return ref16.remap16(rgb16, record["black"], record["white"])


def _srgb_profile() -> bytes:
    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


SRGB = _srgb_profile()  # made once: the header carries the time of making


def srgb_profile() -> bytes:
    return SRGB


def chunk(kind: bytes, payload: bytes) -> bytes:
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))


def write_grey_png(path: Path, grey: np.ndarray) -> None:
    blob = bytes(imagecodecs.png_encode(grey))
    extra = chunk(b"gAMA", struct.pack(">I", 45455)) + chunk(b"tEXt", b"Title\x00Horse, 1903")
    path.write_bytes(blob[:33] + extra + blob[33:])


def run(argv: list[str], capsys) -> tuple[int, str, str]:
    code = cli.main(argv)
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def test_48_bit_rgb_tiff_with_a_cast_is_fixed_at_16_bits_by_the_command(tmp_path):
    src = tmp_path / "master.tif"
    rgb = at_16_bits(print_scan())
    icc = srgb_profile()
    tifffile.imwrite(src, rgb, photometric="rgb", compression="zlib", predictor=2,
                     extratags=[(34675, 7, len(icc), icc, True)],  # the ICC profile
                     description="Horse, glass negative 1903", resolution=(1200, 1200), resolutionunit="INCH",
                     metadata=None)
    proc = subprocess.run(
        [os.path.join(os.path.dirname(sys.executable), "varnelle"), "-v", str(src)],
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    out = tmp_path / "master_fixed.tif"
    assert "1 16-bit file(s): 1 fixed and kept at 16 bits per channel, 0 left unchanged" in proc.stdout
    assert f"fixed: {src}" in proc.stderr and "(16 bits per channel)" in proc.stderr
    with tifffile.TiffFile(out) as tif:
        page = tif.pages.first
        assert page.dtype == np.uint16 and page.shape == rgb.shape
        fixed = page.asarray()
        assert page.description == "Horse, glass negative 1903"
        assert page.tags[34675].value == srgb_profile()
        assert page.tags["XResolution"].value == (1200, 1)
        assert page.compression == tifffile.COMPRESSION.ADOBE_DEFLATE
    assert np.array_equal(fixed, expected_fix(rgb))
    # Grey now, ink to black and paper to white, with the levels a 16-bit scan carries.
    assert (fixed[..., 0] == fixed[..., 1]).all() and (fixed[..., 1] == fixed[..., 2]).all()
    assert len(np.unique(fixed[..., 0])) > 4000
    assert len(np.unique(fixed[..., 0] % 257)) > 200  # not an 8-bit result widened


def test_16_bit_grey_png_is_fixed_at_16_bits(tmp_path, capsys):
    src = tmp_path / "letter.png"
    grey = np.ascontiguousarray(at_16_bits(print_scan(1), levels=[(40, 215)] * 3)[..., 0])
    write_grey_png(src, grey)
    code, out, _ = run([str(src), "-o", str(tmp_path / "out")], capsys)
    assert code == 0
    result = tmp_path / "out" / "letter.png"
    blob = result.read_bytes()
    assert blob[24:26] == bytes([16, 0])  # 16-bit grey
    fixed = imagecodecs.png_decode(blob)
    expected = expected_fix(np.repeat(grey[:, :, None], 3, axis=2))[..., 0]
    assert np.array_equal(fixed, expected)
    assert fixed.min() == 0 and fixed.max() == 65535
    assert len(np.unique(fixed)) > 4000
    kinds = {k: d for k, d, _ in deep._png_chunks(blob)}
    assert kinds[b"tEXt"] == b"Title\x00Horse, 1903" and kinds[b"gAMA"] == struct.pack(">I", 45455)
    assert "1 16-bit file(s): 1 fixed and kept at 16 bits per channel, 0 left unchanged" in out


def test_16_bit_result_agrees_with_monochrome_on_the_8_bit_view(tmp_path):
    """X x 257 fixed at 16 bits, divided by 257: within one level of monochrome(X), and only at near-halves."""
    rgb8 = deep.to_eight(at_16_bits(print_scan(2)))
    image = deep.DeepImage(rgb=rgb8.astype(np.uint16) * 257, alpha=None, grey=False, format="TIFF")
    fixed, decision, _ = masters.fix(image, {})
    assert decision.fixed, decision.reason
    eight = varnelle.monochrome(rgb8)
    back = deep.to_eight(fixed)
    diff = np.abs(back.astype(int) - eight.astype(int))
    assert diff.max() <= 1
    assert (diff > 0).mean() < 0.01


def test_colour_master_left_alone_and_copied_byte_for_byte(tmp_path, capsys):
    src = tmp_path / "in" / "colour.tif"
    src.parent.mkdir()
    tifffile.imwrite(src, colour16(), photometric="rgb", metadata=None)
    code, out, _ = run([str(src.parent), "-o", str(tmp_path / "out")], capsys)
    assert code == 0
    assert (tmp_path / "out" / "colour.tif").read_bytes() == src.read_bytes()
    assert "1 16-bit file(s): 0 fixed and kept at 16 bits per channel, 1 left unchanged" in out


def test_in_place_keeps_the_master_at_16_bits(tmp_path, capsys):
    src = tmp_path / "master.png"
    rgb = at_16_bits(print_scan(3))
    src.write_bytes(bytes(imagecodecs.png_encode(rgb)))
    code, _, _ = run(["--in-place", str(src)], capsys)
    assert code == 0
    blob = src.read_bytes()
    assert blob[24:26] == bytes([16, 2])
    assert np.array_equal(imagecodecs.png_decode(blob), expected_fix(rgb))


@pytest.mark.parametrize("fmt", ["tif", "png"])
@pytest.mark.parametrize("dry_run", [False, True])
def test_in_place_with_depth_8_never_replaces_a_master(tmp_path, capsys, fmt, dry_run):
    src = tmp_path / f"master.{fmt}"
    rgb = at_16_bits(print_scan(4))
    if fmt == "tif":
        tifffile.imwrite(src, rgb, photometric="rgb", metadata=None)
    else:
        src.write_bytes(bytes(imagecodecs.png_encode(rgb)))
    before = src.read_bytes()
    code, out, err = run(["--in-place", "--depth", "8", str(src)] + (["--dry-run"] if dry_run else []), capsys)
    assert code == 1
    assert "--in-place with --depth 8 would replace 16-bit samples with 8-bit ones" in err
    assert src.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == [src.name]


@pytest.mark.parametrize("fmt", ["tif", "png"])
def test_depth_8_writes_8_bit_copies_in_the_same_format(tmp_path, capsys, fmt):
    src = tmp_path / f"master.{fmt}"
    rgb = at_16_bits(print_scan(4))
    if fmt == "tif":
        tifffile.imwrite(src, rgb, photometric="rgb", metadata=None, description="kept")
    else:
        src.write_bytes(bytes(imagecodecs.png_encode(rgb)))
    code, out, _ = run(["--depth", "8", str(src)], capsys)
    assert code == 0
    with Image.open(tmp_path / f"master_fixed.{fmt}") as im:
        assert im.mode == "RGB"
        fixed8 = np.asarray(im)
        if fmt == "tif":
            assert im.tag_v2[270] == "kept"
    assert np.array_equal(fixed8, deep.to_eight(expected_fix(rgb)))
    assert "1 fixed and written at 8 bits (--depth 8)" in out


def test_depth_8_output_folder_gets_8_bit_copies_of_unchanged_masters(tmp_path, capsys):
    src = tmp_path / "in" / "colour.png"
    src.parent.mkdir()
    colour = colour16()
    src.write_bytes(bytes(imagecodecs.png_encode(colour)))
    code, out, _ = run(["--depth", "8", str(src.parent), "-o", str(tmp_path / "out")], capsys)
    assert code == 0
    with Image.open(tmp_path / "out" / "colour.png") as im:
        assert im.mode == "RGB" and np.array_equal(np.asarray(im), deep.to_eight(colour))
    assert "1 16-bit file(s): 0 fixed and kept at 16 bits per channel, 1 left unchanged (1 copied at 8 bits, --depth 8)" in out
    code, out, _ = run(["--depth", "8", str(src.parent), "-o", str(tmp_path / "plan"), "--dry-run"], capsys)
    assert "1 left unchanged (1 would be copied at 8 bits, --depth 8)" in out
    assert not (tmp_path / "plan").exists()


def test_broken_16_bit_file_fails_with_its_name_and_the_rest_go_on(tmp_path, capsys):
    good = tmp_path / "good.png"
    good.write_bytes(bytes(imagecodecs.png_encode(at_16_bits(print_scan(5)))))
    bad = tmp_path / "bad.png"
    bad.write_bytes(good.read_bytes()[:2000])
    code, out, err = run([str(tmp_path)], capsys)
    assert code == 1
    assert f"varnelle: {bad}: cannot read image:" in err
    assert (tmp_path / "good_fixed.png").exists() and not (tmp_path / "bad_fixed.png").exists()


def test_depth_option_refuses_other_values(capsys):
    with pytest.raises(SystemExit) as exc:
        cli.main(["--depth", "12", "x.tif"])
    assert exc.value.code == 2
    assert "--depth: invalid choice: 12" in capsys.readouterr().err


def test_the_library_module_does_not_load_the_16_bit_codecs():
    code = (
        "import sys, numpy as np, varnelle; varnelle.monochrome(np.zeros((2, 2, 3), np.uint8)); "
        "print(sorted(m for m in ('tifffile', 'imagecodecs', 'png') if m in sys.modules))"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert proc.stdout.strip() == "[]"


def test_report_and_dry_run_tell_which_files_are_kept_at_16_bits(tmp_path, capsys):
    import json

    master = tmp_path / "master.tif"
    tifffile.imwrite(master, at_16_bits(print_scan(6)), photometric="rgb", metadata=None)
    plain = tmp_path / "plain.png"
    Image.fromarray(deep.to_eight(at_16_bits(print_scan(7)))).save(plain)
    report = tmp_path / "report.jsonl"
    code, out, _ = run(["--dry-run", "--report", str(report), str(master), str(plain)], capsys)
    assert code == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["master.tif", "plain.png", "report.jsonl"]
    records = {Path(r["path"]).name: r for r in map(json.loads, report.read_text().splitlines())}
    assert records["master.tif"]["outcome"] == "fixed" and records["master.tif"]["bits"] == 16
    assert records["master.tif"]["written"] is False
    assert records["plain.png"]["bits"] is None
    assert "1 16-bit file(s): 1 would be fixed and kept at 16 bits per channel, 0 left unchanged" in out


@pytest.mark.parametrize(
    ("picture", "guard"),
    [
        (lambda: np.full((64, 64, 3), 50000, np.uint16) + np.arange(64, dtype=np.uint16)[:, None, None], "stretch"),
        (colour16, None),  # not neutral for the engine itself
    ],
    ids=["blank page", "colour photograph"],
)
def test_guards_keep_16_bit_pictures_from_harm(tmp_path, capsys, picture, guard):
    src = tmp_path / "in.png"
    src.write_bytes(bytes(imagecodecs.png_encode(np.ascontiguousarray(picture()))))
    image = deep.read(src)
    fixed, decision, _ = masters.fix(image, {})
    assert fixed is None and not decision.fixed
    assert decision.guard == guard
    code, out, _ = run([str(src)], capsys)
    assert code == 0 and not (tmp_path / "in_fixed.png").exists()
    assert "0 fixed and kept at 16 bits per channel, 1 left unchanged" in out


def test_48_bit_tiff_keeps_its_exif_and_gps_directories(tmp_path, capsys):
    from PIL import Image

    from varnelle_cli.images import add_tiff_sub_directories

    rgb = at_16_bits(print_scan())
    plain = tmp_path / "plain.tif"
    tifffile.imwrite(plain, rgb, photometric="rgb", metadata=None)
    subs = {
        34665: {0x9003: "1998:07:14 10:20:30"},  # DateTimeOriginal
        34853: {1: "N", 2: (48.0, 51.0, 30.0), 3: "E", 4: (2.0, 21.0, 7.0)},
    }
    src = tmp_path / "master.tif"
    src.write_bytes(add_tiff_sub_directories(plain.read_bytes(), subs))
    with Image.open(src) as im:  # a reader of its own sees them in the input
        assert im.getexif().get_ifd(0x8769)[0x9003] == "1998:07:14 10:20:30"

    code, out, _ = run([str(src), "-o", str(tmp_path / "out")], capsys)

    assert code == 0 and "1 fixed and kept at 16 bits per channel" in out
    result = tmp_path / "out" / "master.tif"
    with tifffile.TiffFile(result) as tif:
        assert tif.pages.first.dtype == np.uint16
        assert np.array_equal(tif.pages.first.asarray(), expected_fix(rgb))
    with Image.open(result) as im:
        exif = im.getexif()
        assert exif.get_ifd(0x8769)[0x9003] == "1998:07:14 10:20:30"
        gps = exif.get_ifd(0x8825)
        assert (gps[1], gps[3]) == ("N", "E") and tuple(map(float, gps[2])) == (48.0, 51.0, 30.0)
