#!/usr/bin/env python3
"""Turns the stand-in Outlook's window pictures (24-bit BMP) into PNG files.

Usage: bmp2png.py FOLDER   -- every *.bmp in it becomes a .png beside it
(the .bmp is removed). Only the standard library: zlib for the image data.
"""
import pathlib
import struct
import sys
import zlib


def read_bmp(data):
    if data[:2] != b"BM":
        raise ValueError("not a BMP file")
    offset = struct.unpack_from("<I", data, 10)[0]
    size, width, height, planes, bits, compression = struct.unpack_from("<IiiHHI", data, 14)
    if bits != 24 or compression != 0 or width <= 0 or height == 0 or width > 8192 or abs(height) > 8192:
        raise ValueError("only uncompressed 24-bit pictures")
    stride = (width * 3 + 3) & ~3
    if offset + stride * abs(height) > len(data):
        raise ValueError("short file")
    rows = []
    for y in range(abs(height)):
        row = data[offset + y * stride: offset + y * stride + width * 3]
        # BGR to RGB
        rgb = bytearray(len(row))
        rgb[0::3], rgb[1::3], rgb[2::3] = row[2::3], row[1::3], row[0::3]
        rows.append(bytes(rgb))
    if height > 0:
        rows.reverse()  # bottom-up in the file
    return width, abs(height), rows


def png(width, height, rows):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    for path in sorted(pathlib.Path(sys.argv[1]).glob("*.bmp")):
        width, height, rows = read_bmp(path.read_bytes())
        path.with_suffix(".png").write_bytes(png(width, height, rows))
        path.unlink()
        print(path.with_suffix(".png"))


if __name__ == "__main__":
    main()
