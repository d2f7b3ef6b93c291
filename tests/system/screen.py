"""Reading the screen: the simulator's PNG dumps, and the text on them in the kernel's built-in fonts."""

import pathlib
import re
import struct
import zlib

SOURCE = pathlib.Path(__file__).resolve().parents[2]


class Picture:
    def __init__(self, path):
        data = pathlib.Path(path).read_bytes()
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
        chunks, at = {}, 8
        while at < len(data):
            (length,) = struct.unpack(">I", data[at : at + 4])
            kind = data[at + 4 : at + 8]
            chunks.setdefault(kind, b"")
            chunks[kind] += data[at + 8 : at + 8 + length]
            at += 12 + length
        self.width, self.height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
        assert (depth, colour) == (8, 2), "8-bit RGB only"
        raw = zlib.decompress(chunks[b"IDAT"])
        stride = 3 * self.width
        rows, previous = [], bytearray(stride)
        for y in range(self.height):
            kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
            for i in range(stride):
                left = line[i - 3] if i >= 3 else 0
                up, corner = previous[i], previous[i - 3] if i >= 3 else 0
                if kind == 1:
                    line[i] = (line[i] + left) & 0xFF
                elif kind == 2:
                    line[i] = (line[i] + up) & 0xFF
                elif kind == 3:
                    line[i] = (line[i] + (left + up) // 2) & 0xFF
                elif kind == 4:
                    p = left + up - corner
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                    line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
            rows.append(bytes(line))
            previous = line
        self.rows = rows

    def pixel(self, x, y):
        row = self.rows[y]
        return tuple(row[3 * x : 3 * x + 3])

    def colours(self):
        """How many pixels show each colour."""
        counts = {}
        for row in self.rows:
            for x in range(0, len(row), 3):
                colour = tuple(row[x : x + 3])
                counts[colour] = counts.get(colour, 0) + 1
        return counts


class Font:
    """One of the built-in fonts, read from the kernel's sources."""

    def __init__(self, name, width, height, first):
        text = (SOURCE / "sys/dev/wsfont/glyphs.cpp").read_text()
        body = re.search(name + r"_glyphs\[\d+\] = \{(.*?)\};", text, re.S).group(1)
        data = bytes(int(value, 16) for value in re.findall(r"0x[0-9a-f]+", body))
        self.width, self.height, self.first = width, height, first
        stride = (width + 7) // 8
        self.glyphs = {}
        for index in range(len(data) // (stride * height)):
            rows = []
            for y in range(height):
                bits = int.from_bytes(data[(index * height + y) * stride : (index * height + y + 1) * stride], "big")
                rows.append(bits >> (8 * stride - width))
            self.glyphs.setdefault(tuple(rows), chr(first + index))


GALLANT = ("gallant", 12, 22, 0)
BOLDFACE = ("boldface", 8, 16, 1)


def read_text(picture, font, columns, rows, x0, y0, background=(0, 0, 0)):
    """The characters of a grid of cells, "?" where a cell matches no glyph."""
    lines = []
    for row in range(rows):
        line = ""
        for column in range(columns):
            bits = []
            for y in range(font.height):
                pixels = picture.rows[y0 + row * font.height + y]
                value = 0
                for x in range(font.width):
                    at = 3 * (x0 + column * font.width + x)
                    value = value << 1 | (tuple(pixels[at : at + 3]) != background)
                bits.append(value)
            line += " " if not any(bits) else font.glyphs.get(tuple(bits), "?")
        lines.append(line.rstrip())
    return lines
