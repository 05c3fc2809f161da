#include "platform/posix/linux_vt.h"

#include <linux/vt.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

int system_ioctl(int fd, unsigned long request, void* argument) {
    return ::ioctl(fd, request, argument);
}

// The signals the kernel sends us for a request to switch away and for being
// switched to.
constexpr int RELEASE_SIGNAL = SIGUSR1;
constexpr int ACQUIRE_SIGNAL = SIGUSR2;

volatile sig_atomic_t held = 0;
int held_fd = -1;
vt_mode found{};

void answer(unsigned long value) {
    int saved = errno;
    if (held) vt_ioctl(held_fd, VT_RELDISP, reinterpret_cast<void*>(static_cast<uintptr_t>(value)));
    errno = saved;
}

void on_release_request(int) { answer(0); }                 // refused: we stay
void on_acquire(int) { answer(static_cast<unsigned long>(VT_ACKACQ)); }  // the kernel waits for this

void set_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

}  // namespace

vt_ioctl_fn vt_ioctl = system_ioctl;

namespace {

vt_mode process_mode() {
    vt_mode process{};
    process.mode = VT_PROCESS;
    process.waitv = 0;
    process.relsig = RELEASE_SIGNAL;
    process.acqsig = ACQUIRE_SIGNAL;
    return process;
}

}  // namespace

bool hold_console_switching(int fd) {
    if (held) return true;
    vt_mode mode{};
    // Only a virtual console knows this request.
    if (vt_ioctl(fd, VT_GETMODE, &mode) != 0) return false;
    found = mode;
    held_fd = fd;
    // The handlers are in place before the kernel may send the first signal.
    held = 1;
    set_handler(RELEASE_SIGNAL, on_release_request);
    set_handler(ACQUIRE_SIGNAL, on_acquire);
    vt_mode process = process_mode();
    if (vt_ioctl(fd, VT_SETMODE, &process) == 0) return true;
    held = 0;
    held_fd = -1;
    set_handler(RELEASE_SIGNAL, SIG_DFL);
    set_handler(ACQUIRE_SIGNAL, SIG_DFL);
    return false;
}

bool take_console_switching_back() {
    if (!held) return false;
    vt_mode process = process_mode();
    return vt_ioctl(held_fd, VT_SETMODE, &process) == 0;
}

void release_console_switching() {
    if (!held) return;
    int saved = errno;
    held = 0;
    vt_ioctl(held_fd, VT_SETMODE, &found);
    errno = saved;
}

}  // namespace platform
