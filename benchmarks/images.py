"""Synthetic but realistic test images for the benchmark.

Three kinds, all (H, W, 3) uint8 and reproducible from a seed:

- ``cast``: a scanned black-and-white photograph with a warm colour cast and
  independent sensor noise in each channel (remapped by the level fix);
- ``grey``: the same kind of scan saved as RGB with R = G = B in every pixel,
  as many scanners do (remapped);
- ``colour``: a colour photograph (sky, foliage, a red object, skin tones),
  which the level fix leaves unchanged.
"""

from __future__ import annotations

import numpy as np

KINDS = ("cast", "grey", "colour")

# Megapixels -> (height, width), 3:2 like most camera sensors and scans.
SIZES = {
    1: (816, 1224),
    12: (2832, 4248),
    24: (4000, 6000),
}


def size_for(megapixels: float) -> tuple[int, int]:
    if megapixels in SIZES:
        return SIZES[megapixels]
    h = int(round((megapixels * 1e6 / 1.5) ** 0.5))
    return h, int(round(h * 1.5))


def _smooth_field(h: int, w: int, cell: int, rng: np.random.Generator) -> np.ndarray:
    """Random values on a coarse grid, bilinearly upsampled to (h, w) float32 in [0, 1]."""
    gh, gw = h // cell + 2, w // cell + 2
    grid = rng.random((gh, gw), dtype=np.float32)
    xs = np.linspace(0, gw - 1.001, w, dtype=np.float32)
    x0 = xs.astype(np.intp)
    fx = xs - x0
    rows = grid[:, x0] * (1 - fx) + grid[:, x0 + 1] * fx  # (gh, w)
    ys = np.linspace(0, gh - 1.001, h, dtype=np.float32)
    y0 = ys.astype(np.intp)
    fy = (ys - y0)[:, None]
    return rows[y0] * (1 - fy) + rows[y0 + 1] * fy


def _luminance(h: int, w: int, rng: np.random.Generator) -> np.ndarray:
    """Tones of a black-and-white print: deep shadows, bright paper, some midtones."""
    f = 0.65 * _smooth_field(h, w, 96, rng) + 0.35 * _smooth_field(h, w, 17, rng)
    # A steep tone curve pushes most of the picture into two modes.
    k = np.clip((f - 0.5) * 5.0 + 0.5, 0.0, 1.0)
    k = k * k * (3 - 2 * k)
    vignette = np.linspace(-1, 1, w, dtype=np.float32) ** 2
    return 42.0 + 165.0 * k - 10.0 * vignette  # float32, about 32..207


def _to_u8(x: np.ndarray) -> np.ndarray:
    return np.clip(np.rint(x), 0, 255).astype(np.uint8)


def make_image(kind: str, megapixels: float, seed: int = 0) -> np.ndarray:
    h, w = size_for(megapixels)
    rng = np.random.default_rng(seed)
    out = np.empty((h, w, 3), dtype=np.uint8)
    if kind == "grey":
        lum = _luminance(h, w, rng)
        lum += 4.0 * rng.standard_normal((h, w), dtype=np.float32)
        g = _to_u8(lum)
        out[...] = g[..., None]
    elif kind == "cast":
        lum = _luminance(h, w, rng)
        # Warm, slightly faded paper; each channel has its own sensor noise.
        gains = (0.93, 0.97, 0.84)
        offsets = (17.0, 7.0, 3.0)
        sigmas = (3.5, 3.0, 4.5)
        for c in range(3):
            ch = lum * gains[c] + offsets[c]
            ch += sigmas[c] * rng.standard_normal((h, w), dtype=np.float32)
            out[..., c] = _to_u8(ch)
    elif kind == "colour":
        # A country view: sky above the horizon, then a field, a red barn, a
        # dirt road and a patch of skin in the foreground.
        y = np.linspace(0, 1, h, dtype=np.float32)[:, None]
        horizon = 0.38 + 0.06 * (_smooth_field(1, w, 200, rng)[0] - 0.5)
        tex = _smooth_field(h, w, 9, rng) - 0.5
        for c, (sky_rgb, field_rgb) in enumerate(((100, 80), (150, 125), (230, 45))):
            sky = sky_rgb + 25.0 * (y - 0.2)
            field = field_rgb + 50.0 * tex
            ch = np.where(y < horizon, sky, field).astype(np.float32)
            out[..., c] = _to_u8(ch + 3.0 * rng.standard_normal((h, w), dtype=np.float32))
        patches = (
            ((0.45, 0.80, 0.08, 0.40), (196, 38, 42)),  # barn
            ((0.82, 1.00, 0.00, 1.00), (150, 118, 84)),  # road
            ((0.50, 0.75, 0.62, 0.80), (226, 176, 146)),  # skin
        )
        for (y0, y1, x0, x1), rgb in patches:
            r0, r1, c0, c1 = int(y0 * h), int(y1 * h), int(x0 * w), int(x1 * w)
            out[r0:r1, c0:c1] = _to_u8(
                np.array(rgb, np.float32)
                + 5.0 * rng.standard_normal((r1 - r0, c1 - c0, 3), dtype=np.float32)
            )
    else:
        raise ValueError(f"unknown image kind {kind!r}")
    return out


def make_small(kind: str, side: int = 64, seed: int = 7) -> np.ndarray:
    """A C-contiguous (side, side, 3) crop of a generated 3:2 image of that height."""
    img = make_image(kind, side * round(side * 1.5) / 1e6, seed=seed)[:side, :side].copy()
    if img.shape != (side, side, 3):
        raise AssertionError(f"small {kind} image came out {img.shape}, not ({side}, {side}, 3)")
    return img


def check_small_verdicts(small: dict[str, np.ndarray], monochrome) -> None:
    """Fails unless the small images get the verdicts their benchmark labels say."""
    for kind, img in small.items():
        unchanged = np.array_equal(monochrome(img), img)
        if unchanged != (kind == "colour"):
            raise AssertionError(f"small {kind} image {img.shape}: {'unchanged' if unchanged else 'remapped'}")


def with_room_after(img: np.ndarray) -> np.ndarray:
    """`img` copied 64 bytes into a buffer of its own with 256 bytes to spare after it.

    A result that malloc places right after an input of a multiple of 4 KiB (a 64 x 64
    image) begins 16 bytes past it modulo a page, where glibc's memcpy runs many times
    slower on AMD Zen 3; np.copy would then time that case and not a copy.
    """
    return _placed(img, 64)


def _placed(img: np.ndarray, offset: int) -> np.ndarray:
    buffer = np.empty(img.nbytes + offset + 256, np.uint8)
    out = buffer[offset:offset + img.nbytes].reshape(img.shape)
    out[...] = img
    return out


# Where glibc's memcpy is slow: the destination 1 to 31 bytes past the source, modulo a
# page; 63 is the margin the module's own copy keeps too.
SLOW_COPY_DISTANCES = range(1, 64)


def np_copy_distance(img: np.ndarray) -> int:
    """How far past `img` np.copy's result begins, modulo 4 KiB (where malloc put it)."""
    result = np.copy(img)
    return (result.ctypes.data - img.ctypes.data) % 4096


def placed_for_np_copy(img: np.ndarray, tries: int = 16) -> tuple[np.ndarray, list[np.ndarray]]:
    """`img` in a buffer placed so that np.copy's result lies outside the slow distances.

    Where malloc puts a result depends on the heap, not on the array alone, so
    with_room_after cannot promise this. Returns the array and the buffers tried before it,
    which the caller keeps alive so that the heap stays as it was when the place was checked.
    """
    tried = []
    for k in range(tries):
        out = _placed(img, 64 + 128 * k)
        if all(np_copy_distance(out) not in SLOW_COPY_DISTANCES for _ in range(3)):
            return out, tried
        tried.append(out)
    raise AssertionError(f"np.copy's result fell in the slow copy case for {tries} placements")
