// garvlogin: a login shell (usermod -s) that runs the lock at the login's
// terminal first and the user's real shell only after the right password.
// Being the login shell itself, it fails closed: whatever ends it before the
// real shell runs (a signal, a lost terminal, no password file, a kill of the
// lock) ends the login, and no start-up file of any shell can be skipped past
// it, since none is read before the password.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "garvlogin/turns.h"
#include "platform/posix/command_line.h"
#include "platform/posix/lock_runner.h"
#include "platform/posix/posix_tty.h"
#include "platform/posix/root_setting.h"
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
// The record of wrong passwords in ~/.garvisto, and how the lock tells
// garvlogin of each wrong entry.
const char RECORD_NAME[] = "wrong-entries";
const char WRONG_ENTRY_FD[] = "GARVISTO_WRONG_ENTRY_FD";

// The terminal's modes while a login waits for its turn: no echo, so that a
// password typed ahead is not shown (the lock drops what was typed before
// it).
termios modes_before_wait;
bool echo_taken = false;

void give_echo_back() {
    if (echo_taken) ::tcsetattr(STDIN_FILENO, TCSANOW, &modes_before_wait);
    echo_taken = false;
}

void take_echo() {
    if (echo_taken || ::tcgetattr(STDIN_FILENO, &modes_before_wait) != 0) return;
    termios quiet = modes_before_wait;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    echo_taken = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
}

[[noreturn]] void end_login(const std::string& why, int status = 1) {
    give_echo_back();
    std::fprintf(stderr, "garvlogin: %s; the login ends.\n", why.c_str());
    std::exit(status);
}

// A hang-up or SIGTERM, caught from the wait for the turn until the lock has
// ended: the lock is given it too, and the login ends only once every wrong
// entry the lock told of is in the record (a caller who hangs up right after
// one must not take it away with the login).
volatile sig_atomic_t ending_signal = 0;
volatile sig_atomic_t running_lock = 0;

void on_ending(int sig) {
    ending_signal = sig;
    pid_t lock = running_lock;
    if (lock > 0) ::kill(lock, sig);
}

std::string signal_named(int sig) { return std::to_string(sig) + " (" + ::strsignal(sig) + ")"; }

std::string minutes(long long seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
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

// Whether the administrator's list names this user. A list that anyone but
// root could have written is not used.
bool allowed_without_terminal(const std::string& user) {
    platform::posix::root_setting list =
        platform::posix::read_root_setting(WITHOUT_TERMINAL_LIST, WITHOUT_TERMINAL_DIRECTORY, WITHOUT_TERMINAL_LIMIT);
    if (list.how == platform::posix::root_setting::UNUSABLE)
        std::fprintf(stderr, "garvlogin: %s\n", list.why.c_str());
    bool named = false;
    platform::posix::for_each_setting_line(list.text, [&](const std::string& line) {
        named = line == user;
        return !named;
    });
    return named;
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
    if (!platform::posix::read_regular_file(file.c_str(), PATH_MAX, &text, &st, true)) {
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

// The line a waiting login shows, counting down in place where the
// terminal is wide enough for it, once as it is elsewhere.
class wait_line {
public:
    void show(long count, long long wait) {
        std::string text = line(count, "in " + minutes(wait));
        if (!shown_) {
            shown_ = true;
            winsize size{};
            // Room left for a count a few digits longer.
            counting_ = ::isatty(STDERR_FILENO) && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 &&
                        text.size() + 4 < size.ws_col;
            if (!counting_) {
                std::fprintf(stderr, "%s\n", text.c_str());
                return;
            }
        }
        if (counting_) put(text);
    }
    void done(long count) {
        if (!shown_) return;
        std::string text = line(count, "now");
        if (counting_) {
            put(text);
            std::fputs("\n", stderr);
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    }

private:
    static std::string line(long count, const std::string& when) {
        if (count == 0) return "garvlogin: another login has had the turn; the next try " + when;
        return "garvlogin: " + std::to_string(count) + " wrong password" + (count == 1 ? "" : "s") +
               " since the last right one; the next try " + when;
    }
    void put(const std::string& text) {
        std::string padded = "\r" + text;
        if (text.size() < width_) padded.append(width_ - text.size(), ' ');
        width_ = std::max(width_, text.size());
        std::fputs(padded.c_str(), stderr);
    }

    bool shown_ = false;
    bool counting_ = false;
    std::size_t width_ = 0;
};

// Until the next second of the clock, or a signal.
void sleep_to_next_second() {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    ::poll(nullptr, 0, static_cast<int>(1000 - now.tv_nsec / 1000000) + 1);
}

// Waits, as the record asks, for this login's turn at the password, showing
// how long; then takes the turn and gives its seconds. A record just made
// (the user's first login with it) starts empty; one not to be trusted opens
// nothing: it is written anew as though a turn had just begun, and the login
// waits that turn out.
int wait_for_turn(garvlogin::record_file& record) {
    wait_line line;
    bool made_read = false;
    for (;;) {
        std::string why = record.lock();
        if (!why.empty()) end_login(why);
        long long now = ::time(nullptr);
        garvlogin::wrong_entries kept;
        bool trusted = record.read(&kept, &why);
        if (!trusted && record.made() && !made_read) {
            kept = garvlogin::wrong_entries{};
            trusted = true;
        }
        made_read = true;
        if (!trusted) {
            kept = garvlogin::record_in_doubt(now);
            give_echo_back();
            std::fprintf(stderr, "garvlogin: %s; it starts anew, and this login first waits %d s.\n", why.c_str(),
                         garvlogin::SHORTEST_TURN);
        }
        garvlogin::turn_answer answer = garvlogin::ask_for_turn(kept, now);
        if (!trusted || answer.record.turn_until != kept.turn_until) why = record.write(answer.record);
        record.unlock();
        if (!why.empty()) end_login(why);
        if (answer.wait == 0) {
            line.done(kept.count);
            give_echo_back();
            return answer.turn;
        }
        take_echo();
        line.show(kept.count, answer.wait);
        sleep_to_next_second();
        if (ending_signal != 0)
            end_login("the wait for the turn was ended by signal " + signal_named(ending_signal),
                      128 + ending_signal);
    }
}

// How the lock's turn went, apart from the lock's own end.
struct turn_run {
    bool over = false;   // the turn ran out and the lock was ended
    std::string failed;  // a wrong entry could not be recorded: the lock was ended
};

// Adds one wrong entry to the record.
std::string record_wrong_entry(garvlogin::record_file& record) {
    std::string why = record.lock();
    if (!why.empty()) return why;
    garvlogin::wrong_entries kept;
    if (!record.read(&kept, &why)) kept = garvlogin::record_in_doubt(::time(nullptr));
    if (kept.count < garvlogin::MOST_COUNTED) ++kept.count;
    why = record.write(kept);
    record.unlock();
    return why;
}

bool lock_has_ended(pid_t lock) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(lock), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == lock;
}

// While the lock runs: each wrong entry it tells (a byte on told) goes into
// the record at once; when the turn runs out, the lock is ended. Comes back
// once the lock has ended, leaving it to be reaped.
void watch_lock(pid_t lock, int told, int turn, garvlogin::record_file& record, turn_run* run) {
    int ended = static_cast<int>(::syscall(SYS_pidfd_open, lock, 0));  // readable once the lock ends
    // A second early: the record, in whole seconds, may let the next login
    // in up to a second before the turn's full length.
    int64_t deadline = platform::posix::now_ms() + static_cast<int64_t>(turn - 1) * 1000;
    int64_t ended_at = -1;
    bool told_open = true;
    for (;;) {
        bool gone = lock_has_ended(lock);
        // Whatever the lock told before it ended is in the pipe by now.
        char bytes[16];
        ssize_t n = -1;
        while (told_open && (n = ::read(told, bytes, sizeof bytes)) != 0) {
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) told_open = false;
                break;
            }
            for (ssize_t i = 0; i < n; ++i) {
                std::string why = record_wrong_entry(record);
                if (!why.empty() && run->failed.empty()) {
                    run->failed = why;
                    ::kill(lock, SIGTERM);
                }
            }
        }
        if (n == 0) told_open = false;
        if (gone) break;
        int64_t now = platform::posix::now_ms();
        if (ended_at < 0 && now >= deadline) {
            run->over = true;
            ::kill(lock, SIGTERM);
            ended_at = now;
        } else if (ended_at >= 0 && now - ended_at >= 5000) {
            ::kill(lock, SIGKILL);
        }
        // The clock is looked at every second (as the lock's is), and so is
        // the lock's end where no pidfd tells it.
        pollfd fds[2] = {{ended, POLLIN, 0}, {told_open ? told : -1, POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(ended_at < 0 && deadline - now < 1000 ? deadline - now : 1000));
    }
    if (ended >= 0) ::close(ended);
}

// Right password: no wrong entries, no turn.
void clear_record(garvlogin::record_file& record) {
    std::string why = record.lock();
    if (why.empty()) {
        why = record.write(garvlogin::wrong_entries{});
        record.unlock();
    }
    if (!why.empty())
        std::fprintf(stderr, "garvlogin: %s; the next login may wait for a turn all the same.\n", why.c_str());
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
    std::string password_file = platform::posix::join_path(directory, "GARVISTO.VRD");
    if (::access(password_file.c_str(), R_OK) != 0) end_login("no password could be read from " + password_file);

    // The record the user's logins share: it gives this login its turn.
    garvlogin::record_file record;
    std::string why = record.open(platform::posix::join_path(directory, RECORD_NAME), ::getuid());
    if (!why.empty()) end_login(why);
    platform::posix::set_handler(SIGHUP, on_ending);
    platform::posix::set_handler(SIGTERM, on_ending);
    int turn = wait_for_turn(record);

    // The lock tells each wrong entry through this pipe, whose write end it
    // alone keeps.
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0 || ::fcntl(told[1], F_SETFD, 0) != 0 ||
        ::fcntl(told[0], F_SETFL, O_NONBLOCK) != 0)
        end_login(std::string("cannot make a pipe for the lock: ") + std::strerror(errno));
    ::setenv(WRONG_ENTRY_FD, std::to_string(told[1]).c_str(), 1);
    turn_run run;
    lock_end end = platform::posix::run_lock(lock, directory, [&](pid_t child) {
        running_lock = child;
        if (ending_signal != 0) ::kill(child, ending_signal);
        ::close(told[1]);
        told[1] = -1;
        watch_lock(child, told[0], turn, record, &run);
    });
    running_lock = 0;
    ::unsetenv(WRONG_ENTRY_FD);
    if (told[1] >= 0) ::close(told[1]);
    ::close(told[0]);

    if (end.how == lock_end::EXITED && end.status == 0) {
        clear_record(record);
        run_shell(home, argc, argv, true);
    }
    if (!run.failed.empty()) end_login(run.failed);
    if (run.over) end_login("no right password in the " + minutes(turn) + " of this login's turn");
    switch (end.how) {
    case lock_end::EXITED:
        if (end.status == 1) end_login("no password could be read from " + password_file);
        end_login("the lock " + platform::posix::describe(end), end.status);
    case lock_end::SIGNALLED:
        end_login("the lock " + platform::posix::describe(end), 128 + end.status);
    case lock_end::NOT_STARTED:
    case lock_end::NOT_RUN:
        end_login(lock + " " + platform::posix::describe(end));
    }
    return 1;
}
