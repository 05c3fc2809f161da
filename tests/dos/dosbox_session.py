"""DOSBox under Xvfb, for the DOS suite and the DOS benchmark.

Each session is one DOSBox on an X display of its own. Drive C is a
directory of the session; the autoexec runs RUN.BAT there, which the caller
writes: the programs to run and, after each, a chain of IF ERRORLEVEL lines
that writes its errorlevel into a file of drive C. Keys reach DOSBox through
XTEST (xdotool). The screen is read back from DOSBox's window (xwd), drawn
with no scaler, so that every text cell is a block of exact pixels; the
font, the colours of each attribute and the size of a cell are learnt once
per session from the screen PROBE.COM draws (see probe.S), and every later
screen is compared cell for cell with what those cells would look like.
"""
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from suite import SKIPPED, WAIT, Failure, TimedOut, die_with_parent, log, wait_until  # noqa: E402,F401

KEY_DELAY_MS = 40  # between keys
KEYS_AT_ONCE = 4  # at most 16 scan codes, shifts included, before DOSBox has drawn
COLUMNS, ROWS = 80, 25


class Skip(Exception):
    pass


class OddCapture(Failure):
    """A capture in another pixel format than the window's own."""


# How long captures in another format are taken again before that is a fault.
ODD_CAPTURE_SECONDS = 2.0


def need_tools():
    for tool, package in (("dosbox", "dosbox"), ("Xvfb", "xvfb"), ("xdotool", "xdotool"),
                          ("xwd", "x11-apps")):
        if not shutil.which(tool):
            raise Skip("%s is not installed (package %s)" % (tool, package))


def errorlevel_lines(name):
    """Batch lines that write the last errorlevel, in decimal, into the file
    NAME of the current drive. DOSBox's shell opens a redirection even on a
    line whose IF is false, so only the one line that is reached redirects."""
    label = "L" + re.sub(r"[^A-Z0-9]", "", name.upper())
    lines = ["IF ERRORLEVEL %d GOTO %s_%d" % (v, label, v) for v in range(255, 0, -1)]
    lines += ["ECHO 0>%s" % name, "GOTO %s_END" % label]
    for v in range(255, 0, -1):
        lines += [":%s_%d" % (label, v), "ECHO %d>%s" % (v, name), "GOTO %s_END" % label]
    return lines + [":%s_END" % label]


def cp437(text):
    return text.encode("cp437")


# The glyphs of the control bytes, for showing a screen as text.
CONTROL_GLYPHS = " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"


def glyph_text(glyph):
    if glyph is None:
        return "?"
    if glyph < 32:
        return CONTROL_GLYPHS[glyph]
    return "⌂" if glyph == 127 else bytes([glyph]).decode("cp437")


def file_tail(path):
    """The end of a log, for a failure's message."""
    try:
        with open(path, errors="replace") as f:
            return f.read()[-800:].strip()
    except OSError:
        return "(nothing)"


# ---------------------------------------------------------------------------
# The X server and DOSBox


class Display:
    """An Xvfb of its own; it chooses a free display number."""

    def __init__(self, directory):
        self.log_path = os.path.join(directory, "xvfb.log")
        read_end, write_end = os.pipe()
        with open(self.log_path, "wb") as log_file:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log_file,
                stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + WAIT
        try:
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    raise Failure("Xvfb gave no display number: " + self.tail())
                data = os.read(read_end, 16)
                if not data:
                    raise Failure("Xvfb ended at once: " + self.tail())
                number += data
        finally:
            os.close(read_end)
        self.name = ":" + number.decode().strip()

    def tail(self):
        return file_tail(self.log_path)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


CONFIG = """[sdl]
fullscreen=false
output=surface
windowresolution=original
usescancodes=false
autolock=false
waitonerror=false
[render]
frameskip=0
aspect=false
scaler=none
[dosbox]
machine={machine}
[cpu]
core=normal
cycles={cycles}
[mixer]
nosound=true
[speaker]
pcspeaker=false
[dos]
keyboardlayout=none
[autoexec]
{mounts}
mount c "{drive}"
c:
RUN.BAT
"""


class DosBox:
    """One DOSBox on a display of its own. DIRECTORY holds its configuration
    and drive C (DIRECTORY/c); RUN.BAT there must already be written.
    MOUNTS are further autoexec lines (other drives)."""

    def __init__(self, directory, machine="svga_s3", cycles="fixed 20000", mounts=()):
        self.directory = directory
        self.drive = os.path.join(directory, "c")
        self.log_path = os.path.join(directory, "dosbox.log")
        home = os.path.join(directory, "home")
        os.makedirs(home, exist_ok=True)
        config = os.path.join(directory, "dosbox.conf")
        with open(config, "w") as f:
            f.write(CONFIG.format(machine=machine, cycles=cycles, drive=self.drive,
                                  mounts="\n".join(mounts)))
        self.display = Display(directory)
        environment = dict(os.environ, DISPLAY=self.display.name, HOME=home,
                           SDL_AUDIODRIVER="dummy")
        with open(self.log_path, "wb") as log_file:
            self.process = subprocess.Popen(
                ["dosbox", "-conf", config], cwd=directory, env=environment,
                stdin=subprocess.DEVNULL, stdout=log_file, stderr=subprocess.STDOUT,
                preexec_fn=die_with_parent)
        self.environment = {"DISPLAY": self.display.name}
        self.window = wait_until("DOSBox's window", self._find_window)
        self._x(["xdotool", "windowfocus", "--sync", self.window])
        self.font = None

    def _x(self, command, check=True):
        got = subprocess.run(command, env=dict(os.environ, **self.environment),
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        if check and got.returncode != 0:
            self._check_running()
            raise Failure("%s failed: %s" % (" ".join(command), got.stderr.decode(errors="replace").strip()))
        return got

    def _check_running(self):
        if self.process.poll() is not None:
            raise Failure("DOSBox ended (status %d): %s" % (self.process.returncode, self.log_tail()))

    def _find_window(self):
        self._check_running()
        got = self._x(["xdotool", "search", "--name", "^DOSBox"], check=False)
        windows = got.stdout.split()
        return windows[0].decode() if windows else None

    def running(self):
        return self.process.poll() is None

    def title(self):
        return self._x(["xdotool", "getwindowname", self.window]).stdout.decode(errors="replace").strip()

    def frame(self):
        """One capture of the window. While DOSBox changes its window for a
        new video mode, a capture can come back in another pixel format (24
        bits a pixel, seen at the switch to mode 7); such a capture is taken
        again, for a while."""
        deadline = time.monotonic() + ODD_CAPTURE_SECONDS
        while True:
            self._check_running()
            try:
                return Frame(self._x(["xwd", "-silent", "-id", self.window]).stdout)
            except OddCapture:
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.02)

    def keys(self, *names):
        """Presses keys one after another (X key names, chords as ctrl+c)."""
        for at in range(0, len(names), KEYS_AT_ONCE):
            self._x(["xdotool", "key", "--delay", str(KEY_DELAY_MS)] + list(names[at:at + KEYS_AT_ONCE]))
            self._taken()

    def type(self, text):
        """Types printable text; Enter and Backspace go through keys()."""
        for at in range(0, len(text), KEYS_AT_ONCE):
            self._x(["xdotool", "type", "--delay", str(KEY_DELAY_MS), "--", text[at:at + KEYS_AT_ONCE]])
            self._taken()

    def _taken(self):
        """Waits until DOSBox has drawn twice since the keys were sent: it
        takes the X events in the loop that draws, and its keyboard holds 32
        scan codes, so that a DOSBox kept from running by a busy machine
        would lose keys sent faster. A screen that shows no change at all
        (no cursor, nothing blinking) is given a second."""
        def capture():
            # None once the keys have ended DOSBox, its window gone with it.
            got = self._x(["xwd", "-silent", "-id", self.window], check=False)
            return got.stdout if got.returncode == 0 and self.running() else None
        seen = [capture()]
        end = time.monotonic() + 1.0
        while seen[-1] is not None and len(seen) < 3 and time.monotonic() < end:
            time.sleep(0.02)
            now = capture()
            if now != seen[-1]:
                seen.append(now)
                end = time.monotonic() + 1.0

    def log_tail(self):
        return file_tail(self.log_path)

    def errorlevel(self, name, timeout=WAIT):
        """Waits for the errorlevel file NAME that RUN.BAT writes."""
        path = os.path.join(self.drive, name)

        def written():
            try:
                with open(path) as f:
                    text = f.read().strip()
            except OSError:
                text = ""
            if re.fullmatch(r"\d+", text):
                return text
            self._check_running()
            return None
        return int(wait_until("the errorlevel file " + name, written, timeout))

    def wait_end(self, timeout=WAIT):
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimedOut("DOSBox did not end after its batch")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.display.stop()

    # -- the screen ---------------------------------------------------------

    def learn_font(self):
        """Reads the font screen of PROBE L, then presses a key for its
        check screen."""
        def learnt():
            return Font.learn(self.frame())
        self.font = wait_until("PROBE's font screen", learnt)
        log("font and colours learnt: cells of %dx%d pixels, %d glyphs told apart"
            % (self.font.cell_width, self.font.cell_height, len(self.font.glyph_for_mask)))
        self.keys("space")

    def shot(self):
        return Shot(self.font, self.frame())

    def shots(self, seconds=1.2):
        """Shots over a while: long enough for both phases of the cursor and
        of blinking text."""
        taken = [self.shot()]
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(0.04)
            taken.append(self.shot())
        return taken

    def wait_text(self, what, condition, timeout=WAIT):
        """Waits until condition(shot) holds for a single shot; gives it."""
        last = []

        def holds():
            shot = self.shot()
            last[:] = [shot]
            return shot if condition(shot) else None
        try:
            return wait_until(what, holds, timeout, every=0.1)
        except TimedOut:
            raise Failure("timed out waiting for %s; the screen reads:\n%s"
                          % (what, last[0].dump() if last else "(no shot)"))

    def expect(self, expected, what, timeout=WAIT):
        """Waits until the screen shows EXPECTED cell for cell, blinking and
        the cursor included, over a series of shots."""
        faults = []

        def shows():
            if expected.differences([self.shot()], phases=False):
                return False
            faults[:] = expected.differences(self.shots(), phases=True)
            return not faults
        try:
            wait_until(what, shows, timeout, every=0.1)
        except TimedOut:
            if not faults:
                faults[:] = expected.differences([self.shot()], phases=False)
            raise Failure("%s is not on the screen:\n  %s\nthe screen reads:\n%s"
                          % (what, "\n  ".join(faults[:20]), self.shot().dump()))
        log(what + " shows cell by cell")


# ---------------------------------------------------------------------------
# Pixels and cells


class Frame:
    """One capture of the window, from xwd's format: 32 bits a pixel."""

    def __init__(self, data):
        if len(data) < 100:
            raise Failure("xwd gave %d bytes" % len(data))
        header = struct.unpack(">25I", data[:100])
        header_size, _, pixmap_format, _, width, height = header[:6]
        bits_per_pixel, bytes_per_line, colours = header[11], header[12], header[19]
        if pixmap_format != 2 or bits_per_pixel != 32:
            raise OddCapture("xwd gave format %d, %d bits a pixel" % (pixmap_format, bits_per_pixel))
        start = header_size + 12 * colours
        self.width, self.height, self.stride = width, height, bytes_per_line
        self.pixels = data[start:start + bytes_per_line * height]
        if len(self.pixels) < bytes_per_line * height:
            raise Failure("xwd's image is cut short")

    def cells(self, cell_width, cell_height):
        """Each cell as a tuple of its pixel rows, in screen order."""
        span = cell_width * 4
        cells = []
        for row in range(ROWS):
            lines = [self.pixels[(row * cell_height + y) * self.stride:
                                 (row * cell_height + y) * self.stride + COLUMNS * span]
                     for y in range(cell_height)]
            for column in range(COLUMNS):
                cells.append(tuple(line[column * span:(column + 1) * span] for line in lines))
        return cells


def cell_pixels(cell):
    return [row[i:i + 4] for row in cell for i in range(0, len(row), 4)]


class Font:
    """What each glyph and each attribute look like in this DOSBox, learnt
    from PROBE's font screen."""

    SIGNATURE = 0xB5

    @classmethod
    def learn(cls, frame):
        if frame.width % COLUMNS or frame.height % ROWS:
            return None
        font = cls(frame.width // COLUMNS, frame.height // ROWS)
        cells = frame.cells(font.cell_width, font.cell_height)

        def uniform(index):
            colours = set(cell_pixels(cells[index]))
            return colours.pop() if len(colours) == 1 else None
        white, black = uniform(880), uniform(881)
        if white is None or black is None or white == black:
            return None
        for column in range(COLUMNS):
            lit = (cls.SIGNATURE >> (column % 8)) & 1
            if uniform(880 + column) != (white if lit else black) or \
               uniform(960 + column) != (black if lit else white):
                return None
        for glyph in range(256):
            mask = font.mask(cells[glyph], white, {white, black})
            if mask is None:
                raise Failure("glyph %d of the font screen is not white on black" % glyph)
            font.glyph_masks.append(mask)
            font.glyph_for_mask.setdefault(mask, glyph)
        font.glyph_for_mask[0] = 32  # blanks: 0, 32 and 255 look alike
        for attribute in range(128):
            foreground = uniform(400 + attribute)
            if foreground is None:
                raise Failure("the full block in attribute 0x%02X is not of one colour" % attribute)
            blank = cell_pixels(cells[640 + attribute])
            background = max(set(blank), key=blank.count)
            extra = font.mask(cells[640 + attribute], foreground, {foreground, background})
            if extra is None:
                raise Failure("the blank in attribute 0x%02X shows a third colour" % attribute)
            font.looks.append((foreground, background, extra))
        font.backgrounds = {look[1] for look in font.looks}
        font.extras = sorted({look[2] for look in font.looks if look[2]})
        return font

    def __init__(self, cell_width, cell_height):
        self.cell_width, self.cell_height = cell_width, cell_height
        self.glyph_masks = []
        self.glyph_for_mask = {}
        self.looks = []
        self.rendered = {}
        self.decoded = {}
        self.without = {}
        self.extras = []

    def mask(self, cell, colour, allowed):
        """The cell's pixels of COLOUR as bits, first pixel lowest; None when
        a pixel is of a colour not ALLOWED."""
        bits = 0
        for i, pixel in enumerate(cell_pixels(cell)):
            if pixel not in allowed:
                return None
            if pixel == colour:
                bits |= 1 << i
        return bits

    def row_bits(self, mask, y):
        return (mask >> (y * self.cell_width)) & ((1 << self.cell_width) - 1)

    def render(self, glyph, attribute, lit=True):
        """The pixel rows of GLYPH in ATTRIBUTE; unlit is the dark phase of
        blinking, where only the background shows."""
        key = (glyph, attribute & 0x7F, lit)
        if key not in self.rendered:
            foreground, background, extra = self.looks[attribute & 0x7F]
            mask = (self.glyph_masks[glyph] | extra) if lit else 0
            rows = []
            for y in range(self.cell_height):
                bits = self.row_bits(mask, y)
                rows.append(b"".join(foreground if bits >> x & 1 else background
                                     for x in range(self.cell_width)))
            self.rendered[key] = tuple(rows)
        return self.rendered[key]

    def colour_index(self, colour):
        for attribute in range(16):
            if self.looks[attribute][0] == colour:
                return attribute
        return None

    def decode(self, cell):
        """(glyph, foreground, background, cursor) as far as the pixels tell:
        colours as indices, None where unknown; the cursor is a block of rows
        drawn over the glyph in its foreground."""
        if cell in self.decoded:
            return self.decoded[cell]
        pixels = cell_pixels(cell)
        colours = list(dict.fromkeys(pixels))
        result = (None, None, None, False)
        if len(colours) == 1:
            colour = colours[0]
            if colour in self.backgrounds:
                result = (32, None, self.colour_index(colour), False)
            else:
                result = (219, self.colour_index(colour), None, False)
        elif len(colours) == 2:
            orders = [(f, b, self.mask(cell, f, set(colours))) for f, b in (colours, colours[::-1])]
            # The plainest reading first: a glyph, then one under an
            # attribute's mark, then one under the cursor.
            for way, cursor in ((self.glyph_for_mask.get, False), (self._under_extra, False),
                                (self._under_cursor, True)):
                found = [(way(mask), f, b) for f, b, mask in orders if way(mask) is not None]
                if found:
                    glyph, foreground, background = found[0]
                    result = (glyph, self.colour_index(foreground),
                              self.colour_index(background), cursor)
                    break
        self.decoded[cell] = result
        return result

    def _under_extra(self, mask):
        """The glyph under an attribute's own mark (the underline of a
        monochrome adapter), which covers what the glyph has there."""
        for extra in self.extras:
            if mask & extra == extra:
                glyph = self._glyph_without(extra, mask)
                if glyph is not None:
                    return glyph
        return None

    def _glyph_without(self, covered, mask):
        if covered not in self.without:
            index = {}
            for glyph in [32] + list(range(256)):
                index.setdefault(self.glyph_masks[glyph] & ~covered, glyph)
            self.without[covered] = index
        return self.without[covered].get(mask & ~covered)

    def _under_cursor(self, mask):
        """The glyph under a cursor: the rows the cursor covers are full; the
        rest must be some glyph's."""
        full = (1 << self.cell_width) - 1
        rows = [y for y in range(self.cell_height) if self.row_bits(mask, y) == full]
        if not rows:
            return None
        first, last = rows[-1], rows[-1]
        while first - 1 in rows:
            first -= 1
        covered = 0
        for y in range(first, last + 1):
            covered |= full << (y * self.cell_width)
        return self._glyph_without(covered, mask)

    def is_cursor_over(self, cell, glyph, attribute):
        """Whether CELL is GLYPH in ATTRIBUTE with the cursor drawn over it."""
        want = self.render(glyph, attribute)
        foreground_row = self.looks[attribute & 0x7F][0] * self.cell_width
        changed = [y for y in range(self.cell_height) if cell[y] != want[y]]
        if not changed or changed != list(range(changed[0], changed[-1] + 1)):
            return False
        return all(cell[y] == foreground_row for y in changed)


class Shot:
    """One capture, cut into 80x25 cells."""

    def __init__(self, font, frame):
        if (frame.width, frame.height) != (font.cell_width * COLUMNS, font.cell_height * ROWS):
            raise Failure("the window is %dx%d, not the %dx%d of the font screen"
                          % (frame.width, frame.height, font.cell_width * COLUMNS,
                             font.cell_height * ROWS))
        self.font = font
        self.cells = frame.cells(font.cell_width, font.cell_height)

    def cell(self, column, row):
        return self.cells[(row - 1) * COLUMNS + column - 1]

    def decode(self, column, row):
        return self.font.decode(self.cell(column, row))

    def text(self, row, first=1, last=COLUMNS):
        return "".join(glyph_text(self.decode(c, row)[0]) for c in range(first, last + 1))

    def lines(self):
        return [self.text(r).rstrip() for r in range(1, ROWS + 1)]

    def cursor(self):
        """Where the cursor shows in this shot, if it shows."""
        for index, cell in enumerate(self.cells):
            if self.font.decode(cell)[3]:
                return (index % COLUMNS + 1, index // COLUMNS + 1)
        return None

    def dump(self):
        return "\n".join("%2d|%s|" % (r, self.text(r)) for r in range(1, ROWS + 1))


ANY = None  # an expected glyph that may be any glyph, in the attribute given


class Expected:
    """A screen as it should look: a glyph and an attribute in each cell
    (blink in bit 7), and where the cursor should show, if anywhere."""

    def __init__(self, attribute=0x07, cursor=None):
        self.cells = [[32, attribute] for _ in range(COLUMNS * ROWS)]
        self.cursor = cursor

    @classmethod
    def from_picture(cls, lines, attribute_of):
        """From 25 lines of text; attribute_of(character) gives each cell's."""
        expected = cls()
        if len(lines) != ROWS:
            raise Failure("a picture of %d rows" % len(lines))
        for row, line in enumerate(lines, 1):
            for column, character in enumerate(line.ljust(COLUMNS)[:COLUMNS], 1):
                expected.put(column, row, character, attribute_of(character))
        return expected

    def copy(self):
        other = Expected(cursor=self.cursor)
        other.cells = [list(cell) for cell in self.cells]
        return other

    def put(self, column, row, text, attribute=None):
        for i, character in enumerate(text):
            cell = self.cells[(row - 1) * COLUMNS + column - 1 + i]
            cell[0] = ANY if character is ANY else cp437(character)[0]
            if attribute is not None:
                cell[1] = attribute

    def any_glyph(self, column, row, count):
        for i in range(count):
            self.cells[(row - 1) * COLUMNS + column - 1 + i][0] = ANY

    def differences(self, shots, phases):
        """What differs, cell by cell. With PHASES the shots are taken to span
        the phases of blinking and of the cursor: a blinking cell must show
        both, a steady one only its glyph, and the cursor must show where it
        is expected and nowhere else."""
        font = shots[0].font
        faults = []
        cursor_seen = False
        for index, (glyph, attribute) in enumerate(self.cells):
            column, row = index % COLUMNS + 1, index // COLUMNS + 1
            lit = dark = False
            fault = None
            for shot in shots:
                cell = shot.cells[index]
                want = glyph
                if want is ANY:
                    want = font.decode(cell)[0]
                    if want is None:
                        fault = "shows no glyph"
                        break
                if cell == font.render(want, attribute):
                    lit = True
                elif attribute & 0x80 and cell == font.render(want, attribute, lit=False):
                    dark = True
                elif (column, row) == self.cursor and font.is_cursor_over(cell, want, attribute):
                    cursor_seen = True
                else:
                    seen, foreground, background, cursor = font.decode(cell)
                    fault = "shows %r in colours %s on %s%s" % (
                        glyph_text(seen), foreground, background, " under a cursor" if cursor else "")
                    break
            if fault is None and phases:
                if attribute & 0x80 and not (lit and dark) and \
                   font.render(32 if glyph is ANY else glyph, attribute) != font.render(32, attribute, lit=False):
                    fault = "does not blink" if lit else "never shows its glyph"
                elif not lit and (column, row) != self.cursor:
                    fault = "never shows its glyph"
            if fault:
                faults.append("cell %d,%d %s, want %r in attribute 0x%02X"
                              % (column, row, fault, "any" if glyph is ANY else glyph_text(glyph), attribute))
        if phases and self.cursor and not cursor_seen:
            faults.append("no cursor shows at %d,%d" % self.cursor)
        return faults
