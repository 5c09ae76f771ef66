"""TIFF samples the tool must not misread, 16-bit masters that must not lose bits, and
reads that fail: each becomes a failure of its own file, never an 8-bit guess."""

from __future__ import annotations

import errno
import os
import struct
from pathlib import Path

import numpy as np
import pytest
import tifffile

from helpers import skip_where_pillow_cannot_open
from test_cli import FADED, counts, digest, run
from varnelle_cli import deep

GREY = FADED[:, :, 1].astype(np.float64)  # a faded grey scan (values between its two peaks)
GREY16 = np.round(GREY * 257).astype(np.uint16)
OPAQUE16 = np.full(GREY16.shape, 65535, np.uint16)


def _write(path: Path, data: np.ndarray, **options) -> Path:
    tifffile.imwrite(path, data, metadata=None, **options)
    return path


@pytest.mark.parametrize(
    ("data", "options", "message"),
    [
        ((GREY * 257 - 32768).astype(np.int16), {}, "16-bit signed integer samples"),
        ((GREY * 16843009).astype(np.uint32), {}, "32-bit samples; only 8- and 16-bit ones"),
        ((GREY / 255).astype(np.float32), {}, "32-bit floating-point samples"),
        (
            np.dstack([GREY16, GREY16, GREY16, OPAQUE16]),
            {"photometric": "rgb", "extrasamples": (1,)},
            "premultiplied by their alpha",
        ),
        # Pillow opens neither of these: the samples are named all the same.
        (np.dstack([GREY, GREY, GREY]).astype(np.float32) / 255, {"photometric": "rgb"}, "32-bit floating-point samples"),
        ((np.dstack([GREY, GREY, GREY]) * 100).astype(np.int16), {"photometric": "rgb"}, "16-bit signed integer samples"),
    ],
    ids=["signed 16-bit", "unsigned 32-bit", "float 32-bit", "associated alpha", "float RGB", "signed RGB"],
)
def test_samples_the_tool_cannot_read_faithfully_fail_their_file(capsys, tmp_path, data, options, message):
    (tmp_path / "in").mkdir()
    source = _write(tmp_path / "in" / "scan.tif", data, **({"photometric": "minisblack"} | options))
    before = digest(source)
    rc, out, err = run(capsys, tmp_path / "in", "--in-place")
    assert rc == 1
    assert counts(out)["failed"] == 1
    assert message in err
    assert digest(source) == before


@pytest.mark.parametrize("planar", ["contig", "separate"])
def test_sixteen_bit_grey_with_alpha_is_fixed_at_sixteen_bits(capsys, tmp_path, planar):
    data = np.dstack([GREY16, OPAQUE16]) if planar == "contig" else np.stack([GREY16, OPAQUE16])
    source = _write(tmp_path / "la.tif", data, photometric="minisblack", extrasamples=(2,), planarconfig=planar)
    rc, out, _ = run(capsys, source, "-o", tmp_path / "out")
    assert rc == 0 and counts(out)["fixed"] == 1
    result = tifffile.imread(tmp_path / "out" / "la.tif")
    assert result.dtype == np.uint16 and result.shape == data.shape
    grey = result[..., 0] if planar == "contig" else result[0]
    assert grey.min() == 0 and grey.max() == 65535
    assert np.array_equal(result[..., 1] if planar == "contig" else result[1], OPAQUE16)


def _write_twelve_bits(path: Path, grey: np.ndarray) -> Path:
    """A 12-bit grey TIFF, its samples packed here (imagecodecs 2025.3.30 and older cannot pack
    them for tifffile): written as bytes, then its width and depth set in the header."""
    height, width = grey.shape
    row = np.zeros((height, (width + 1) // 2 * 2), np.uint16)
    row[:, :width] = grey
    first, second = row[:, 0::2], row[:, 1::2]  # three bytes for two samples, high bits first
    packed = np.stack([first >> 4, ((first & 15) << 4) | (second >> 8), second & 255], axis=-1).astype(np.uint8)
    packed = packed.reshape(height, -1)[:, : (width * 12 + 7) // 8]
    tifffile.imwrite(path, packed, photometric="minisblack", metadata=None)
    data = bytearray(path.read_bytes())
    with tifffile.TiffFile(path) as tif:
        tags = tif.pages.first.tags
        for code, value in ((256, width), (258, 12)):
            tag = tags[code]
            struct.pack_into("<H" if tag.dtype == 3 else "<I", data, tag.offset + 8, value)
    path.write_bytes(bytes(data))
    with tifffile.TiffFile(path) as tif:  # tifffile (with imagecodecs) reads it back as written
        assert tif.pages.first.bitspersample == 12
        assert np.array_equal(tif.asarray(), grey)
    return path


def test_twelve_bit_grey_is_read_on_its_own_scale(capsys, tmp_path):
    # Pillow hands 12-bit samples over as they are (0..4095): read as 16-bit ones, the
    # scan would look nearly black and be refused, or stretched into a step.
    eight = FADED[:, :, 1]
    (tmp_path / "in").mkdir()
    twelve = _write_twelve_bits(tmp_path / "in" / "scan12.tif", np.round(eight * (4095 / 255)).astype(np.uint16))
    tifffile.imwrite(tmp_path / "in" / "scan8.tif", eight, photometric="minisblack", metadata=None)

    rc, out, err = run(capsys, tmp_path / "in", "-o", tmp_path / "out", "-v")

    assert rc == 0 and counts(out)["fixed"] == 2, err
    points = [line.split(": ", 2)[2] for line in err.splitlines() if line.startswith("fixed: ")]
    assert len(points) == 2 and points[0].split(" (")[0] == points[1].split(" (")[0], points
    assert f"fixed: {twelve}: " in err and "12-bit grey reduced to 8 bits, each value x 255 / 4095 rounded" in err
    assert np.array_equal(tifffile.imread(tmp_path / "out" / "scan12.tif"), tifffile.imread(tmp_path / "out" / "scan8.tif"))


@pytest.mark.parametrize(
    ("planes", "photometric", "extras", "samples_after"),
    [
        ([FADED], "rgb", (0,), 3),
        ([FADED[:, :, 1:2]], "minisblack", (0,), 1),
        ([FADED, OPAQUE16[..., None].astype(np.uint8)], "rgb", (2, 0), 4),
    ],
    ids=["RGB and one more", "grey and one more", "RGBA and one more"],
)
def test_an_extra_sample_pillow_does_not_read_is_told_when_the_file_is_written_again(
    capsys, tmp_path, planes, photometric, extras, samples_after
):
    pad = np.full(FADED.shape[:2] + (1,), 7, np.uint8)
    source = _write(tmp_path / "scan.tif", np.dstack([*planes, pad]), photometric=photometric, extrasamples=extras)

    rc, out, err = run(capsys, source, "-o", tmp_path / "out", "-v")

    skip_where_pillow_cannot_open(source, rc, err, tmp_path / "out" / "scan.tif")
    assert rc == 0 and counts(out)["fixed"] == 1, err
    assert "dropped 1 extra sample(s) per pixel that Pillow does not read" in err
    with tifffile.TiffFile(tmp_path / "out" / "scan.tif") as tif:
        assert tif.pages.first.samplesperpixel == samples_after


def test_in_place_never_replaces_deeper_samples_with_eight_bit_ones(capsys, tmp_path, monkeypatch):
    # A 16-bit file that the 16-bit path leaves to Pillow, which reads it at 8 bits.
    source = _write(tmp_path / "grey.tif", GREY16, photometric="minisblack")
    monkeypatch.setattr(deep, "sniff", lambda path: None)
    before = digest(source)
    rc, out, err = run(capsys, source, "--in-place")
    assert rc == 1 and counts(out)["failed"] == 1
    assert "--in-place would replace samples of more than 8 bits with 8-bit ones" in err
    assert digest(source) == before
    rc, out, _ = run(capsys, source, "-o", tmp_path / "out")  # elsewhere, the 8-bit copy is made
    assert rc == 0 and counts(out)["fixed"] == 1


def test_a_master_that_fails_one_read_fails_instead_of_going_the_eight_bit_way(capsys, tmp_path, monkeypatch):
    source = _write(tmp_path / "master.tif", np.dstack([GREY16 + 2056, GREY16, GREY16 - 2056]), photometric="rgb")
    before = digest(source)
    real = deep.open_regular
    calls = []

    def flaky(path):
        calls.append(path)
        if len(calls) == 1:
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        return real(path)

    monkeypatch.setattr(deep, "open_regular", flaky)
    rc, out, err = run(capsys, source, "--in-place", "-j", "1")
    assert rc == 1 and counts(out)["failed"] == 1
    assert "cannot read image: Input/output error" in err
    assert digest(source) == before


def test_a_master_replaced_by_a_pipe_after_planning_fails_without_waiting(tmp_path):
    from varnelle_cli.batch import process
    from varnelle_cli.planning import Job
    from varnelle_cli.reporting import Outcome

    pipe = tmp_path / "scan.tif"
    os.mkfifo(pipe)
    result = process(Job(pipe, tmp_path / "out.tif"), {})  # would block in open() if it waited
    assert result.outcome is Outcome.FAILED
    assert "not a regular file" in (result.message or "")


def test_max_pixels_is_applied_before_a_master_is_decoded(capsys, tmp_path):
    # 4096 x 4096 grey with alpha (which Pillow cannot open) in a few kilobytes of tiles.
    tile = np.full((256, 256, 2), 1000, np.uint16)
    source = tmp_path / "bomb.tif"
    tifffile.imwrite(
        source, (tile for _ in range(256)), shape=(4096, 4096, 2), dtype=np.uint16, tile=(256, 256),
        photometric="minisblack", extrasamples=(2,), compression="zlib", metadata=None,
    )
    assert source.stat().st_size < 1 << 20
    rc, out, err = run(capsys, source, "-o", tmp_path / "out", "--max-pixels", "1000")
    assert rc == 1 and counts(out)["failed"] == 1
    assert "4096 x 4096 = 16777216 pixels, more than --max-pixels" in err


@pytest.mark.parametrize("alpha", [False, True])
def test_sixteen_bit_min_is_white_is_fixed_as_the_picture_it_shows(capsys, tmp_path, alpha):
    def layers(grey):
        return np.dstack([grey, OPAQUE16]) if alpha else grey

    extra = {"extrasamples": (2,)} if alpha else {}
    (tmp_path / "in").mkdir()
    _write(tmp_path / "in" / "black.tif", layers(GREY16), photometric="minisblack", **extra)
    _write(tmp_path / "in" / "white.tif", layers(65535 - GREY16), photometric="miniswhite", **extra)
    rc, out, _ = run(capsys, tmp_path / "in", "-o", tmp_path / "out")
    assert rc == 0 and counts(out)["fixed"] == 2
    with tifffile.TiffFile(tmp_path / "out" / "white.tif") as tif:
        assert tif.pages.first.photometric == tifffile.PHOTOMETRIC.MINISWHITE
        written = tif.asarray()
    expected = tifffile.imread(tmp_path / "out" / "black.tif")
    if alpha:
        assert np.array_equal(written[..., 1], OPAQUE16)
        written, expected = written[..., 0], expected[..., 0]
    assert np.array_equal(65535 - written, expected)
