#!/usr/bin/env python3
"""Draws the Tamblewick icon and writes it as an RGBA PNG.

A rounded-square badge in a violet-to-rose gradient carrying a white
microphone with sound waves on either side. Every shape is a signed distance
field, so the same drawing renders cleanly at any size (the window icon at
256 px, the small sizes of a Windows icon) with one pixel of anti-aliasing at
every edge. Standard library only.

    draw_icon.py OUT.png [--size 256]
    draw_icon.py OUT.ico

A name ending in .ico gives a Windows icon holding the sizes the Windows
shell asks for (16 to 256 px), each as a PNG image, which Windows reads
since Vista.
"""

import argparse
import math
import struct
import sys
import zlib

# Colours as sRGB triples from 0 to 1; blending works on these values directly.
TOP = (0.42, 0.29, 0.96)      # violet
BOTTOM = (0.91, 0.29, 0.52)   # rose
SHEEN = (1.0, 1.0, 1.0)
MIC = (1.0, 0.98, 0.95)
GRILLE = (0.62, 0.45, 0.88)
WAVE = (1.0, 0.98, 0.95)


# Signed distances in the unit square (x right, y down); negative inside.

def rounded_box(px, py, cx, cy, hw, hh, r):
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def capsule(px, py, ax, ay, bx, by, r):
    """Round-ended segment from a to b with radius r."""
    vx, vy = bx - ax, by - ay
    wx, wy = px - ax, py - ay
    t = max(0.0, min(1.0, (wx * vx + wy * vy) / (vx * vx + vy * vy)))
    return math.hypot(wx - vx * t, wy - vy * t) - r


def arc(along, across, half_angle, radius, thickness):
    """Round-ended arc of a circle around the origin, symmetric about the
    'along' axis, spanning half_angle either side of it."""
    s, c = math.sin(half_angle), math.cos(half_angle)
    across = abs(across)
    if c * across > s * along:  # past the end: distance to the end cap
        d = math.hypot(across - s * radius, along - c * radius)
    else:
        d = abs(math.hypot(across, along) - radius)
    return d - thickness


def coverage(d, aa):
    """Fraction of a pixel inside the shape, for a distance d and a pixel of
    width aa (in the same units)."""
    t = 0.5 - d / aa
    return 0.0 if t <= 0.0 else 1.0 if t >= 1.0 else t


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def shade(u, v, aa):
    """Colour (r, g, b) and alpha at the unit-square point (u, v)."""
    badge = rounded_box(u, v, 0.5, 0.5, 0.47, 0.47, 0.21)
    alpha = coverage(badge, aa)
    if alpha <= 0.0:
        return (0.0, 0.0, 0.0), 0.0

    # Diagonal gradient, with a soft sheen over the top third.
    colour = mix(TOP, BOTTOM, max(0.0, min(1.0, (0.75 * v + 0.25 * u - 0.05) / 0.9)))
    sheen = max(0.0, 1.0 - v / 0.45) ** 2 * 0.14
    colour = mix(colour, SHEEN, sheen)

    def over(rgb, a):
        nonlocal colour
        if a > 0.0:
            colour = mix(colour, rgb, a)

    # The microphone: a capsule head with grille slots, a U-shaped holder,
    # a stem and a foot.
    head = capsule(u, v, 0.5, 0.30, 0.5, 0.47, 0.105)
    over(MIC, coverage(head, aa))
    for gy in (0.315, 0.385, 0.455):
        slot = capsule(u, v, 0.445, gy, 0.555, gy, 0.012)
        over(GRILLE, coverage(max(slot, head + 0.03), aa))
    holder = arc(v - 0.47, u - 0.5, math.pi / 2, 0.165, 0.022)
    over(MIC, coverage(holder, aa))
    stem = capsule(u, v, 0.5, 0.64, 0.5, 0.76, 0.022)
    over(MIC, coverage(stem, aa))
    foot = capsule(u, v, 0.40, 0.77, 0.60, 0.77, 0.024)
    over(MIC, coverage(foot, aa))

    # Sound waves to the left and right of the head, fainter further out.
    for radius, strength in ((0.265, 0.9), (0.345, 0.55)):
        for side in (1.0, -1.0):
            wave = arc(side * (u - 0.5), v - 0.385, math.radians(32), radius, 0.019)
            over(WAVE, coverage(wave, aa) * strength)

    return colour, alpha


def render(size):
    """Rows of straight (not premultiplied) RGBA bytes, top to bottom."""
    aa = 1.0 / size
    rows = []
    for y in range(size):
        row = bytearray()
        v = (y + 0.5) / size
        for x in range(size):
            (r, g, b), a = shade((x + 0.5) / size, v, aa)
            if a <= 0.0:
                row += b"\0\0\0\0"
            else:
                row += bytes(round(max(0.0, min(1.0, c)) * 255) for c in (r, g, b, a))
        rows.append(bytes(row))
    return rows


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 on every row
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


ICO_SIZES = (16, 20, 24, 32, 40, 48, 64, 256)


def ico(sizes):
    """A Windows icon file: the directory, then one PNG per size."""
    images = [png(n, n, render(n)) for n in sizes]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    for n, data in zip(sizes, images):
        side = 0 if n >= 256 else n  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + entries + b"".join(images)


def main(argv):
    parser = argparse.ArgumentParser(description="Draws the Tamblewick icon as an RGBA PNG.")
    parser.add_argument("out", help="the PNG file to write, or a Windows icon when it ends in .ico")
    parser.add_argument("--size", type=int, default=256, help="width and height in pixels (default 256)")
    args = parser.parse_args(argv)
    if not 1 <= args.size <= 4096:
        parser.error("size must be between 1 and 4096")
    if args.out.endswith(".ico"):
        data = ico(ICO_SIZES)
    else:
        data = png(args.size, args.size, render(args.size))
    with open(args.out, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
