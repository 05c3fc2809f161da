// garvlogin: a login shell (usermod -s) that runs the lock at the login's
// terminal first and the user's real shell only after the right password.
// Being the login shell itself, it fails closed: whatever ends it before the
// real shell runs (a signal, a lost terminal, no password file, a kill of the
// lock) ends the login, and no start-up file of any shell can be skipped past
// it, since none is read before the password.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/command_line.h"
#include "platform/posix/lock_runner.h"
#include "platform/posix/user_directory.h"

namespace {

using platform::posix::lock_end;

const char HELP[] =
    "Usage: garvlogin [ARGUMENT...]\n"
    "A login shell: runs garvisto at the login's terminal on the password file\n"
    "in ~/.garvisto, then, after the right password only, the shell named on the\n"
    "first line of ~/.garvisto/shell (/bin/sh without that file) as a login\n"
    "shell, with the arguments given. Any other end of the lock ends the login.\n"
    "A login without a terminal is refused.\n"
    "\n"
    "  --help     show this text and end\n"
    "  --version  show the version and end\n"
    "\n"
    "More in its manual page: man garvlogin\n";

// Logins without a terminal (ssh HOST COMMAND, scp, sftp) that the
// administrator lets through: one user name a line.
const char WITHOUT_TERMINAL_LIST[] = "/etc/garvisto/without-terminal";
const char WITHOUT_TERMINAL_DIRECTORY[] = "/etc/garvisto";
// A list longer than this is not used at all: a part of it could hold half a
// name, which would let in whoever that half names.
const std::size_t WITHOUT_TERMINAL_LIMIT = 1 << 20;

const char* const DEFAULT_SHELL = "/bin/sh";

[[noreturn]] void end_login(const std::string& why, int status = 1) {
    std::fprintf(stderr, "garvlogin: %s; the login ends.\n", why.c_str());
    std::exit(status);
}

// A name from a file, shown with its control bytes made visible.
std::string shown(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += '^';
            out += static_cast<char>(c == 0x7F ? '?' : c + '@');
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The same test the lock makes, so that what passes here is a terminal the
// lock can take.
bool has_terminal() {
    if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) return true;
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A file's contents, up to limit bytes and more (so that a longer one
// shows: its text is then longer than limit), opened without waiting on a FIFO and only when it is a regular
// file. errno tells why not: EINVAL for a file that is not regular.
bool read_regular_file(const char* path, std::size_t limit, std::string* text, struct stat* st, bool follow) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    text->clear();
    char buffer[4096];
    while (text->size() <= limit) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (n == 0) break;
        text->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool owned_by_root_alone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Whether the administrator's list names this user. A list that anyone but
// root could have written is not used.
bool allowed_without_terminal(const std::string& user) {
    std::string list;
    struct stat file, directory;
    if (!read_regular_file(WITHOUT_TERMINAL_LIST, WITHOUT_TERMINAL_LIMIT, &list, &file, false)) {
        if (errno != ENOENT && errno != ENOTDIR)
            std::fprintf(stderr, "garvlogin: %s is not used: %s\n", WITHOUT_TERMINAL_LIST,
                         errno == EINVAL || errno == ELOOP ? "not a regular file" : std::strerror(errno));
        return false;
    }
    if (!owned_by_root_alone(file) || ::stat(WITHOUT_TERMINAL_DIRECTORY, &directory) != 0 ||
        !owned_by_root_alone(directory)) {
        std::fprintf(stderr, "garvlogin: %s is not used: it and its directory must belong to root and be "
                     "writable by root alone\n", WITHOUT_TERMINAL_LIST);
        return false;
    }
    if (list.size() > WITHOUT_TERMINAL_LIMIT) {
        std::fprintf(stderr, "garvlogin: %s is not used: it is longer than %zu bytes\n", WITHOUT_TERMINAL_LIST,
                     WITHOUT_TERMINAL_LIMIT);
        return false;
    }
    std::string::size_type at = 0;
    while (at < list.size()) {
        std::string::size_type end = list.find('\n', at);
        if (end == std::string::npos) end = list.size();
        std::string line = list.substr(at, end - at);
        at = end + 1;
        std::string::size_type first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        std::string::size_type last = line.find_last_not_of(" \t\r");
        if (line.compare(first, last - first + 1, user) == 0) return true;
    }
    return false;
}

// The shell that ~/.garvisto/shell names, checked: it is the user's own
// choice, run as the user, but a login that runs nothing it can explain is
// better ended with the reason than failed in exec. The file names the
// program the login runs as the user: one that someone else could have
// written is not used, as the password file is not.
std::string real_shell(const std::string& home) {
    std::string file = platform::posix::join_path(platform::posix::join_path(home, ".garvisto"), "shell");
    std::string text;
    struct stat st;
    if (!read_regular_file(file.c_str(), PATH_MAX, &text, &st, true)) {
        if (errno == ENOENT) return DEFAULT_SHELL;
        end_login("cannot read " + file + ": " +
                  (errno == EINVAL ? std::string("not a regular file") : std::strerror(errno)));
    }
    std::string unsafe = platform::posix::opened_file_unsafe_because(file, st, ::getuid());
    if (!unsafe.empty()) end_login(unsafe + ", so the shell it names is not run");
    std::string::size_type newline = text.find('\n');
    if (newline == std::string::npos && text.size() > PATH_MAX) end_login(file + ": its first line is too long");
    std::string shell = text.substr(0, newline);
    std::string named = file + " names " + shown(shell);
    if (shell.empty()) end_login(file + " names no shell on its first line");
    if (shell[0] != '/' || shell.find('\0') != std::string::npos) end_login(named + ", not an absolute path");
    struct stat target;
    if (::stat(shell.c_str(), &target) != 0) end_login(named + ": " + std::strerror(errno));
    if (!S_ISREG(target.st_mode)) end_login(named + ", not a regular file");
    if (::access(shell.c_str(), X_OK) != 0) end_login(named + ", which cannot be run: " + std::strerror(errno));
    // Itself again would ask for the password once more, and again.
    struct stat self;
    if (::stat("/proc/self/exe", &self) == 0 && self.st_dev == target.st_dev && self.st_ino == target.st_ino)
        end_login(named + ", which is garvlogin itself");
    return shell;
}

// Runs the real shell in place of garvlogin, with the arguments garvlogin was
// given; a login shell when login is true ("-bash"). Programs that start a
// shell of the user's (tmux, screen, editors) take it from SHELL: the real
// one, so that they do not ask for the password again.
[[noreturn]] void run_shell(const std::string& home, int argc, char** argv, bool login) {
    std::string shell = real_shell(home);
    std::string name = shell.substr(shell.rfind('/') + 1);
    std::string zeroth = (login ? "-" : "") + name;
    std::vector<char*> args;
    args.push_back(zeroth.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::setenv("SHELL", shell.c_str(), 1);
    platform::posix::default_signals();
    ::execv(shell.c_str(), args.data());
    int error = errno;
    platform::posix::ignore_keyboard_signals();
    end_login("cannot run " + shell + ": " + std::strerror(error), 126);
}

}  // namespace

int main(int argc, char** argv) {
    // First, before anything can take time: a Ctrl-C, Ctrl-\ or Ctrl-Z typed
    // as the login starts must not end it halfway. (Ending it is harmless,
    // a shell without the password would not be.)
    platform::posix::ignore_keyboard_signals();
    platform::posix::answer_help_or_version(argc, argv, "garvlogin", HELP);

    std::string user, home;
    if (!platform::posix::real_user(&user, &home))
        end_login("user " + std::to_string(::getuid()) + " has no home directory in the password database");

    if (!has_terminal()) {
        // A command without a terminal runs as sshd would have run it: a login
        // shell only when garvlogin was started as one.
        if (allowed_without_terminal(user)) run_shell(home, argc, argv, argv[0] != nullptr && argv[0][0] == '-');
        std::fprintf(stderr,
                     "garvlogin: this login has no terminal, and without one the lock cannot ask for the "
                     "password: refused.\n"
                     "garvlogin: run a command with a terminal instead (ssh -t HOST COMMAND).\n");
        return 1;
    }

    std::string directory = platform::posix::join_path(home, ".garvisto");
    // A password file someone else could have put there would let their
    // password in.
    std::string unsafe = platform::posix::password_directory_unsafe_because(directory, ::getuid());
    if (!unsafe.empty()) end_login(unsafe + ", so no password is taken from it");
    std::string lock = platform::posix::lock_beside_self();
    if (lock.empty())
        end_login("garvisto is not installed beside garvlogin (in " + platform::posix::own_directory() + ")");
    lock_end end = platform::posix::run_lock(lock, directory);
    switch (end.how) {
    case lock_end::EXITED:
        if (end.status == 0) run_shell(home, argc, argv, true);
        if (end.status == 1)
            end_login("no password could be read from " + platform::posix::join_path(directory, "GARVISTO.VRD"));
        end_login("the lock " + platform::posix::describe(end), end.status);
    case lock_end::SIGNALLED:
        end_login("the lock " + platform::posix::describe(end), 128 + end.status);
    case lock_end::NOT_STARTED:
    case lock_end::NOT_RUN:
        end_login(lock + " " + platform::posix::describe(end));
    }
    return 1;
}
