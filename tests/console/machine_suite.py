#!/usr/bin/env python3
"""The whole-machine lock and its sleep service on a real systemd, in a
virtual machine.

The machine: a Debian 12 root made once with debootstrap (systemd, dbus,
logind's PAM module, kbd) into a disk image kept in the cache directory,
Debian's kernel, QEMU with S3 enabled (KVM where /dev/kvm works, else TCG).
Each boot starts from the image as it was made (QEMU's snapshot mode) and
our own small initramfs loads the disk's modules, mounts the root, copies
the programs as `cmake --install` puts them (the package's files) and the
test's control channel into it, and starts systemd. Keys reach the machine
through QEMU's machine protocol; a control shell on the second serial port
reads the consoles (/dev/vcsa*) and runs commands; suspends are seen and
ended through the machine protocol (query-status, system_wakeup). Exits 77
(skipped) when QEMU, debootstrap, the network or root cannot be had.
"""
import argparse
import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from suite import WAIT, Failure, TimedOut, log, wait_until  # noqa: E402
import vm_suite  # noqa: E402
from vm_suite import (Machine, cpio_newc, expect_screen, expect_switching_refused, expected_rows,  # noqa: E402
                      skip)

PASSWORD = "garv"
RELEASE = "bookworm"
# What the root holds beyond minbase: systemd as init, the system bus,
# logind sessions for logins, chvt.
PACKAGES = ["systemd", "systemd-sysv", "dbus", "libpam-systemd", "kbd"]
# The disk's driver and file system; and, for a machine with a display
# driver of the kernel's (the console drawn in memory, as on today's PCs,
# rather than in the VGA text memory that QEMU's VGA loses in S3), the
# display's. Each set in the order its modules load.
MODULE_SETS = {"disk": ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4"], "display": ["bochs"]}

# ---------------------------------------------------------------------------
# The kernel, its modules and the root image, made once and kept


def run_quiet(command, log_file, **kw):
    with open(log_file, "ab") as out:
        return subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kw)


def fetch_kernel_and_modules(cache):
    """Debian's kernel and the few modules the disk needs, from one package."""
    where = os.path.join(cache, "machine-kernel-" + hashlib.sha256(repr(MODULE_SETS).encode()).hexdigest()[:8])
    kernel = os.path.join(where, "vmlinuz")
    with open(os.path.join(cache, "fetch.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(os.path.join(where, "complete")):
            return kernel, os.path.join(where, "modules")
        if not shutil.which("apt-get") or not shutil.which("dpkg-deb"):
            skip("apt-get and dpkg-deb are needed to fetch the kernel")
        depends = subprocess.run(["apt-cache", "depends", "linux-image-amd64"],
                                 capture_output=True, text=True).stdout
        match = re.search(r"Depends: (linux-image-\S+)", depends)
        if not match:
            skip("no kernel package known to apt (is 'apt-get update' done?)")
        shutil.rmtree(where, ignore_errors=True)
        for kind in MODULE_SETS:
            os.makedirs(os.path.join(where, "modules", kind))
        work = tempfile.mkdtemp(dir=cache)
        try:
            got = subprocess.run(["apt-get", "download", "-o", "APT::Sandbox::User=root", match.group(1)],
                                 cwd=work, capture_output=True, text=True)
            debs = glob.glob(os.path.join(work, "*.deb"))
            if got.returncode != 0 or not debs:
                skip("cannot download %s: %s" % (match.group(1), got.stderr.strip()[-300:]))
            subprocess.run(["dpkg-deb", "-x", debs[0], os.path.join(work, "x")], check=True)
            images = glob.glob(os.path.join(work, "x", "boot", "vmlinuz-*"))
            if not images:
                raise Failure("no kernel image in " + debs[0])
            shutil.copyfile(images[0], kernel)
            paths = {}
            for directory, _, files in os.walk(os.path.join(work, "x", "lib", "modules")):
                for name in files:
                    if name.endswith(".ko"):
                        paths[name[:-3].replace("-", "_")] = os.path.join(directory, name)
            loaded = []

            def need(name, order):
                name = name.replace("-", "_")
                if name in loaded:
                    return
                if name not in paths:
                    raise Failure("the kernel package has no module " + name)
                with open(paths[name], "rb") as f:
                    found = re.search(rb"depends=([^\0]*)\0", f.read())
                for dependency in (found.group(1).decode().split(",") if found else []):
                    if dependency:
                        need(dependency, order)
                loaded.append(name)
                order.append(name)

            for kind, names in MODULE_SETS.items():
                order = []
                for name in names:
                    need(name, order)
                for number, name in enumerate(order):
                    shutil.copyfile(paths[name], os.path.join(where, "modules", kind, "%02d-%s.ko" % (number, name)))
            open(os.path.join(where, "complete"), "w").close()
            log("kernel %s and %d modules fetched" % (os.path.basename(images[0]), len(loaded)))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return kernel, os.path.join(where, "modules")


def debian_mirror():
    """The Debian archive this host's apt takes bookworm's main from."""
    policy = subprocess.run(["apt-cache", "policy"], capture_output=True, text=True).stdout
    for line in policy.splitlines():
        found = re.match(r"\s*\d+\s+(https?://\S+)\s+%s/main amd64 Packages" % RELEASE, line)
        if found:
            return found.group(1)
    return None


def root_image(cache):
    """The Debian root in an ext4 image, made by debootstrap once; its name
    tells what it was made of, so that a changed recipe makes a new one."""
    recipe = hashlib.sha256(" ".join([RELEASE] + PACKAGES).encode()).hexdigest()[:12]
    image = os.path.join(cache, "debian-%s-%s.img" % (RELEASE, recipe))
    with open(os.path.join(cache, "image.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # the other scenarios wait for the one that makes it
        if os.path.exists(image):
            return image
        if os.geteuid() != 0:
            skip("making the Debian root needs root (debootstrap), and none is made yet")
        for tool in ("debootstrap", "mkfs.ext4"):
            if not shutil.which(tool):
                skip(tool + " is not installed (packages debootstrap, e2fsprogs)")
        mirror = debian_mirror()
        if not mirror:
            skip("apt knows no archive for %s/main to make the Debian root from" % RELEASE)
        for old in glob.glob(os.path.join(cache, "debian-*.img")):
            os.unlink(old)
        work = tempfile.mkdtemp(dir=cache, prefix="root-")
        root = os.path.join(work, "root")
        build_log = os.path.join(cache, "debootstrap.log")
        started = time.monotonic()
        try:
            made = run_quiet(["debootstrap", "--variant=minbase", "--include=" + ",".join(PACKAGES), RELEASE,
                              root, mirror], build_log)
            if made.returncode != 0:
                with open(build_log, errors="replace") as f:
                    tail = f.read()[-600:]
                if re.search(r"Failed getting release file|Couldn't download|Temporary failure|"
                             r"Could not resolve|Connection (refused|timed out)", tail):
                    skip("debootstrap cannot reach %s: %s" % (mirror, tail.strip().splitlines()[-1]))
                raise Failure("debootstrap failed; the end of %s:\n%s" % (build_log, tail))
            # What a machine that only boots needs not keep.
            for path in ("var/cache/apt", "var/lib/apt/lists", "usr/share/doc", "usr/share/man",
                         "usr/share/locale", "usr/share/info"):
                shutil.rmtree(os.path.join(root, path), ignore_errors=True)
                os.makedirs(os.path.join(root, path), exist_ok=True)
            with open(os.path.join(root, "etc", "hostname"), "w") as f:
                f.write("garvmachine\n")
            size = int(subprocess.run(["du", "-sm", root], capture_output=True, text=True).stdout.split()[0])
            made = run_quiet(["mkfs.ext4", "-q", "-F", "-L", "garvroot", "-d", root, image + ".new",
                              "%dM" % (size + 192)], build_log)
            if made.returncode != 0:
                raise Failure("mkfs.ext4 -d failed; see " + build_log)
            os.rename(image + ".new", image)
            log("Debian root made in %.0f s: %d MB of files, an image of %d MB"
                % (time.monotonic() - started, size, os.path.getsize(image) // (1 << 20)))
        finally:
            shutil.rmtree(work, ignore_errors=True)
            if os.path.exists(image + ".new"):
                os.unlink(image + ".new")
    return image


# ---------------------------------------------------------------------------
# What each boot adds to the root


# The initramfs: the disk's modules, the root mounted, the programs and the
# control channel copied in, then systemd.
INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in /modules/disk/*.ko; do insmod "$module" || echo "insmod $module failed"; done
if grep -q garv.display /proc/cmdline; then
  for module in /modules/display/*.ko; do insmod "$module" || echo "insmod $module failed"; done
fi
mkdir -p /root
for attempt in $(seq 100); do
  mount -t ext4 /dev/vda /root 2>/dev/null && break
  sleep 0.1
done
[ -e /root/etc/hostname ] || { echo "no root on /dev/vda"; exec sh; }
cp -a /stage/. /root/
umount /proc /sys /dev
exec switch_root /root /sbin/init
"""

# The control shell on the second serial port (see vm_suite.CONTROL), run
# as a service of its own from early on.
CONTROL = r"""#!/bin/bash
stty -F /dev/ttyS1 raw -echo
exec < /dev/ttyS1 > /dev/ttyS1 2>&1
echo READY
n=0
while IFS= read -r line; do
  eval "$line" < /dev/null
  s=$?
  n=$((n + 1))
  echo "@@$n $s@@"
done
"""

CONTROL_UNIT = """[Unit]
Description=The test's control channel on ttyS1
DefaultDependencies=no

[Service]
ExecStart=/usr/local/sbin/garv-control
Restart=always
"""


def stage_files(install_tree, probe):
    """(path, mode, data) of everything the boot copies into the root."""
    entries = []
    for directory, _, files in os.walk(install_tree):
        for name in files:
            full = os.path.join(directory, name)
            relative = os.path.relpath(full, install_tree)
            with open(full, "rb") as f:
                entries.append(("stage/" + relative, 0o100000 | (os.stat(full).st_mode & 0o7777), f.read()))
    with open(probe, "rb") as f:
        entries.append(("stage/usr/local/bin/vt_mode_probe", 0o100755, f.read()))
    entries += [
        ("stage/usr/local/sbin/garv-control", 0o100755, CONTROL.encode()),
        ("stage/etc/systemd/system/garv-control.service", 0o100644, CONTROL_UNIT.encode()),
        ("stage/etc/systemd/system/sysinit.target.wants/garv-control.service", 0o120777,
         b"/etc/systemd/system/garv-control.service"),
    ]
    return entries


def make_initramfs(path, modules, install_tree, probe):
    if not os.path.exists("/bin/busybox"):
        skip("/bin/busybox is missing (package busybox-static)")
    with open("/bin/busybox", "rb") as f:
        busybox = f.read()
    entries = stage_files(install_tree, probe)
    directories = set()
    for name, _, _ in entries:
        parent = os.path.dirname(name)
        while parent and parent not in directories:
            directories.add(parent)
            parent = os.path.dirname(parent)
    kinds = {"modules/" + kind for kind in MODULE_SETS}
    items = [(d, 0o40755, b"") for d in sorted(directories | kinds | {"bin", "dev", "proc", "sys", "modules"})]
    items += [("init", 0o100755, INIT.encode()), ("bin/busybox", 0o100755, busybox)]
    for kind in MODULE_SETS:
        for module in sorted(os.listdir(os.path.join(modules, kind))):
            with open(os.path.join(modules, kind, module), "rb") as f:
                items.append(("modules/%s/%s" % (kind, module), 0o100644, f.read()))
    items += entries
    with open(path, "wb") as f:
        f.write(cpio_newc(items))


def install_programs(build_dir, where):
    """The programs, pages and unit as `cmake --install` puts them under
    /usr: the files the package holds."""
    env = dict(os.environ, DESTDIR=where)
    done = subprocess.run(["cmake", "--install", build_dir, "--prefix", "/usr"], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure("cmake --install failed: " + done.stdout + done.stderr)


# ---------------------------------------------------------------------------
# The machine


PROBE_INIT = b"#!/bin/busybox sh\n/bin/busybox echo KVM-RUNS > /dev/ttyS0\n/bin/busybox poweroff -f\n"


def accelerator(cache, kernel):
    """kvm where /dev/kvm runs a machine (one that opens may still not run
    one: nested, the guest hangs), else tcg; tried once a boot of the host."""
    if os.environ.get("GARV_ACCEL"):
        return os.environ["GARV_ACCEL"]
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
    except OSError:
        return "tcg"
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot_id = f.read().strip()
    remembered = os.path.join(cache, "accelerator")
    with open(os.path.join(cache, "accelerator.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(remembered) as f:
                said_boot, said = f.read().split()
            if said_boot == boot_id:
                return said
        except (OSError, ValueError):
            pass
        work = tempfile.mkdtemp(dir=cache)
        try:
            with open("/bin/busybox", "rb") as f:
                busybox = f.read()
            initramfs = os.path.join(work, "probe.cpio")
            with open(initramfs, "wb") as f:
                f.write(cpio_newc([("bin", 0o40755, b""), ("dev", 0o40755, b""), ("init", 0o100755, PROBE_INIT),
                                   ("bin/busybox", 0o100755, busybox)]))
            out = os.path.join(work, "serial")
            try:
                subprocess.run(["qemu-system-x86_64", "-accel", "kvm", "-m", "256M", "-display", "none",
                                "-nodefaults", "-no-reboot", "-kernel", kernel, "-initrd", initramfs,
                                "-append", "console=ttyS0 quiet panic=-1", "-serial", "file:" + out],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
            except subprocess.TimeoutExpired:
                pass
            with open(out, errors="replace") as f:
                said = "kvm" if "KVM-RUNS" in f.read() else "tcg"
        finally:
            shutil.rmtree(work, ignore_errors=True)
        with open(remembered, "w") as f:
            f.write("%s %s\n" % (boot_id, said))
        if said == "tcg":
            log("/dev/kvm opens but runs no machine here: TCG it is")
        return said


class Guest(Machine):
    def status(self):
        return self._qmp({"execute": "query-status"})["return"]["status"]

    def wake(self):
        with open(self.kernel_log, errors="replace") as f:
            resumes = f.read().count("PM: suspend exit")
        self._qmp({"execute": "system_wakeup"})
        wait_until("the machine to run again", lambda: self.status() == "running")
        # Bytes sent to the serial port while the kernel still sets it up
        # again are lost: the control shell is spoken to once the kernel
        # says it is back.
        def resumed():
            with open(self.kernel_log, errors="replace") as f:
                return f.read().count("PM: suspend exit") > resumes
        wait_until("the kernel to say it is back", resumed)
        time.sleep(0.5)
        self.run("true")

    def journal(self, since_cursor=None):
        out = self.run("journalctl -q -o short-monotonic --no-pager -t garvconsole -t kernel "
                       "-t systemd-sleep", check=False)[1]
        return out

    def lines(self, text):
        """The garvconsole lines of the journal that hold text."""
        out = self.run("journalctl -q -o cat --no-pager -t garvconsole")[1]
        return [line for line in out.splitlines() if text in line]

    def processes(self, name):
        status, out = self.run("pidof %s" % name, check=False)
        return sorted(int(p) for p in out.split()) if status == 0 else []


def boot(options, directory, display=False):
    kernel, modules = fetch_kernel_and_modules(options.cache)
    image = root_image(options.cache)
    tree = os.path.join(directory, "install")
    install_programs(options.build, tree)
    initramfs = os.path.join(directory, "initramfs.cpio")
    make_initramfs(initramfs, modules, tree, options.probe)
    accel = accelerator(options.cache, kernel)
    machine = Guest(kernel, initramfs, directory, memory="1G", accel=accel,
                    append="console=ttyS0 panic=-1 systemd.mask=serial-getty@ttyS0.service"
                    + (" garv.display" if display else ""),
                    extra=["-drive", "file=%s,format=raw,if=virtio,snapshot=on" % image,
                           "-global", "PIIX4_PM.disable_s3=0"])
    machine.accel = accel
    return machine


def start(machine):
    log("booted to the control shell in %.1f s (%s)" % (machine.boot(), machine.accel))
    machine.run("systemctl is-system-running --wait > /dev/null", check=False)


# ---------------------------------------------------------------------------
# The users and their logins


def make_users(machine):
    """ann, with a password file, and bob, without one."""
    machine.run("useradd -m -s /bin/bash ann && useradd -m -s /bin/bash bob")
    machine.run("su ann -c 'mkdir -m 700 ~/.garvisto && printf \"%s\\r%s\\r/home/ann/.garvisto\\n\" "
                "| garvpass > /dev/null'" % (PASSWORD, PASSWORD))


def log_in(machine, user):
    """user logged in on tty1 by its getty, tty1 in front; gives the session's id."""
    machine.run("mkdir -p /run/systemd/system/getty@tty1.service.d && printf '[Service]\\nExecStart=\\n"
                "ExecStart=-/sbin/agetty --autologin %s --noclear %%%%I linux\\n' "
                "> /run/systemd/system/getty@tty1.service.d/autologin.conf && systemctl daemon-reload && "
                "systemctl restart getty@tty1 && chvt 1" % user)

    def session():
        status, out = machine.run("loginctl show-seat seat0 -p ActiveSession --value", check=False)
        sid = out.strip()
        if status != 0 or not sid:
            return None
        name = machine.run("loginctl show-session %s -p Name --value" % sid, check=False)[1].strip()
        return sid if name == user else None

    sid = wait_until(user + "'s session in front on tty1", session)
    log("%s is logged in on tty1 (session %s)" % (user, sid))
    return sid


def serve(machine):
    """The README's way: the unit enabled and started."""
    machine.run("systemctl enable --now garvconsole.service")
    machine.run("systemctl is-active garvconsole.service")


class HeldLock:
    """The lock run by the service's garvconsole on the console it took."""

    def __init__(self, machine, before):
        self.machine = machine
        self.before = before
        self.tty = wait_until("a console other than %s in front" % before,
                              lambda: machine.active() if machine.active() != before else None)
        self.number = int(self.tty[3:])
        self.pid = wait_until("the lock to run", lambda: (machine.processes("garvisto") or [None])[0])

    def running(self):
        return self.pid in self.machine.processes("garvisto")

    def shows(self, fixture, what="the lock screen"):
        expect_screen(self.machine, expected_rows(fixture), 0x01, what=what + " on " + self.tty,
                      console=self.number)

    def uid(self, pid=None):
        out = self.machine.run("awk '/^Uid:/ {print $2, $3, $4, $5}' /proc/%d/status" % (pid or self.pid))[1]
        return out.split()

    def unlock(self):
        self.machine.type(PASSWORD + "\r")
        wait_until("%s in front again after the password" % self.before,
                   lambda: self.machine.active() == self.before)
        wait_until("the lock to end", lambda: not self.machine.processes("garvisto"))
        # The console taken is freed: its screen is gone with it.
        wait_until(self.tty + " to be freed",
                   lambda: self.machine.run("head -c 1 /dev/vcsa%d > /dev/null 2>&1" % self.number,
                                            check=False)[0] != 0)
        log("the password gave %s back and %s is freed" % (self.before, self.tty))


def expect_log(machine, text, what=None):
    try:
        wait_until(what or "the log line %r" % text, lambda: machine.lines(text), timeout=10)
    except TimedOut:
        out = machine.run("journalctl -q -o cat --no-pager -t garvconsole", check=False)[1]
        raise Failure("the system log has no line with %r; garvconsole's lines are:\n%s" % (text, out))
    log("the system log says: %s" % machine.lines(text)[-1])


def suspend(machine):
    """systemctl suspend; gives the seconds until QEMU says suspended."""
    started = time.monotonic()
    machine.run("systemctl suspend")
    wait_until("the machine to suspend", lambda: machine.status() == "suspended", timeout=30, every=0.01)
    return time.monotonic() - started


# ---------------------------------------------------------------------------
# Scenarios


def lock_sessions_on_a_text_login(machine, fixture):
    """loginctl lock-sessions: the lock on a console of its own as ann, every
    switch refused, the right password gives tty1 back."""
    make_users(machine)
    sid = log_in(machine, "ann")
    serve(machine)
    machine.run("loginctl lock-sessions")
    lock = HeldLock(machine, "tty1")
    lock.shows(fixture)
    ann = machine.run("id -u ann")[1].strip()
    if lock.uid() != [ann] * 4:
        raise Failure("the lock runs as uids %s, not ann's %s" % (lock.uid(), ann))
    log("the lock runs as ann on " + lock.tty)
    expect_switching_refused(machine, lock, "at the whole-machine lock", tty=lock.tty)
    expect_log(machine, "locking the machine for ann on a lock request for session %s" % sid)
    lock.unlock()
    expect_log(machine, "the machine is unlocked for ann with the right password")


def suspend_locked_and_woken_locked(machine, fixture):
    """systemctl suspend: the lock holds the console and has drawn before
    the machine is suspended, is there after the wake-up, and the password
    gives tty1 back. The time to the suspended state, without the lock and
    with it."""
    make_users(machine)
    log_in(machine, "ann")
    without = suspend(machine)
    log("suspended %.2f s after systemctl suspend, without the lock" % without)
    machine.wake()
    if machine.active() != "tty1" or machine.processes("garvisto"):
        raise Failure("without the service a sleep started a lock")
    serve(machine)
    before = machine.screen(1).text(1)
    with_lock = suspend(machine)
    log("suspended %.2f s after systemctl suspend, with the lock" % with_lock)
    # The order of the machine's own log: the lock had drawn, and the sleep
    # was let go, before the kernel began to suspend.
    machine.wake()
    journal = machine.run("journalctl -q -o short-monotonic --no-pager -b", check=False)[1].splitlines()

    def first_after(lines, pattern):
        for number, line in enumerate(lines):
            if re.search(pattern, line):
                return number
        raise Failure("the journal has no line matching %r:\n%s" % (pattern, "\n".join(lines[-40:])))

    def first(pattern):
        return first_after(journal, pattern)

    started = first(r"garvconsole.*locking the machine for ann before the machine sleeps")
    drawn = first(r"garvconsole.*the lock for ann .* holds the console and has drawn")
    released = first(r"garvconsole.*the sleep goes ahead .* the machine is locked")
    entry = started + first_after(journal[started:], r"PM: suspend entry")
    if not started < drawn < released < entry:
        raise Failure("the lock did not draw, and the sleep go ahead, before the suspend:\n"
                      + "\n".join(journal[started:max(released, entry) + 1]))
    log("before the suspend: " + journal[drawn].split(": ", 1)[1])
    log("before the suspend: " + journal[released].split(": ", 1)[1])
    lock = HeldLock(machine, "tty1")
    lock.shows(fixture, "the lock screen after the wake-up")
    if machine.screen(1).text(1) != before:
        raise Failure("tty1 changed under the lock")
    expect_switching_refused(machine, lock, "after the wake-up", tty=lock.tty)
    lock.unlock()
    print("MEASURED: systemctl suspend to suspended: %.2f s without the lock, %.2f s with it"
          % (without, with_lock), flush=True)


def no_second_lock_while_locked(machine, fixture):
    """A second lock-sessions, a suspend and a manual garvconsole while the
    machine is locked start no second lock."""
    make_users(machine)
    log_in(machine, "ann")
    serve(machine)
    machine.run("loginctl lock-sessions")
    lock = HeldLock(machine, "tty1")
    lock.shows(fixture)
    holders = machine.processes("garvconsole")
    machine.run("loginctl lock-sessions")
    expect_log(machine, "the machine is already locked by the lock for ann")
    suspend(machine)
    machine.wake()
    expect_log(machine, "the sleep goes ahead", "the sleep let go")
    if not machine.lines("the machine is already locked by the lock for ann (process"):
        raise Failure("the sleep while locked was not let go as already locked")
    status, out = machine.run("garvconsole ann", check=False)
    if status != 3 or "already locked" not in out:
        raise Failure("a second garvconsole while locked gave %d: %s" % (status, out))
    log("garvconsole ann by hand: " + out.strip())
    if machine.processes("garvisto") != [lock.pid] or machine.processes("garvconsole") != holders:
        raise Failure("a second lock runs: garvisto %s, garvconsole %s (before: %s)"
                      % (machine.processes("garvisto"), machine.processes("garvconsole"), holders))
    if machine.active() != lock.tty:
        raise Failure("%s is in front, not the lock's %s" % (machine.active(), lock.tty))
    # (QEMU's VGA comes out of S3 with its text memory lost: the screen is
    # looked at through a sleep where the kernel draws the console.)
    lock.unlock()


def no_password_file_the_sleep_goes_ahead(machine, fixture):
    """bob, in front, has no password file: the sleep goes ahead at once, and
    the system log says why."""
    make_users(machine)
    log_in(machine, "bob")
    serve(machine)
    seconds = suspend(machine)
    log("suspended %.2f s after systemctl suspend, no lock possible" % seconds)
    machine.wake()
    expect_log(machine, "refused to lock the machine for bob: bob has no usable password file")
    expect_log(machine, "ended before it had drawn: the machine is not locked")
    if machine.active() != "tty1" or machine.processes("garvisto"):
        raise Failure("a lock runs without a password file")


def killed_lock_starts_again(machine, fixture):
    """The lock killed with SIGKILL while it holds: the console stays held
    and a new lock is there at once. Its holder killed: the service locks the
    machine again at once."""
    make_users(machine)
    log_in(machine, "ann")
    serve(machine)
    machine.run("loginctl lock-sessions")
    lock = HeldLock(machine, "tty1")
    lock.shows(fixture)
    first = lock.pid
    machine.run("kill -KILL %d" % first)
    lock.pid = wait_until("a new lock", lambda: next((p for p in machine.processes("garvisto") if p != first),
                                                        None))
    log("a new lock (process %d) after the first (%d) was killed" % (lock.pid, first))
    if machine.active() != lock.tty:
        raise Failure("%s is in front after the kill, not %s" % (machine.active(), lock.tty))
    lock.shows(fixture, "the new lock screen")
    expect_switching_refused(machine, lock, "after the kill", tty=lock.tty)
    expect_log(machine, "the lock for ann was ended by signal 9 (Killed); it is started again")

    # The holder itself (root's garvconsole ann) killed: its lock ends with
    # it, and the service starts a whole new one at once.
    service = int(machine.run("systemctl show -p MainPID --value garvconsole")[1])
    holder = next(p for p in machine.processes("garvconsole") if p != service)
    before = lock.pid
    machine.run("kill -KILL %d" % holder)
    expect_log(machine, "(process %d) was ended by signal 9 (Killed)" % holder)
    lock.pid = wait_until("the service's new lock",
                          lambda: next((p for p in machine.processes("garvisto") if p != before), None))
    lock.tty = machine.active()
    lock.number = int(lock.tty[3:])
    lock.shows(fixture, "the lock screen of the service's new lock")
    expect_switching_refused(machine, lock, "after the holder was killed", tty=lock.tty)
    expect_log(machine, "locking the machine for ann again after its lock was killed")
    # It took the front from the console the killed lock had; the password
    # gives that back, and the user's own console is a switch away again.
    machine.type(PASSWORD + "\r")
    wait_until("the lock to end", lambda: not machine.processes("garvisto"))
    machine.run("chvt 1")
    wait_until("tty1 in front", lambda: machine.active() == "tty1")
    log("after the password the machine is free again")


# Where the screen must be seen through a sleep, the console is drawn by
# the kernel's display driver; elsewhere it is VGA text, where the kernel
# also switches consoles of its own before a suspend.
WITH_DISPLAY_DRIVER = {"suspend_locked_and_woken_locked"}

SCENARIOS = {f.__name__: f for f in (lock_sessions_on_a_text_login, suspend_locked_and_woken_locked,
                                     no_second_lock_while_locked, no_password_file_the_sleep_goes_ahead,
                                     killed_lock_starts_again)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cache", required=True)
    parser.add_argument("--build", required=True, help="the build tree to install the programs from")
    parser.add_argument("--probe", required=True)
    parser.add_argument("--screen", required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    options = parser.parse_args()

    if not shutil.which("qemu-system-x86_64"):
        skip("qemu-system-x86_64 is not installed (package qemu-system-x86)")
    os.makedirs(options.cache, exist_ok=True)
    directory = tempfile.mkdtemp(prefix="garv-machine-")
    machine = None
    try:
        machine = boot(options, directory, display=options.scenario in WITH_DISPLAY_DRIVER)
        start(machine)
        started = time.monotonic()
        SCENARIOS[options.scenario](machine, options.screen)
        log("%s passed in %.1f s" % (options.scenario, time.monotonic() - started))
        return 0
    except Failure as failure:
        print("FAILED: %s" % failure, flush=True)
        if machine:
            try:
                print("garvconsole's log:\n" + machine.run(
                    "journalctl -q -o short-monotonic --no-pager -t garvconsole -t garvisto; "
                    "journalctl -q -o short-monotonic --no-pager -u garvconsole",
                    check=False)[1])
            except Failure:
                pass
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
