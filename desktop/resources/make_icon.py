#!/usr/bin/env python3
"""Draws the program's icon (a rounded square with a level-meter wave) at the seven sizes the
window class uses and writes them as one .ico of PNG images.

usage: make_icon.py OUTPUT.ico
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
TOP = (108, 76, 241)     # violet
BOTTOM = (46, 196, 182)  # teal
# Bars of the wave as (centre x, half height), in units of the icon's side.
BARS = ((0.26, 0.12), (0.38, 0.24), (0.50, 0.32), (0.62, 0.22), (0.74, 0.10))


def rounded_box_distance(x, y, cx, cy, half_w, half_h, radius):
    """Signed distance from (x, y) to a rounded rectangle: negative inside."""
    qx = abs(x - cx) - half_w + radius
    qy = abs(y - cy) - half_h + radius
    outside = (max(qx, 0.0) ** 2 + max(qy, 0.0) ** 2) ** 0.5
    return outside + min(max(qx, qy), 0.0) - radius


def coverage(distance):
    return min(max(0.5 - distance, 0.0), 1.0)


def pixel(size, px, py):
    x, y = px + 0.5, py + 0.5
    s = float(size)
    background = coverage(rounded_box_distance(x, y, s / 2, s / 2, s * 0.47, s * 0.47, s * 0.2))
    if background == 0.0:
        return (0, 0, 0, 0)
    t = y / s
    colour = [TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3)]
    bar_half_width = max(s * 0.045, 0.75)
    white = 0.0
    for centre, half_height in BARS:
        d = rounded_box_distance(x, y, centre * s, s / 2, bar_half_width, half_height * s,
                                 bar_half_width)
        white = max(white, coverage(d))
    colour = [c + (255 - c) * white for c in colour]
    return (round(colour[0]), round(colour[1]), round(colour[2]), round(255 * background))


def png(size):
    rows = b"".join(
        b"\x00" + bytes(v for px in range(size) for v in pixel(size, px, py))
        for py in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico(images):
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        side = 0 if size == 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        data += image
    return directory + entries + data


def main():
    with open(sys.argv[1], "wb") as out:
        out.write(ico([(size, png(size)) for size in SIZES]))


if __name__ == "__main__":
    main()
