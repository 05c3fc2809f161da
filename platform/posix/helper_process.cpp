/*
 * Strips a forked child of the session, signal handling and descriptors it inherited. The
 * descriptors to keep are sorted, so that one pass can close the gaps between them.
 */
#include "platform/posix/helper_process.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace platform::posix {

namespace {

void close_from_to(int first, int last) {
    // Nothing lies between neighbouring kept descriptors, or before descriptor 0.
    if (first > last) return;
    if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
    // A kernel without close_range: one at a time, up to the limit.
    rlimit limit;
    int end = last;
    // The limit is one past the highest number a new descriptor can get: 1024 ends the loop at
    // 1023.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(end))
        end = static_cast<int>(limit.rlim_cur) - 1;
    for (int fd = first; fd <= std::min(end, 65535); ++fd) ::close(fd);
}

}  // namespace

void become_helper(std::initializer_list<int> keep) {
    ::setsid();
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);

    int kept[8];
    int count = 0;
    // Negative entries are passed over.
    for (int fd : keep)
        if (fd >= 0 && count < 8) kept[count++] = fd;
    for (int i = 1; i < count; ++i)  // a handful: in order by hand
        for (int j = i; j > 0 && kept[j - 1] > kept[j]; --j) std::swap(kept[j - 1], kept[j]);
    // Keeping 3 and 5 closes 0 to 2, then 4, then 6 upward; a descriptor listed twice only adds an
    // empty range.
    int from = 0;
    for (int i = 0; i < count; ++i) {
        close_from_to(from, kept[i] - 1);
        from = kept[i] + 1;
    }
    close_from_to(from, INT_MAX);
}

}  // namespace platform::posix
