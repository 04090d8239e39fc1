#!/usr/bin/env python3
"""Draws the Zefo application icon at every size the package needs.

A round badge on a transparent background: a teal-to-indigo disc with a
white "Z" whose diagonal ends in a small spark. Every pixel is supersampled
(6 x 6) for smooth edges. Writes the PNG files, icon.ico (PNG entries) and
the same design as a scalable icon.svg into this folder. Run it again only
when the design changes.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def inside_polygon(x, y, pts):
    inside = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


# The "Z" in unit coordinates (0..1), as one closed outline.
Z = [(0.28, 0.27), (0.72, 0.27), (0.72, 0.37), (0.43, 0.63), (0.72, 0.63),
     (0.72, 0.73), (0.28, 0.73), (0.28, 0.63), (0.57, 0.37), (0.28, 0.37)]


def sample(u, v):
    """Colour (r, g, b, a) in 0..1 of the point (u, v) of the unit square."""
    dx, dy = u - 0.5, v - 0.5
    r = math.hypot(dx, dy)
    if r > 0.47:
        return (0.0, 0.0, 0.0, 0.0)
    if inside_polygon(u, v, Z):
        return (1.0, 1.0, 1.0, 1.0)
    # Spark: a small bright dot at the upper right.
    if math.hypot(u - 0.76, v - 0.22) < 0.045:
        return (1.0, 0.86, 0.35, 1.0)
    t = min(1.0, max(0.0, (u + v) / 2.0))
    top = (0.05, 0.66, 0.62)
    bottom = (0.24, 0.25, 0.70)
    col = tuple(a + (b - a) * t for a, b in zip(top, bottom))
    # A thin lighter rim.
    if r > 0.435:
        col = tuple(min(1.0, c + 0.18) for c in col)
    return (*col, 1.0)


def render(size, ss=6):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    u = (px + (sx + 0.5) / ss) / size
                    v = (py + (sy + 0.5) / ss) / size
                    r, g, b, a = sample(u, v)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = ss * ss
            a = acc[3] / n
            if a > 0:
                rgb = [acc[i] / acc[3] for i in range(3)]
            else:
                rgb = [0.0, 0.0, 0.0]
            row += bytes(int(round(c * 255)) for c in rgb) + bytes([int(round(a * 255))])
        rows.append(bytes(row))
    return rows


def png_bytes(size, rows):
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def hex_colour(rgb):
    return "#" + "".join("%02x" % int(round(c * 255)) for c in rgb)


def svg_text():
    """The design of sample() as SVG, in a 512 x 512 box."""
    top = (0.05, 0.66, 0.62)
    bottom = (0.24, 0.25, 0.70)
    light = lambda c: tuple(min(1.0, x + 0.18) for x in c)
    points = " ".join("%g,%g" % (x * 512, y * 512) for x, y in Z)
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">\n'
        '  <defs>\n'
        '    <linearGradient id="disc" x1="0" y1="0" x2="512" y2="512" gradientUnits="userSpaceOnUse">\n'
        '      <stop offset="0" stop-color="%s"/><stop offset="1" stop-color="%s"/>\n'
        '    </linearGradient>\n'
        '    <linearGradient id="rim" x1="0" y1="0" x2="512" y2="512" gradientUnits="userSpaceOnUse">\n'
        '      <stop offset="0" stop-color="%s"/><stop offset="1" stop-color="%s"/>\n'
        '    </linearGradient>\n'
        '  </defs>\n'
        '  <circle cx="256" cy="256" r="%g" fill="url(#rim)"/>\n'
        '  <circle cx="256" cy="256" r="%g" fill="url(#disc)"/>\n'
        '  <polygon points="%s" fill="#ffffff"/>\n'
        '  <circle cx="%g" cy="%g" r="%g" fill="%s"/>\n'
        '</svg>\n'
        % (hex_colour(top), hex_colour(bottom), hex_colour(light(top)), hex_colour(light(bottom)),
           0.47 * 512, 0.435 * 512, points, 0.76 * 512, 0.22 * 512, 0.045 * 512, hex_colour((1.0, 0.86, 0.35))))


def main():
    pngs = {}
    for size in (16, 32, 48, 64, 128, 256, 512):
        pngs[size] = png_bytes(size, render(size, 6 if size <= 128 else 3))
    names = {16: "16x16.png", 32: "32x32.png", 48: "48x48.png", 64: "64x64.png", 128: "128x128.png",
             256: "128x128@2x.png", 512: "icon.png"}
    for size, name in names.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(pngs[size])
    # icon.ico with PNG entries of 16, 32, 48 and 256 pixels.
    sizes = (16, 32, 48, 256)
    header = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    entries = b""
    data = b""
    for s in sizes:
        blob = pngs[s]
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    with open(os.path.join(HERE, "icon.ico"), "wb") as f:
        f.write(header + entries + data)
    with open(os.path.join(HERE, "icon.svg"), "w") as f:
        f.write(svg_text())


if __name__ == "__main__":
    main()
