#!/usr/bin/python3
"""Draws the icon's mark once at each of its six sizes into marks/ beside this script.

The mark is a dark house on a transparent ground: drawn large, reduced to each size with a
high-quality filter, and kept as a palette image with transparency at the small sizes (16 to 32)
and as RGBA at 40 and 48. Run it again only to change the artwork; the program carries the files.
Needs python3-pil.
"""
import os
import sys

from PIL import Image, ImageDraw

SIZES = (16, 20, 24, 32, 40, 48)
PALETTE_SIZES = (16, 20, 24, 32)
INK = (38, 44, 56, 255)
SCALE = 16  # drawing units per pixel of the largest size


def draw(edge):
    big = edge * SCALE
    u = big / 48.0  # the figure is laid out on a 48-unit square
    img = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    # Roof, walls, then the door cut back to transparent.
    d.polygon([(4 * u, 23 * u), (24 * u, 5 * u), (44 * u, 23 * u)], fill=INK)
    d.rectangle([10 * u, 21 * u, 38 * u, 43 * u], fill=INK)
    d.rectangle([20 * u, 29 * u, 28 * u, 43 * u], fill=(0, 0, 0, 0))
    return img.resize((edge, edge), Image.LANCZOS)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "marks")
    os.makedirs(out, exist_ok=True)
    for edge in SIZES:
        img = draw(edge)
        path = os.path.join(out, "mark-%d.png" % edge)
        if edge in PALETTE_SIZES:
            img.quantize(colors=256, method=Image.Quantize.FASTOCTREE).save(path, optimize=False)
        else:
            img.save(path)


if __name__ == "__main__":
    main()
