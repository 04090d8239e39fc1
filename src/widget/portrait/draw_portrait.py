#!/usr/bin/env python3
"""Draws the widget portrait: portrait.png, 256 x 256, 8-bit RGBA.

A round assistant face on a transparent background: a teal-to-indigo disc
with a soft light at the top left, two white eyes with dark pupils, a smile
and a small golden spark above the right eye. Every pixel is supersampled
(4 x 4). Run it again only when the design changes.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIZE = 256


def sample(u, v):
    """Colour (r, g, b, a) in 0..1 of the point (u, v) of the unit square."""
    dx, dy = u - 0.5, v - 0.5
    r = math.hypot(dx, dy)
    if r > 0.48:
        return (0.0, 0.0, 0.0, 0.0)
    # Spark.
    if math.hypot(u - 0.74, v - 0.2) < 0.04:
        return (1.0, 0.84, 0.32, 1.0)
    # Eyes with pupils looking slightly up and right.
    for ex in (0.37, 0.63):
        d = math.hypot((u - ex) / 0.075, (v - 0.43) / 0.095)
        if d < 1.0:
            if math.hypot(u - ex - 0.018, v - 0.415) < 0.038:
                return (0.07, 0.09, 0.16, 1.0)
            return (1.0, 1.0, 1.0, 1.0)
    # Smile: a band of a circle below the eyes.
    sr = math.hypot(u - 0.5, v - 0.52)
    if 0.17 < sr < 0.205 and v > 0.6 and abs(u - 0.5) < 0.16:
        return (1.0, 1.0, 1.0, 1.0)
    t = min(1.0, max(0.0, (u + v) / 2.0))
    top = (0.08, 0.72, 0.70)
    bottom = (0.27, 0.25, 0.72)
    col = [a + (b - a) * t for a, b in zip(top, bottom)]
    glow = max(0.0, 1.0 - math.hypot(u - 0.33, v - 0.28) / 0.35) * 0.25
    col = [min(1.0, c + glow) for c in col]
    if r > 0.45:
        col = [min(1.0, c + 0.2) for c in col]
    return (*col, 1.0)


def render(size, ss=4):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type None
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    r, g, b, a = sample((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = ss * ss
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [min(255, round(c / acc[3] * 255)) for c in acc[:3]]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [round(alpha * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    with open(os.path.join(HERE, "portrait.png"), "wb") as f:
        f.write(png(SIZE, render(SIZE)))
