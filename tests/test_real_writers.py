"""Files as real writers make them (ImageMagick, libtiff's tiffcp, libjpeg-turbo's cjpeg,
exiftool), fixed by the command and read back by independent readers."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import tifffile
from PIL import Image

from pictures import fade, hopper
from varnelle_cli import jpeg_segments
from varnelle_cli.images import _standard_huffman

_IPTC = 33723
_PHOTOSHOP = 34377
_LONG = 4


def _tools(*names: str) -> pytest.MarkDecorator:
    missing = [n for n in names if shutil.which(n) is None]
    return pytest.mark.skipif(bool(missing), reason=f"needs {', '.join(missing)}")


def _run(*cmd: object) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([str(c) for c in cmd], check=True, capture_output=True, timeout=120)


def _fix(tmp_path: Path, src: Path) -> tuple[Path, dict, str]:
    """Runs the command over ``src`` into ``tmp_path/out``: the result, its report record
    and what the command said on standard error."""
    report = tmp_path / "report.jsonl"
    done = subprocess.run(
        [sys.executable, "-m", "varnelle_cli", "-v", "-o", str(tmp_path / "out"), "--report", str(report), str(src)],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    (record,) = [json.loads(line) for line in report.read_text().splitlines()]
    assert record["outcome"] == "fixed", record
    return Path(record["output"]), record, done.stderr


@pytest.fixture(scope="module")
def faded_print(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The bundled portrait faded like an old print with a warm cast, as a PNG."""
    path = tmp_path_factory.mktemp("print") / "print.png"
    Image.fromarray(fade(hopper(), "warm")).save(path)
    return path


def _stored_block(path: Path, code: int = _IPTC) -> tuple[int, bytes]:
    with tifffile.TiffFile(path) as tif, open(path, "rb") as fh:
        tag = tif.pages[0].tags[code]
        fh.seek(tag.valueoffset)
        return int(tag.dtype), fh.read(tag.valuebytecount)


# How each writer makes the TIFF from the PNG; each goes through another writer of the tool.
_TIFF_WRITERS = {
    "tiffcp LZW with predictor": lambda src, dst, tmp: (
        _run("convert", src, "-compress", "None", tmp), _run("tiffcp", "-c", "lzw:2", tmp, dst)),
    "tiffcp big-endian": lambda src, dst, tmp: (
        _run("convert", src, "-compress", "None", tmp), _run("tiffcp", "-B", "-c", "zip:2", tmp, dst)),
    "tiffcp tiles, separate planes": lambda src, dst, tmp: (
        _run("convert", src, "-compress", "None", tmp), _run("tiffcp", "-t", "-p", "separate", tmp, dst)),
    "ImageMagick CMYK": lambda src, dst, tmp: _run("convert", src, "-colorspace", "CMYK", "-compress", "LZW", dst),
    "ImageMagick JPEG in RGB": lambda src, dst, tmp: _run("convert", src, "-compress", "JPEG", "-quality", "90", dst),
    "ImageMagick 16-bit": lambda src, dst, tmp: _run("convert", src, "-depth", "16", "-compress", "Zip", dst),
}


@_tools("convert", "tiffcp", "exiftool")
@pytest.mark.parametrize("writer", list(_TIFF_WRITERS))
def test_iptc_stored_as_longs_stays_longs(tmp_path: Path, faded_print: Path, writer: str) -> None:
    """exiftool stores IPTC in a TIFF as LONGs, as Photoshop does: the fixed file keeps the
    type and the bytes, and exiftool finds nothing to warn of (as UNDEFINED it warned of a
    non-standard format) and reads the same keywords."""
    src = tmp_path / "scan.tif"
    _TIFF_WRITERS[writer](faded_print, src, tmp_path / "plain.tif")
    _run("exiftool", "-q", "-overwrite_original", "-IPTC:Keywords=parish", "-IPTC:Caption-Abstract=Minutes 1952", src)
    kind, block = _stored_block(src)
    assert kind == _LONG

    out, _, said = _fix(tmp_path, src)
    assert _stored_block(out) == (_LONG, block)
    # Pillow's complaint that it read one of the LONGs: the tool reads them all itself.
    assert "too many entries" not in said and "fixed: " in said
    checked = _run("exiftool", "-validate", "-warning", "-a", "-s", "-Keywords", "-Caption-Abstract", out).stdout.decode()
    assert "IPTC" not in checked.split("Keywords")[0], checked
    assert "Keywords                        : parish" in checked
    assert "Caption-Abstract                : Minutes 1952" in checked
    assert subprocess.run(["tiffinfo", str(out)], capture_output=True, text=True).stderr == ""


@_tools("convert", "tiffcp", "exiftool")
@pytest.mark.parametrize("writer", list(_TIFF_WRITERS))
def test_photoshop_image_resources_are_kept(tmp_path: Path, faded_print: Path, writer: str) -> None:
    """Photoshop's image resources (tag 34377), as exiftool writes them (UNDEFINED): an
    8-bit TIFF with them failed as it was written ("required argument is not an
    integer"); now the block comes back byte for byte, with its type, and exiftool reads
    it."""
    src = tmp_path / "scan.tif"
    _TIFF_WRITERS[writer](faded_print, src, tmp_path / "plain.tif")
    _run("exiftool", "-q", "-overwrite_original", "-Photoshop:URL=https://archive.example/box4", "-Photoshop:CopyrightFlag=True", src)
    stored = _stored_block(src, _PHOTOSHOP)

    out, _, _ = _fix(tmp_path, src)
    assert _stored_block(out, _PHOTOSHOP) == stored
    read = _run("exiftool", "-s", "-URL", "-CopyrightFlag", out).stdout.decode()
    assert "URL                             : https://archive.example/box4" in read
    assert "CopyrightFlag                   : True" in read


def _grey_ppm(tmp_path: Path, faded_print: Path) -> Path:
    ppm = tmp_path / "print.ppm"
    Image.open(faded_print).convert("RGB").save(ppm)
    return ppm


# Writers whose files carry Huffman tables of their own (or arithmetic coding).
_OPTIMISED = {
    "cjpeg -optimize": lambda ppm, dst: _run("cjpeg", "-optimize", "-quality", "85", "-outfile", dst, ppm),
    "cjpeg -arithmetic": lambda ppm, dst: _run("cjpeg", "-arithmetic", "-quality", "85", "-outfile", dst, ppm),
    "ImageMagick": lambda ppm, dst: _run("convert", ppm, "-quality", "85", dst),
    "jpegtran -optimize of a baseline file": lambda ppm, dst: (
        _run("cjpeg", "-quality", "85", "-outfile", str(dst) + ".base", ppm),
        _run("jpegtran", "-copy", "all", "-optimize", "-outfile", dst, str(dst) + ".base")),
}


def _tables(path: Path) -> set[tuple[int, bytes]]:
    with open(path, "rb") as fh:
        return set(jpeg_segments.read_stream(fh).huffman)


@_tools("cjpeg", "jpegtran", "convert", "djpeg")
@pytest.mark.parametrize("writer", list(_OPTIMISED))
def test_optimised_huffman_tables_stay_optimised(tmp_path: Path, faded_print: Path, writer: str) -> None:
    """A JPEG coded with tables made for its picture comes back coded so: jpegtran
    -optimize finds nothing left to gain (with the standard tables the fixed file was 6
    to 10 % larger), and djpeg reads it without a warning."""
    src = tmp_path / "scan.jpg"
    _OPTIMISED[writer](_grey_ppm(tmp_path, faded_print), src)
    out, _, _ = _fix(tmp_path, src)
    assert not _tables(out) <= _standard_huffman()
    reoptimised = tmp_path / "again.jpg"
    _run("jpegtran", "-copy", "all", "-optimize", "-outfile", reoptimised, out)
    assert out.stat().st_size <= reoptimised.stat().st_size * 1.005
    assert _run("djpeg", "-outfile", "/dev/null", out).stderr == b""


@_tools("cjpeg", "djpeg")
@pytest.mark.parametrize("options", [["-quality", "85"], ["-restart", "4"], ["-sample", "1x1"]], ids=" ".join)
def test_standard_huffman_tables_stay_standard(tmp_path: Path, faded_print: Path, options: list[str]) -> None:
    """cjpeg's baseline files use the standard tables, and so does their fix: no second
    pass for a file that had none."""
    src = tmp_path / "scan.jpg"
    _run("cjpeg", *options, "-outfile", src, _grey_ppm(tmp_path, faded_print))
    assert _tables(src) <= _standard_huffman()
    out, _, _ = _fix(tmp_path, src)
    assert _tables(out) <= _standard_huffman()
    assert _run("djpeg", "-outfile", "/dev/null", out).stderr == b""


def _png_chunks(path: Path) -> list[bytes]:
    data = path.read_bytes()
    at, kinds = 8, []
    while at + 8 <= len(data):
        size = int.from_bytes(data[at : at + 4], "big")
        kinds.append(data[at + 4 : at + 8])
        at += 12 + size
    return kinds


@_tools("exiftool", "pngcheck")
@pytest.mark.parametrize("with_profile", [True, False], ids=["exiftool added a profile", "sRGB alone"])
def test_png_srgb_beside_a_profile(tmp_path: Path, faded_print: Path, with_profile: bool) -> None:
    """exiftool gives a PNG with an sRGB chunk an ICC profile and leaves the sRGB chunk,
    which pngcheck calls an error ("iCCP not allowed with sRGB"): the fixed file keeps the
    profile and not the sRGB chunk, and its note says so (the sRGB chunk was left out
    silently). Without a profile the sRGB chunk stays."""
    from PIL import ImageCms, PngImagePlugin

    src = tmp_path / "scan.png"
    info = PngImagePlugin.PngInfo()
    info.add(b"sRGB", b"\x00")
    Image.open(faded_print).save(src, pnginfo=info)
    if with_profile:
        profile = tmp_path / "srgb.icc"
        profile.write_bytes(ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes())
        _run("exiftool", "-q", "-overwrite_original", f"-ICC_Profile<={profile}", src)
        assert subprocess.run(["pngcheck", str(src)], capture_output=True).returncode != 0
    out, record, said = _fix(tmp_path, src)
    _run("pngcheck", out)
    kinds = _png_chunks(out)
    note = "dropped sRGB chunk beside the ICC profile (a PNG may have one of the two)"
    if with_profile:
        assert b"iCCP" in kinds and b"sRGB" not in kinds
        assert note in (record["conversion"] or "") and note in said
    else:
        assert b"sRGB" in kinds and b"iCCP" not in kinds
        assert not record["conversion"]
