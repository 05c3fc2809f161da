/*
 * Runs a program on a pseudo-terminal of its own and lets a test type to it, read its output,
 * resize or close the terminal, signal it and wait for its end. Both constructors go through
 * start(), which forks; the parent keeps the master side. write() and wait_exit() may have to take
 * output while they work, and put it in kept_, which read_some() hands out first, so the bytes
 * stay in order. The free functions measure a process by its /proc files and give -1 where the
 * entry they need is not found.
 */
#include "pty_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

pty_process::pty_process(const std::vector<std::string>& argv, int columns, int rows,
                         const std::vector<std::string>& extra_env, int as_user) {
    launch how;
    // An empty argv throws here, before anything is forked.
    how.path = argv.at(0);
    how.argv = argv;
    how.env = extra_env;
    how.uid = as_user;
    start(how, true, columns, rows);
}

// Passing false means the program sees how.env alone, with nothing inherited from the test runner.
pty_process::pty_process(const launch& how, int columns, int rows) { start(how, false, columns, rows); }

void pty_process::start(const launch& how, bool test_environment, int columns, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    // The size is set with the terminal's creation, so the program finds it right from its first
    // look.
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    if (pid_ == 0) {
        // LC_ALL and LC_CTYPE outrank LANG, so they must go for the UTF-8 locale to hold.
        if (test_environment) {
            ::setenv("LANG", "C.UTF-8", 1);
            ::setenv("TERM", "xterm", 1);
            ::unsetenv("LC_ALL");
            ::unsetenv("LC_CTYPE");
        } else {
            ::clearenv();
        }
        // Comes after the defaults, so a caller's TERM or LANG wins. putenv keeps the pointer
        // instead of copying, which works because how outlives the exec.
        for (const auto& e : how.env) ::putenv(const_cast<char*>(e.c_str()));
        // Signals the test runner ignores must not stay ignored for the child.
        for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGHUP, SIGTERM})
            ::signal(sig, SIG_DFL);
        // A negative number leaves the inherited limit. This comes before the change of user,
        // while a privileged runner may still raise the hard limit.
        if (how.max_processes >= 0) {
            rlimit limit = {static_cast<rlim_t>(how.max_processes), static_cast<rlim_t>(how.max_processes)};
            // _exit, because exit would run the test runner's exit handlers and flush its copied
            // buffers in the child. Status 126 means the setup failed, 127 that the program could
            // not be started.
            if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(126);
        }
        if (how.uid >= 0) {
            // Groups, then gid, then uid: once the uid is given up, the right to change the others
            // is gone. EPERM is let pass for a runner without root, for whom the next two calls
            // succeed only with its own ids.
            if (::setgroups(0, nullptr) != 0 && errno != EPERM) ::_exit(126);
            if (::setgid(static_cast<gid_t>(how.uid)) != 0 || ::setuid(static_cast<uid_t>(how.uid)) != 0)
                ::_exit(126);
        }
        std::vector<char*> args;
        for (const auto& a : how.argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(how.path.c_str(), args.data());
        ::_exit(127);
    }
}

pty_process::~pty_process() {
    // A program already reaped by wait_exit() must not be signalled, as its pid may belong to
    // another process by now.
    if (!ended_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &wait_status_, 0);
    }
    if (master_ >= 0) ::close(master_);
}

void pty_process::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The program reads slower than we type: let it catch up, and
            // keep its output flowing so it never blocks on us.
            kept_ += read_some(10);
            continue;
        }
        // A return of 0 counts as a failure too, or the loop could go round forever.
        if (n <= 0) throw std::runtime_error(std::string("write to terminal: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string pty_process::read_some(int timeout_ms) {
    std::string got;
    // The swap empties kept_, so a caller that does kept_ += read_some(...) puts the old bytes
    // back once, ahead of the new ones.
    got.swap(kept_);
    // With kept bytes in hand there is no reason to wait; only what is already there is added.
    if (!got.empty()) timeout_ms = 0;
    if (master_ < 0) return got;
    int wait = timeout_ms;
    for (;;) {
        pollfd p = {master_, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || !(p.revents & POLLIN)) break;
        char buffer[65536];
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the program and its terminal are gone
        got.append(buffer, static_cast<std::size_t>(n));
        // Only the first poll waits; after a successful read the loop just empties what is ready.
        wait = 0;
    }
    return got;
}

void pty_process::resize(int columns, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &ws);  // the kernel tells the program with SIGWINCH
}

void pty_process::send_signal(int sig) { ::kill(pid_, sig); }

void pty_process::close_terminal() {
    if (master_ >= 0) ::close(master_);
    // From here read_some() returns only kept bytes, and the destructor won't close the descriptor
    // a second time.
    master_ = -1;
}

// Checks at least once, even with a timeout of 0. False means the program still runs; ended_
// guards against waiting again for a process that has been reaped.
bool pty_process::wait_exit(int timeout_ms) {
    if (ended_) return true;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pid_t r = ::waitpid(pid_, &wait_status_, WNOHANG);
        if (r == pid_) {
            ended_ = true;
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        // Keep draining, and keep what came for the next read: a program
        // blocked on a full terminal never ends.
        kept_ += read_some(5);
    }
}

// -1 when a signal ended it. Like end_signal(), this means something only after wait_exit() has
// returned true.
int pty_process::exit_status() const { return WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1; }

int pty_process::end_signal() const { return WIFSIGNALED(wait_status_) ? WTERMSIG(wait_status_) : 0; }

termios pty_process::modes() const {
    termios t{};
    ::tcgetattr(master_, &t);  // on Linux the master reports the terminal's modes
    return t;
}

namespace {

// A process that is gone, or a file that can't be read, gives an empty string, which the callers
// turn into -1.
std::string read_proc(pid_t pid, const char* what) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + what);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// field includes its colon. strtol skips the blanks after it and stops at the unit: "VmRSS:
// 1234 kB" gives 1234.
long status_field_kb(pid_t pid, const char* field) {
    std::string status = read_proc(pid, "status");
    std::string::size_type at = status.find(field);
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + std::strlen(field), nullptr, 10);
}

}  // namespace

// Takes standard output only and drops the command's exit status; a failed popen looks like empty
// output.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[256];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

long cpu_ms(pid_t pid) {
    std::string stat = read_proc(pid, "stat");
    // The name in parentheses may itself hold blanks and parentheses, so the fields are counted
    // from the last one; close + 2 skips it and the blank behind it.
    std::string::size_type close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && (fields >> f); ++i) {
        if (i == 14) utime = std::strtol(f.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtol(f.c_str(), nullptr, 10);
    }
    // Clock ticks to milliseconds: at 100 ticks a second, 7 + 3 ticks make 100 ms, and nothing
    // finer than 10 ms shows.
    return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

long long cpu_ns(pid_t pid) {
    std::string schedstat = read_proc(pid, "schedstat");
    if (schedstat.empty()) return -1;
    // The first number is the time spent on the CPU in nanoseconds; strtoll stops at the blank
    // after it.
    return std::strtoll(schedstat.c_str(), nullptr, 10);
}

long rss_kb(pid_t pid) { return status_field_kb(pid, "VmRSS:"); }

long peak_rss_kb(pid_t pid) { return status_field_kb(pid, "VmHWM:"); }

namespace {

long long io_count(pid_t pid, const char* field) {
    std::string io = read_proc(pid, "io");
    std::string::size_type at = io.find(field);
    if (at == std::string::npos) return -1;
    return std::strtoll(io.c_str() + at + std::strlen(field), nullptr, 10);
}

}  // namespace

long long write_calls(pid_t pid) { return io_count(pid, "syscw:"); }

// Counts the bytes handed to write calls, so output to a terminal is included, not just what
// reaches a disk.
long long written_bytes(pid_t pid) { return io_count(pid, "wchar:"); }

long long bytes_read(pid_t pid) { return io_count(pid, "rchar:"); }

}  // namespace test_support
