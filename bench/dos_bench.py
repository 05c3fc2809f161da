#!/usr/bin/env python3
"""The DOS figures of `make bench`: the sizes of GARVISTO.COM and GARVPASS.COM;
the time from the lock's exec to its screen, in the emulated machine's own
time, beside a floor program that fills the screen and waits for a key; and
the host processor DOSBox spends while the DOS lock waits at its prompt,
beside what it spends at its own C:\\> prompt.

    dos_bench.py --dos DIR --probe PROBE.COM --garvpass GARVPASS [--runs N] [--seconds N]

The start-up is timed by PROBE T (tests/dos/probe.S) in one DOSBox at
cycles=3000, the lock and the floor (PROBE F) in turn, RUNS times each: the
PIT inside DOSBox counts from the exec to the program's first call of int
16h, where a program that has drawn waits for a key, and that count depends
on the instructions run, not on the host's speed. PROBE keeps the screen as
it is there, which must be the lock screen, and then types the password, so
that the lock ends by itself. The processor is DOSBox's user and system time
from /proc over the same N seconds, with cycles=max, once each screen shows
what it should, two DOSBoxes side by side, each on an X display of its own
(the DOS suite's sessions, tests/dos/dosbox_session.py).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "dos"))
import dosbox_session  # noqa: E402
from dosbox_session import (COLUMNS, ROWS, DosBox, Failure, Skip, cp437, errorlevel_lines,  # noqa: E402
                            need_tools)

# Only the figures are printed.
dosbox_session.log = lambda text: None

SETTLE = 3.0  # seconds after the screen is up, before the measuring starts
LIMITS = {"GARVISTO.COM": 12288, "GARVPASS.COM": 7168}
START_CYCLES = 3000
START_TARGET = 10.0  # times the floor
PIT_HZ = 1193182
PASSWORD = "bench"
PICTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "dos", "lock_screen.txt")
FRAME_GLYPHS = set("╔═╗║╚╝")
# The date and the time on row 1, any digits: columns 54-65 and 69-76.
CHANGING = {(row, column) for row, first, last in ((1, 54, 65), (1, 69, 76)) for column in range(first, last + 1)}


def processor_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime, the 14th and 15th fields, of every thread of it
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def password_file(garvpass, directory):
    """The password file for PASSWORD, written by the POSIX generator."""
    os.makedirs(directory, exist_ok=True)
    got = subprocess.run([garvpass], input=("%s\r%s\r%s\n" % (PASSWORD, PASSWORD, directory)).encode(),
                         capture_output=True, timeout=30)
    if got.returncode != 0:
        raise Failure("the POSIX generator failed (%d): %s" % (got.returncode, got.stdout.decode(errors="replace")))


def write_batch(drive, lines):
    with open(os.path.join(drive, "RUN.BAT"), "w", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")


def lock_screen_faults(screen):
    """Where the 4000 bytes of text memory PROBE T kept differ from the lock
    screen: the picture's glyphs, the frame in colour 1, the rest in 0x0F."""
    with open(PICTURE, encoding="utf-8") as f:
        rows = [line.rstrip("\n").ljust(COLUMNS)[:COLUMNS] for line in f]
    faults = []
    for row in range(1, ROWS + 1):
        for column in range(1, COLUMNS + 1):
            character = rows[row - 1][column - 1]
            glyph, attribute = screen[2 * ((row - 1) * COLUMNS + column - 1):][:2]
            want = 0x01 if character in FRAME_GLYPHS else 0x0F
            if attribute != want or ((row, column) not in CHANGING and glyph != cp437(character)[0]):
                faults.append("%d,%d" % (column, row))
    return faults


def start_up(directory, options):
    """Lists of the milliseconds from exec to the first key wait: the lock's
    and the floor's, one of each a run."""
    drive = os.path.join(directory, "c")
    os.makedirs(drive)
    shutil.copy(options.probe, os.path.join(drive, "PROBE.COM"))
    shutil.copy(os.path.join(options.dos, "GARVISTO.COM"), drive)
    password_file(options.garvpass, os.path.join(drive, "PW"))
    lines = ["@ECHO OFF"]
    for n in range(options.runs):
        lines += ["PROBE T x PROBE.COM F >F%d.TXT" % n, "PROBE T %s GARVISTO.COM C:\\PW >L%d.TXT" % (PASSWORD, n)]
    write_batch(drive, lines + ["EXIT"])
    box = DosBox(directory, cycles="fixed %d" % START_CYCLES)
    try:
        box.wait_end(timeout=60 + 10 * options.runs)
    finally:
        box.stop()
    times = {"L": [], "F": []}
    for n in range(options.runs):
        for program in times:
            path = os.path.join(drive, "%s%d.TXT" % (program, n))
            try:
                with open(path, "rb") as f:
                    data = f.read()
                line, screen = data.split(b"\r\n", 1)
                counts, status = (int(word) for word in line.split())
            except (OSError, ValueError):
                raise Failure("PROBE T left no time in %s" % os.path.basename(path))
            name = "the lock" if program == "L" else "the floor"
            if status != 0 or counts <= 0:
                raise Failure("%s ended with errorlevel %d after %d counts" % (name, status, counts))
            if program == "L":
                faults = lock_screen_faults(screen[:COLUMNS * ROWS * 2])
                if faults:
                    raise Failure("at its first key wait the lock screen was not whole: cells %s differ"
                                  % ", ".join(faults[:10]))
            times[program].append(1000.0 * counts / PIT_HZ)
    return times["L"], times["F"]


def start_idle(directory, dos, probe, lock):
    """A DOSBox with cycles=max that ends up at the lock's prompt (LOCK) or
    at its own C:\\> prompt; gives it once that shows."""
    drive = os.path.join(directory, "c")
    os.makedirs(os.path.join(drive, "PW"))
    shutil.copy(probe, os.path.join(drive, "PROBE.COM"))
    shutil.copy(os.path.join(dos, "GARVISTO.COM"), drive)
    # Any file that opens is a password to the lock; this one is never typed.
    with open(os.path.join(drive, "PW", "GARVISTO.VRD"), "wb") as f:
        f.write(b"bench")
    lines = ["@ECHO OFF", "PROBE L"] + errorlevel_lines("PROBE.TXT") + ["CLS"]
    lines += ["GARVISTO C:\\PW"] if lock else ["ECHO ON"]
    write_batch(drive, lines)
    box = DosBox(directory, cycles="max")
    box.learn_font()
    box.keys("space")
    if lock:
        box.wait_text("the lock's prompt", lambda shot: shot.text(3, 3, 11) == "Password:")
    else:
        box.wait_text("DOSBox's prompt", lambda shot: any(line == "C:\\>" for line in shot.lines()))
    return box


def measure(box, seconds, results, key):
    try:
        time.sleep(SETTLE)
        before, started = processor_seconds(box.process.pid), time.monotonic()
        time.sleep(seconds)
        used, elapsed = processor_seconds(box.process.pid) - before, time.monotonic() - started
        if not box.running():
            raise Failure("DOSBox ended while it was measured")
        results[key] = 100.0 * used / elapsed
    except Exception as error:  # reported by the main thread
        results[key] = error


def idle(directory, options):
    """DOSBox's processor, % of a core: at the lock's prompt, at its own."""
    boxes = {}
    try:
        for key in ("lock", "prompt"):
            boxes[key] = start_idle(os.path.join(directory, key), options.dos, options.probe, key == "lock")
        results = {}
        threads = [threading.Thread(target=measure, args=(boxes[key], options.seconds, results, key))
                   for key in boxes]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for value in results.values():
            if isinstance(value, Exception):
                raise value
        return results["lock"], results["prompt"]
    finally:
        for box in boxes.values():
            box.stop()


def median(values):
    v = sorted(values)
    half = len(v) // 2
    return v[half] if len(v) % 2 else (v[half - 1] + v[half]) / 2


def spread(values, decimals):
    """The median, and the lowest to the highest where they differ."""
    mid, low, high = ("%.*f" % (decimals, x) for x in (median(values), min(values), max(values)))
    return mid if low == high else "%s (%s to %s)" % (mid, low, high)


def met(values, limit):
    runs = sum(1 for x in values if x <= limit + 1e-9)
    return "%s (%d of %d runs)" % ("yes" if median(values) <= limit + 1e-9 else "no", runs, len(values))


def row(*cells):
    print("| %s |" % " | ".join(cells), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dos", required=True, help="the directory of the DOS programs")
    parser.add_argument("--probe", required=True, help="the DOS suite's PROBE.COM")
    parser.add_argument("--garvpass", required=True, help="the POSIX generator, for the lock's password file")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=30.0)
    options = parser.parse_args()

    print("\nThe DOS programs, in DOSBox:\n", flush=True)
    row("Figure", "DOS", "Floor", "Ratio", "Target", "Met")
    row(*["---"] * 6)
    for name, limit in LIMITS.items():
        size = os.path.getsize(os.path.join(options.dos, name))
        row("%s, bytes" % name, str(size), "", "", "at most %d" % limit, "yes" if size <= limit else "no")

    directory = tempfile.mkdtemp(prefix="garv-dos-bench-")
    try:
        need_tools()
        lock, floor = start_up(os.path.join(directory, "start"), options)
        ratios = [a / b for a, b in zip(lock, floor)]
        row("exec to the lock screen, ms (cycles=%d, timed by the PIT inside DOSBox; the floor fills the "
            "screen and waits for a key)" % START_CYCLES, spread(lock, 2), spread(floor, 2), spread(ratios, 2),
            "at most %gx the floor" % START_TARGET, met(ratios, START_TARGET))
        busy, prompt = idle(os.path.join(directory, "idle"), options)
        row("DOSBox's processor at the lock's prompt, %% of a core (cycles=max, %.0f s; the floor: DOSBox at its "
            "own prompt)" % options.seconds, "%.1f" % busy, "%.1f" % prompt,
            "%.2f" % (busy / prompt) if prompt > 0 else "-", "at most 0.25x the floor",
            ("yes" if prompt > 0 and busy / prompt <= 0.25 else "no") + " (1 run)")
        return 0
    except Skip as why:
        print("dos_bench: skipped: %s" % why, flush=True)
        return 0
    except Failure as failure:
        print("dos_bench: %s" % failure, file=sys.stderr, flush=True)
        return 1
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
