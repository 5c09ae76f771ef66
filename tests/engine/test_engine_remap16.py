"""16-bit grey remap: the 8-bit steps on v / 65535, bit-exact against the slow model."""

import numpy as np
import pytest

import reference as ref
import reference16 as ref16

KERNELS = ["reference", "tables", "avx2", "default"]

FULL = ((0, 0, 0), (255, 255, 255))
MID = ((50, 50, 50), (200, 200, 200))
STEP_100 = ((100, 100, 100), (100, 100, 100))
MIXED = ((100, 20, 30), (100, 220, 230))
CAST = ((31, 24, 40), (229, 214, 251))
POINTS = [FULL, MID, STEP_100, MIXED, CAST]


def run(probe, kernel, img, points):
    out = np.ascontiguousarray(img, dtype=np.uint16).copy()
    if not probe.remap16_inplace(kernel, out, list(points[0]), list(points[1])):
        pytest.skip(f"the {kernel} kernel does not run on this processor")
    return out


def one(probe, kernel, pixel, points):
    out = run(probe, kernel, np.array([[pixel]], dtype=np.uint16), points)
    assert out[0, 0, 0] == out[0, 0, 1] == out[0, 0, 2]
    return int(out[0, 0, 0])


def edge_values(points):
    """Sample values where the stretch turns: the ends, and each point's 16-bit neighbours."""
    values = {0, 1, 2, 127, 128, 256, 257, 258, 32767, 32768, 65279, 65534, 65535}
    for p in (*points[0], *points[1]):
        for d in (-2, -1, 0, 1, 2, 128, 129):
            values.add(min(max(p * 257 + d, 0), 65535))
    return sorted(values)


# Hand-checked figures: full range, primaries and white; the step of a one-peak channel.
@pytest.mark.parametrize(
    "points, pixel, grey",
    [
        (FULL, (65535, 0, 0), 19595),
        (FULL, (0, 65535, 0), 38469),
        (FULL, (0, 0, 65535), 7471),
        (FULL, (65535, 65535, 65535), 65535),
        (FULL, (0, 0, 0), 0),
        (MID, (50 * 257, 50 * 257, 50 * 257), 0),
        (MID, (200 * 257, 200 * 257, 200 * 257), 65535),
        # half way: y = 0.5 x (weights summing to 0.99999994), z = 32767.498
        (MID, (125 * 257, 125 * 257, 125 * 257), 32767),
        (STEP_100, (100 * 257, 100 * 257, 100 * 257), 0),
        (STEP_100, (100 * 257 + 1, 100 * 257 + 1, 100 * 257 + 1), 65535),
    ],
)
@pytest.mark.parametrize("kernel", KERNELS)
def test_known_values(probe, kernel, points, pixel, grey):
    assert ref16.grey16(pixel, ref16.constants(*points)) == grey
    assert one(probe, kernel, pixel, points) == grey


@pytest.mark.parametrize("points", POINTS, ids=["full", "mid", "step", "mixed", "cast"])
@pytest.mark.parametrize("kernel", KERNELS)
def test_edge_values_per_channel_match_the_model(probe, kernel, points):
    consts = ref16.constants(*points)
    values = edge_values(points)
    # Each channel walks the table on its own, the others held at a mid value, then all together.
    pixels = [(v, 30000, 30000) for v in values] + [(30000, v, 30000) for v in values]
    pixels += [(30000, 30000, v) for v in values] + [(v, v, v) for v in values]
    img = np.array(pixels, dtype=np.uint16).reshape(1, -1, 3)
    out = run(probe, kernel, img, points)
    expected = [ref16.grey16(p, consts) for p in pixels]
    assert out[0, :, 0].tolist() == expected
    assert (out[..., 0] == out[..., 1]).all() and (out[..., 1] == out[..., 2]).all()


@pytest.mark.parametrize("points", [MID, CAST], ids=["mid", "cast"])
def test_every_grey_value_matches_the_model(probe, points):
    v = np.arange(65536, dtype=np.uint16)
    img = np.repeat(v[None, :, None], 3, axis=2)
    consts = ref16.constants(*points)
    expected = [ref16.grey16((x, x, x), consts) for x in range(65536)]
    for kernel in ("tables", "avx2", "default"):
        assert run(probe, kernel, img, points)[0, :, 0].tolist() == expected


@pytest.mark.parametrize("seed", range(4))
def test_random_images_match_the_model(probe, seed):
    rng = np.random.default_rng(seed)
    black = rng.integers(0, 200, 3)
    white = black + rng.integers(0, 56, 3)
    points = (tuple(int(b) for b in black), tuple(int(w) for w in white))
    # 256 x 256: enough pixels for the portable dispatch to take the tables.
    img = rng.integers(0, 65536, (256, 256, 3), dtype=np.uint16)
    img[:64] = img[:64, :, :1]  # a band of grey pixels, which the tables kernel takes whole
    expected = ref16.remap16(img, *points)
    for kernel in KERNELS:
        assert np.array_equal(run(probe, kernel, img, points), expected), kernel


def test_widened_8_bit_image_agrees_with_the_8_bit_remap(probe):
    """For X and X x 257 the results agree to one 8-bit level, and differ only at near-halves."""
    rng = np.random.default_rng(7)
    x = rng.integers(0, 256, (64, 64, 3), dtype=np.uint8)
    x[0, :, :] = np.arange(64)[:, None] * 4  # grey pixels too
    for points in POINTS:
        eight = np.frombuffer(probe.remap_to_grey(x.tobytes(), list(points[0]), list(points[1])), np.uint8)
        eight = eight.reshape(x.shape)[..., 0].astype(int)
        wide = run(probe, "default", x.astype(np.uint16) * 257, points)[..., 0]
        back = (wide.astype(int) + 128) // 257
        diff = np.abs(back - eight)
        assert diff.max() <= 1
        consts = [ref.channel_constants(points[0][c], points[1][c]) for c in range(3)]
        for i, j in zip(*np.nonzero(diff)):
            px = [int(v) for v in x[i, j]]
            y = (ref.stretch(px[0], *consts[0]) * ref.W_RED + ref.stretch(px[1], *consts[1]) * ref.W_GREEN) + (
                ref.stretch(px[2], *consts[2]) * ref.W_BLUE
            )
            frac = float(y * ref.SCALE) % 1.0
            assert abs(frac - 0.5) < 0.005, (px, frac)


def test_smooth_gradient_keeps_thousands_of_levels(probe):
    ramp = np.linspace(40 * 257, 215 * 257, 4096 * 16).astype(np.uint16).reshape(16, 4096)
    img = np.dstack([ramp, ramp, ramp])
    wide = run(probe, "default", img, ((40, 40, 40), (215, 215, 215)))
    levels = len(np.unique(wide[..., 0]))
    assert levels > 40000


@pytest.mark.parametrize("shape", [(1, 1), (1, 7), (1, 9), (3, 5), (37, 29)])
@pytest.mark.parametrize("kernel", KERNELS)
def test_sizes_around_the_vector_width(probe, kernel, shape):
    """Pixel counts below, at and off a multiple of eight: the vector kernel's tail."""
    rng = np.random.default_rng(shape[0] * 100 + shape[1])
    img = rng.integers(0, 65536, (*shape, 3), dtype=np.uint16)
    assert np.array_equal(run(probe, kernel, img, CAST), ref16.remap16(img, *CAST))


@pytest.mark.parametrize("kernel", KERNELS)
def test_grey_blocks_broken_by_one_sample(probe, kernel):
    """A large grey image (the grey fast paths are on) where single samples break the greyness:
    at each place within a block of eight pixels, in each channel, and in the last block."""
    rng = np.random.default_rng(11)
    g = rng.integers(0, 65536, (256, 264, 1), dtype=np.uint16)
    img = np.repeat(g, 3, axis=2)
    flat = img.reshape(-1, 3)
    for k in range(24):  # pixel k // 3 of block k, channel k % 3
        flat[8 * k + k // 3, k % 3] ^= 1
    flat[-1, 2] ^= 1  # the last pixel of the last block
    flat[-9, 0] ^= 1  # and of the block before it
    assert np.array_equal(run(probe, kernel, img, CAST), ref16.remap16(img, *CAST))


# The vector kernel goes through pairs of blocks of eight pixels, then one last block, then
# single pixels; grey pairs leave the colour loop for a faster way (one stretch for three
# channels when they share their points), and from TABLE_PIXELS pixels on half of each grey
# pair comes from a table of results.
TABLE_PIXELS = 1 << 20
SHARED = ((37, 37, 37), (38, 38, 38))
SWEEP_POINTS = [FULL, MID, STEP_100, MIXED, CAST, SHARED, ((0, 254, 7), (1, 255, 250))]
SWEEP_IDS = ["full", "mid", "step", "mixed", "cast", "shared", "narrow"]


def test_division_free_scaling_is_exact_for_every_sample(probe):
    assert probe.remap16_scaled_mismatches() == []


def test_one_addition_rounding_is_exact_for_every_float_up_to_65536(probe):
    assert probe.remap16_rounding_mismatches() == (0, [])


def model(img, points):
    """The slow model's result for any image: grey pixels through a table of all 65536 grey
    results, the others one model call per distinct pixel."""
    consts = ref16.constants(*points)
    flat = img.reshape(-1, 3)
    grey = np.array([ref16.grey16((v, v, v), consts) for v in range(65536)], dtype=np.uint16)
    out = grey[flat[:, 0]]
    colour = ~((flat[:, 0] == flat[:, 1]) & (flat[:, 1] == flat[:, 2]))
    if colour.any():
        pixels, inverse = np.unique(flat[colour], axis=0, return_inverse=True)
        values = np.array([ref16.grey16(tuple(int(x) for x in p), consts) for p in pixels], dtype=np.uint16)
        out[colour] = values[inverse.reshape(-1)]
    return np.repeat(out[:, None], 3, axis=1).reshape(img.shape)


_SWEEP_CACHE = {}


def sweep(points):
    """Every 16-bit value in each channel (the others at 30000), then every grey value: 2^18
    pixels, with the model's results (computed once per set of points)."""
    key = points
    if key not in _SWEEP_CACHE:
        v = np.arange(65536, dtype=np.uint16)
        parts = []
        for c in range(3):
            part = np.full((65536, 3), 30000, dtype=np.uint16)
            part[:, c] = v
            parts.append(part)
        parts.append(np.repeat(v[:, None], 3, axis=1))
        img = np.concatenate(parts).reshape(512, 512, 3)
        _SWEEP_CACHE[key] = (img, model(img, points))
    return _SWEEP_CACHE[key]


@pytest.mark.parametrize("points", SWEEP_POINTS, ids=SWEEP_IDS)
@pytest.mark.parametrize("kernel", KERNELS)
def test_every_value_of_each_channel_matches_the_model(probe, kernel, points):
    img, expected = sweep(points)
    out = run(probe, kernel, img, points)
    bad = np.nonzero(out[..., 0] != expected[..., 0])
    assert bad[0].size == 0, [(img[i, j].tolist(), int(out[i, j, 0]), int(expected[i, j, 0])) for i, j in zip(*bad)][:5]
    assert np.array_equal(out, expected)


def grey_of_every_value(pixels, seed):
    """A grey image of `pixels` pixels (one row) holding every 16-bit value, shuffled."""
    rng = np.random.default_rng(seed)
    v = np.resize(rng.permutation(65536).astype(np.uint16), pixels)
    return np.repeat(v[None, :, None], 3, axis=2)


@pytest.mark.parametrize("points", [SHARED, MID, CAST, MIXED], ids=["shared", "mid", "cast", "mixed"])
@pytest.mark.parametrize("kernel", ["avx2", "default", "tables"])
def test_large_grey_image_takes_the_table_and_matches_the_model(probe, kernel, points):
    img = grey_of_every_value(TABLE_PIXELS + 16 * 7 + 8 + 3, seed=5)  # pairs, a last block, 3 pixels
    assert np.array_equal(run(probe, kernel, img, points), model(img, points))


@pytest.mark.parametrize("pixels", [TABLE_PIXELS - 1, TABLE_PIXELS, TABLE_PIXELS + 1])
@pytest.mark.parametrize("points", [SHARED, CAST], ids=["shared", "cast"])
def test_sizes_at_the_table_threshold(probe, pixels, points):
    """Just below the size that builds the table and from it on: grey runs broken by colour."""
    img = grey_of_every_value(pixels, seed=pixels)
    flat = img.reshape(-1, 3)
    flat[::1001, 1] ^= 0x0101  # a colour pixel now and then
    expected = model(img, points)
    for kernel in ("avx2", "default"):
        assert np.array_equal(run(probe, kernel, img, points), expected), kernel


@pytest.mark.parametrize("points", [SHARED, MID, CAST], ids=["shared", "mid", "cast"])
def test_grey_and_colour_runs_of_every_length_alternate(probe, points):
    """Grey runs of 1 to 40 pixels between colour runs of 1 to 40, at every offset from the
    pairs of blocks, in an image large enough for the table: each switch between the loops."""
    rng = np.random.default_rng(13)
    pixels = TABLE_PIXELS + 77
    img = rng.integers(0, 65536, (1, pixels, 3), dtype=np.uint16)
    flat = img.reshape(-1, 3)
    i, k = 0, 0
    while i < pixels:
        grey_run, colour_run = 1 + k % 40, 1 + (k * 7) % 40
        flat[i : i + grey_run, 1] = flat[i : i + grey_run, 0]
        flat[i : i + grey_run, 2] = flat[i : i + grey_run, 0]
        i += grey_run + colour_run
        k += 1
    expected = model(img, points)
    for kernel in ("avx2", "default"):
        assert np.array_equal(run(probe, kernel, img, points), expected), kernel


@pytest.mark.parametrize("pixels", [15, 16, 17, 23, 24, 25, 31, 32, 33, 47, 48, 49])
@pytest.mark.parametrize("content", ["grey", "colour", "grey then colour"])
@pytest.mark.parametrize("points", [SHARED, CAST], ids=["shared", "cast"])
@pytest.mark.parametrize("kernel", KERNELS)
def test_sizes_around_the_pair_of_blocks(probe, kernel, points, content, pixels):
    rng = np.random.default_rng(pixels)
    img = rng.integers(0, 65536, (1, pixels, 3), dtype=np.uint16)
    if content != "colour":
        end = pixels if content == "grey" else pixels // 2
        img[0, :end, 1:] = img[0, :end, :1]
    assert np.array_equal(run(probe, kernel, img, points), ref16.remap16(img, *points))
