#!/usr/bin/env python3
"""Makes the broken terminfo entries of tests/terminfo/entries.

Each trial is a copy of this machine's compiled xterm-256color with a few of
its bytes changed at random (a fixed seed, so the same trials every run). A
child process reads each one as the programs once did through the terminfo
library: setupterm, then the flags and strings they ask for. The copies that
make the library fault are cut down to the fewest changed bytes that still
make it fault, and the smallest of those are written out as
entries/g/garv-broken-N. Run it again only to make new ones; the tests use
the files as they are.

    make_mutants.py [--trials N] [--seed S] [--keep K] [--out DIR]
"""
import argparse
import ctypes
import os
import random
import signal
import sys
import tempfile

CAPS_FLAGS = [b"bce"]
CAPS_STRINGS = [b"cup", b"ech", b"rep", b"smcup", b"rmcup", b"sc", b"rc", b"Ss", b"Se"]
SOURCE = "/lib/terminfo/x/xterm-256color"


def faults(entry, scratch):
    """The signal the library dies of reading entry, 0 when it does not."""
    leaf = os.path.join(scratch, "g")
    os.makedirs(leaf, exist_ok=True)
    with open(os.path.join(leaf, "garv-trial"), "wb") as f:
        f.write(entry)
    pid = os.fork()
    if pid == 0:
        try:
            # The library's complaints about what it read are not wanted here.
            quiet = os.open(os.devnull, os.O_WRONLY)
            os.dup2(quiet, 2)
            os.environ["TERMINFO"] = scratch
            lib = ctypes.CDLL("libtinfo.so.6")
            lib.tigetstr.restype = ctypes.c_void_p
            err = ctypes.c_int(0)
            if lib.setupterm(b"garv-trial", -1, ctypes.byref(err)) == 0:
                for name in CAPS_FLAGS:
                    lib.tigetflag(name)
                for name in CAPS_STRINGS:
                    value = lib.tigetstr(name)
                    if value not in (None, 0, ctypes.c_void_p(-1).value):
                        ctypes.string_at(value)
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    return os.WTERMSIG(status) if os.WIFSIGNALED(status) else 0


def mutate(rng, original):
    entry = bytearray(original)
    for _ in range(rng.randint(1, 4)):
        entry[rng.randrange(len(entry))] = rng.randrange(256)
    return bytes(entry)


def fewest_changes(original, entry, scratch):
    """entry with each changed byte put back where it still faults without it."""
    entry = bytearray(entry)
    for i in range(len(entry)):
        if entry[i] == original[i]:
            continue
        trial = bytearray(entry)
        trial[i] = original[i]
        if faults(bytes(trial), scratch):
            entry = trial
    return bytes(entry)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trials", type=int, default=300)
    parser.add_argument("--seed", type=int, default=22)
    parser.add_argument("--keep", type=int, default=4)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "entries"))
    args = parser.parse_args()
    with open(SOURCE, "rb") as f:
        original = f.read()
    rng = random.Random(args.seed)
    found = []
    with tempfile.TemporaryDirectory() as scratch:
        for trial in range(args.trials):
            entry = mutate(rng, original)
            sig = faults(entry, scratch)
            if sig:
                small = fewest_changes(original, entry, scratch)
                changed = [i for i in range(len(small)) if small[i] != original[i]]
                print("trial %d: %s; %d byte(s) changed: %s" % (
                    trial, signal.Signals(faults(small, scratch)).name, len(changed),
                    ", ".join("%d: %02x->%02x" % (i, original[i], small[i]) for i in changed)))
                found.append((len(changed), trial, small))
    print("%d of %d trials made the library fault" % (len(found), args.trials))
    seen = set()
    kept = []
    for _, trial, entry in sorted(found):
        if entry not in seen and len(kept) < args.keep:
            seen.add(entry)
            kept.append(entry)
    leaf = os.path.join(args.out, "g")
    os.makedirs(leaf, exist_ok=True)
    for n, entry in enumerate(kept, 1):
        with open(os.path.join(leaf, "garv-broken-%d" % n), "wb") as f:
            f.write(entry)
    print("wrote %d entries to %s" % (len(kept), leaf))
    return 0


if __name__ == "__main__":
    sys.exit(main())
