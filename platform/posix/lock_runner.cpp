#include "platform/posix/lock_runner.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "platform/posix/posix_tty.h"

namespace platform::posix {

namespace {

// The kernel's signal set, which its own sigaction call is told the size of.
constexpr unsigned long KERNEL_SIGSET_BYTES = 64 / 8;

// The C library keeps the two signals below SIGRTMIN (32 and 33) for itself
// and refuses to set them, though the kernel delivers them like any other
// and by default they end the program: those are set with the system call.
// Its structure is all zero but the handler, which comes first in every
// layout the kernel has for it.
void set_disposition(int sig, void (*disposition)(int)) {
    struct sigaction action {};
    action.sa_handler = disposition;
    sigemptyset(&action.sa_mask);
    if (::sigaction(sig, &action, nullptr) == 0 || errno != EINVAL) return;
    struct {
        void (*handler)(int);
        unsigned long rest[4];  // flags, restorer, mask: none
    } kernel{};
    kernel.handler = disposition;
    ::syscall(SYS_rt_sigaction, sig, &kernel, nullptr, KERNEL_SIGSET_BYTES);
}

bool uncatchable(int sig) { return sig == SIGKILL || sig == SIGSTOP; }

bool keyboard_signal(int sig) { return sig == SIGINT || sig == SIGQUIT || sig == SIGTSTP; }

void unblock_every_signal() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

void ignore_keyboard_signals() {
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP}) set_handler(sig, SIG_IGN);
    set_handler(SIGCHLD, SIG_DFL);
}

void ignore_every_signal() {
    for (int sig = 1; sig < NSIG; ++sig)
        if (!uncatchable(sig)) set_disposition(sig, sig == SIGCHLD ? SIG_DFL : SIG_IGN);
}

void default_signals() {
    for (int sig = 1; sig < NSIG; ++sig)
        if (!uncatchable(sig)) set_disposition(sig, SIG_DFL);
    unblock_every_signal();
}

std::string own_directory() {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    std::string path(self, static_cast<std::size_t>(n));
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lock_beside_self() {
    std::string directory = own_directory();
    if (directory.empty()) return "";
    std::string lock = join_path(directory, "garvisto");
    return ::access(lock.c_str(), X_OK) == 0 ? lock : "";
}

bool real_user(std::string* name, std::string* home) {
    errno = 0;
    const passwd* pw = ::getpwuid(::getuid());
    if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') return false;
    *name = pw->pw_name != nullptr ? pw->pw_name : "";
    *home = pw->pw_dir;
    return true;
}

std::string join_path(const std::string& path, const char* name) {
    if (!path.empty() && path.back() == '/') return path + name;
    return path + "/" + name;
}

lock_end run_lock(const std::string& lock, const std::string& directory,
                  const std::function<void(pid_t)>& while_running) {
    lock_end end;
    // A failed exec is told through this pipe; a successful one closes it.
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) {
        end.how = lock_end::NOT_STARTED;
        end.error = errno;
        return end;
    }
    pid_t runner = ::getpid();
    pid_t child = ::fork();
    if (child < 0) {
        end.how = lock_end::NOT_STARTED;
        end.error = errno;
        ::close(told[0]);
        ::close(told[1]);
        return end;
    }
    if (child == 0) {
        ::close(told[0]);
        // The signals first: a SIGTERM that came while it was still ignored
        // would be lost.
        for (int sig = 1; sig < NSIG; ++sig)
            if (!uncatchable(sig) && !keyboard_signal(sig)) set_disposition(sig, SIG_DFL);
        unblock_every_signal();
        int error = 0;
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
            error = errno;
        } else if (::getppid() != runner) {
            // Gone before the kernel was asked: nothing waits for this lock.
            ::_exit(127);
        } else {
            const char* argv[] = {lock.c_str(), directory.c_str(), nullptr};
            if (lock.find('/') == std::string::npos)
                ::execvp(argv[0], const_cast<char* const*>(argv));
            else
                ::execv(argv[0], const_cast<char* const*>(argv));
            error = errno;
        }
        ssize_t ignored = ::write(told[1], &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    }
    ::close(told[1]);
    return wait_for_lock(child, told[0], while_running);
}

lock_end wait_for_lock(pid_t child, int told, const std::function<void(pid_t)>& while_running) {
    lock_end end;
    int error = 0;
    ssize_t n;
    while ((n = ::read(told, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(told);
    if (n != static_cast<ssize_t>(sizeof error) && while_running) while_running(child);
    int wait_status = 0;
    while (::waitpid(child, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            // The child's end cannot be had: no password came from it.
            end.how = lock_end::NOT_RUN;
            end.error = errno;
            return end;
        }
    }
    if (n == static_cast<ssize_t>(sizeof error)) {
        end.how = lock_end::NOT_RUN;
        end.error = error;
    } else if (WIFEXITED(wait_status)) {
        end.how = lock_end::EXITED;
        end.status = WEXITSTATUS(wait_status);
    } else {
        end.how = lock_end::SIGNALLED;
        end.status = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : SIGKILL;
    }
    return end;
}

std::string describe(const lock_end& end) {
    switch (end.how) {
    case lock_end::EXITED:
        return "ended with status " + std::to_string(end.status);
    case lock_end::SIGNALLED:
        return "was ended by signal " + std::to_string(end.status) + " (" + ::strsignal(end.status) + ")";
    case lock_end::NOT_STARTED:
        return std::string("could not be started: ") + std::strerror(end.error);
    case lock_end::NOT_RUN:
        return std::string("could not be run: ") + std::strerror(end.error);
    }
    return "";
}

}  // namespace platform::posix
