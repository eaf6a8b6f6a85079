#!/usr/bin/env python3
"""Draws the program's own pictures: the application icon (PNG and ICO) and the side-menu picture.

Plain Python (zlib + struct), so the art can be remade anywhere: python3 tools/art/make_art.py
"""
import math
import struct
import zlib
from pathlib import Path

OUT = Path(__file__).resolve().parents[2] / "client" / "assets"


def png(width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def clamp(v):
    return max(0.0, min(1.0, v))


def rounded_rect_coverage(x, y, size, radius):
    # Signed distance to a rounded square, turned into an anti-aliased coverage.
    cx = abs(x - size / 2) - (size / 2 - radius)
    cy = abs(y - size / 2) - (size / 2 - radius)
    outside = math.hypot(max(cx, 0), max(cy, 0)) + min(max(cx, cy), 0) - radius
    return clamp(0.5 - outside)


def chevron_coverage(x, y, size):
    # Two forward chevrons: the "accelerate" mark.
    u, v = x / size, y / size
    cov = 0.0
    for offset in (0.0, 0.2):
        d = abs(v - 0.5) * 0.9 + u - (0.62 + offset)
        band = 0.08
        edge = (band - abs(d)) * size
        if 0.22 < v < 0.78:
            cov = max(cov, clamp(edge))
    return cov


def icon_pixel(size):
    def pixel(x, y):
        px, py = x + 0.5, y + 0.5
        shape = rounded_rect_coverage(px, py, size, size * 0.22)
        t = py / size
        r, g, b = 0.13 + 0.05 * t, 0.45 - 0.12 * t, 0.95 - 0.15 * t  # blue gradient
        mark = chevron_coverage(px, py, size)
        r, g, b = [c * (1 - mark) + mark for c in (r, g, b)]
        return bytes(int(255 * c) for c in (r, g, b)) + bytes([int(255 * shape)])
    return pixel


def drawer_pixel(w, h):
    def pixel(x, y):
        u, v = x / w, y / h
        r, g, b = 0.10 + 0.2 * u, 0.35 + 0.25 * v, 0.90 - 0.2 * u
        # speed lines sweeping to the right
        for i, (y0, length) in enumerate(((0.35, 0.55), (0.5, 0.75), (0.65, 0.45))):
            if abs(v - y0) < 0.018 and u < length:
                a = clamp((length - u) * 4)
                r, g, b = [c * (1 - a) + a for c in (r, g, b)]
        ring = abs(math.hypot(u - 0.78, (v - 0.5) * h / w) - 0.16)
        a = clamp((0.012 - ring) * w)
        r, g, b = [c * (1 - a) + a for c in (r, g, b)]
        return bytes(int(255 * c) for c in (r, g, b)) + b"\xff"
    return pixel


def glyph(size, shape):
    """A small grey glyph on a transparent ground; `shape(u, v)` gives the coverage at (u, v)."""
    def pixel(x, y):
        cov = 0.0
        for sx in (0.25, 0.75):  # 2x2 supersampling
            for sy in (0.25, 0.75):
                cov += shape((x + sx) / size, (y + sy) / size)
        return bytes([90, 90, 90, int(255 * clamp(cov / 4))])
    return pixel


def ring(u, v, cx, cy, r, w):
    return abs(math.hypot(u - cx, v - cy) - r) < w


def person(u, v):
    head = math.hypot(u - 0.5, v - 0.3) < 0.17
    body = v > 0.55 and math.hypot((u - 0.5) / 1.2, v - 0.95) < 0.38
    return 1.0 if head or body else 0.0


def lock(filled):
    def shape(u, v):
        shackle = ring(u, v, 0.5, 0.38, 0.17, 0.05) and v < 0.45
        box = 0.22 < u < 0.78 and 0.45 < v < 0.88
        if not filled and box:
            box = not (0.29 < u < 0.71 and 0.52 < v < 0.81)
        return 1.0 if shackle or box else 0.0
    return shape


def eye(crossed):
    def shape(u, v):
        outline = abs(math.hypot((u - 0.5) / 1.6, (v - 0.5)) - 0.22) < 0.035
        pupil = math.hypot(u - 0.5, v - 0.5) < 0.1
        slash = crossed and abs((u - 0.15) - (v - 0.15)) < 0.06 and 0.12 < u < 0.88
        return 1.0 if outline or pupil or slash else 0.0
    return shape


def ico(png_bytes, size):
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(png_bytes), 6 + 16)
    return header + entry + png_bytes


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    icon = png(256, 256, icon_pixel(256))
    (OUT / "icon.png").write_bytes(icon)
    (OUT / "icon.ico").write_bytes(ico(png(64, 64, icon_pixel(64)), 64))
    for name, shape in (("person", person), ("lock", lock(True)), ("lock_outline", lock(False)),
                        ("eye", eye(False)), ("eye_off", eye(True))):
        (OUT / f"{name}.png").write_bytes(png(48, 48, glyph(48, shape)))
    (OUT / "darwer_img.png").write_bytes(png(320, 240, drawer_pixel(320, 240)))


if __name__ == "__main__":
    main()
