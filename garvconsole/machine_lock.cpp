#include "garvconsole/machine_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/password_file.h"
#include "common/text_file.h"
#include "garvconsole/virtual_consoles.h"
#include "platform/posix/linux_vt.h"
#include "platform/posix/lock_runner.h"
#include "platform/posix/posix_text_file.h"
#include "platform/posix/posix_tty.h"
#include "platform/posix/system_log.h"
#include "platform/posix/user_directory.h"
#include "platform/posix/visible_text.h"

namespace garvconsole {

namespace {

using platform::posix::lock_end;

// How long the console in front may take to let go of the front (a display
// server answers at once; one that never does is not waited for).
constexpr int SWITCH_WAIT_MS = 5000;
// How long the console taken may take to be closed by the last of the lock's
// processes, before it is freed.
constexpr int FREE_WAIT_MS = 2000;
// Where the lock hears of its starter's descriptor, and where it gets it.
constexpr char READY_VARIABLE[] = "GARVISTO_READY_FD";
constexpr int READY_FD_IN_LOCK = 3;

volatile sig_atomic_t ending_signal = 0;
volatile pid_t running_lock = 0;
// Root asked for the end: the lock gives its console back as after the
// right password, and so does this.
void on_ending(int sig) {
    int saved = errno;
    ending_signal = sig;
    if (running_lock > 0) ::kill(running_lock, SIGTERM);
    errno = saved;
}

// The lock that runs, for a redraw asked of us: after a sleep the console
// may have lost what it showed (a VGA text screen comes back blank), and
// only the lock knows what belongs there. A resize makes it draw all anew.
void on_redraw(int) {
    int saved = errno;
    if (running_lock > 0) ::kill(running_lock, SIGWINCH);
    errno = saved;
}

std::string shown(const std::string& text) { return platform::posix::visible_text(text.c_str()); }

void pause_ms(int ms) {
    timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR && ending_signal == 0) {
    }
}

[[noreturn]] void refuse(const std::string& user, const std::string& why, int status = REFUSED) {
    std::fprintf(stderr, "garvconsole: %s\n", why.c_str());
    if (status == ALREADY_LOCKED)
        log_line(LOG_NOTICE, "no second lock for " + shown(user) + ": " + why);
    else
        log_line(LOG_WARNING, "refused to lock the machine for " + shown(user) + ": " + why);
    std::exit(status);
}

// The file that makes one lock the only one: held locked for as long as
// this process holds the machine, and naming it.
int take_machine_lock_file(std::string* why, bool* held_elsewhere) {
    *held_elsewhere = false;
    int fd = ::open(MACHINE_LOCK_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = std::string("cannot open ") + MACHINE_LOCK_FILE + ": " + std::strerror(errno);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error == EWOULDBLOCK) {
            char text[32] = {};
            ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
            *held_elsewhere = true;
            *why = "the machine is already locked" +
                   (pid > 0 ? " (garvconsole, process " + std::to_string(pid) + ")" : std::string()) +
                   "; nothing more is done";
        } else {
            *why = std::string("cannot lock ") + MACHINE_LOCK_FILE + ": " + std::strerror(error);
        }
        ::close(fd);
        return -1;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The name is only for the message of a second request.
    }
    return fd;
}

lock_user look_up(const std::string& name) {
    lock_user user;
    errno = 0;
    const passwd* pw = name.empty() ? nullptr : ::getpwnam(name.c_str());
    if (pw == nullptr) refuse(name, "there is no user " + shown(name) + " in the password database");
    if (pw->pw_dir == nullptr || pw->pw_dir[0] != '/')
        refuse(name, "the user " + shown(name) + " has no home directory in the password database");
    user.name = pw->pw_name;
    user.uid = pw->pw_uid;
    user.gid = pw->pw_gid;
    user.home = pw->pw_dir;
    return user;
}

// Whether the kernel gives a console it allocates now UTF-8 by default:
// the lock then draws its frames in their own glyphs.
bool consoles_are_utf8() {
    int fd = ::open("/sys/module/vt/parameters/default_utf8", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char c = '1';
    ssize_t n = ::read(fd, &c, 1);
    ::close(fd);
    return n != 1 || c != '0';
}

// The machine as it is held: the console taken, the one that was in front.
struct held_machine {
    lock_user user;
    std::string directory;
    std::string lock;
    int control = -1;  // /dev/tty0
    int front = -1;    // the console in front before
    int number = -1;   // the console taken
    int console = -1;  // our descriptor of it
    bool utf8 = true;
    termios modes{};   // the taken console's modes as it came
    bool modes_saved = false;
    time_t since = 0;
};

// Gives the machine back as it was: switching given back on the console
// taken, the console in front before brought back, the taken one freed.
// Gives what did not go as it should, "" when all did.
std::string give_back(held_machine& m) {
    std::string faults;
    // A sleep whose end was never told leaves every switch locked.
    if (::access(SWITCHING_LOCKED_MARK, F_OK) == 0) lock_switching_for_sleep(false);
    if (m.modes_saved) ::tcsetattr(m.console, TCSANOW, &m.modes);
    platform::release_console_switching();
    if (!bring_to_front(m.control, m.front, SWITCH_WAIT_MS))
        faults += "tty" + std::to_string(m.front) + " did not come back to the front; ";
    ::close(m.console);
    m.console = -1;
    if (!free_console_number(m.control, m.number, FREE_WAIT_MS))
        faults += "tty" + std::to_string(m.number) + " could not be freed: " + std::strerror(errno) + "; ";
    if (!faults.empty()) faults.resize(faults.size() - 2);
    return faults;
}

// Undoes a take-over that did not come off, and refuses.
[[noreturn]] void refuse_after_taking(held_machine& m, const std::string& why) {
    std::string faults = give_back(m);
    refuse(m.user.name, faults.empty() ? why : why + " (and " + faults + ")");
}

// A child that could not become the lock tells why through told.
[[noreturn]] void child_failed(int told, int error) {
    ssize_t ignored = ::write(told, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

// The child that becomes the lock, as the user, on the console taken, its
// controlling terminal: the lock holds switching there itself. ready: the
// starter's descriptor, for the first run only; told: where a failed exec
// says why.
[[noreturn]] void run_lock_as_user(const held_machine& m, int ready, int told, pid_t holder) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE, SIGTTIN, SIGTTOU, SIGALRM})
        ::signal(sig, SIG_DFL);
    // Nothing typed may end the lock before it has the keys.
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP}) ::signal(sig, SIG_IGN);
    if (::setsid() < 0) child_failed(told, errno);
    int tty = ::open(console_path(m.number).c_str(), O_RDWR);
    if (tty < 0) child_failed(told, errno);
    if (::ioctl(tty, TIOCSCTTY, 1) != 0) child_failed(told, errno);
    // Out of the way first, whatever numbers they came with, then each to
    // its place: the console as 0, 1 and 2, the starter's descriptor as 3.
    constexpr int OUT_OF_THE_WAY = 10;
    bool with_ready = ready >= 0;
    int moved = ::fcntl(told, F_DUPFD_CLOEXEC, OUT_OF_THE_WAY);
    if (moved < 0) child_failed(told, errno);
    told = moved;
    tty = ::fcntl(tty, F_DUPFD_CLOEXEC, OUT_OF_THE_WAY);
    if (with_ready) ready = ::fcntl(ready, F_DUPFD_CLOEXEC, OUT_OF_THE_WAY);
    if (tty < 0 || (with_ready && ready < 0)) child_failed(told, errno);
    for (int fd = 0; fd <= 2; ++fd)
        if (::dup2(tty, fd) < 0) child_failed(told, errno);
    if (with_ready && ::dup2(ready, READY_FD_IN_LOCK) < 0) child_failed(told, errno);
    // All else goes, the failed exec's pipe apart (closed by the exec).
    ::close_range(static_cast<unsigned>(with_ready ? READY_FD_IN_LOCK + 1 : READY_FD_IN_LOCK),
                  static_cast<unsigned>(told - 1), 0);
    ::close_range(static_cast<unsigned>(told + 1), ~0U, 0);
    if (::chdir("/") != 0) child_failed(told, errno);
    if (!become(m.user).empty()) child_failed(told, EPERM);
    // The lock ends with us (a change of identity cleared what the kernel
    // was told before): with nothing left to take the console back, it
    // gives it back itself.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_failed(told, errno);
    if (::getppid() != holder) ::_exit(127);
    std::vector<std::string> env = {
        "HOME=" + m.user.home,
        "USER=" + m.user.name,
        "LOGNAME=" + m.user.name,
        "PATH=/usr/local/bin:/usr/bin:/bin",
        // No TERM: the lock then speaks the common core of the console's
        // sequences, whose every cell comes out as drawn. (The Linux
        // console's own erase, which its terminfo entry offers, leaves
        // blanks in normal intensity, not the bright white of the frame's
        // inside.)
        std::string("LC_CTYPE=") + (m.utf8 ? "C.UTF-8" : "C"),
    };
    if (with_ready) env.push_back(std::string(READY_VARIABLE) + "=" + std::to_string(READY_FD_IN_LOCK));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {m.lock.c_str(), m.directory.c_str(), nullptr};
    ::execve(argv[0], const_cast<char* const*>(argv), envp.data());
    child_failed(told, errno);
}

lock_end run_lock_once(const held_machine& m, int* ready) {
    lock_end end;
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) {
        end.how = lock_end::NOT_STARTED;
        end.error = errno;
        return end;
    }
    pid_t holder = ::getpid();
    pid_t child = ::fork();
    if (child == 0) {
        ::close(told[0]);
        run_lock_as_user(m, *ready, told[1], holder);
    }
    int fork_error = errno;
    if (child > 0) {
        running_lock = child;
        if (ending_signal != 0) ::kill(child, SIGTERM);  // it came before the lock was known
    }
    ::close(told[1]);
    // The starter's descriptor went to the first lock: its end tells the
    // starter too.
    if (*ready >= 0) {
        ::close(*ready);
        *ready = -1;
    }
    if (child < 0) {
        ::close(told[0]);
        end.how = lock_end::NOT_STARTED;
        end.error = fork_error;
        return end;
    }
    end = platform::posix::wait_for_lock(child, told[0]);
    running_lock = 0;
    return end;
}

// A notice of ours on the console taken, between runs of the lock, in the
// console's own modes and colours.
void say(held_machine& m, const std::string& text) {
    if (m.modes_saved) ::tcsetattr(m.console, TCSANOW, &m.modes);
    std::string screen = "\x1b[0m\x1b[H\x1b[2J\x1b[?25h" + text;
    platform::posix::write_all(m.console, screen.data(), screen.size());
}

// Waits for Enter at the console taken; unechoed, so that a password typed
// there in vain shows nowhere.
void wait_for_enter(held_machine& m) {
    if (m.modes_saved) {
        termios raw = platform::posix::raw_from(m.modes, true);
        ::tcsetattr(m.console, TCSAFLUSH, &raw);
    }
    for (;;) {
        if (ending_signal != 0) return;
        pollfd p = {m.console, POLLIN, 0};
        int n = ::poll(&p, 1, 1000);
        if (n < 0 && errno != EINTR) {
            pause_ms(1000);
            return;
        }
        if (n <= 0) continue;
        char c;
        ssize_t got = ::read(m.console, &c, 1);
        if (got <= 0) {
            pause_ms(1000);
            return;
        }
        if (c == '\r' || c == '\n') return;
    }
}

// After an end of the lock: the console's switching ours again (the lock
// had made it its own, and is gone), and the console taken in front again
// should a switch have slipped through meanwhile.
void hold_again(held_machine& m) {
    platform::take_console_switching_back();
    if (front_console(m.control) != m.number) {
        log_line(LOG_WARNING, "tty" + std::to_string(m.number) + " was switched away from while no lock ran on it: "
                              "it is brought back");
        bring_to_front(m.control, m.number, SWITCH_WAIT_MS);
    }
}

}  // namespace

pid_t machine_lock_holder() {
    int fd = ::open(MACHINE_LOCK_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    pid_t holder = -1;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        char text[32] = {};
        ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
        if (pid > 0) holder = static_cast<pid_t>(pid);
    }
    ::close(fd);
    return holder;
}

bool lock_switching_for_sleep(bool locked) {
    if (locked) {
        int fd = ::open(SWITCHING_LOCKED_MARK, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        return lock_all_switching(true);
    }
    bool done = lock_all_switching(false);
    if (done) ::unlink(SWITCHING_LOCKED_MARK);
    return done;
}

void log_line(int level, const std::string& text) {
    platform::posix::send_to_system_log(LOG_AUTHPRIV | level, ::time(nullptr), "garvconsole", ::getpid(),
                                        text.c_str());
}

std::string become(const lock_user& user) {
    if (::initgroups(user.name.c_str(), user.gid) != 0)
        return std::string("cannot take on the groups of ") + shown(user.name) + ": " + std::strerror(errno);
    if (::setresgid(user.gid, user.gid, user.gid) != 0 || ::setresuid(user.uid, user.uid, user.uid) != 0)
        return std::string("cannot become ") + shown(user.name) + ": " + std::strerror(errno);
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 || ruid != user.uid ||
        euid != user.uid || suid != user.uid || rgid != user.gid || egid != user.gid || sgid != user.gid)
        return "the identity of " + shown(user.name) + " did not hold";
    // Root's identity must be gone for good, not merely set aside.
    if (user.uid != 0 && ::setuid(0) == 0) return "root's identity could be taken back";
    return "";
}

std::string password_unusable_because(const lock_user& user, const std::string& directory) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("cannot check the password file: ") + std::strerror(errno);
    pid_t child = ::fork();
    if (child < 0) {
        int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return std::string("cannot check the password file: ") + std::strerror(error);
    }
    if (child == 0) {
        ::close(fds[0]);
        std::string why = become(user);
        if (why.empty()) why = platform::posix::password_directory_unsafe_because(directory, user.uid);
        if (why.empty()) {
            // Read as the lock reads it: the same reader, the same limit.
            char path[PATH_BUFFER_SIZE];
            text_file* file = join_password_path(directory.c_str(), path) ? open_text_file_for_reading(path) : nullptr;
            std::size_t stored = 0;
            bool whole = file != nullptr;
            while (whole) {
                int byte = read_text_byte(file);
                if (byte == TEXT_FILE_END) break;
                if (byte == TEXT_FILE_ERROR || stored == MAX_PASSWORD_LEN) whole = false;
                ++stored;
            }
            if (file != nullptr) close_text_file(file);
            if (!whole) {
                why = platform::posix::why_last_read_failed();
                if (why.empty()) why = shown(directory) + ": the path of its password file is too long";
                why = "no password can be read: " + why;
            }
        }
        platform::posix::write_all(fds[1], why.data(), why.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string why;
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        why.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the check of the password file did not finish";
    return why;
}

void lock_machine(const std::string& user_name) {
    // Nothing typed at the terminal it was started from, and no hang-up of
    // that terminal, gives the machine back: only the right password, or
    // root's SIGTERM.
    platform::posix::ignore_keyboard_signals();
    for (int sig : {SIGHUP, SIGPIPE, SIGTTIN, SIGTTOU}) platform::posix::set_handler(sig, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_ending;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);  // no SA_RESTART: the wait for the lock is cut short
    sa.sa_handler = on_redraw;
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, nullptr);

    // The starter's descriptor (see the lock's GARVISTO_READY_FD), for the
    // lock's first run.
    int ready = platform::posix::take_pipe_named_by(READY_VARIABLE);
    if (::geteuid() != 0) refuse(user_name, "only root can lock the whole machine");

    held_machine m;
    m.user = look_up(user_name);
    m.directory = platform::posix::join_path(m.user.home, ".garvisto");
    m.lock = platform::posix::lock_beside_self();
    if (m.lock.empty())
        refuse(m.user.name, "garvisto is not installed beside garvconsole (in " + platform::posix::own_directory() + ")");

    std::string why;
    bool held_elsewhere = false;
    int machine_lock = take_machine_lock_file(&why, &held_elsewhere);
    if (machine_lock < 0) refuse(m.user.name, why, held_elsewhere ? ALREADY_LOCKED : REFUSED);

    why = password_unusable_because(m.user, m.directory);
    if (!why.empty()) refuse(m.user.name, shown(m.user.name) + " has no usable password file: " + why);

    m.control = open_console_control(&why);
    if (m.control < 0) refuse(m.user.name, why);
    m.front = front_console(m.control);
    m.number = free_console(m.control);
    if (m.front < 0 || m.number < 0)
        refuse(m.user.name, m.front < 0 ? "the kernel does not say which console is in front"
                                        : "every virtual console is in use");
    m.console = ::open(console_path(m.number).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m.console < 0)
        refuse(m.user.name, "cannot open " + console_path(m.number) + ": " + std::strerror(errno));
    m.modes_saved = ::tcgetattr(m.console, &m.modes) == 0;
    m.utf8 = consoles_are_utf8();
    // Held from the first moment on: nothing switches away before the lock
    // runs, nor between its runs.
    if (!platform::hold_console_switching(m.console))
        refuse_after_taking(m, "the kernel does not let " + console_path(m.number) + " be held");
    if (!bring_to_front(m.control, m.number, SWITCH_WAIT_MS))
        refuse_after_taking(m, "tty" + std::to_string(m.front) + ", in front, did not let go of the front");
    m.since = ::time(nullptr);
    log_line(LOG_INFO, "the machine is locked for " + shown(m.user.name) + " on tty" + std::to_string(m.number) +
                           " (tty" + std::to_string(m.front) + " was in front)");

    int quick_ends = 0;
    for (;;) {
        if (ending_signal != 0) break;
        time_t started = ::time(nullptr);
        lock_end end = run_lock_once(m, &ready);
        hold_again(m);
        if (end.how == lock_end::EXITED && end.status == 0) break;
        if (ending_signal != 0) break;
        std::string what = "the lock for " + shown(m.user.name) + " " + platform::posix::describe(end);
        // A lock that keeps ending at once is not started in a busy loop.
        quick_ends = ::time(nullptr) - started < 2 ? quick_ends + 1 : 0;
        if (end.how == lock_end::EXITED && end.status == 1) {
            log_line(LOG_WARNING, what + ": no password could be read; the machine stays locked");
            say(m, "garvconsole: no password could be read from\r\n    " +
                       platform::posix::join_path(m.directory, PASSWORD_FILE_NAME) +
                       "\r\nThe machine stays locked. Write the password file with garvpass from\r\n"
                       "another login, then press Enter here to try again.\r\n");
            wait_for_enter(m);
        } else if (end.how == lock_end::NOT_STARTED || end.how == lock_end::NOT_RUN ||
                   (end.how == lock_end::EXITED && (end.status == 126 || end.status == 127))) {
            log_line(LOG_ERR, what + "; the machine stays locked");
            say(m, "garvconsole: " + what + ".\r\nThe machine stays locked. Press Enter here to try again.\r\n");
            wait_for_enter(m);
        } else {
            log_line(LOG_WARNING, what + "; it is started again");
            if (quick_ends > 1) pause_ms(1000);
        }
        hold_again(m);
    }

    long seconds = static_cast<long>(::time(nullptr) - m.since);
    std::string faults = give_back(m);
    std::string how = ending_signal != 0 ? "at root's request (signal " + std::to_string(ending_signal) + ")"
                                         : "with the right password";
    log_line(faults.empty() ? LOG_INFO : LOG_ERR,
             "the machine is unlocked for " + shown(m.user.name) + " " + how + " after " + std::to_string(seconds) +
                 " s; tty" + std::to_string(m.front) + " is in front again" +
                 (faults.empty() ? std::string() : ", but " + faults));
    if (!faults.empty()) std::fprintf(stderr, "garvconsole: %s\n", faults.c_str());
    ::close(machine_lock);
    std::exit(ending_signal != 0 ? 128 + ending_signal : UNLOCKED);
}

}  // namespace garvconsole
