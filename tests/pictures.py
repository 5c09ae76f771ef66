"""Real pictures for the guard tests, and made document scans.

The photographs and scans are scikit-image's sample data that ship inside its
wheel (nothing is downloaded). Each grey one also comes faded like an old print
(black lifted, white lowered, a different amount per channel: a cast). The
document scans are made here: lines of text in ink on paper, with sensor
noise, some with light falling off across the page, some with a cast.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
from PIL import Image, ImageDraw, ImageFont

COLOUR_PHOTOS = (
    "astronaut",
    "cat",
    "chelsea",
    "coffee",
    "colorwheel",
    "hubble_deep_field",
    "immunohistochemistry",
    "logo",
    "retina",
    "rocket",
)
GREY_PHOTOS = (
    "brick",
    "camera",
    "cell",
    "clock",
    "coins",
    "grass",
    "gravel",
    "microaneurysms",
    "moon",
    "page",
    "text",
)

# (black, white) per channel, red, green, blue: a warm cast, a cold cast, none.
CASTS = {
    "warm": ((40, 230), (34, 222), (26, 205)),
    "cold": ((22, 200), (30, 214), (42, 232)),
    "neutral": ((45, 215), (45, 215), (45, 215)),
}


def skimage_picture(name: str) -> np.ndarray:
    """An (H, W, 3) uint8 array of a scikit-image sample (grey ones in all three channels)."""
    from skimage import data

    img = np.asarray(getattr(data, name)())
    if img.ndim == 3 and img.shape[2] == 4:
        img = img[..., :3]
    if img.ndim == 2:
        img = np.repeat(img[..., None], 3, axis=2)
    return np.ascontiguousarray(img, dtype=np.uint8)


def as_grey(img: np.ndarray) -> np.ndarray:
    return img[..., 0] if img.ndim == 3 else img


def fade(grey: np.ndarray, cast: str, noise: float = 2.0, seed: int = 0) -> np.ndarray:
    """Grey 0..255 mapped onto each channel's (black, white), plus a little noise."""
    rng = np.random.default_rng(seed)
    g = as_grey(grey).astype(np.float64) / 255.0
    planes = [black + g * (white - black) for black, white in CASTS[cast]]
    out = np.stack(planes, axis=-1) + rng.normal(0.0, noise, g.shape + (3,))
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


WORDS = (
    "the archive holds letters minutes ledgers and notes of the parish council "
    "from eighteen ninety to nineteen fifty each page was scanned on a flatbed "
    "at three hundred dots per inch and stored as it came off the glass"
).split()


def document(
    *,
    seed: int,
    paper: tuple[int, int, int] = (232, 228, 214),
    ink: tuple[int, int, int] = (38, 36, 44),
    noise: float = 4.0,
    light_falloff: float = 0.0,
    size: tuple[int, int] = (480, 640),
    font_size: int = 22,
    blur: float = 0.5,
    stroke: int = 1,
) -> np.ndarray:
    """A made scan of a typed page: ink on paper, noise, optionally uneven light."""
    from PIL import ImageFilter

    rng = np.random.default_rng(seed)
    w, h = size
    page = Image.new("L", (w, h), 255)
    draw = ImageDraw.Draw(page)
    font = ImageFont.load_default(size=font_size)
    y = 30
    while y < h - 40:
        x = 30
        line = []
        while True:
            word = WORDS[int(rng.integers(len(WORDS)))]
            width = draw.textlength(word + " ", font=font)
            if x + width > w - 30:
                break
            line.append(word)
            x += width
        draw.text((30, y), " ".join(line), fill=0, font=font, stroke_width=stroke, stroke_fill=0)
        y += int(font_size * 1.5)
    if blur:
        page = page.filter(ImageFilter.GaussianBlur(blur))
    coverage = np.asarray(page, dtype=np.float64) / 255.0  # 1 paper, 0 ink
    paper_a = np.array(paper, dtype=np.float64)
    ink_a = np.array(ink, dtype=np.float64)
    img = ink_a + coverage[..., None] * (paper_a - ink_a)
    if light_falloff:
        yy, xx = np.mgrid[0:h, 0:w]
        fall = 1.0 - light_falloff * (xx / w * 0.7 + yy / h * 0.3)
        img = img * fall[..., None]
    img = img + rng.normal(0.0, noise, img.shape)
    return np.clip(np.rint(img), 0, 255).astype(np.uint8)


def flat(level: tuple[int, int, int], noise: float, seed: int, size: tuple[int, int] = (200, 160)) -> np.ndarray:
    rng = np.random.default_rng(seed)
    img = np.array(level, dtype=np.float64) + rng.normal(0.0, noise, (size[1], size[0], 3))
    return np.clip(np.rint(img), 0, 255).astype(np.uint8)


@dataclass(frozen=True)
class Case:
    name: str
    kind: str  # "colour", "grey", "flat", "document", "print"
    make: Callable[[], np.ndarray]


def colour_cases() -> list[Case]:
    return [Case(n, "colour", lambda n=n: skimage_picture(n)) for n in COLOUR_PHOTOS]


def grey_cases() -> list[Case]:
    out = [Case(n, "grey", lambda n=n: skimage_picture(n)) for n in GREY_PHOTOS]
    for cast in CASTS:
        out += [
            Case(f"{n}-faded-{cast}", "grey", lambda n=n, cast=cast: fade(skimage_picture(n), cast))
            for n in GREY_PHOTOS
        ]
    return out


def flat_cases() -> list[Case]:
    return [
        Case("blank-white", "flat", lambda: flat((255, 255, 255), 0.0, 0)),
        Case("blank-page", "flat", lambda: flat((236, 232, 220), 3.0, 1)),
        Case("blank-page-noisy", "flat", lambda: flat((210, 205, 190), 8.0, 2)),
        Case("mid-grey", "flat", lambda: flat((128, 128, 128), 0.0, 3)),
        Case("mid-grey-noisy", "flat", lambda: flat((120, 122, 125), 5.0, 4)),
        Case("black", "flat", lambda: flat((0, 0, 0), 0.0, 5)),
        Case("dark-frame", "flat", lambda: flat((14, 12, 16), 3.0, 6)),
    ]


# Paper and ink of the made scans: (paper, ink) per channel.
SCAN_TONES = {
    "clean": ((240, 240, 240), (20, 20, 20)),
    "faded": ((214, 214, 214), (70, 70, 70)),
    "warm": ((236, 226, 198), (52, 44, 36)),
    "cold": ((206, 216, 230), (40, 46, 60)),
    "yellowed": ((220, 204, 160), (86, 74, 60)),
}


def document_cases() -> list[Case]:
    out = []
    seed = 0
    for tone, (paper, ink) in SCAN_TONES.items():
        for noise, falloff in ((2.0, 0.0), (6.0, 0.0), (4.0, 0.15), (8.0, 0.25)):
            seed += 1
            name = f"scan-{tone}-noise{noise:g}" + (f"-falloff{falloff:g}" if falloff else "")
            out.append(
                Case(
                    name,
                    "document",
                    lambda s=seed, p=paper, i=ink, n=noise, f=falloff: document(
                        seed=s, paper=p, ink=i, noise=n, light_falloff=f
                    ),
                )
            )
    return out


def hopper() -> np.ndarray:
    from varnelle_cli.demo import bundled_photo

    return bundled_photo()


def print_cases() -> list[Case]:
    """The bundled portrait faded like an old print, with each cast and with more noise."""
    out = [Case(f"hopper-faded-{cast}", "print", lambda cast=cast: fade(hopper(), cast)) for cast in CASTS]
    out += [
        Case(f"hopper-faded-{cast}-noisy", "print", lambda cast=cast: fade(hopper(), cast, noise=5.0, seed=7))
        for cast in CASTS
    ]
    return out


def all_cases() -> list[Case]:
    return colour_cases() + grey_cases() + flat_cases() + document_cases() + print_cases()


def levels(img: np.ndarray) -> int:
    """Distinct grey levels (Rec. 601 luma of each pixel, rounded)."""
    f = img.astype(np.float64)
    y = np.rint(0.299 * f[..., 0] + 0.587 * f[..., 1] + 0.114 * f[..., 2])
    return int(np.unique(y).size)
