/*
 * Makes raw terminal modes and checks whether they still hold, writes whole buffers, and takes
 * over a pipe's descriptor from the environment. raw_from only computes modes and applies nothing;
 * the same value can later go to modes_still, which reads the terminal again. The one state kept
 * between calls is waiting_work, which after_next_output fills and output_gone_out empties and
 * runs.
 */
#include "platform/posix/posix_tty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>

namespace platform::posix {

namespace {
// One slot, not a queue: a second after_next_output before any output replaces the first, and null
// means nothing waits.
void (*waiting_work)() = nullptr;
}  // namespace

void after_next_output(void (*work)()) { waiting_work = work; }

[[gnu::hot]] void output_gone_out() {
    void (*work)() = waiting_work;
    // Emptied before the call, so that work which itself calls after_next_output keeps its new
    // request for the following output.
    waiting_work = nullptr;
    if (work != nullptr) work();
}

int take_pipe_named_by(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return -1;
    char* end = nullptr;
    // strtol tells of overflow through errno, which it leaves alone on success, so an old error
    // must be cleared first.
    errno = 0;
    long number = std::strtol(value, &end, 10);
    int fd = -1;
    struct stat st;
    // The range is tested before the casts to int. "5" passes if it is a pipe's write end; "2" and
    // "5x" give -1.
    if (errno == 0 && end != value && *end == '\0' && number > STDERR_FILENO && number < INT_MAX &&
        ::fstat(static_cast<int>(number), &st) == 0 && S_ISFIFO(st.st_mode) &&
        (::fcntl(static_cast<int>(number), F_GETFL) & O_ACCMODE) == O_WRONLY) {
        fd = static_cast<int>(number);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::unsetenv(variable);
    return fd;
}

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so a 32-bit tv_sec cannot overflow: 2 s and 345678901 ns give
    // 2345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void set_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    // With sa_flags zero there is no SA_RESTART, so a blocking call may end with EINTR, which
    // write_all retries.
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

termios raw_from(const termios& cooked, bool keep_output_processing) {
    termios t = cooked;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY);
    if (!keep_output_processing) t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CSIZE covers several bits, so the old size is cleared before CS8 is set.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
    // A blocking read returns at the first byte and waits for it without a time limit.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Where the kernel's own layout of the modes is known, they are read as it
// gives them, without the C library's copy into its larger termios: the
// flags, the line discipline and the control characters, indexed as in
// termios. Elsewhere, tcgetattr.
#if defined(__linux__) && defined(TCGETS) && \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || defined(__riscv))
namespace {
struct kernel_modes {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
};
static_assert(VMIN < 19 && VTIME < 19, "the kernel's control characters hold VMIN and VTIME");
}  // namespace

// The four flags lead both layouts, in the same order; VTIME and VMIN stand
// side by side among the control characters. The look compares them as
// three words.
static_assert(offsetof(kernel_modes, c_iflag) == offsetof(termios, c_iflag) &&
                  offsetof(kernel_modes, c_lflag) == offsetof(termios, c_lflag) &&
                  offsetof(termios, c_lflag) == 3 * sizeof(tcflag_t) && sizeof(tcflag_t) == 4,
              "the flags are four words ahead of the rest in both");
static_assert(VMIN == VTIME + 1, "VTIME and VMIN are neighbours");

[[gnu::hot]] bool modes_still(int fd, const termios& expected) {
    kernel_modes now;
    if (::ioctl(fd, TCGETS, &now) != 0) return false;
    // Four flags of 4 bytes fill the two words; the 16 bits hold VTIME and VMIN.
    uint64_t got[2], want[2];
    uint16_t got_times, want_times;
    std::memcpy(got, &now, sizeof got);
    std::memcpy(want, &expected, sizeof want);
    std::memcpy(&got_times, &now.c_cc[VTIME], sizeof got_times);
    std::memcpy(&want_times, &expected.c_cc[VTIME], sizeof want_times);
    return ((got[0] ^ want[0]) | (got[1] ^ want[1]) | static_cast<uint16_t>(got_times ^ want_times)) == 0;
}
#else
bool modes_still(int fd, const termios& expected) {
    termios now;
    return ::tcgetattr(fd, &now) == 0 && same_modes(now, expected);
}
#endif

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, or the loop could spin without progress.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace platform::posix
