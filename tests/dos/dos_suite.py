#!/usr/bin/env python3
"""The real DOS programs, GARVISTO.COM and GARVPASS.COM, in DOSBox.

Each scenario is one DOSBox on an X display of its own (see
dosbox_session.py); the scenarios run as tests of their own, in parallel.
Every session first runs PROBE L, from whose screen the font and the colours
are learnt; the screens of the programs are then compared cell for cell with
what they should show. Errorlevels come from the files that RUN.BAT writes.
Exits 77 (skipped) when DOSBox, Xvfb, xdotool or xwd cannot be had.
"""
import argparse
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dosbox_session import (SKIPPED, DosBox, Expected, Failure, Skip, TimedOut,  # noqa: E402
                            errorlevel_lines, log, need_tools, wait_until)

FRAME_GLYPHS = set("╔═╗║╚╝")
BREAK_NOTICE = "[CTRL-BRK] ATTEMPT"
AFTER_BREAK_NOTICE = (3 + len(BREAK_NOTICE), 21)  # where the notice leaves the cursor
INVALID_NOTICE = "INVALID PASSWORD"
LOCK_OUT_TEXT = "UNAUTHORIZED ATTEMPT...PLEASE SHUT-DOWN SYSTEM"
MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
# 15 bytes; P, W and Z are the letters the scrambling turns into 10, 64 and
# 82, so that the file holds the line end that text mode writes as 13 10.
PASSWORD = "PaWZ-5ecret!Key"
# The frame colours: blue, and cyan with -mono.
FRAME_COLOUR, FRAME_MONO = 0x01, 0x03
STARTUP = 0x07  # what DOSBox's shell leaves its screen in after CLS


def generator_lines(path_line, mismatch=False):
    """The generator's dialogue, row by row, as the console shows it."""
    lines = ["", "GARVISTO Password Generator Version 2.0 alfa. Compiled on January 11, 1992.",
             "(c) 1992 GARVISTO Works. All rights reserved.", "",
             "Please enter a password up to 15 characters long.",
             "NOTE: Password is not echoed. Password is case-sensitive.", "",
             "Password:", "Re-enter:"]
    if mismatch:
        lines += ["Password mis-match. Please Retry.", "", "Password:", "Re-enter:"]
    return lines + ["", "Enter DRIVE & PATH ONLY, of 'GARVISTO.VRD'.", "Path: " + path_line]


# ---------------------------------------------------------------------------
# A session: drive C, RUN.BAT, DOSBox


class Session:
    def __init__(self, options, directory):
        self.options = options
        self.directory = directory
        self.drive = os.path.join(directory, "c")
        os.makedirs(self.drive)
        shutil.copy(options.probe, os.path.join(self.drive, "PROBE.COM"))
        for name in ("GARVISTO.COM", "GARVPASS.COM"):
            if options.dos:
                shutil.copy(os.path.join(options.dos, name), self.drive)
        self.lines = ["@ECHO OFF", "PROBE L"] + errorlevel_lines("PROBE.TXT") + ["CLS"]
        self.box = None

    def run(self, command, errorlevel_file=None, hold=True):
        """A program in RUN.BAT; its errorlevel into the file; then, with
        HOLD, a wait for a key so that its last screen can be read."""
        self.lines.append(command)
        if errorlevel_file:
            self.lines += errorlevel_lines(errorlevel_file)
        if hold:
            self.lines.append("PROBE W")

    def line(self, text):
        self.lines.append(text)

    def start(self, machine="svga_s3", mounts=(), check=None):
        """Starts DOSBox on RUN.BAT; learns the font from PROBE's first
        screen; with CHECK (the key to end it with) compares its check screen
        too, else ends PROBE at once."""
        with open(os.path.join(self.drive, "RUN.BAT"), "w", newline="\r\n") as f:
            f.write("\n".join(self.lines + ["EXIT"]) + "\n")
        self.box = DosBox(self.directory, machine=machine, mounts=mounts)
        self.box.learn_font()
        if check:
            self.box.expect(probe_check_screen(), "PROBE's check screen")
            self.box.type(check)
        else:
            self.box.keys("space")
        return self.box

    def next_program(self):
        """Ends a hold (PROBE W) so that the batch goes on."""
        self.box.keys("space")

    def stop(self):
        if self.box:
            self.box.stop()

    def posix_password_file(self, directory, password, dialogue=False):
        """Writes the password file in DIRECTORY (under drive C) with the POSIX
        generator; gives its bytes, and with DIALOGUE what it wrote too."""
        path = os.path.join(self.drive, directory)
        os.makedirs(path, exist_ok=True)
        answers = ("%s\r%s\r%s\n" % (password, password, path)).encode()
        got = subprocess.run([self.options.garvpass], input=answers, capture_output=True, timeout=30)
        if got.returncode != 0:
            raise Failure("the POSIX generator failed (%d): %s" % (got.returncode, got.stdout.decode()))
        with open(os.path.join(path, "GARVISTO.VRD"), "rb") as f:
            stored = f.read()
        return (stored, got.stdout) if dialogue else stored


def read_picture(path):
    with open(path, encoding="utf-8") as f:
        rows = [line.rstrip("\n") for line in f]
    if len(rows) != 25:
        raise Failure("the lock screen picture %s has %d rows" % (path, len(rows)))
    return rows


def lock_screen(options, frame, invalid=False, lock_out=False, break_notice=False):
    """The lock screen as the picture shows it: frame glyphs in the frame
    colour, all else bright white on black, the cursor after the prompt; the
    date and the time any digits."""
    rows = read_picture(options.screen)
    expected = Expected.from_picture(rows, lambda ch: frame if ch in FRAME_GLYPHS else 0x0F)
    expected.cursor = (13, 3)
    expected.any_glyph(54, 1, 12)
    expected.any_glyph(69, 1, 8)
    expected.put(71, 1, ":")
    expected.put(74, 1, ":")
    if invalid:
        expected.put(31, 10, INVALID_NOTICE, 0x0F)
    if lock_out:
        expected.put(20, 10, LOCK_OUT_TEXT, 0x8F)
    if break_notice:
        expected.put(3, 21, BREAK_NOTICE, 0x0F)
    return expected


def blank_screen(attribute=STARTUP, cursor=(1, 1)):
    return Expected(attribute, cursor)


def clock_of(shot):
    text = shot.text(1, 69, 76)
    match = re.fullmatch(r"([0-9]{2}):([0-9]{2}):([0-9]{2})", text)
    if not match:
        raise Failure("the time line reads %r" % text)
    h, m, s = (int(n) for n in match.groups())
    if h > 23 or m > 59 or s > 59:
        raise Failure("the time line reads %r" % text)
    return text, h * 3600 + m * 60 + s


def expect_date_and_running_clock(box):
    """The date of the host's day, the host's time (DOSBox takes both from
    it), and the seconds going on."""
    shot = box.shot()
    date = shot.text(1, 54, 65)
    days = set()
    for moment in (time.time() - 120, time.time()):
        t = time.localtime(moment)
        days.add("%s %02d, %d" % (MONTHS[t.tm_mon - 1], t.tm_mday, t.tm_year))
    if date not in days:
        raise Failure("the date line reads %r, want %s" % (date, " or ".join(sorted(days))))
    text, seconds = clock_of(shot)
    t = time.localtime()
    host = t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec
    off = min((host - seconds) % 86400, (seconds - host) % 86400)
    if off > 30:
        raise Failure("the clock reads %s, %d s off the host's" % (text, off))
    seen = [text]

    def ticked():
        now = clock_of(box.shot())[0]
        if now != seen[-1]:
            seen.append(now)
        return len(seen) >= 3
    wait_until("the clock to tick twice", ticked, timeout=20)
    log("the date reads %s, the clock runs: %s" % (date, ", ".join(seen)))


def expect_errorlevel(box, name, want, what):
    got = box.errorlevel(name)
    if got != want:
        raise Failure("%s: errorlevel %d, want %d" % (what, got, want))
    log("%s: errorlevel %d" % (what, got))


def expect_still(box, expected, what, seconds=2.5):
    """The screen as expected, and unchanged clock and all, for a while."""
    box.expect(expected, what)
    first = clock_of(box.shot())[0]
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        now = clock_of(box.shot())[0]
        if now != first:
            raise Failure("%s: the clock moved from %s to %s" % (what, first, now))
        time.sleep(0.2)
    box.expect(expected, what)


def read_vectors(session, name):
    with open(os.path.join(session.drive, name)) as f:
        return f.read().split()


def expect_vectors_back(session, before, after, what):
    a, b = read_vectors(session, before), read_vectors(session, after)
    if len(a) != 3 or a != b:
        raise Failure("the break and critical-error vectors %s: %s, before %s" % (what, b, a))
    log("the vectors 1Bh, 23h and 24h are as before %s" % what)


def posix_lock_status(garvisto, directory, keys):
    """Runs the POSIX lock on DIRECTORY in a pseudo-terminal and, once it has
    drawn, types KEYS, a list of what a terminal sends for each key, 0.3 s
    apart; gives its exit status, or None when it showed the invalid-password
    notice instead of ending (it is ended then)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(garvisto, [garvisto, directory],
                  {"TERM": "xterm", "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"})
    output = b""
    typed = False
    deadline = time.monotonic() + 30
    try:
        while time.monotonic() < deadline:
            ready = select.select([fd], [], [], 0.2)[0]
            if ready:
                try:
                    data = os.read(fd, 65536)
                except OSError:  # its end hung the terminal up
                    data = b""
                if not data:
                    break
                if b"\x1b[6n" in data:
                    os.write(fd, b"\x1b[1;1R")  # a terminal's answer: where its cursor is
                output += data
            if not typed and b"Password:" in output:
                for key in keys:
                    time.sleep(0.3)
                    os.write(fd, key)
                typed = True
            elif typed and INVALID_NOTICE.encode() in output:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                return None
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        raise Failure("the POSIX lock did not end%s; it wrote %r"
                      % (" after the password" if typed else "", output[-300:]))
    finally:
        os.close(fd)


# ---------------------------------------------------------------------------
# Scenarios


def probe_check_screen():
    """What PROBE L shows after its first key: cell i glyph (7i + 3) & 255 in
    attribute (11i + 5) & 127, row 20 blinking, the cursor at 40,12."""
    expected = Expected(cursor=(40, 12))
    for i in range(2000):
        attribute = (i * 11 + 5) & 0x7F
        if 19 * 80 <= i < 20 * 80:
            attribute |= 0x80
        expected.cells[i] = [(i * 7 + 3) & 255, attribute]
    return expected


def harness(session):
    """The suite's own reading of DOSBox: PROBE's check screen, drawn in
    other glyphs and attributes than its font screen, blinking on row 20 and
    the cursor at 40,12, reads back cell for cell; a key reaches it, and its
    errorlevel comes back."""
    box = session.start(check="q")
    expect_errorlevel(box, "PROBE.TXT", ord("q"), "PROBE ended with the key q")
    box.wait_end()


def lock_in_colour(session):
    """A file from the POSIX generator opens the DOS lock: the lock screen in
    its colours, the date and the running clock; nothing of an entry shows;
    a wrong entry and its notice; Ctrl-C in the middle of the next entry
    leaves the break notice and the entry goes on; Backspace mends it; the
    fifteenth byte ends it without Enter; the screen cleared, errorlevel 0,
    the break vectors given back."""
    session.posix_password_file("PW", PASSWORD)
    session.run("PROBE V>V1.TXT", hold=False)
    session.run("GARVISTO C:\\PW", "EL1.TXT")
    session.run("PROBE V>V2.TXT", hold=False)
    box = session.start()

    screen = lock_screen(session.options, FRAME_COLOUR)
    box.expect(screen, "the lock screen in colour")
    expect_date_and_running_clock(box)

    box.type("wrong")
    box.expect(screen, "the lock screen with an entry typed")
    box.keys("Return")
    box.expect(lock_screen(session.options, FRAME_COLOUR, invalid=True), "the invalid-password notice")

    box.type("x")  # ends the notice, and is the first key of the next entry
    box.expect(screen, "the lock screen once the notice is dismissed")
    box.keys("BackSpace")
    box.type(PASSWORD[:7])
    box.keys("ctrl+c")
    with_notice = lock_screen(session.options, FRAME_COLOUR, break_notice=True)
    box.expect(with_notice, "the break notice after Ctrl-C")
    box.type(PASSWORD[7:13] + "q")
    box.keys("BackSpace")
    box.type(PASSWORD[13:])  # the fifteenth byte: no Enter
    expect_errorlevel(box, "EL1.TXT", 0, "the right password")
    box.expect(blank_screen(), "the cleared screen after the right password")
    session.next_program()
    box.wait_end()
    expect_vectors_back(session, "V1.TXT", "V2.TXT", "after the right password")


def mono_option_and_lock_out(session):
    """-mono: the frames in cyan. Fifteen wrong bytes end an entry by
    themselves; the third wrong entry brings the lock-out at once, blinking;
    a Ctrl-Break there (given by PROBE B the way a BIOS gives it) leaves the
    break notice, steady; keys, the right password among them, end nothing,
    and the clock stands still from the first of them."""
    session.posix_password_file("PW", PASSWORD)
    session.run("PROBE B", hold=False)
    session.run("GARVISTO C:\\PW -mono", "EL1.TXT")
    box = session.start()

    box.expect(lock_screen(session.options, FRAME_MONO), "the lock screen with -mono")
    box.type("a" * 15)
    box.expect(lock_screen(session.options, FRAME_MONO, invalid=True),
               "the invalid-password notice after fifteen bytes without Enter")
    box.type("x")
    box.keys("Return")
    box.type("wrong")
    box.keys("Return")
    lock_out = lock_screen(session.options, FRAME_MONO, lock_out=True)
    box.expect(lock_out, "the lock-out after the third wrong entry")
    expect_date_and_running_clock(box)

    box.keys("ctrl+Scroll_Lock")
    box.expect(lock_screen(session.options, FRAME_MONO, lock_out=True, break_notice=True),
               "the break notice after Ctrl-Break in the lock-out")
    box.type(PASSWORD)
    box.keys("Return", "ctrl+c", "Escape", "Return")
    # The Ctrl-C among the keys writes the notice again.
    expect_lock_out_holds(session, box, FRAME_MONO, "the lock-out after keys and the right password")


def expect_lock_out_holds(session, box, frame, what):
    """The lock-out with the break notice, the cursor behind it (no idle
    pass puts it back once a key waits), the clock standing still, and the
    lock still running."""
    frozen = lock_screen(session.options, frame, lock_out=True, break_notice=True)
    frozen.cursor = AFTER_BREAK_NOTICE
    expect_still(box, frozen, what)
    if os.path.exists(os.path.join(session.drive, "EL1.TXT")) or not box.running():
        raise Failure("the lock ended in the lock-out")
    log("the lock-out holds")


def lock_out_full_of_keys(session):
    """In the lock-out, more keys than the BIOS's buffer holds (15) and then
    a Ctrl-C: the break notice shows, the clock stands still from the first
    of the keys, and the lock-out holds."""
    session.posix_password_file("PW", PASSWORD)
    session.run("GARVISTO C:\\PW", "EL1.TXT")
    box = session.start()

    box.expect(lock_screen(session.options, FRAME_COLOUR), "the lock screen")
    for entry in ("first", "second", "third"):
        box.type(entry)
        box.keys("Return")
    lock_out = lock_screen(session.options, FRAME_COLOUR, lock_out=True)
    box.expect(lock_out, "the lock-out after the third wrong entry")
    box.type("abcdefghijklmnopqrstuvwxyz" + PASSWORD)
    box.keys("Return", "ctrl+c")
    expect_lock_out_holds(session, box, FRAME_COLOUR, "the break notice after 42 keys and a Ctrl-C in the lock-out")


def other_text_modes(session):
    """A display in 50-row text (mode 3 with the 8x8 font) or in 40-column
    text (mode 1), filled to its last cell: the lock sets 80x25 colour text,
    so that its screen shows cell for cell with nothing of what was there,
    and the right password leaves that mode, blank."""
    session.posix_password_file("PW", PASSWORD)
    for n, mode in ((1, "H"), (2, "C")):
        session.run("PROBE %s" % mode, hold=False)
        session.run("PROBE S>BEFORE%d.TXT" % n, hold=False)
        session.run("GARVISTO C:\\PW", "EL%d.TXT" % n)
        session.run("PROBE S>AFTER%d.TXT" % n, hold=False)
    box = session.start()
    for n, before, what in ((1, "3 80 50", "50 rows"), (2, "1 40 25", "40 columns")):
        box.expect(lock_screen(session.options, FRAME_COLOUR), "the lock screen, started in %s" % what)
        state = read_state(session, "BEFORE%d.TXT" % n)
        if state != before:
            raise Failure("before the lock the display was in %r (mode, columns, rows), want %r" % (state, before))
        box.type(PASSWORD)
        expect_errorlevel(box, "EL%d.TXT" % n, 0, "the right password, started in %s" % what)
        box.expect(blank_screen(), "the cleared screen after the lock started in %s" % what)
        session.next_program()
        state = read_state(session, "AFTER%d.TXT" % n)
        if state != "3 80 25":
            raise Failure("after the lock started in %s the display is in %r, want '3 80 25'" % (what, state))
        log("started in %s (%s), the lock ends in 80x25 colour text" % (what, before))
    box.wait_end()


def read_state(session, name):
    """What PROBE S wrote: mode, columns and rows."""
    path = os.path.join(session.drive, name)
    wait_until(name, lambda: os.path.exists(path) and open(path).read().endswith("\n"))
    with open(path) as f:
        return f.read().strip()


def usage_screen(session):
    """No directory, a directory without a password file, and -mono alone:
    the usage screen in the start-up attribute, which is the attribute of
    the cell under the cursor (PROBE A makes it 0x1E the first time); the
    cursor after it; errorlevel 1; the break vectors given back."""
    os.makedirs(os.path.join(session.drive, "EMPTY"))
    session.run("PROBE V>V1.TXT", hold=False)
    session.run("PROBE A", hold=False)
    session.run("GARVISTO", "EL1.TXT")
    session.line("CLS")
    session.run("GARVISTO C:\\EMPTY", "EL2.TXT")
    session.line("CLS")
    session.run("GARVISTO -mono", "EL3.TXT")
    session.run("PROBE V>V2.TXT", hold=False)
    box = session.start()

    def usage(attribute):
        expected = Expected(attribute, cursor=(37, 4))
        expected.put(1, 1, "Usage: GARVISTO [drive:][path] [-mono]")
        expected.put(7, 3, "[drive:][path] drive and path for GARVISTO.VRD")
        expected.put(7, 4, "[-mono] for monochrome display")
        return expected
    for n, (attribute, what) in enumerate(((0x1E, "no directory"), (STARTUP, "no password file"),
                                           (STARTUP, "-mono alone")), 1):
        box.expect(usage(attribute), "the usage screen for %s" % what)
        expect_errorlevel(box, "EL%d.TXT" % n, 1, "the usage screen for %s" % what)
        session.next_program()
    box.wait_end()
    expect_vectors_back(session, "V1.TXT", "V2.TXT", "after the usage screens")


def generator_dialogue(session):
    """The generator's whole dialogue on the DOS console: nothing of the
    hidden entries shows, a mismatch asks again, Backspace mends an entry,
    the directory line is DOS's, echoed and edited; errorlevel 0; the file
    is the POSIX generator's byte for byte; it opens the DOS lock, and the
    POSIX lock. Then with standard input and output redirected to files: the
    POSIX generator's dialogue with DOS line ends, and its file."""
    password = "Dos-PW!zZ9"
    want = session.posix_password_file("POSIX", password)
    os.makedirs(os.path.join(session.drive, "OUT"))
    session.run("GARVPASS", "EL1.TXT")
    session.line("CLS")
    session.run("GARVISTO C:\\OUT", "EL2.TXT", hold=False)
    # Its input from a file, each byte a key and the directory its last
    # line, as from a script on POSIX; its output into a file.
    with open(os.path.join(session.drive, "ANSWERS.TXT"), "wb") as f:
        f.write(b"ab\rab\rC:\\OUT2\r\n")
    os.makedirs(os.path.join(session.drive, "OUT2"))
    session.run("GARVPASS <ANSWERS.TXT >DIALOGUE.TXT", "EL3.TXT", hold=False)
    box = session.start()

    def prompt(row, text, keys):
        box.wait_text("%r on row %d" % (text, row),
                      lambda shot: shot.text(row).rstrip() == text and shot.cursor() in (None, (len(text) + 2, row)))
        for key in keys:
            if key in ("Return", "BackSpace"):
                box.keys(key)
            else:
                box.type(key)
    prompt(8, "Password:", [password, "Return"])
    prompt(9, "Re-enter:", [password.lower(), "Return"])  # letter case counts: a mismatch
    prompt(12, "Password:", [password[:-1] + "x", "BackSpace", password[-1], "Return"])
    prompt(13, "Re-enter:", [password, "Return"])
    prompt(16, "Path:", ["C:\\OUTX", "BackSpace", "Return"])
    expect_errorlevel(box, "EL1.TXT", 0, "the generator")
    lines = box.shot().lines()
    want_lines = generator_lines("C:\\OUT", mismatch=True)
    want_lines += [""] * (25 - len(want_lines))
    if lines != want_lines:
        raise Failure("the generator's dialogue reads:\n%s\nwant:\n%s"
                      % ("\n".join(lines), "\n".join(want_lines)))
    log("the dialogue reads as it should, nothing of the entries shown")
    with open(os.path.join(session.drive, "OUT", "GARVISTO.VRD"), "rb") as f:
        got = f.read()
    if got != want:
        raise Failure("the DOS generator wrote %s, the POSIX one %s" % (got.hex(), want.hex()))
    log("the file is the POSIX generator's, byte for byte: %s" % got.hex())
    session.next_program()

    box.expect(lock_screen(session.options, FRAME_COLOUR), "the lock screen on the DOS file")
    box.type(password)
    box.keys("Return")
    expect_errorlevel(box, "EL2.TXT", 0, "the DOS lock on the DOS generator's file")
    status = box.errorlevel("EL3.TXT")
    box.wait_end()
    with open(os.path.join(session.drive, "DIALOGUE.TXT"), "rb") as f:
        dialogue = f.read()
    want, posix_dialogue = session.posix_password_file("POSIX2", "ab", dialogue=True)
    want_dialogue = posix_dialogue.replace(b"\n", b"\r\n")
    if (status, dialogue) != (0, want_dialogue):
        raise Failure("with its input and output redirected the generator gave errorlevel %d and wrote "
                      "%r, want 0 and the POSIX generator's %r" % (status, dialogue, want_dialogue))
    with open(os.path.join(session.drive, "OUT2", "GARVISTO.VRD"), "rb") as f:
        got = f.read()
    if got != want:
        raise Failure("with its input redirected the DOS generator wrote %s, the POSIX one %s"
                      % (got.hex(), want.hex()))
    log("input and output redirected: the POSIX generator's dialogue with DOS line ends, its file")
    status = posix_lock_status(session.options.garvisto, os.path.join(session.drive, "OUT"),
                               [password.encode() + b"\r"])
    if status != 0:
        raise Failure("the POSIX lock on the DOS generator's file ended with %d" % status)
    log("the POSIX lock opens on the DOS generator's file")


def generate(box, path, password="ab"):
    """One run of the generator, answered, with no mismatch: the path prompt
    is on row 12, and what comes after it on row 13."""
    box.wait_text("the generator's first prompt",
                  lambda shot: shot.text(8).rstrip() == "Password:")
    box.type(password)
    box.keys("Return")
    box.wait_text("the second prompt", lambda shot: shot.text(9).rstrip() == "Re-enter:")
    box.type(password)
    box.keys("Return")
    box.wait_text("the path prompt", lambda shot: shot.text(12).rstrip() == "Path:")
    box.type(path)
    box.keys("Return")


def expect_cannot_write(box, errorlevel_file, path, what):
    expect_errorlevel(box, errorlevel_file, 1, what)
    shot = box.shot()
    want = 'Cannot Write File "%s\\GARVISTO.VRD".' % path.rstrip("\\")
    if shot.text(13).rstrip() != want:
        raise Failure("%s: row 13 reads %r, want %r\n%s" % (what, shot.text(13).rstrip(), want, shot.dump()))
    log("%s: %s" % (what, want))


def mtools(*command):
    got = subprocess.run(list(command), capture_output=True, timeout=30,
                         env=dict(os.environ, MTOOLS_SKIP_CHECK="1",
                                  PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"))
    if got.returncode != 0:
        raise Failure("%s failed: %s" % (" ".join(command), got.stderr.decode(errors="replace")))
    return got.stdout


def floppy(path, files, attributes=()):
    """A 360 KB FAT floppy image holding FILES (name: bytes); ATTRIBUTES are
    mattrib flags for names."""
    mtools("mkfs.fat", "-C", "-n", "GARVTEST", path, "360")
    for name, data in files.items():
        source = path + "." + name
        with open(source, "wb") as f:
            f.write(data)
        mtools("mcopy", "-i", path, source, "::" + name)
        os.remove(source)
    for flag, name in attributes:
        mtools("mattrib", "-i", path, flag, "::" + name)


def floppy_files(path):
    """Name: (attributes, bytes) of every file in the image's root."""
    files = {}
    for name in mtools("mdir", "-i", path, "-b", "::").decode().split():
        base = name.split("/")[-1]
        attributes = mtools("mattrib", "-i", path, "::" + base).decode().split("::")[0].split()
        files[base.upper()] = (attributes, mtools("mtype", "-i", path, "::" + base))
    return files


def generator_cannot_write(session):
    """Nowhere to write: a missing directory, a read-only drive (a directory
    mounted as a CD-ROM) and a read-only password file on a disk each give
    "Cannot Write File" with the full path and errorlevel 1. Nothing is
    created, and the old password file is there as it was.

    """
    cdrom = os.path.join(session.directory, "cdrom")
    os.makedirs(cdrom)
    old = b"\x35\x36\x3e"  # whatever a generator wrote before
    locked = os.path.join(session.directory, "locked.img")
    floppy(locked, {"GARVISTO.VRD": old}, attributes=[("+r", "GARVISTO.VRD")])
    before = floppy_files(locked)
    for n in (1, 2, 3):
        if n > 1:
            session.line("CLS")
        session.run("GARVPASS", "EL%d.TXT" % n)
    box = session.start(mounts=['mount d "%s" -t cdrom' % cdrom,
                                'imgmount a "%s" -t floppy' % locked])
    for n, (path, what) in enumerate((("C:\\NOWHERE", "a missing directory"),
                                      ("D:\\", "a read-only drive"),
                                      ("A:\\", "a read-only password file")), 1):
        generate(box, path)
        expect_cannot_write(box, "EL%d.TXT" % n, path, what)
        session.next_program()
    box.wait_end()
    if os.path.exists(os.path.join(session.drive, "NOWHERE")) or os.listdir(cdrom):
        raise Failure("the generator left something behind: %s" % os.listdir(cdrom))
    after = floppy_files(locked)
    if after != before:
        raise Failure("the disk with the read-only file holds %s after the generator, before %s"
                      % (after, before))
    log("nothing created, the read-only password file as it was")


NAMESPACE_MARK = "GARV_DOS_SUITE_NAMESPACE"


def in_mount_namespace():
    """Runs this scenario again in a mount namespace of its own, where a
    small file system can be mounted and goes with the suite's end; skips it
    where none can be made."""
    if os.environ.get(NAMESPACE_MARK):
        return
    command = ["unshare", "--mount", "--propagation", "private"]
    tried = subprocess.run(command + ["true"], capture_output=True)
    if tried.returncode != 0:
        raise Skip("no mount namespace can be made here (%s)" % tried.stderr.decode(errors="replace").strip())
    sys.stdout.flush()
    os.execvpe(command[0], command + [sys.executable] + sys.argv, dict(os.environ, **{NAMESPACE_MARK: "1"}))


def full_file_system(path, files):
    """A file system of 64 KB at PATH holding FILES, and then full."""
    got = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", path], capture_output=True)
    if got.returncode != 0:
        raise Skip("no small file system can be mounted here (%s)" % got.stderr.decode(errors="replace").strip())
    for name, data in files.items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)
    try:
        with open(os.path.join(path, "FILLER.BIN"), "wb") as f:
            while True:
                f.write(b"\xf6" * 4096)
    except OSError:
        pass
    if os.statvfs(path).f_bavail != 0:
        raise Failure("the small file system is not full")


def directory_files(path):
    files = {}
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), "rb") as f:
            files[name] = f.read()
    return files


def generator_full_disk_and_break(session):
    """A full disk (a full file system of the host's, as drive A):
    errorlevel 255 and no message, the old password file as it was, nothing
    else left there. DOSBox takes the write as done and loses it when it
    closes the file: the generator's reading back is what finds it. Then a
    Ctrl-Break at the generator's prompt (PROBE B) ends it as DOS ends a
    program: ^C shown, errorlevel 130."""
    full = os.path.join(session.directory, "full")
    os.makedirs(full)
    full_file_system(full, {"GARVISTO.VRD": b"\x35\x36\x3e"})
    try:
        before = directory_files(full)
        session.run("GARVPASS", "EL1.TXT")
        session.line("CLS")
        session.run("PROBE B", hold=False)
        session.run("GARVPASS", "EL2.TXT")
        box = session.start(mounts=['mount a "%s"' % full])
        generate(box, "A:\\", password="new")
        expect_errorlevel(box, "EL1.TXT", 255, "a full disk")
        if box.shot().text(13).strip():
            raise Failure("a full disk: row 13 reads %r, want nothing" % box.shot().text(13).strip())
        session.next_program()
        box.wait_text("the generator's first prompt", lambda shot: shot.text(8).rstrip() == "Password:")
        box.keys("ctrl+Scroll_Lock")
        expect_errorlevel(box, "EL2.TXT", 130, "Ctrl-Break at the generator's prompt")
        if box.shot().text(8).rstrip() != "Password: ^C":
            raise Failure("after Ctrl-Break row 8 reads %r, want 'Password: ^C'" % box.shot().text(8).rstrip())
        session.next_program()
        box.wait_end()
        after = directory_files(full)
        if after != before:
            raise Failure("the full disk holds %s after the generator, before %s"
                          % ({k: len(v) for k, v in after.items()}, {k: len(v) for k, v in before.items()}))
        log("the full disk holds what it held, the old password file unchanged")
    finally:
        session.stop()
        subprocess.run(["umount", full], capture_output=True)


def monochrome_adapter(session):
    """machine=hercules, mode 7 at B000: the lock screen shows there, without
    and with -mono, as that adapter shows its attributes; Ctrl-C leaves the
    break notice; the right password clears the screen and the adapter stays
    in its own mode."""
    session.posix_password_file("PW", PASSWORD)
    session.run("GARVISTO C:\\PW", "EL1.TXT")
    session.line("CLS")
    session.run("GARVISTO C:\\PW -mono", "EL2.TXT")
    box = session.start(machine="hercules")
    for n, frame, what in ((1, FRAME_COLOUR, "without -mono"), (2, FRAME_MONO, "with -mono")):
        box.expect(lock_screen(session.options, frame), "the lock screen on the monochrome adapter " + what)
        if n == 1:
            expect_date_and_running_clock(box)
            box.keys("ctrl+c")
            box.expect(lock_screen(session.options, frame, break_notice=True),
                       "the break notice on the monochrome adapter")
        box.type(PASSWORD)
        expect_errorlevel(box, "EL%d.TXT" % n, 0, "the right password on the monochrome adapter")
        # Still mode 7: the shot is taken with the font learnt there.
        box.expect(blank_screen(), "the cleared screen on the monochrome adapter " + what)
        session.next_program()
    box.wait_end()


# The same typing at both hosts' locks, on the password "pw": the keys as
# pressed at DOSBox, and what a terminal whose Alt sends Escape sends for
# each. Alt with a letter or a digit is an extended key on either host, which
# ends the entry as its text; typed after the password it leaves the
# password. (name, keys, whether they open the lock)
ALT_TYPINGS = [
    ("Alt-Q before the password", ["alt+q", "p", "w", "Return"], False),
    ("Alt-X after the password", ["p", "w", "alt+x", "z", "z", "Return"], True),
    ("Alt-Shift-X after the password", ["p", "w", "alt+shift+x", "z", "Return"], True),
    ("Alt-7 after the password", ["p", "w", "alt+7", "Return"], True),
    ("Alt-Shift-O after the password", ["p", "w", "alt+shift+o", "Return"], True),
]
TERMINAL_SENDS = {"alt+q": b"\x1bq", "alt+x": b"\x1bx", "alt+shift+x": b"\x1bX", "alt+7": b"\x1b7",
                  "alt+shift+o": b"\x1bO", "Return": b"\r"}


def alt_keys_as_on_posix(session):
    """Alt with a letter or a digit at the DOS lock and at the POSIX lock:
    the same keys give the same entry. The wrong typing brings the
    invalid-password notice on both, each of the others opens both."""
    session.posix_password_file("PW", "pw")
    opening = [t for t in ALT_TYPINGS if t[2]]
    for n in range(1, len(opening) + 1):
        session.run("GARVISTO C:\\PW", "EL%d.TXT" % n)
    box = session.start()
    screen = lock_screen(session.options, FRAME_COLOUR)
    box.expect(screen, "the lock screen")
    # The wrong ones first, in the first run (fewer than three: no lock-out);
    # the next key ends the notice and begins the next entry.
    for name, keys, _ in (t for t in ALT_TYPINGS if not t[2]):
        box.keys(*keys)
        box.expect(lock_screen(session.options, FRAME_COLOUR, invalid=True), "the notice after " + name)
    for n, (name, keys, _) in enumerate(opening, 1):
        if n > 1:
            box.expect(screen, "the lock screen, run %d" % n)
        box.keys(*keys)
        expect_errorlevel(box, "EL%d.TXT" % n, 0, name)
        session.next_program()
    box.wait_end()
    log("at the DOS lock: " + "; ".join("%s %s" % (t[0], "opens" if t[2] else "is wrong") for t in ALT_TYPINGS))
    directory = os.path.join(session.drive, "PW")
    for name, keys, opens in ALT_TYPINGS:
        status = posix_lock_status(session.options.garvisto, directory, [TERMINAL_SENDS.get(k, k.encode()) for k in keys])
        if status != (0 if opens else None):
            raise Failure("at the POSIX lock %s %s, at the DOS lock it %s"
                          % (name, "ended with %d" % status if status is not None else "was a wrong entry",
                             "opens" if opens else "is a wrong entry"))
    log("at the POSIX lock the same")


SCENARIOS = {f.__name__: f for f in (harness, lock_in_colour, mono_option_and_lock_out, lock_out_full_of_keys,
                                     other_text_modes, usage_screen,
                                     generator_dialogue, generator_cannot_write, generator_full_disk_and_break,
                                     monochrome_adapter, alt_keys_as_on_posix)}
NEEDS_PROGRAMS = set(SCENARIOS) - {"harness"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True, help="PROBE.COM")
    parser.add_argument("--dos", help="the directory of GARVISTO.COM and GARVPASS.COM")
    parser.add_argument("--garvpass", help="the POSIX generator")
    parser.add_argument("--garvisto", help="the POSIX lock")
    parser.add_argument("--screen", required=True, help="the lock screen's picture")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    options = parser.parse_args()

    try:
        need_tools()
        if options.scenario == "generator_full_disk_and_break":
            in_mount_namespace()
        if options.scenario == "generator_cannot_write":
            search = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
            for tool, package in (("mkfs.fat", "dosfstools"), ("mcopy", "mtools")):
                if not shutil.which(tool, path=search):
                    raise Skip("%s is not installed (package %s)" % (tool, package))
    except Skip as why:
        print("SKIPPED: %s" % why, flush=True)
        return SKIPPED

    directory = tempfile.mkdtemp(prefix="garv-dos-")
    session = None
    try:
        session = Session(options, directory)
        started = time.monotonic()
        SCENARIOS[options.scenario](session)
        log("%s passed in %.1f s" % (options.scenario, time.monotonic() - started))
        return 0
    except Skip as why:
        print("SKIPPED: %s" % why, flush=True)
        return SKIPPED
    except Failure as failure:
        print("FAILED: %s" % failure, flush=True)
        if session and session.box:
            print("DOSBox said:\n" + session.box.log_tail(), flush=True)
        return 1
    finally:
        if session:
            session.stop()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
