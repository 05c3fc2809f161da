// The lock tells the program that started it, through the descriptor named by
// GARVISTO_READY_FD, once it holds the terminal and its first whole frame has
// gone out: one byte, then the descriptor is closed. A lock that ends before
// (the usage screen) closes it without a byte; a number that names no pipe
// or socket is never written to.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lock_session.h"

namespace {

using e2e::lock_session;
using e2e::scratch_dir;

// What arrives on the pipe's read end while the session's output is taken
// in: "1" for the byte, "" for the pipe closed without one, "wait" when
// neither came in time.
std::string ready_answer(lock_session& s, int fd) {
    for (int waited = 0; waited < e2e::WAIT_MS; waited += 20) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            char byte = 0;
            ssize_t n = ::read(fd, &byte, 1);
            if (n == 1) return byte == 1 ? "1" : "byte " + std::to_string(byte);
            if (n == 0) return "";
            return std::string("read: ") + std::strerror(errno);
        }
        s.pump(20);
    }
    return "wait";
}

test_support::launch lock_with(const std::string& directory, const std::string& ready) {
    test_support::launch how;
    how.path = e2e::lock_program();
    how.argv = {how.path, directory};
    how.env = {"LANG=C.UTF-8", "TERM=xterm", "GARVISTO_READY_FD=" + ready};
    return how;
}

TEST(ReadyDescriptor, OneByteOnceTheLockScreenIsWholeThenClosed) {
    scratch_dir dir;
    dir.write_password("secret");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    lock_session s(lock_with(dir.path(), std::to_string(fds[1])));
    ::close(fds[1]);
    ASSERT_EQ(ready_answer(s, fds[0]), "1") << s.dump();
    // The frame went out before the byte: it is on the terminal already,
    // give or take the pseudo-terminal's own delivery.
    s.pump(100);
    EXPECT_EQ(e2e::lock_screen_differences(s.screen(), {}), "") << s.dump();
    // Nothing more, and the lock's copy is closed: the pipe ends.
    EXPECT_EQ(ready_answer(s, fds[0]), "");
    ::close(fds[0]);
    s.type("secret\r");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status(), 0);
}

TEST(ReadyDescriptor, AnEndBeforeTheLockScreenClosesItWithoutAByte) {
    scratch_dir dir;  // no password file: the usage screen
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    lock_session s(lock_with(dir.path(), std::to_string(fds[1])));
    ::close(fds[1]);
    EXPECT_EQ(ready_answer(s, fds[0]), "");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_NE(s.exit_status(), 0);
    ::close(fds[0]);
}

TEST(ReadyDescriptor, ANumberThatNamesNoPipeIsNotWrittenTo) {
    scratch_dir dir;
    dir.write_password("secret");
    std::string file = dir.path() + "/not-a-pipe";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    for (const std::string& value : {std::to_string(fd), std::string("0"), "x" + std::to_string(fd), std::string()}) {
        SCOPED_TRACE("GARVISTO_READY_FD=" + value);
        lock_session s(lock_with(dir.path(), value));
        ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
        ASSERT_TRUE(s.wait_for_tick());
        s.type("secret\r");
        ASSERT_TRUE(s.wait_exit());
        EXPECT_EQ(s.exit_status(), 0);
    }
    ::close(fd);
    EXPECT_EQ(e2e::file_bytes(file), "");
}

}  // namespace
