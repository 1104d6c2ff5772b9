#!/usr/bin/env python3
"""Draws the window's pictures (buttons, icons, check boxes, the loading animation) into pic/.

Run again after changing a colour or size; it needs nothing beyond the Python standard library.
"""
import math
import os
import struct
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pic")


def png(path, width, height, pixel):
    """pixel(x, y) -> (r, g, b, a)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(bytes(pixel(x, y)))

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def coverage(d):
    """Anti-aliased inside-ness from a signed distance (negative inside)."""
    return max(0.0, min(1.0, 0.5 - d))


def pill_distance(x, y, w, h):
    r = h / 2.0
    px, py = x + 0.5, y + 0.5
    cx = min(max(px, r), w - r)
    return math.hypot(px - cx, py - r) - r


def pill(path, fill, border=None):
    w, h = 116, 32

    def pixel(x, y):
        d = pill_distance(x, y, w, h)
        a = coverage(d)
        colour = fill
        if border is not None and d > -1.5:
            colour = border
        return (colour[0], colour[1], colour[2], int(round(255 * a * colour[3] / 255)))

    png(path, w, h, pixel)


def icon(path, draw):
    png(path, 68, 68, draw)


def rect_cov(px, py, x0, y0, x1, y1):
    return coverage(max(x0 - px, px - x1, y0 - py, py - y1))


def pc_icon(x, y):
    px, py = x + 0.5, y + 0.5
    screen = rect_cov(px, py, 8, 10, 60, 46)
    inner = rect_cov(px, py, 12, 14, 56, 42)
    stand = rect_cov(px, py, 30, 46, 38, 54)
    foot = rect_cov(px, py, 20, 54, 48, 58)
    blue = (87, 156, 248)
    if inner > 0:
        return (220, 234, 254, 255)
    a = max(screen, stand, foot)
    return (blue[0], blue[1], blue[2], int(255 * a))


def phone_icon(x, y):
    px, py = x + 0.5, y + 0.5
    body = rect_cov(px, py, 20, 6, 48, 62)
    screen = rect_cov(px, py, 23, 12, 45, 52)
    button = coverage(math.hypot(px - 34, py - 57) - 2)
    blue = (87, 156, 248)
    if screen > 0:
        return (220, 234, 254, 255)
    if button > 0:
        return (255, 255, 255, 255)
    return (blue[0], blue[1], blue[2], int(255 * body))


def svg(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


CLOSE = """<svg xmlns="http://www.w3.org/2000/svg" width="30" height="30" viewBox="0 0 30 30">
  <rect width="30" height="30" rx="2" fill="{bg}"/>
  <path d="M10 10 L20 20 M20 10 L10 20" stroke="{fg}" stroke-width="2" stroke-linecap="round"/>
</svg>
"""

CHECKBOX = """<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">
  <rect x="4" y="4" width="16" height="16" rx="3" fill="#FFFFFF" stroke="#B2B2B2" stroke-width="1.5"/>
</svg>
"""

CHECKBOX_CHECKED = """<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">
  <rect x="4" y="4" width="16" height="16" rx="3" fill="#579CF8"/>
  <path d="M8 12 L11 15 L16 9" fill="none" stroke="#FFFFFF" stroke-width="2" stroke-linecap="round"/>
</svg>
"""


def lzw(indices, min_code_size):
    """GIF's variable-width LZW, codes packed least significant bit first."""
    clear = 1 << min_code_size
    end = clear + 1
    out = bytearray()
    acc = 0
    nbits = 0
    width = min_code_size + 1

    def emit(code):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    table = {(i,): i for i in range(clear)}
    next_code = end + 1
    emit(clear)
    current = ()
    for value in indices:
        candidate = current + (value,)
        if candidate in table:
            current = candidate
            continue
        emit(table[current])
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear)
            table = {(i,): i for i in range(clear)}
            next_code = end + 1
            width = min_code_size + 1
        current = (value,)
    if current:
        emit(table[current])
    emit(end)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def loading_gif(path):
    w, h = 160, 20
    palette = [(255, 255, 255), (87, 156, 248), (171, 205, 251), (222, 235, 253)]
    dots = 8
    frames = []
    for f in range(dots):
        pixels = []
        for y in range(h):
            for x in range(w):
                index = 0
                for d in range(dots):
                    cx = 10 + d * 20
                    if math.hypot(x + 0.5 - cx, y + 0.5 - 10) <= 4:
                        age = (f - d) % dots
                        index = 1 if age == 0 else 2 if age == 1 else 3
                pixels.append(index)
        frames.append(pixels)
    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", w, h, 0x80 | 0x01, 0, 0)  # global colour table of 4 entries
    for c in palette:
        data += bytes(c)
    data += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    for pixels in frames:
        data += b"\x21\xF9\x04\x00" + struct.pack("<H", 12) + b"\x00\x00"  # 120 ms a frame
        data += b"\x2C" + struct.pack("<HHHHB", 0, 0, w, h, 0)
        data += b"\x02"
        packed = lzw(pixels, 2)
        for i in range(0, len(packed), 255):
            block = packed[i:i + 255]
            data += bytes([len(block)]) + block
        data += b"\x00"
    data += b"\x3B"
    with open(path, "wb") as f:
        f.write(data)


def main():
    os.makedirs(HERE, exist_ok=True)
    blue = (87, 156, 248, 255)
    pill(os.path.join(HERE, "OK.png"), blue)
    pill(os.path.join(HERE, "OK_hovered.png"), (60, 130, 230, 255))
    pill(os.path.join(HERE, "Cancel.png"), (255, 255, 255, 255), blue)
    pill(os.path.join(HERE, "Cancel_hovered.png"), (236, 243, 254, 255), blue)
    icon(os.path.join(HERE, "icon_pc.png"), pc_icon)
    icon(os.path.join(HERE, "icon_phone.png"), phone_icon)
    svg(os.path.join(HERE, "close.svg"), CLOSE.format(bg="#FFFFFF", fg="#8A8A8A"))
    svg(os.path.join(HERE, "close_hover.svg"), CLOSE.format(bg="#F0F0F0", fg="#E04040"))
    svg(os.path.join(HERE, "checkbox.svg"), CHECKBOX)
    svg(os.path.join(HERE, "checkbox_checked.svg"), CHECKBOX_CHECKED)
    loading_gif(os.path.join(HERE, "Load.gif"))


if __name__ == "__main__":
    main()
