// Preloaded into garvhold: the program that started it ends right after the
// holder has looked whether it is still there, the worst moment there is.
// Once the holder has asked the kernel for word of its parent's end, the
// first look at its parent kills that parent, waits until the holder has
// been handed to another, and then gives what it saw before: the parent as
// still there. A note in the file GARV_STARTER_NOTE says it happened.
//
// Only the holder's own process is touched: its children (the lock before
// its exec) look for themselves, and the lock is run without this library.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

namespace {

long holder = 0;
bool armed = false;
bool done = false;

__attribute__((constructor)) void start() {
    holder = ::syscall(SYS_getpid);
    ::unsetenv("LD_PRELOAD");
}

bool in_holder() { return ::syscall(SYS_getpid) == holder; }

void note(const char* text, std::size_t size) {
    const char* path = std::getenv("GARV_STARTER_NOTE");
    if (path == nullptr) return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, text, size);
    (void)ignored;
    ::close(fd);
}

}  // namespace

extern "C" int prctl(int option, ...) {
    va_list more;
    va_start(more, option);
    unsigned long a = va_arg(more, unsigned long), b = va_arg(more, unsigned long);
    unsigned long c = va_arg(more, unsigned long), d = va_arg(more, unsigned long);
    va_end(more);
    if (option == PR_SET_PDEATHSIG && in_holder()) armed = true;
    return static_cast<int>(::syscall(SYS_prctl, option, a, b, c, d));
}

extern "C" pid_t getppid() {
    pid_t parent = static_cast<pid_t>(::syscall(SYS_getppid));
    if (!armed || done || !in_holder()) return parent;
    done = true;
    ::kill(parent, SIGKILL);
    while (::syscall(SYS_getppid) == parent) ::usleep(1000);
    static const char text[] = "the starter ended at the look\n";
    note(text, sizeof text - 1);
    return parent;
}
