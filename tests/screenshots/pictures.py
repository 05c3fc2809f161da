"""The pictures of docs/images: PNG files read and written with zlib alone,
window dumps (xwd) turned into pixels, and a picture compared cell for cell
with the cells the lock draws.

A picture is an exact 80x25 grid of text cells. What each glyph and each
attribute look like in it is learnt from a font screen taken in the same
terminal with the same font (the layout of PROBE.COM, see
tests/dos/dosbox_session.py), so a picture is read as the DOS suite reads
DOSBox's window."""
import os
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "dos"))
from dosbox_session import COLUMNS, ROWS, Failure, Font, Frame, glyph_text  # noqa: E402,F401


class Pixels:
    """An image as the DOS suite's frames hold one: four bytes a pixel (red,
    green, blue, 0), rows one after another."""

    def __init__(self, width, height, pixels):
        self.width, self.height, self.stride = width, height, width * 4
        self.pixels = pixels

    cells = Frame.cells

    def crop(self, left, top, width, height):
        rows = [self.pixels[(top + y) * self.stride + left * 4:(top + y) * self.stride + (left + width) * 4]
                for y in range(height)]
        return Pixels(width, height, b"".join(rows))


# ---------------------------------------------------------------------------
# PNG: 8-bit RGB, no interlacing, which is all the pictures are.

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def write_png(path, image):
    rows = []
    for y in range(image.height):
        line = image.pixels[y * image.stride:(y + 1) * image.stride]
        rgb = bytearray(image.width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[0::4], line[1::4], line[2::4]
        rows.append(b"\0" + bytes(rgb))
    header = struct.pack(">IIBBBBB", image.width, image.height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(SIGNATURE + _chunk(b"IHDR", header) + _chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
                + _chunk(b"IEND", b""))


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(SIGNATURE):
        raise Failure("%s is not a PNG file" % path)
    at, header, compressed = len(SIGNATURE), None, []
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if zlib.crc32(kind + body) != struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]:
            raise Failure("%s: the %s chunk is damaged" % (path, kind.decode(errors="replace")))
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed.append(body)
        elif kind == b"IEND":
            break
        at += 12 + length
    if header is None:
        raise Failure("%s has no header" % path)
    width, height, depth, colour_type, _, _, interlace = header
    channels = {2: 3, 6: 4}.get(colour_type)
    if depth != 8 or channels is None or interlace:
        raise Failure("%s: only 8-bit RGB or RGBA without interlacing is read" % path)
    raw = zlib.decompress(b"".join(compressed))
    line_size = width * channels
    previous = bytearray(line_size)
    out = bytearray()
    for y in range(height):
        start = y * (line_size + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + line_size])
        for i in range(line_size):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            up_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + _paeth(left, up, up_left)) & 0xFF
            elif kind != 0:
                raise Failure("%s: row %d has filter %d" % (path, y, kind))
        quad = bytearray(width * 4)
        quad[0::4], quad[1::4], quad[2::4] = line[0::channels], line[1::channels], line[2::channels]
        out += quad
        previous = line
    return Pixels(width, height, bytes(out))


# ---------------------------------------------------------------------------
# Window dumps


def from_xwd(data):
    """Pixels from xwd's dump of a window in a true-colour visual."""
    if len(data) < 100:
        raise Failure("xwd gave %d bytes" % len(data))
    header = struct.unpack(">25I", data[:100])
    header_size, _, pixmap_format, _, width, height, _, byte_order = header[:8]
    bits_per_pixel, bytes_per_line = header[11], header[12]
    masks, colours = header[14:17], header[19]
    if pixmap_format != 2 or bits_per_pixel != 32:
        raise Failure("xwd gave format %d, %d bits a pixel" % (pixmap_format, bits_per_pixel))
    start = header_size + 12 * colours
    shifts = [(mask & -mask).bit_length() - 1 for mask in masks]
    order = "<" if byte_order == 0 else ">"
    out = bytearray(width * height * 4)
    for y in range(height):
        words = struct.unpack_from("%s%dI" % (order, width), data, start + y * bytes_per_line)
        for x, word in enumerate(words):
            at = (y * width + x) * 4
            out[at] = (word & masks[0]) >> shifts[0]
            out[at + 1] = (word & masks[1]) >> shifts[1]
            out[at + 2] = (word & masks[2]) >> shifts[2]
    return Pixels(width, height, bytes(out))


# ---------------------------------------------------------------------------
# The cells the lock draws, and a picture compared with them


class Cells:
    """A screen as screen_cells writes it: a glyph and an attribute in each
    cell, the cursor, and the cells that show the date or the time."""

    def __init__(self, text):
        self.cells, self.cursor, self.varies = [], None, set()
        for line in text.splitlines():
            words = line.split()
            if words[0] == "cursor":
                self.cursor = (int(words[1]), int(words[2]))
            elif words[0] == "varies":
                column, row, width = map(int, words[1:])
                self.varies.update((column + i, row) for i in range(width))
            else:
                self.cells += [(int(word[:2], 16), int(word[2:], 16)) for word in words]
        if len(self.cells) != COLUMNS * ROWS or self.cursor is None:
            raise Failure("screen_cells gave %d cells%s" % (len(self.cells), "" if self.cursor else ", no cursor"))

    @classmethod
    def of(cls, screen_cells, scenario):
        got = subprocess.run([screen_cells, scenario], capture_output=True, timeout=60)
        if got.returncode != 0:
            raise Failure("%s %s failed (%d): %s" % (screen_cells, scenario, got.returncode,
                                                     got.stderr.decode(errors="replace")))
        return cls(got.stdout.decode())

    def text(self, row):
        return "".join(glyph_text(glyph) for glyph, _ in self.cells[(row - 1) * COLUMNS:row * COLUMNS])


def learn_font(image):
    font = Font.learn(image)
    if font is None:
        raise Failure("the font screen is not an 80x25 grid of PROBE's layout")
    return font


def differences(font, image, want, lit_only=False):
    """What differs between the picture and the cells, cell for cell: each
    glyph in its attribute's colours, a blinking one lit or dark (lit only
    with LIT_ONLY), the cursor's cell with the cursor over it or without;
    where the date or the time stands, any glyph in the right attribute."""
    if (image.width, image.height) != (font.cell_width * COLUMNS, font.cell_height * ROWS):
        return ["the picture is %dx%d, not the %dx%d of the font screen"
                % (image.width, image.height, font.cell_width * COLUMNS, font.cell_height * ROWS)]
    faults = []
    for index, cell in enumerate(image.cells(font.cell_width, font.cell_height)):
        column, row = index % COLUMNS + 1, index // COLUMNS + 1
        glyph, attribute = want.cells[index]
        if (column, row) in want.varies:
            seen = font.decode(cell)[0]
            glyph = 32 if seen is None else seen
        if cell == font.render(glyph, attribute):
            continue
        if attribute & 0x80 and not lit_only and cell == font.render(glyph, attribute, lit=False):
            continue
        if (column, row) == want.cursor and font.is_cursor_over(cell, glyph, attribute):
            continue
        seen, foreground, background, cursor = font.decode(cell)
        faults.append("cell %d,%d shows %r in colours %s on %s%s, want %r in attribute 0x%02X"
                      % (column, row, glyph_text(seen), foreground, background,
                         " under a cursor" if cursor else "", glyph_text(glyph), attribute))
    return faults
