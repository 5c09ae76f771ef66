"""The benchmark's NumPy and OpenCV baselines give the same bytes as the module.

The benchmark times them only after the same check on its large images; here
small images cover the decision paths, the float32 rounding ties and odd input
layouts quickly.
"""

import sys
from pathlib import Path

import numpy as np
import pytest

from helpers import groups
from varnelle import monochrome

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "benchmarks"))

import images  # noqa: E402
import numpy_impl  # noqa: E402


@pytest.fixture(params=["numpy", "numpy threaded", "opencv"])
def impl(request):
    if request.param == "numpy":
        return numpy_impl.monochrome
    if request.param == "numpy threaded":
        return lambda img, **kw: numpy_impl.monochrome_threaded(img, threads=3, **kw)
    pytest.importorskip("cv2", reason="OpenCV (opencv-python-headless) is not installed")
    import opencv_impl

    return opencv_impl.monochrome


def spread(img, width=40):
    """The same pixels folded into rows, so that the image has more than one row."""
    flat = img.reshape(-1, 3)
    n = flat.shape[0] // width * width
    return np.ascontiguousarray(flat[:n].reshape(-1, width, 3))


# Pixels whose grey value is exactly halfway between two bytes when the black
# points are 0 and the white points 255: they must round up.
TIES = [((0, 0, 250), 29), ((0, 4, 168), 22), ((0, 8, 86), 15)]

RNG = np.random.default_rng(4242)

CASES = {
    "two tones": (groups((500, (40, 40, 40)), (500, (200, 200, 200))), {}),
    "two tones with a cast": (groups((500, (40, 45, 50)), (500, (200, 180, 160))), {}),
    "unequal dark masses": (groups((500, (40, 40, 200)), (500, (200, 200, 200))), {}),
    "three peaks": (
        groups((400, (40, 40, 40)), (300, (120, 120, 120)), (300, (200, 200, 200))),
        {},
    ),
    "uniform grey": (groups((1000, (90, 90, 90))), {}),
    "spike at 1": (groups((1000, (1, 1, 1))), {}),
    "spike at 254": (groups((1000, (254, 254, 254))), {}),
    "one pixel": (groups((1, (10, 20, 30))), {}),
    "one pixel, no smoothing": (groups((1, (10, 20, 30))), {"blur_n": 0}),
    "ties": (
        groups((500, (0, 0, 0)), (500, (255, 255, 255)), *((1, px) for px, _ in TIES)),
        {},
    ),
    "gradient, two peaks": (
        spread(
            groups(
                (600, (30, 34, 28)),
                *((6, (v, v + 3, v - 2)) for v in range(40, 190)),
                (700, (200, 204, 190)),
            )
        ),
        {},
    ),
    "noise, one peak per channel, any masses pass": (
        RNG.integers(0, 256, (30, 40, 3), dtype=np.uint8),
        {"percentage": 3.0, "blur_n": 1, "min_prominence": 0.0, "min_distance": 255},
    ),
    "narrow window, a peak too close to a stronger one": (
        spread(groups((300, (60, 60, 60)), (200, (70, 70, 70)), (500, (180, 180, 180)))),
        {"window_radius": 1, "min_prominence": 0.0, "min_distance": 20, "blur_n": 0},
    ),
    "empty": (np.empty((0, 7, 3), dtype=np.uint8), {}),
}
for _kind in images.KINDS:
    for _seed in (1, 2):
        CASES[f"{_kind} scan, seed {_seed}"] = (images.make_image(_kind, 0.03, seed=_seed), {})


@pytest.mark.parametrize("name", list(CASES))
def test_same_bytes_as_module(impl, name):
    img, kwargs = CASES[name]
    expected = monochrome(img, **kwargs)
    got = impl(img, **kwargs)
    assert got.shape == expected.shape and got.dtype == np.uint8
    assert np.array_equal(got, expected)
    assert got.flags.c_contiguous and not np.shares_memory(got, img)


@pytest.mark.parametrize(
    "layout",
    [
        lambda a: np.asfortranarray(a),
        lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
        lambda a: np.pad(a, ((0, 0), (0, 3), (0, 0)))[:, :-3],
    ],
    ids=["fortran", "reversed", "padded rows"],
)
def test_input_layout_does_not_matter(impl, layout):
    img = images.make_image("cast", 0.02, seed=5)
    view = layout(img)
    assert np.array_equal(view, img) and not view.flags.c_contiguous
    assert np.array_equal(impl(view), monochrome(img))


def test_tie_pixels_round_up():
    """The tie probes really are halfway cases, and the module rounds them up."""
    tables = numpy_impl.grey_tables([0, 0, 0], [255, 255, 255])
    out = monochrome(CASES["ties"][0])[0, -len(TIES):, 0]
    for (pixel, byte), got in zip(TIES, out):
        y = (tables[0][pixel[0]] + tables[1][pixel[1]]) + tables[2][pixel[2]]
        assert y * numpy_impl.SCALE == np.float32(byte - 0.5)
        assert got == byte


@pytest.mark.parametrize("make", [lambda k: images.make_image(k, 0.05, seed=3), images.make_small],
                         ids=["0.05 MP", "64 x 64"])
def test_test_images_take_the_intended_path(make):
    """Scans are remapped and the colour photograph is not: else the benchmark times the wrong path."""
    for kind, remapped in (("cast", True), ("grey", True), ("colour", False)):
        img = make(kind)
        assert (not np.array_equal(monochrome(img), img)) == remapped, kind


def test_small_images_are_what_the_benchmark_calls_them():
    """The per-call figures are labelled 64 x 64: a crop of a shorter picture would be fewer pixels."""
    for kind in images.KINDS:
        img = images.make_small(kind)
        assert img.shape == (64, 64, 3) and img.flags.c_contiguous, kind
    with pytest.raises(AssertionError, match="unchanged"):
        images.check_small_verdicts({"cast": images.make_small("colour")}, monochrome)


def test_np_copy_baseline_is_placed_outside_the_slow_copy_case():
    """The small-call baseline must time a copy, not glibc's slow case of a result just past its source."""
    img = images.make_small("colour")
    placed, _kept = images.placed_for_np_copy(img)
    assert np.array_equal(placed, img)
    assert all(images.np_copy_distance(placed) not in images.SLOW_COPY_DISTANCES for _ in range(5))


def test_opencv_counts_stay_exact_above_float32_range():
    """calcHist counts in float32; a bin past 2**24 must still be counted exactly."""
    pytest.importorskip("cv2", reason="OpenCV (opencv-python-headless) is not installed")
    import opencv_impl

    n = (1 << 24) + 3  # not representable in float32
    img = np.empty((1, n, 3), dtype=np.uint8)
    img[..., 0], img[..., 1], img[..., 2] = 7, 8, 9
    img[0, :2] = (1, 2, 3)
    hists = opencv_impl.count_channels(img)
    assert hists[0][7] == n - 2 and hists[1][8] == n - 2 and hists[2][9] == n - 2
    assert hists[0][1] == 2 and hists.sum() == 3 * n
