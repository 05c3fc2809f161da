"""Ways into an account whose login shell is garvlogin that never run the
login shell as it stands: su with its shell options, chsh, and ssh's
forwarding. Each scenario runs the real system programs (util-linux su,
chsh and usermod, Debian's sshd) against scratch users in a mount and
network namespace of its own, with a private /etc laid over the real one:
nothing of the machine is changed, and all of it goes with the namespace.

    ways_around_login.py SCENARIO --garvisto PATH --garvlogin PATH --garvpass PATH
"""
import argparse
import contextlib
import ctypes
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from suite import SKIPPED, Failure, die_with_parent, log, wait_until  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # the C library's crypt(3), for the scratch users' /etc/shadow

TARGET = "garvwaytgt"  # the account with garvlogin as its login shell
CALLER = "garvwaycall"  # another user of the machine, who knows its password
ACCOUNT_PASSWORD = "account-pw-1"
LOCK_PASSWORD = "lock-secret"
SHELL_MARK = "SHELL-42"  # what the real shell prints for `echo SHELL-$((6*7))`
LOCK_MARK = "GARVISTO v2.0a"  # the lock screen's title
CLONE_NEWNS, CLONE_NEWNET = 0x00020000, 0x40000000


def skip(why):
    print("SKIPPED: " + why, flush=True)
    sys.exit(SKIPPED)


def run(*command, **kw):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


class Machine:
    """The namespace, the private /etc and the scratch users in it."""

    def __init__(self, args):
        self.args = args
        self.base = tempfile.mkdtemp(prefix="garvisto-ways-")
        os.chmod(self.base, 0o755)
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(CLONE_NEWNS | CLONE_NEWNET) != 0:
            skip("no mount and network namespace: " + os.strerror(ctypes.get_errno()))
        run("mount", "--make-rprivate", "/")
        for sub in ("up", "work"):
            os.mkdir(os.path.join(self.base, sub))
        run("mount", "-t", "overlay", "overlay", "-o",
            "lowerdir=/etc,upperdir={0}/up,workdir={0}/work".format(self.base), "/etc")
        run("ip", "link", "set", "lo", "up")
        self.bin = os.path.join(self.base, "bin")
        os.mkdir(self.bin)
        for program in ("garvisto", "garvlogin"):
            shutil.copy(getattr(args, program), os.path.join(self.bin, program))
            os.chmod(os.path.join(self.bin, program), 0o755)
        self.login = os.path.join(self.bin, "garvlogin")
        self.uids = {}
        uid = 61500
        for name in (TARGET, CALLER):
            while True:
                try:
                    __import__("pwd").getpwuid(uid)
                except KeyError:
                    break
                uid += 1
            self.uids[name] = uid
            uid += 1
        self.homes = {name: os.path.join(self.base, "home-" + name) for name in self.uids}
        with open("/etc/passwd", "a") as passwd, open("/etc/group", "a") as group, \
                open("/etc/shadow", "a") as shadow:
            for name, uid in self.uids.items():
                shell = self.login if name == TARGET else "/bin/bash"
                passwd.write("%s:x:%d:%d::%s:%s\n" % (name, uid, uid, self.homes[name], shell))
                group.write("%s:x:%d:\n" % (name, uid))
                hashed = crypt.crypt(ACCOUNT_PASSWORD, crypt.mksalt(crypt.METHOD_SHA512))
                shadow.write("%s:%s:20000:0:99999:7:::\n" % (name, hashed))
        for name, uid in self.uids.items():
            os.mkdir(self.homes[name], 0o700)
            os.chown(self.homes[name], uid, uid)
        # The target's lock: its password file and its real shell.
        directory = os.path.join(self.homes[TARGET], ".garvisto")
        os.mkdir(directory, 0o700)
        subprocess.run([args.garvpass], input="%s\r%s\r%s\n" % (LOCK_PASSWORD, LOCK_PASSWORD, directory),
                       text=True, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(directory, "shell"), "w") as shell:
            shell.write("/bin/bash\n")
        for path in (directory, os.path.join(directory, "GARVISTO.VRD"), os.path.join(directory, "shell")):
            os.chown(path, self.uids[TARGET], self.uids[TARGET])
        with open("/etc/shells") as shells:
            self.shells = shells.read()

    def fresh_turn(self):
        """The target's record of wrong passwords as the right password
        leaves it, so that its next login has the turn at once."""
        record = os.path.join(self.homes[TARGET], ".garvisto", "wrong-entries")
        with open(record, "w") as f:
            f.write("wrong passwords: 0, turn until: 0\n")
        os.chown(record, self.uids[TARGET], self.uids[TARGET])
        os.chmod(record, 0o600)

    def list_garvlogin(self, listed):
        with open("/etc/shells", "w") as shells:
            shells.write(self.shells + (self.login + "\n" if listed else ""))

    def user_shell(self, name):
        with open("/etc/passwd") as passwd:
            for line in passwd:
                fields = line.rstrip("\n").split(":")
                if fields[0] == name:
                    return fields[6]
        return None

    def close(self):
        subprocess.run(["umount", "-l", "/etc"], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.base, ignore_errors=True)


class Terminal:
    """A program as one user, on a pseudo-terminal of its own."""

    def __init__(self, uid, home, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.setgroups([])
                os.setgid(uid)
                os.setuid(uid)
                os.chdir(home)
                env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TERM": "xterm", "LANG": "C.UTF-8",
                       "HOME": home, "SHELL": "/bin/bash"}
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self.output = ""

    def read_for(self, seconds, until=None):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if until is not None and until(self.output):
                return True
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                break
            if not data:
                break
            self.output += data.decode("utf-8", "replace")
        return until is not None and until(self.output)

    def type(self, text):
        os.write(self.fd, text.encode())

    def close(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.pid, signal.SIGKILL)
        with contextlib.suppress(ProcessLookupError, ChildProcessError):
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def su_as_caller(machine, options):
    """What another user gets with the target's account password and su."""
    argv = ["su"] + options + [TARGET, "-c", "echo SHELL-$((6*7))"]
    machine.fresh_turn()
    terminal = Terminal(machine.uids[CALLER], machine.homes[CALLER], argv)
    try:
        if not terminal.read_for(10, lambda out: "Password:" in out):
            raise Failure("su asked for no password: " + repr(terminal.output))
        terminal.type(ACCOUNT_PASSWORD + "\n")
        terminal.read_for(10, lambda out: SHELL_MARK in out or LOCK_MARK in out)
        terminal.read_for(1)
        return terminal.output
    finally:
        terminal.close()


def scenario_su(machine):
    # Without a shell option su runs the login shell, listed or not.
    failures = []
    for listed in (False, True):
        machine.list_garvlogin(listed)
        for options in ([], ["-s", "/bin/bash"], ["-p"], ["-m"]):
            case = "su %s with garvlogin %s" % (" ".join(options) or "(no option)",
                                                "listed in /etc/shells" if listed else "not listed")
            out = su_as_caller(machine, options)
            ran_shell, ran_lock = SHELL_MARK in out, LOCK_MARK in out
            expect_shell = listed and options != []
            log("%s: %s" % (case, "the other shell, no lock" if ran_shell and not ran_lock else
                            "the lock" if ran_lock and not ran_shell else "neither: " + repr(out[-300:])))
            if expect_shell and not (ran_shell and not ran_lock):
                failures.append(case + ": expected the other shell without the lock")
            if not expect_shell and not (ran_lock and not ran_shell):
                failures.append(case + ": expected the lock and no shell")
            if not listed and options and "restricted shell" not in out:
                failures.append(case + ": su did not say it uses a restricted shell")
    if failures:
        raise Failure("; ".join(failures))


def scenario_chsh(machine):
    # With garvlogin unlisted the user cannot change the shell away from it
    # (nor anyone to it) with chsh; root sets it with usermod.
    machine.list_garvlogin(False)
    terminal = Terminal(machine.uids[TARGET], machine.homes[TARGET], ["chsh", "-s", "/bin/bash"])
    try:
        terminal.read_for(5, lambda out: "Password:" in out)
        if "Password:" in terminal.output:
            terminal.type(ACCOUNT_PASSWORD + "\n")
        terminal.read_for(5)
    finally:
        terminal.close()
    log("chsh -s /bin/bash by the user: " + terminal.output.strip().replace("\r\n", " | "))
    if machine.user_shell(TARGET) != machine.login:
        raise Failure("chsh changed the unlisted shell: " + str(machine.user_shell(TARGET)))
    run("usermod", "-s", "/bin/bash", TARGET)
    if machine.user_shell(TARGET) != "/bin/bash":
        raise Failure("usermod -s as root did not set the shell")
    run("usermod", "-s", machine.login, TARGET)
    if machine.user_shell(TARGET) != machine.login:
        raise Failure("usermod -s as root did not set garvlogin, which is not listed")
    log("usermod -s as root sets the shell, listed or not")


class Echo:
    """A server that answers "pong" to "ping", on a unix socket or on TCP."""

    def __init__(self, family, address):
        self.server = socket.socket(family, socket.SOCK_STREAM)
        if family == socket.AF_INET:
            self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(address)
        if family == socket.AF_UNIX:
            os.chmod(address, 0o777)
        self.address = self.server.getsockname()
        self.server.listen(4)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            with connection:
                if connection.recv(16).startswith(b"ping"):
                    connection.sendall(b"pong\n")


def reached(family, address):
    """Whether "ping" through the forward comes back as "pong"."""
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(30)  # a loaded machine: ssh, sshd and the echo server all have to run
            s.connect(address)
            s.sendall(b"ping\n")
            return s.recv(16).startswith(b"pong")
    except OSError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scenario_ssh_forwarding(machine):
    sshd = shutil.which("sshd") or ("/usr/sbin/sshd" if os.access("/usr/sbin/sshd", os.X_OK) else None)
    if sshd is None or shutil.which("ssh") is None or shutil.which("ssh-keygen") is None:
        skip("sshd, ssh or ssh-keygen is missing (packages openssh-server, openssh-client)")
    base = machine.base
    # sshd's own directory for its unprivileged child, in this namespace alone.
    run("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run")
    os.mkdir("/run/sshd", 0o755)
    keys = os.path.join(base, "keys")
    os.mkdir(keys, 0o755)
    run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(keys, "host"))
    run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(keys, "user"))
    shutil.copy(os.path.join(keys, "user.pub"), os.path.join(keys, TARGET))
    os.chmod(os.path.join(keys, TARGET), 0o644)

    echo_unix = Echo(socket.AF_UNIX, os.path.join(base, "remote.sock"))
    echo_tcp = Echo(socket.AF_INET, ("127.0.0.1", 0))
    failures = []
    for closed in (False, True):
        port = free_port()
        config = os.path.join(base, "sshd_config")
        with open(config, "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile none\nUsePAM no\n"
                    "AuthorizedKeysFile %s/%%u\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    # The keys lie in the test's directory under /tmp, which
                    # sshd's strict modes refuse as a place for them.
                    "PermitRootLogin no\nStrictModes no\nLogLevel VERBOSE\n" % (port, os.path.join(keys, "host"), keys))
            if closed:
                # The lines garvlogin(1) gives, for every user whose shell it is.
                f.write("Match User %s\n    DisableForwarding yes\n" % TARGET)
        run(sshd, "-t", "-f", config)
        server = subprocess.Popen([sshd, "-D", "-e", "-f", config], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        wait_until("sshd to listen", lambda: reached_port(port))
        local_unix = os.path.join(base, "local-%d.sock" % closed)
        local_port = free_port()
        client = subprocess.Popen(
            ["ssh", "-F", "/dev/null", "-i", os.path.join(keys, "user"), "-o", "BatchMode=yes",
             "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-p", str(port), "-N",
             "-L", "%s:%s" % (local_unix, echo_unix.address),
             "-L", "127.0.0.1:%d:127.0.0.1:%d" % (local_port, echo_tcp.address[1]),
             "%s@127.0.0.1" % TARGET],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            try:
                wait_until("ssh to listen on its forwards",
                           lambda: os.path.exists(local_unix) and reached_port(local_port))
            except Failure:
                client.terminate()
                server.terminate()
                raise Failure("ssh did not forward: " + client.communicate(timeout=10)[0][-500:] +
                              " | sshd: " + server.communicate(timeout=10)[0][-1500:])
            results = {"a unix socket (-L sock:sock)": reached(socket.AF_UNIX, local_unix),
                       "a TCP port (-L port:host:port)": reached(socket.AF_INET, ("127.0.0.1", local_port))}
        finally:
            client.terminate()
            server.terminate()
            client_out = client.communicate(timeout=10)[0]
            server_out = server.communicate(timeout=10)[0]
        for what, through in results.items():
            case = "ssh -N forwarding to %s %s DisableForwarding" % (what, "with" if closed else "without")
            log("%s: %s" % (case, "reached" if through else "refused"))
            if through == closed:
                failures.append(case + (": reached" if through else ": refused"))
        if closed and "prohibited" not in client_out:
            failures.append("ssh did not say the forwarding was prohibited: " + client_out[-300:])
        if failures:
            log("ssh said: " + client_out[-500:])
            log("sshd said: " + server_out[-1500:])
    if failures:
        raise Failure("; ".join(failures))


def reached_port(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


SCENARIOS = {"su": scenario_su, "chsh": scenario_chsh, "ssh_forwarding": scenario_ssh_forwarding}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--garvisto", required=True)
    parser.add_argument("--garvlogin", required=True)
    parser.add_argument("--garvpass", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        skip("needs root: scratch users in a private /etc, in a mount namespace of its own")
    for tool in ("su", "chsh", "usermod", "mount", "ip"):
        if shutil.which(tool) is None:
            skip(tool + " is missing (packages util-linux, passwd, mount, iproute2)")
    die_with_parent()
    machine = Machine(args)
    try:
        SCENARIOS[args.scenario](machine)
    except Failure as failure:
        print("FAILED: %s" % failure, flush=True)
        return 1
    finally:
        machine.close()
    print("PASSED", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
