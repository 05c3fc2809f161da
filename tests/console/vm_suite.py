#!/usr/bin/env python3
"""The real lock on the real console of a Linux kernel in a small virtual
machine.

The machine: Debian's kernel, an initramfs of a static busybox and static
builds of both programs. Keys reach it as keyboard events through QEMU's
machine protocol; a control shell on the second serial port reads the
console's screen (/dev/vcsa1) and the active console; the kernel's messages
go to the first serial port, apart from the answers. Exits 77 (skipped) when QEMU or the kernel
cannot be had.
"""
import argparse
import base64
import fcntl
import glob
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from suite import SKIPPED, WAIT, Failure, TimedOut, die_with_parent, log, wait_until  # noqa: E402

PASSWORD = "garv"
FRAME_GLYPHS = set("╔═╗║╚╝")
DATE_COLUMNS = (54, 65)
TIME_COLUMNS = (69, 76)
BREAK_NOTICE = "[CTRL-BRK] ATTEMPT"
INVALID_NOTICE = "INVALID PASSWORD"
LOCK_OUT_TEXT = "UNAUTHORIZED ATTEMPT...PLEASE SHUT-DOWN SYSTEM"


def skip(why):
    print("SKIPPED: " + why, flush=True)
    sys.exit(SKIPPED)


# ---------------------------------------------------------------------------
# The kernel and the initramfs


def fetch_kernel(cache):
    """Debian's kernel, taken once from the package linux-image-amd64 depends
    on and kept in the cache directory."""
    os.makedirs(cache, exist_ok=True)
    kernel = os.path.join(cache, "vmlinuz")
    with open(os.path.join(cache, "fetch.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # the other scenarios wait for one fetch
        if os.path.exists(kernel):
            return kernel
        if not shutil.which("apt-get") or not shutil.which("dpkg-deb"):
            skip("apt-get and dpkg-deb are needed to fetch the kernel")
        depends = subprocess.run(["apt-cache", "depends", "linux-image-amd64"],
                                 capture_output=True, text=True).stdout
        match = re.search(r"Depends: (linux-image-\S+)", depends)
        if not match:
            skip("no kernel package known to apt (is 'apt-get update' done?)")
        work = tempfile.mkdtemp(dir=cache)
        try:
            got = subprocess.run(["apt-get", "download", "-o", "APT::Sandbox::User=root",
                                  match.group(1)], cwd=work, capture_output=True, text=True)
            debs = glob.glob(os.path.join(work, "*.deb"))
            if got.returncode != 0 or not debs:
                skip("cannot download %s: %s" % (match.group(1), got.stderr.strip()[-300:]))
            tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", debs[0]], stdout=subprocess.PIPE)
            subprocess.run(["tar", "-x", "-C", work, "--wildcards", "./boot/vmlinuz-*"],
                           stdin=tar.stdout, check=True)
            tar.wait()
            images = glob.glob(os.path.join(work, "boot", "vmlinuz-*"))
            if tar.returncode != 0 or not images:
                raise Failure("no kernel image in " + debs[0])
            os.rename(images[0], kernel)
            log("kernel %s fetched" % os.path.basename(images[0]))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return kernel


INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin LC_CTYPE=C.UTF-8
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp
# somewhere to switch to
echo "this is tty2" > /dev/tty2
chown 1000:1000 /dev/tty1  # the ordinary user's console
# The control shell is not init: orphans end up with init, and their ends
# would interrupt the control shell's reading of a command.
sh /control < /dev/ttyS1 > /dev/ttyS1 2>&1 &
while :; do sleep 3600; done
"""

# The control shell on the second serial port: each command a line, its
# answer ended by its number and status. Nothing may be sent to the port
# before it says READY: input that waits for the port's first opening leaves
# it stuck.
CONTROL = r"""stty raw -echo
echo READY
n=0
while IFS= read -r line; do
  eval "$line" < /dev/null
  s=$?
  n=$((n + 1))
  echo "@@$n $s@@"
done
"""


def cpio_newc(entries):
    """An initramfs archive: (path, mode, data) for each entry."""
    out = bytearray()
    for number, (path, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], 1):
        name = path.encode() + b"\0"
        fields = (number, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name), 0)
        out += b"070701" + b"".join(b"%08x" % f for f in fields) + name
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def make_initramfs(path, garvisto, garvpass, probe):
    def read(name):
        with open(name, "rb") as f:
            return f.read()

    locale = "/usr/lib/locale/C.utf8/LC_CTYPE"
    for needed in ("/bin/busybox", locale):
        if not os.path.exists(needed):
            skip(needed + " is missing (packages busybox-static, libc-bin)")
    directories = ["bin", "dev", "proc", "sys", "tmp", "etc", "usr", "usr/lib",
                   "usr/lib/locale", "usr/lib/locale/C.utf8"]
    entries = [(d, 0o40755, b"") for d in directories]
    entries += [
        ("init", 0o100755, INIT.encode()),
        ("control", 0o100644, CONTROL.encode()),
        ("bin/busybox", 0o100755, read("/bin/busybox")),
        ("bin/garvisto", 0o100755, read(garvisto)),
        ("bin/garvpass", 0o100755, read(garvpass)),
        ("bin/vt_mode_probe", 0o100755, read(probe)),
        (locale.lstrip("/"), 0o100644, read(locale)),
        ("etc/passwd", 0o100644, b"root:x:0:0::/:/bin/sh\nuser:x:1000:1000::/tmp:/bin/sh\n"),
        ("etc/group", 0o100644, b"root:x:0:\nuser:x:1000:\n"),
    ]
    with open(path, "wb") as f:
        f.write(cpio_newc(entries))


# ---------------------------------------------------------------------------
# The machine


class Machine:
    def __init__(self, kernel, initramfs, directory, append="console=ttyS0 panic=-1", memory="256M",
                 accel="tcg", extra=()):
        self.directory = directory
        self.kernel_log = os.path.join(directory, "kernel.log")
        # The control port goes through a pair of named pipes.
        control = os.path.join(directory, "control")
        for end in (".in", ".out"):
            os.mkfifo(control + end)
        qmp = os.path.join(directory, "qmp.sock")
        command = [
            "qemu-system-x86_64", "-accel", accel, "-machine", "pc", "-m", memory,
            "-vga", "std", "-display", "none", "-nodefaults", "-no-reboot",
            "-kernel", kernel, "-initrd", initramfs,
            "-append", append,
            "-chardev", "pipe,id=control,path=" + control,
            "-serial", "file:" + self.kernel_log,
            "-serial", "chardev:control",
            "-qmp", "unix:%s,server=on,wait=off" % qmp,
        ] + list(extra)
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        # O_RDWR: opening a pipe so does not wait for QEMU's end.
        self.control_in = os.open(control + ".in", os.O_RDWR)
        self.control_out = os.open(control + ".out", os.O_RDWR)
        self.qmp = self._connect(qmp)
        self.qmp_buffer = b""
        self._qmp_answer()  # the greeting
        self._qmp({"execute": "qmp_capabilities"})
        self.buffer = b""
        self.serial = 0

    def _connect(self, path):
        def attempt():
            if self.process.poll() is not None:
                output = self.process.stdout.read().decode(errors="replace")
                raise Failure("QEMU ended at once: " + output.strip())
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
                return s
            except OSError:
                s.close()
                return None
        return wait_until("QEMU's socket " + os.path.basename(path), attempt, every=0.05)

    def _qmp_answer(self):
        while True:
            while b"\n" not in self.qmp_buffer:
                self.qmp.settimeout(WAIT)
                data = self.qmp.recv(65536)
                if not data:
                    raise Failure("QEMU closed its machine protocol socket")
                self.qmp_buffer += data
            line, self.qmp_buffer = self.qmp_buffer.split(b"\n", 1)
            message = json.loads(line)
            if "event" not in message:
                return message

    def _qmp(self, message):
        self.qmp.sendall(json.dumps(message).encode() + b"\n")
        answer = self._qmp_answer()
        if "error" in answer:
            raise Failure("QEMU refused %s: %s" % (message, answer["error"]))
        return answer

    def keys(self, *chord):
        """Presses the keys of a chord together (QEMU's key names)."""
        self._qmp({"execute": "send-key", "arguments": {
            "keys": [{"type": "qcode", "data": k} for k in chord], "hold-time": 50}})
        time.sleep(0.15)  # pressed and released before the next, as a typist does

    def type(self, text):
        names = {"\r": "ret", " ": "spc", "-": "minus"}
        for ch in text:
            self.keys(names.get(ch, ch))

    def boot(self):
        started = time.monotonic()
        if self._read_until(b"READY\n", 180) is None:
            raise Failure("the machine did not boot to its control shell; the kernel said:\n"
                          + self.kernel_tail())
        return time.monotonic() - started

    def _read_until(self, marker, timeout):
        deadline = time.monotonic() + timeout
        while marker not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            if not select.select([self.control_out], [], [], left)[0]:
                return None
            data = os.read(self.control_out, 65536)
            if not data:
                raise Failure("the control shell's port closed; the kernel said:\n" + self.kernel_tail())
            self.buffer += data
        before, self.buffer = self.buffer.split(marker, 1)
        return before + marker

    def run(self, command, check=True):
        """Runs a command in the control shell; gives (status, output)."""
        self.serial += 1
        marker = b"@@%d " % self.serial
        if "\n" in command:
            raise Failure("a command for the control shell must be one line: " + command)
        self._send((command + "\n").encode())
        got = self._read_until(marker, WAIT)
        if got is None:
            raise Failure("no answer from the machine to: " + command)
        rest = self._read_until(b"@@\n", WAIT)
        status = int(rest[:-3])
        output = got[:-len(marker)].decode(errors="replace")
        if check and status != 0:
            raise Failure("%r gave %d: %s" % (command, status, output))
        return status, output

    def _send(self, data):
        while data:
            data = data[os.write(self.control_in, data):]

    def vt_mode(self, tty="tty1"):
        """A console's switching mode: (mode, waitv, relsig, acqsig)."""
        return tuple(int(n) for n in self.run("vt_mode_probe /dev/" + tty)[1].split())

    def active(self):
        return self.run("cat /sys/class/tty/tty0/active")[1].strip()

    def keyboard_interrupts(self):
        out = self.run("grep i8042 /proc/interrupts")[1]
        return sum(int(n) for n in re.findall(r"^\s*1:((?:\s+\d+)+)", out, re.M)[0].split())

    def screen(self, console=1):
        data = base64.b64decode(self.run("base64 /dev/vcsa%d" % console)[1])
        rows, columns, x, y = struct.unpack("4B", data[:4])
        cells = data[4:]
        grid = [[(cells[2 * (r * columns + c)], cells[2 * (r * columns + c) + 1])
                 for c in range(columns)] for r in range(rows)]
        return Screen(grid, x + 1, y + 1)

    def kernel_tail(self):
        try:
            with open(self.kernel_log, errors="replace") as f:
                return "".join(f.readlines()[-30:])
        except OSError:
            return "(nothing)"

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


class Screen:
    def __init__(self, grid, cursor_column, cursor_row):
        self.grid = grid
        self.cursor = (cursor_column, cursor_row)

    def glyph(self, column, row):
        return bytes([self.grid[row - 1][column - 1][0]]).decode("cp437")

    def attribute(self, column, row):
        return self.grid[row - 1][column - 1][1]

    def text(self, row, first=1, last=80):
        return "".join(self.glyph(c, row) for c in range(first, last + 1))


# ---------------------------------------------------------------------------
# The lock on tty1


class Lock:
    """The lock run on tty1 as its controlling terminal, by root or by uid
    1000; its exit status lands in a file."""

    runs = 0

    def __init__(self, machine, user=False, arguments=""):
        Lock.runs += 1
        self.machine = machine
        self.status_file = "/tmp/status.%d" % Lock.runs
        program = "garvisto /pw %s" % arguments
        if user:
            program = "su user -s /bin/sh -c 'exec %s'" % program
        # Started from a subshell that ends at once, so that the control
        # shell is not its parent (see CONTROL).
        machine.run("( ( setsid -c %s < /dev/tty1 > /dev/tty1 2>&1; echo $? > %s ) > /dev/null 2>&1 & )"
                    % (program, self.status_file))
        self.pid = wait_until("the lock to start", self._pid)

    def _pid(self):
        status, out = self.machine.run("pidof garvisto", check=False)
        return int(out.split()[0]) if status == 0 else None

    def running(self):
        status, out = self.machine.run("cat /proc/%d/stat" % self.pid, check=False)
        if status != 0:
            return False
        state = out.rsplit(")", 1)[1].split()[0]
        if state in ("T", "t", "Z"):
            raise Failure("the lock is in state " + state)
        return True

    def status(self):
        """Waits for the lock's end; gives its exit status."""
        def ended():
            status, out = self.machine.run("cat %s" % self.status_file, check=False)
            return out.strip() if status == 0 and out.strip() else None
        return int(wait_until("the lock to end", ended))


def expected_rows(path, lock_out=False, break_notice=False):
    with open(path, encoding="utf-8") as f:
        rows = [line.rstrip("\n").ljust(80) for line in f]
    if len(rows) != 25:
        raise Failure("the lock screen fixture has %d rows" % len(rows))
    def put(row, column, text):
        rows[row - 1] = rows[row - 1][:column - 1] + text + rows[row - 1][column - 1 + len(text):]
    if lock_out:
        put(10, 20, LOCK_OUT_TEXT)
    if break_notice:
        put(21, 3, BREAK_NOTICE)
    return rows


def differences(screen, rows, frame_attribute, lock_out=False):
    """What differs from the lock screen, cell by cell: glyph and attribute;
    the date and time only by their shapes."""
    faults = []
    for r in range(1, 26):
        for c in range(1, 81):
            in_clock = r == 1 and (DATE_COLUMNS[0] <= c <= DATE_COLUMNS[1] or
                                   TIME_COLUMNS[0] <= c <= TIME_COLUMNS[1])
            want = rows[r - 1][c - 1]
            got = screen.glyph(c, r)
            if not in_clock and got != want:
                faults.append("cell %d,%d: %r, want %r" % (c, r, got, want))
            want_attribute = frame_attribute if want in FRAME_GLYPHS else 0x0F
            if lock_out and r == 10 and 20 <= c < 20 + len(LOCK_OUT_TEXT):
                want_attribute = 0x8F
            if screen.attribute(c, r) != want_attribute:
                faults.append("cell %d,%d %r: attribute 0x%02X, want 0x%02X"
                              % (c, r, got, screen.attribute(c, r), want_attribute))
    date = screen.text(1, *DATE_COLUMNS)
    clock = screen.text(1, *TIME_COLUMNS)
    if not re.fullmatch(r"[A-Z][a-z]{2} [0-9]{2}, [0-9]{4}", date):
        faults.append("the date reads %r" % date)
    if not re.fullmatch(r"[0-9]{2}:[0-9]{2}:[0-9]{2}", clock):
        faults.append("the time reads %r" % clock)
    if screen.cursor != (13, 3):
        faults.append("the cursor is at %s, want (13, 3)" % (screen.cursor,))
    return faults


def expect_screen(machine, rows, frame_attribute, lock_out=False, what="the lock screen", console=1):
    last = []
    def shows():
        last[:] = differences(machine.screen(console), rows, frame_attribute, lock_out)
        return not last
    try:
        wait_until(what, shows)
    except TimedOut:
        raise Failure("%s is not on the console:\n  %s" % (what, "\n  ".join(last[:20])))
    log(what + " shows cell by cell")


# The ways of switching away from tty1 while tty2 is there: key chords as
# QEMU names them, and chvt from the control shell.
CHORDS = [("ctrl", "alt", "f2"), ("alt", "f2"), ("alt", "right"), ("alt", "left")]


# What the lock asks of the kernel: process-controlled switching, SIGUSR1 for
# a request to switch away, SIGUSR2 for being switched to.
HELD_MODE = (1, 0, 10, 12)


def expect_switching_refused(machine, lock, where, tty="tty1"):
    # From another console than tty1, the chords that would lead back to it.
    chords = CHORDS if tty == "tty1" else [("ctrl", "alt", "f1"), ("alt", "f1"), ("alt", "right"),
                                           ("alt", "left")]
    for chord in chords:
        before = machine.keyboard_interrupts()
        machine.keys(*chord)
        # The machine has the keys once its keyboard has interrupted for
        # each press and release; then it has a moment to act on them.
        wait_until("the keyboard to take " + "-".join(chord),
                   lambda: machine.keyboard_interrupts() >= before + 2 * len(chord))
        time.sleep(1.0)
        if machine.active() != tty:
            raise Failure("%s switched the console away %s" % ("-".join(chord), where))
    # chvt waits for the switch it asked for: it must not come.
    status, output = machine.run("timeout 3 chvt %d" % (2 if tty != "tty2" else 1), check=False)
    active = machine.active()
    if status == 0 or active != tty:
        raise Failure("chvt switched the console away %s (status %d, %s, %s active)"
                      % (where, status, output.strip(), active))
    if not lock.running():
        raise Failure("the lock ended while switches were refused " + where)
    mode = machine.vt_mode(tty)
    if mode != HELD_MODE:
        raise Failure("the console's mode is %s %s, want %s" % (mode, where, HELD_MODE))
    log("every switch refused " + where)


def expect_mode_given_back(machine, why):
    """Before any switch: the mode found at boot is back."""
    mode = machine.vt_mode()
    if mode != machine.found_mode:
        raise Failure("the console's mode is %s %s, want %s as found"
                      % (mode, why, machine.found_mode))


def expect_switching_works(machine, why):
    machine.keys("alt", "f2")
    wait_until("alt-f2 to reach tty2 " + why, lambda: machine.active() == "tty2")
    machine.run("chvt 1")
    wait_until("chvt to bring back tty1 " + why, lambda: machine.active() == "tty1")
    log("switching works again " + why)


def make_password_file(machine):
    machine.run("mkdir -p /pw && printf '%s\\r%s\\r/pw\\n' | garvpass > /dev/null && chmod 755 /pw "
                "&& chmod 644 /pw/GARVISTO.VRD" % (PASSWORD, PASSWORD))


# ---------------------------------------------------------------------------
# Scenarios


def screen_keys_and_password(machine, fixture):
    """As root: the lock screen on the real console, keys, Ctrl-C and Ctrl-Z,
    every switch refused, then the right password gives switching back."""
    lock = Lock(machine)
    expect_screen(machine, expected_rows(fixture), 0x01)
    expect_switching_refused(machine, lock, "at the lock screen as root")

    machine.type("xyz")
    machine.keys("ctrl", "c")
    expect_screen(machine, expected_rows(fixture, break_notice=True), 0x01,
                  what="the break notice after Ctrl-C")
    machine.keys("ctrl", "z")
    machine.type("\r")  # "xyz": the lock still reads keys after Ctrl-Z
    wait_until("INVALID PASSWORD", lambda: machine.screen().text(10, 31, 46) == INVALID_NOTICE)
    if not lock.running():
        raise Failure("the lock ended after Ctrl-Z")
    log("keys, Ctrl-C and Ctrl-Z taken at the console; the lock runs on")

    machine.type(PASSWORD + "\r")  # its first key dismisses the notice
    status = lock.status()
    if status != 0:
        raise Failure("the right password ended the lock with status %d" % status)
    screen = machine.screen()
    # Cleared: only what the lock says at its end, a line of its own, remains.
    left = [screen.text(r).rstrip() for r in range(1, 26) if screen.text(r).strip()]
    if any(not line.startswith("garvisto: ") for line in left):
        raise Failure("the screen is not cleared after the right password:\n  " + "\n  ".join(left))
    expect_mode_given_back(machine, "after the right password")
    expect_switching_works(machine, "after the right password")


def lock_out_as_user(machine, fixture):
    """As uid 1000, monochrome frames: every switch refused at the lock screen
    and in the lock-out; SIGTERM gives switching back."""
    lock = Lock(machine, user=True, arguments="-mono")
    uid = machine.run("awk '/^Uid:/ {print $2}' /proc/%d/status" % lock.pid)[1].strip()
    if uid != "1000":
        raise Failure("the lock runs as uid %s" % uid)
    expect_screen(machine, expected_rows(fixture), 0x03)
    expect_switching_refused(machine, lock, "at the lock screen as uid 1000")

    for attempt in range(3):
        machine.type("wrong\r")
        if attempt < 2:
            wait_until("INVALID PASSWORD", lambda: machine.screen().text(10, 31, 46) == INVALID_NOTICE)
    expect_screen(machine, expected_rows(fixture, lock_out=True), 0x03, lock_out=True,
                  what="the lock-out")
    expect_switching_refused(machine, lock, "in the lock-out as uid 1000")

    machine.run("kill -TERM %d" % lock.pid)
    status = lock.status()
    if status != 128 + 15:
        raise Failure("SIGTERM ended the lock with status %d" % status)
    expect_mode_given_back(machine, "after SIGTERM")
    expect_switching_works(machine, "after SIGTERM")


def kill_hangup_and_sak(machine, fixture):
    """SIGHUP gives switching back; after SIGKILL the kernel finds the owner
    gone; the secure attention key ends the lock and leaves the console
    usable."""
    rows = expected_rows(fixture)
    for name, status_wanted in (("HUP", 128 + 1), ("KILL", 128 + 9)):
        lock = Lock(machine)
        expect_screen(machine, rows, 0x01)
        machine.run("kill -%s %d" % (name, lock.pid))
        status = lock.status()
        if status != status_wanted:
            raise Failure("SIG%s ended the lock with status %d" % (name, status))
        if name == "HUP":
            expect_mode_given_back(machine, "after SIGHUP")
        elif machine.vt_mode() != HELD_MODE:
            raise Failure("the console's mode changed after SIGKILL before any switch")
        expect_switching_works(machine, "after SIG" + name)
        # After SIGKILL the kernel reset the console at that switch.
        expect_mode_given_back(machine, "after SIG%s and a switch" % name)

    lock = Lock(machine)
    expect_screen(machine, rows, 0x01)
    machine.keys("alt", "sysrq", "k")
    # It kills everything that holds the console, the lock's wrapper too: so
    # only the lock's going is looked for.
    wait_until("the lock to go", lambda: machine.run("test -e /proc/%d" % lock.pid, check=False)[0] != 0)
    log("the secure attention key ended the lock")
    expect_mode_given_back(machine, "after the secure attention key")
    expect_switching_works(machine, "after the secure attention key")
    machine.run("printf '\\033[H\\033[2Jconsole usable\\n' > /dev/tty1")
    wait_until("text written to tty1 after the secure attention key",
               lambda: machine.screen().text(1).startswith("console usable"))
    log("the console takes output again")


def scroll_lock_at_the_lock(machine, fixture):
    """Scroll Lock stops the console's output: the lock must not stand still
    for it. Its clock goes on, keys are taken, and the password opens it."""
    lock = Lock(machine)
    rows = expected_rows(fixture)
    expect_screen(machine, rows, 0x01)
    machine.keys("scroll_lock")
    clock = lambda: machine.screen().text(1, *TIME_COLUMNS)
    for tick in range(2):
        shown = clock()
        wait_until("the clock to go on after Scroll Lock (it reads %s)" % shown,
                   lambda: clock() != shown, timeout=10)
    log("the clock goes on after Scroll Lock")
    machine.type("xyz\r")
    wait_until("INVALID PASSWORD after Scroll Lock",
               lambda: machine.screen().text(10, 31, 46) == INVALID_NOTICE, timeout=10)
    machine.type(PASSWORD + "\r")
    status = lock.status()
    if status != 0:
        raise Failure("the right password ended the lock with status %d" % status)
    log("keys taken after Scroll Lock; the password opens it")


SCENARIOS = {f.__name__: f for f in (screen_keys_and_password, lock_out_as_user, kill_hangup_and_sak,
                                     scroll_lock_at_the_lock)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cache", required=True)
    parser.add_argument("--garvisto", required=True)
    parser.add_argument("--garvpass", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--screen", required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    options = parser.parse_args()

    if not shutil.which("qemu-system-x86_64"):
        skip("qemu-system-x86_64 is not installed (package qemu-system-x86)")
    kernel = fetch_kernel(options.cache)
    directory = tempfile.mkdtemp(prefix="garv-vm-")
    machine = None
    try:
        initramfs = os.path.join(directory, "initramfs.cpio")
        make_initramfs(initramfs, options.garvisto, options.garvpass, options.probe)
        machine = Machine(kernel, initramfs, directory)
        log("booted to the control shell in %.1f s" % machine.boot())
        machine.run("test \"$(cat /sys/class/tty/tty0/active)\" = tty1")
        make_password_file(machine)
        machine.found_mode = machine.vt_mode()
        started = time.monotonic()
        SCENARIOS[options.scenario](machine, options.screen)
        log("%s passed in %.1f s" % (options.scenario, time.monotonic() - started))
        return 0
    except Failure as failure:
        print("FAILED: %s" % failure, flush=True)
        if machine:
            print("The kernel's last messages:\n" + machine.kernel_tail(), flush=True)
            kept = os.path.join(options.cache, options.scenario + ".kernel.log")
            shutil.copyfile(machine.kernel_log, kept)
            print("All of them are in " + kept, flush=True)
        return 1
    finally:
        if machine:
            machine.stop()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
