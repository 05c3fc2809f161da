"""Each picture of docs/images shows, cell for cell, what the lock draws now
for the same keys: screen_cells runs the lock in-process and gives its
cells; the picture is read with the font screen of its terminal
(tests/screenshots/*-font.png), glyph and colours, the date and the time
any glyph in their attribute. Reads only the committed PNG files: no X.

  picture_test.py --cells SCREEN_CELLS --images DOCS_IMAGES
"""
import argparse
import copy
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from pictures import COLUMNS, Cells, differences, learn_font, read_png  # noqa: E402

# The picture, the font screen of its terminal, the keys typed (screen_cells).
PICTURES = [
    ("lock-xterm.png", "xterm-font.png", "lock"),
    ("invalid-xterm.png", "xterm-font.png", "invalid"),
    ("lockout-xterm.png", "xterm-font.png", "lockout"),
    ("lock-dosbox.png", "dosbox-font.png", "lock"),
]
OPTIONS = None


class Pictures(unittest.TestCase):
    fonts = {}

    def font(self, name):
        if name not in self.fonts:
            self.fonts[name] = learn_font(read_png(os.path.join(HERE, name)))
        return self.fonts[name]

    def test_each_picture_shows_what_the_lock_draws(self):
        for picture, font_screen, scenario in PICTURES:
            with self.subTest(picture=picture):
                image = read_png(os.path.join(OPTIONS.images, picture))
                faults = differences(self.font(font_screen), image, Cells.of(OPTIONS.cells, scenario),
                                     lit_only=True)
                self.assertFalse(faults, "%s no longer shows what the lock draws for %s (make screenshots "
                                 "takes it again):\n  %s" % (picture, scenario, "\n  ".join(faults[:20])))

    def test_a_changed_glyph_or_colour_is_seen(self):
        # The reading can fail: one glyph of the title, or one frame cell's
        # colour, changed in what the lock is said to draw.
        for picture, font_screen, scenario in PICTURES:
            with self.subTest(picture=picture):
                image = read_png(os.path.join(OPTIONS.images, picture))
                want = Cells.of(OPTIONS.cells, scenario)
                title = [i for i in range(COLUMNS) if want.cells[i][0] == ord("a")][0]
                other = copy.deepcopy(want)
                other.cells[title] = (ord("b"), other.cells[title][1])
                other.cells[0] = (other.cells[0][0], 0x03)
                faults = differences(self.font(font_screen), image, other, lit_only=True)
                for column in (1, title + 1):
                    self.assertTrue([f for f in faults if f.startswith("cell %d,1 " % column)], faults)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", required=True, help="the screen_cells program")
    parser.add_argument("--images", required=True, help="docs/images")
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
