#!/usr/bin/env python3
"""The DOS figures of `make bench`: the sizes of GARVISTO.COM and GARVPASS.COM,
and the host processor DOSBox spends while the DOS lock waits at its prompt,
beside what it spends at its own C:\\> prompt, both with cycles=max.

    dos_bench.py --dos DIR --probe PROBE.COM [--seconds N]

Both DOSBoxes run side by side, each on an X display of its own (the DOS
suite's sessions, tests/dos/dosbox_session.py); the processor is DOSBox's
user and system time from /proc over the same N seconds, once each screen
shows what it should.
"""
import argparse
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "dos"))
import dosbox_session  # noqa: E402
from dosbox_session import DosBox, Failure, Skip, errorlevel_lines, need_tools  # noqa: E402

# Only the figures are printed.
dosbox_session.log = lambda text: None

SETTLE = 3.0  # seconds after the screen is up, before the measuring starts
PROGRAM_LIMIT = 32768


def processor_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime, the 14th and 15th fields, of every thread of it
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(directory, dos, probe, lock):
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
    with open(os.path.join(drive, "RUN.BAT"), "w", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")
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


def line(figure, value, prompt, ratio, target):
    print("%-28s %12s %12s %8s  %s" % (figure, value, prompt, ratio, target), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dos", required=True, help="the directory of the DOS programs")
    parser.add_argument("--probe", required=True, help="the DOS suite's PROBE.COM")
    parser.add_argument("--seconds", type=float, default=30.0)
    options = parser.parse_args()

    line("figure", "DOS", "prompt", "ratio", "target")
    for name in ("GARVISTO.COM", "GARVPASS.COM"):
        size = os.path.getsize(os.path.join(options.dos, name))
        line("dos_%s_bytes" % name.split(".")[0].lower(), size, "-", "-", "at most %d" % PROGRAM_LIMIT)

    directory = tempfile.mkdtemp(prefix="garv-dos-bench-")
    boxes = {}
    try:
        need_tools()
        for key in ("lock", "prompt"):
            boxes[key] = start(os.path.join(directory, key), options.dos, options.probe, key == "lock")
        results = {}
        threads = [threading.Thread(target=measure, args=(boxes[key], options.seconds, results, key))
                   for key in boxes]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for key, value in results.items():
            if isinstance(value, Exception):
                raise value
        lock, prompt = results["lock"], results["prompt"]
        ratio = "%.2f" % (lock / prompt) if prompt > 0 else "-"
        line("dos_idle_cpu_percent", "%.1f" % lock, "%.1f" % prompt, ratio,
             "at most 0.25x the prompt (cycles=max, %.0f s)" % options.seconds)
        return 0
    except Skip as why:
        print("dos_bench: skipped: %s" % why, flush=True)
        return 0
    except Failure as failure:
        print("dos_bench: %s" % failure, file=sys.stderr, flush=True)
        return 1
    finally:
        for box in boxes.values():
            box.stop()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
