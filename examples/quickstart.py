"""varnelle in a dozen lines: fix a faded grey picture with a colour cast.

Makes a small grey scene (a dark and a light area with a gradient between),
fades it the way an old print fades (grey blacks, dull whites, a warm cast),
calls ``varnelle.monochrome`` and prints what it did.

    python -m pip install . && python examples/quickstart.py
"""

import numpy as np

import varnelle

h, w = 120, 160
x = np.linspace(0.0, 1.0, w)
grey = np.where(x < 0.4, 0.15, np.where(x > 0.6, 0.85, 0.15 + (x - 0.4) / 0.2 * 0.7))
grey = np.broadcast_to(grey, (h, w))

# Each channel squeezed onto its own (black, white): red highest, blue lowest.
fade = {"red": (45, 225), "green": (40, 215), "blue": (30, 195)}
img = np.stack([np.rint(b + grey * (wh - b)) for b, wh in fade.values()], axis=-1).astype(np.uint8)

out = varnelle.monochrome(img)

fixed = not np.array_equal(out, img)
print(f"input : shape {img.shape}, dtype {img.dtype}, values {img.min()}..{img.max()}")
for c, name in enumerate(fade):
    print(f"        {name:5} channel {img[..., c].min()}..{img[..., c].max()}")
print(f"output: shape {out.shape}, dtype {out.dtype}, values {out.min()}..{out.max()}")
if fixed:
    grey_out = bool(np.all(out[..., 0] == out[..., 1]) and np.all(out[..., 1] == out[..., 2]))
    print(f"judged monochrome: levels fixed; output is grey: {grey_out}")
else:
    print("not judged monochrome: pixels returned unchanged")
