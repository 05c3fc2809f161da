// Holding console switching, with the kernel's answers stood in for: what is
// asked of a virtual console, what happens when there is none or it refuses,
// how release requests and acquisitions are answered, and the mode given back.
#include <linux/vt.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/posix/linux_vt.h"

namespace {

struct call {
    int fd;
    unsigned long request;
    vt_mode mode;           // for VT_GETMODE and VT_SETMODE
    unsigned long value;    // for VT_RELDISP
};

// The stand-in kernel: it records every call and answers as told.
struct fake_kernel {
    call calls[16];
    int count = 0;
    int getmode_errno = 0;  // 0: a virtual console
    int setmode_errno = 0;
    vt_mode current{};
};
fake_kernel kernel;

int fake_ioctl(int fd, unsigned long request, void* argument) {
    call& c = kernel.calls[kernel.count < 16 ? kernel.count++ : 15];
    c = call{fd, request, {}, 0};
    if (request == VT_GETMODE) {
        if (kernel.getmode_errno != 0) return errno = kernel.getmode_errno, -1;
        *static_cast<vt_mode*>(argument) = kernel.current;
        c.mode = kernel.current;
    } else if (request == VT_SETMODE) {
        c.mode = *static_cast<vt_mode*>(argument);
        if (kernel.setmode_errno != 0) return errno = kernel.setmode_errno, -1;
        kernel.current = c.mode;
    } else if (request == VT_RELDISP) {
        c.value = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(argument));
    }
    return 0;
}

bool handled_by_default(int sig) {
    struct sigaction sa;
    ::sigaction(sig, nullptr, &sa);
    return sa.sa_handler == SIG_DFL;
}

class linux_vt : public ::testing::Test {
protected:
    void SetUp() override {
        kernel = fake_kernel{};
        platform::vt_ioctl = fake_ioctl;
    }
    void TearDown() override {
        platform::release_console_switching();
        ::signal(SIGUSR1, SIG_DFL);
        ::signal(SIGUSR2, SIG_DFL);
    }
};

TEST_F(linux_vt, elsewhere_or_refused_nothing_changes) {
    struct {
        const char* name;
        int getmode_errno;
        int setmode_errno;
        int calls;
    } cases[] = {
        {"a pseudo-terminal or serial line", ENOTTY, 0, 1},
        {"a console the kernel will not give", 0, EPERM, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel = fake_kernel{};
        kernel.getmode_errno = c.getmode_errno;
        kernel.setmode_errno = c.setmode_errno;
        EXPECT_FALSE(platform::hold_console_switching(4));
        EXPECT_TRUE(handled_by_default(SIGUSR1));
        EXPECT_TRUE(handled_by_default(SIGUSR2));
        platform::release_console_switching();
        EXPECT_EQ(kernel.count, c.calls);  // nothing to give back
    }
}

TEST_F(linux_vt, holds_refuses_every_release_acknowledges_acquire_and_gives_back_what_it_found) {
    vt_mode found{};
    found.mode = VT_AUTO;
    found.waitv = 1;
    found.relsig = 0;
    found.acqsig = 0;
    kernel.current = found;

    ASSERT_TRUE(platform::hold_console_switching(7));
    ASSERT_EQ(kernel.count, 2);
    EXPECT_EQ(kernel.calls[0].request, static_cast<unsigned long>(VT_GETMODE));
    const call& set = kernel.calls[1];
    EXPECT_EQ(set.request, static_cast<unsigned long>(VT_SETMODE));
    EXPECT_EQ(set.fd, 7);
    EXPECT_EQ(set.mode.mode, VT_PROCESS);
    EXPECT_EQ(set.mode.relsig, SIGUSR1);
    EXPECT_EQ(set.mode.acqsig, SIGUSR2);
    EXPECT_TRUE(platform::hold_console_switching(7));  // held once only
    EXPECT_EQ(kernel.count, 2);

    ::raise(set.mode.relsig);
    ::raise(set.mode.relsig);
    ::raise(set.mode.acqsig);
    ASSERT_EQ(kernel.count, 5);
    for (int i = 2; i < 4; ++i) {
        EXPECT_EQ(kernel.calls[i].request, static_cast<unsigned long>(VT_RELDISP));
        EXPECT_EQ(kernel.calls[i].value, 0u) << "a switch away was let through";
    }
    EXPECT_EQ(kernel.calls[4].value, static_cast<unsigned long>(VT_ACKACQ));

    platform::release_console_switching();
    ASSERT_EQ(kernel.count, 6);
    EXPECT_EQ(kernel.calls[5].request, static_cast<unsigned long>(VT_SETMODE));
    EXPECT_EQ(kernel.calls[5].fd, 7);
    EXPECT_EQ(std::memcmp(&kernel.calls[5].mode, &found, sizeof found), 0);
    platform::release_console_switching();
    EXPECT_EQ(kernel.count, 6);

    // A request still on its way after the end is not answered.
    ::raise(set.mode.relsig);
    EXPECT_EQ(kernel.count, 6);
}

}  // namespace

namespace {

TEST_F(linux_vt, takes_its_mode_back_after_another_process_set_its_own) {
    EXPECT_FALSE(platform::take_console_switching_back());  // nothing held: nothing asked
    EXPECT_EQ(kernel.count, 0);

    vt_mode found{};
    found.mode = VT_AUTO;
    kernel.current = found;
    ASSERT_TRUE(platform::hold_console_switching(5));
    // A lock run on the console sets a mode of its own, and ends.
    kernel.current.relsig = SIGHUP;
    ASSERT_TRUE(platform::take_console_switching_back());
    const call& again = kernel.calls[kernel.count - 1];
    EXPECT_EQ(again.request, static_cast<unsigned long>(VT_SETMODE));
    EXPECT_EQ(again.fd, 5);
    EXPECT_EQ(again.mode.mode, VT_PROCESS);
    EXPECT_EQ(again.mode.relsig, SIGUSR1);
    EXPECT_EQ(again.mode.acqsig, SIGUSR2);
    // Releases are still refused by our handler.
    ::raise(SIGUSR1);
    EXPECT_EQ(kernel.calls[kernel.count - 1].request, static_cast<unsigned long>(VT_RELDISP));
    EXPECT_EQ(kernel.calls[kernel.count - 1].value, 0u);
    // And the end gives back what was found before any of it.
    platform::release_console_switching();
    EXPECT_EQ(std::memcmp(&kernel.calls[kernel.count - 1].mode, &found, sizeof found), 0);
    EXPECT_FALSE(platform::take_console_switching_back());
}

}  // namespace
