/*
 * Asks the kernel about the virtual consoles and changes them by ioctl, keeping nothing between
 * calls. The caller opens one descriptor with open_console_control and passes it to the query,
 * switch and free functions; lock_all_switching opens its own and needs none. Where the kernel
 * needs time, the functions poll until a deadline.
 */
#include "garvconsole/virtual_consoles.h"

#include <fcntl.h>
#include <linux/vt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/posix/linux_vt.h"
#include "platform/posix/posix_tty.h"

namespace garvconsole {

namespace {

void* as_argument(int number) { return reinterpret_cast<void*>(static_cast<intptr_t>(number)); }

void pause_ms(int ms) {
    timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

int open_console_control(std::string* why) {
    int fd = ::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("this machine has no virtual console (/dev/tty0: ") + std::strerror(errno) + ")";
        return -1;
    }
    vt_stat state{};
    if (platform::vt_ioctl(fd, VT_GETSTATE, &state) != 0) {
        *why = std::string("this machine has no virtual console (/dev/tty0 is no console: ") + std::strerror(errno) +
               ")";
        ::close(fd);
        return -1;
    }
    return fd;
}

int front_console(int control) {
    vt_stat state{};
    if (platform::vt_ioctl(control, VT_GETSTATE, &state) != 0) return -1;
    return state.v_active;
}

int free_console(int control) {
    int number = -1;
    if (platform::vt_ioctl(control, VT_OPENQRY, &number) != 0) return -1;
    // With no console free the request still succeeds and gives -1, so the number needs a test of
    // its own.
    return number > 0 ? number : -1;
}

bool bring_to_front(int control, int number, int wait_ms) {
    if (front_console(control) == number) return true;
    if (platform::vt_ioctl(control, VT_ACTIVATE, as_argument(number)) != 0) return false;
    int64_t until = platform::posix::now_ms() + wait_ms;
    // VT_ACTIVATE only asks for the switch and returns before it is done, so the front console is
    // looked at every 5 ms, and at least once even when wait_ms is 0.
    for (;;) {
        if (front_console(control) == number) return true;
        if (platform::posix::now_ms() >= until) return false;
        pause_ms(5);
    }
}

bool free_console_number(int control, int number, int wait_ms) {
    int64_t until = platform::posix::now_ms() + wait_ms;
    for (;;) {
        if (platform::vt_ioctl(control, VT_DISALLOCATE, as_argument(number)) == 0) return true;
        // Only EBUSY can pass with time; another error ends the wait at once.
        if (errno != EBUSY || platform::posix::now_ms() >= until) return false;
        pause_ms(20);
    }
}

bool lock_all_switching(bool locked) {
    int fd = ::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel keeps this lock after the descriptor is closed and the process has ended, until
    // it is asked to unlock.
    bool done = platform::vt_ioctl(fd, locked ? VT_LOCKSWITCH : VT_UNLOCKSWITCH, nullptr) == 0;
    ::close(fd);
    return done;
}

std::string console_path(int number) { return "/dev/tty" + std::to_string(number); }

}  // namespace garvconsole
