// garvhold [DIRECTORY]: locks this terminal with garvisto and ends only after
// the right password. A terminal multiplexer gives its session back as soon as
// its lock command ends, whatever the status; so nothing else ends this: not a
// missing or unreadable password file, not a signal, not a lost terminal, not
// a fork or an exec that fails. Between runs of the lock it keeps a cleared
// screen of its own up, so that what the terminal showed before the
// multiplexer never shows while the session is locked.
#include <fcntl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "platform/posix/command_line.h"
#include "platform/posix/lock_runner.h"
#include "platform/posix/posix_tty.h"
#include "platform/posix/terminal_caps.h"
#include "platform/posix/user_directory.h"

namespace {

using platform::posix::lock_end;
using platform::posix::write_all;

const char HELP[] =
    "Usage: garvhold [DIRECTORY]\n"
    "Locks this terminal with garvisto on the password file GARVISTO.VRD in\n"
    "DIRECTORY (~/.garvisto when none is given) and ends only after the right\n"
    "password: the lock command for tmux and screen. Nothing else ends it.\n"
    "\n"
    "  --help     show this text and end\n"
    "  --version  show the version and end\n"
    "\n"
    "More in its manual page: man garvhold\n";

int open_terminal() {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && ::isatty(STDIN_FILENO)) fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    return fd;
}

// With the terminal gone nothing can ever be typed here.
bool terminal_lost() {
    if (::isatty(STDIN_FILENO)) return false;
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return true;
    ::close(fd);
    return false;
}

void pause_for(int seconds) {
    timespec left = {seconds, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// One line typed at the terminal; false when the terminal gives none.
bool read_line(int fd) {
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n' || c == '\r') return true;
    }
}

void wait_for_enter(int fd) {
    if (!read_line(fd)) pause_for(5);
}

void say(int fd, const std::string& text) { write_all(fd, text.data(), text.size()); }

class holder {
public:
    // checked: the directory is the user's ~/.garvisto, picked here, which is
    // used only while no one else can have changed what it holds.
    holder(std::string directory, bool checked) : directory_(std::move(directory)), checked_(checked) {
        parent_ = ::getppid();
        int fd = open_terminal();
        if (fd >= 0) {
            modes_saved_ = ::tcgetattr(fd, &modes_) == 0;
            ::close(fd);
        }
        alternate_ = platform::read_terminal_caps(std::getenv("TERM")).alternate_screen;
    }

    [[noreturn]] void run() {
        bool fork_failing = false;
        for (;;) {
            // Looked for afresh each time: a lock installed meanwhile is found.
            // Beside the holder first, as installed; else wherever PATH has it.
            if (checked_) {
                std::string unsafe = platform::posix::password_directory_unsafe_because(directory_, ::getuid());
                if (!unsafe.empty()) {
                    int fd = open_terminal();
                    own_screen(fd);
                    say(fd, "\r\ngarvhold: " + unsafe + ",\r\nso no password is taken from it. This terminal stays "
                                "locked. Make it yours alone\r\n(chmod go-w), then press Enter here to try again.\r\n");
                    if (terminal_lost()) wait_for_starter();
                    wait_for_enter(fd);
                    if (fd >= 0) ::close(fd);
                    continue;
                }
            }
            lock_ = platform::posix::lock_beside_self();
            if (lock_.empty()) lock_ = "garvisto";
            lock_end end = platform::posix::run_lock(lock_, directory_);
            if (end.how == lock_end::EXITED && end.status == 0) std::exit(0);
            if (terminal_lost()) wait_for_starter();
            int fd = open_terminal();
            // A failed fork ran nothing that changed the screen: the message
            // of the first failure stays up.
            if (end.how != lock_end::NOT_STARTED || !fork_failing) own_screen(fd);
            switch (end.how) {
            case lock_end::NOT_STARTED:
                if (!fork_failing)
                    say(fd, "\r\ngarvhold: cannot start " + lock_ + ": " + std::strerror(end.error) +
                                ".\r\nThis terminal stays locked; garvhold tries again every second.\r\n");
                fork_failing = true;
                pause_for(1);
                break;
            case lock_end::NOT_RUN:
                cannot_run(fd, std::strerror(end.error));
                break;
            case lock_end::EXITED:
                if (end.status == 1) {
                    say(fd, "\r\ngarvhold: no password could be read from\r\n    " +
                                platform::posix::join_path(directory_, "GARVISTO.VRD") +
                                "\r\nThis terminal stays locked. Write the password file with garvpass\r\n"
                                "from another login, then press Enter here to try again.\r\n");
                    wait_for_enter(fd);
                } else if (end.status == 126 || end.status == 127) {
                    cannot_run(fd, "status " + std::to_string(end.status));
                } else {
                    pause_for(1);
                }
                break;
            case lock_end::SIGNALLED:
                pause_for(1);
                break;
            }
            if (end.how != lock_end::NOT_STARTED) fork_failing = false;
            if (fd >= 0) ::close(fd);
        }
    }

private:
    // Whatever the lock's end left (raw mode after a SIGKILL, the terminal's
    // own screen after leaving the alternate one), the terminal gets its
    // modes back and a cleared screen of ours, on the alternate screen where
    // there is one.
    void own_screen(int fd) {
        if (fd < 0) return;
        if (modes_saved_) ::tcsetattr(fd, TCSANOW, &modes_);
        std::string screen = alternate_ ? "\x1b[?1049h" : "";
        screen += "\x1b[0m\x1b[H\x1b[2J\x1b[?25h";
        say(fd, screen);
    }

    void cannot_run(int fd, const std::string& why) {
        say(fd, "\r\ngarvhold: cannot run " + lock_ + ": " + why +
                    ".\r\nThis terminal stays locked. Press Enter here to try again.\r\n");
        wait_for_enter(fd);
    }

    // Waits, locked, for as long as the program that started the holder
    // waits for it (a multiplexer's client unlocks when the holder ends);
    // once that is gone, nobody is left to give anything back to.
    [[noreturn]] void wait_for_starter() {
        // The kernel says when the starter goes, with a signal held back
        // until it is waited for: one that comes between the look and the
        // wait is still there for the wait. The look after each wait is what
        // decides; the signal only cuts the wait short.
        sigset_t death;
        sigemptyset(&death);
        sigaddset(&death, STARTER_GONE);
        ::sigprocmask(SIG_BLOCK, &death, nullptr);
        ::prctl(PR_SET_PDEATHSIG, STARTER_GONE);
        while (::getppid() == parent_) {
            timespec minute = {60, 0};
            ::sigtimedwait(&death, nullptr, &minute);
        }
        std::exit(1);
    }

    // Ignored, as every signal is here; held back, it is kept for the wait.
    static constexpr int STARTER_GONE = SIGUSR1;

    std::string lock_;
    std::string directory_;
    bool checked_ = false;
    pid_t parent_ = -1;
    termios modes_{};
    bool modes_saved_ = false;
    bool alternate_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    // tmux and screen give the session back as soon as the holder ends: no
    // signal it can catch ends it.
    platform::posix::ignore_every_signal();
    platform::posix::answer_help_or_version(argc, argv, "garvhold", HELP);

    std::string directory;
    bool picked = false;
    if (argc >= 2 && argv[1][0] != '\0') {
        directory = argv[1];
    } else {
        picked = true;
        const char* home = std::getenv("HOME");
        std::string name, from_database;
        if ((home == nullptr || *home == '\0') && platform::posix::real_user(&name, &from_database))
            home = from_database.c_str();
        directory = platform::posix::join_path(home != nullptr ? home : "", ".garvisto");
    }
    holder(directory, picked).run();
}
