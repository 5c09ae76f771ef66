"""Decoded pixels into arrays: the engine's packed copy, and the loader's use of it on
real files (JPEG, TIFF, PNG) large enough to span several of Pillow's memory blocks."""

from __future__ import annotations

import re
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from PIL import Image

from varnelle_cli import _engine, images

RNG = np.random.default_rng(20261219)


def _layouts():
    base = RNG.integers(0, 256, (5, 13, 3), dtype=np.uint8)
    rgba = np.full((5, 13, 4), 200, np.uint8)
    rgba[..., :3] = base
    return {
        "c-order": base,
        "four-byte pixels": rgba[..., :3],
        "four-byte pixels, rows reversed": rgba[::-1, :, :3][::-1],
        "four-byte pixels, columns reversed": rgba[:, ::-1, :3][:, ::-1],
        "fortran": np.asfortranarray(base),
        "channels reversed": base[..., ::-1].copy()[..., ::-1],
        "one column": rgba[:, :1, :3],
        "empty": rgba[:0, :, :3],
    }


@pytest.mark.parametrize("name", list(_layouts()))
def test_packed_is_a_c_ordered_copy_of_any_layout(name):
    img = _layouts()[name]
    out = _engine.packed(img)
    assert out.shape == img.shape and out.dtype == np.uint8
    assert out.flags.c_contiguous and out.flags.writeable
    assert np.array_equal(out, img)
    assert not np.shares_memory(out, img)


def test_packed_result_outlives_its_source():
    rgba = RNG.integers(0, 256, (64, 257, 4), dtype=np.uint8)
    expected = rgba[..., :3].copy()
    out = _engine.packed(rgba[..., :3])
    del rgba
    assert np.array_equal(out, expected)
    assert sys.getrefcount(out) == 2


@pytest.mark.parametrize(
    ("img", "error", "message"),
    [
        (b"bytes", TypeError, "img must be a numpy.ndarray, not bytes"),
        (np.zeros((4, 4, 4), np.uint8), ValueError, "img must be an (H, W, 3) uint8 array"),
        (np.zeros((4, 4, 3), np.uint16), ValueError, "img must be an (H, W, 3) uint8 array"),
        (np.zeros((4, 12), np.uint8), ValueError, "img must be an (H, W, 3) uint8 array"),
    ],
)
def test_packed_refuses_what_is_not_an_rgb8_image(img, error, message):
    with pytest.raises(error, match=re.escape(message)):
        _engine.packed(img)


# 2500 x 2500 RGB: 25 MB as Pillow stores it, more than its default 16 MiB block.
SIDE = 2500


@pytest.fixture(scope="module")
def photo() -> np.ndarray:
    y, x = np.mgrid[0:SIDE, 0:SIDE]
    img = np.stack([(x * 7 + y) % 256, (y * 3) % 256, (x ^ y) % 256], axis=-1).astype(np.uint8)
    img[::97] = RNG.integers(0, 256, img[::97].shape, dtype=np.uint8)
    return img


@pytest.mark.parametrize(
    ("suffix", "options"),
    [(".jpg", {"quality": 90}), (".tif", {"compression": "tiff_lzw"}), (".png", {}), (".tif", {})],
    ids=["jpeg", "lzw tiff", "png", "plain tiff"],
)
def test_loaded_rgb_pixels_are_pillows_and_pillow_is_left_as_it_was(tmp_path, photo, suffix, options):
    path = tmp_path / f"photo{suffix}"
    Image.fromarray(photo).save(path, **options)
    block_size = Image.core.get_block_size()
    loaded = images.load_image(path)
    with Image.open(path) as im:
        expected = np.asarray(im.convert("RGB"))
    assert loaded.rgb.flags.c_contiguous and loaded.rgb.dtype == np.uint8
    assert np.array_equal(loaded.rgb, expected)
    assert Image.core.get_block_size() == block_size


def test_decoded_image_is_seen_in_place_only_in_one_block(tmp_path, photo):
    path = tmp_path / "photo.png"
    Image.fromarray(photo).save(path)
    with Image.open(path) as im:
        im.load()
        assert images._rgbx_view(im) is None  # several blocks: the loader falls back
    with Image.open(path) as im, images._one_block():
        im.load()
        view = images._rgbx_view(im)
        assert view is not None and view.shape == (SIDE, SIDE, 4)
        assert np.array_equal(view[..., :3], photo)


def test_loader_without_the_arrow_export_gives_the_same_pixels(tmp_path, photo, monkeypatch):
    path = tmp_path / "photo.png"
    Image.fromarray(photo).save(path)
    monkeypatch.setitem(sys.modules, "nanoarrow", None)  # import fails, as without the package
    with Image.open(path) as im, images._one_block():
        im.load()
        assert images._rgbx_view(im) is None
    assert np.array_equal(images.load_image(path).rgb, photo)


def test_threads_loading_at_once_leave_pillows_block_size_as_it_was(tmp_path, photo):
    path = tmp_path / "photo.jpg"
    Image.fromarray(photo).save(path, quality=90)
    block_size = Image.core.get_block_size()
    with Image.open(path) as im:
        expected = np.asarray(im)
    with ThreadPoolExecutor(4) as pool:
        loaded = list(pool.map(lambda _: images.load_image(path), range(12)))
    assert all(np.array_equal(one.rgb, expected) for one in loaded)
    assert Image.core.get_block_size() == block_size
