#!/usr/bin/env python3
"""Draws the application icon from one design into every file icons/ holds: the PNGs, icon.ico,
icon.icns and 32x32.rgba (the 32 x 32 pixels, RGBA, not premultiplied, that the shell compiles in).
Run once after changing the design: python3 icons/draw-icons.py. Uses only the standard library."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = HERE
SAMPLES = 4  # per axis, for anti-aliasing


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return x0 <= x <= x1 and y0 <= y <= y1 and (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def triangle(a, b, c):
    def side(p, q, x, y):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    def inside(x, y):
        d1, d2, d3 = side(a, b, x, y), side(b, c, x, y), side(c, a, x, y)
        return not ((d1 < 0 or d2 < 0 or d3 < 0) and (d1 > 0 or d2 > 0 or d3 > 0))
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def gradient(top, bottom):
    return lambda x, y: tuple(t + (b - t) * y for t, b in zip(top, bottom))


# The design, back to front, in unit coordinates: a deep blue tile, two stacked cards of a library,
# a small landscape picture on the front card.
LAYERS = [
    (rounded_rect(0.06, 0.06, 0.94, 0.94, 0.2), gradient((0.20, 0.45, 0.80), (0.09, 0.20, 0.42)), 1.0),
    (rounded_rect(0.27, 0.20, 0.79, 0.60, 0.06), lambda x, y: (1.0, 1.0, 1.0), 0.45),
    (rounded_rect(0.19, 0.32, 0.81, 0.80, 0.07), lambda x, y: (1.0, 1.0, 1.0), 0.96),
    (triangle((0.27, 0.73), (0.45, 0.47), (0.62, 0.73)), lambda x, y: (0.17, 0.42, 0.69), 1.0),
    (triangle((0.49, 0.73), (0.62, 0.56), (0.74, 0.73)), lambda x, y: (0.26, 0.60, 0.88), 1.0),
    (circle(0.66, 0.45, 0.055), lambda x, y: (0.96, 0.68, 0.33), 1.0),
]


def sample(x, y):
    r = g = b = a = 0.0
    for inside, colour, alpha in LAYERS:
        if not inside(x, y):
            continue
        cr, cg, cb = colour(x, y)
        out_a = alpha + a * (1 - alpha)
        r = (cr * alpha + r * a * (1 - alpha)) / out_a
        g = (cg * alpha + g * a * (1 - alpha)) / out_a
        b = (cb * alpha + b * a * (1 - alpha)) / out_a
        a = out_a
    return r, g, b, a


def render(size):
    pixels = bytearray()
    for py in range(size):
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    r, g, b, a = sample((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            colour = [c / acc[3] if acc[3] else 0.0 for c in acc[:3]]
            pixels += bytes(round(c * 255) for c in colour) + bytes([round(alpha * 255)])
    return bytes(pixels)


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
    rows = b''.join(b'\0' + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    header = struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(rows, 9)) + chunk(b'IEND', b'')


def ico(images):
    entries, data = b'', b''
    offset = 6 + 16 * len(images)
    for size, blob in images:
        entries += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return struct.pack('<HHH', 0, 1, len(images)) + entries + data


def icns(entries):
    body = b''.join(kind + struct.pack('>I', 8 + len(blob)) + blob for kind, blob in entries)
    return b'icns' + struct.pack('>I', 8 + len(body)) + body


def write(name, data):
    with open(os.path.join(OUT, name), 'wb') as out:
        out.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    pixels = {size: render(size) for size in (16, 32, 48, 128, 256)}
    pngs = {size: png(size, rgba) for size, rgba in pixels.items()}
    write('32x32.png', pngs[32])
    write('32x32.rgba', pixels[32])
    write('128x128.png', pngs[128])
    write('128x128@2x.png', pngs[256])
    write('icon.ico', ico([(size, pngs[size]) for size in (16, 32, 48, 256)]))
    write('icon.icns', icns([(b'icp4', pngs[16]), (b'icp5', pngs[32]), (b'ic07', pngs[128]), (b'ic08', pngs[256])]))


if __name__ == '__main__':
    main()
