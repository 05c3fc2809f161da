// What the lock sends its terminal: each thing that happens in one write, so
// the terminal never shows a frame half-done (a notice with the cursor still
// at its end, away from the resting cell), and a first frame short enough for
// a slow line, exact whatever the terminal's type says it can do.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lock_session.h"

namespace {

using e2e::lock_picture;
using e2e::lock_session;
using e2e::middle_line;

time_t wall_second() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

struct event_case {
    const char* name;
    const char* before;  // typed first, its picture awaited
    middle_line before_row_10;
    const char* keys;    // the event
    lock_picture after;
};

constexpr long long FAILED = -2;
constexpr long long TICKED = -1;

// The writes the event took; TICKED when the clock's second turned meanwhile,
// so that a tick may be among them.
long long writes_for(const std::string& dir, const event_case& c) {
    lock_session s(dir);
    if (!s.expect_picture({}, "at the prompt")) return FAILED;
    s.type(c.before);
    lock_picture before;
    before.row_10 = c.before_row_10;
    if (!s.expect_picture(before, "before the event")) return FAILED;
    // Just after a tick was seen, the next one is most of a second away.
    if (!s.wait_for_tick()) return FAILED;
    time_t second = wall_second();
    long long start = test_support::write_calls(s.terminal().pid());
    s.type(c.keys);
    if (!s.expect_picture(c.after, "after the event")) return FAILED;
    long long end = test_support::write_calls(s.terminal().pid());
    if (wall_second() != second) return TICKED;
    EXPECT_GE(start, 0) << "no write count for the lock";
    return end - start;
}

TEST(EventWrites, EachEventIsOneWrite) {
    lock_picture notice;
    notice.row_10 = middle_line::invalid_password;
    lock_picture broken;
    broken.break_notice = true;
    const event_case cases[] = {
        {"a wrong entry's Enter", "nope", middle_line::blank, "\r", notice},
        {"a key dismissing the notice", "nope\r", middle_line::invalid_password, "x", lock_picture{}},
        {"a break", "", middle_line::blank, "\x03", broken},
    };
    e2e::scratch_dir dir;
    dir.write_password("secret");
    for (const event_case& c : cases) {
        SCOPED_TRACE(c.name);
        long long writes = TICKED;
        for (int attempt = 0; attempt < 10 && writes == TICKED; ++attempt) writes = writes_for(dir.path(), c);
        if (writes != FAILED) {
            EXPECT_EQ(writes, 1);
        }
    }
}

// The bytes up to the first whole lock screen, in the colours and with the
// cursor at rest, as the emulator shows it.
TEST(FirstFrame, ShortAndExactForEachTerminalType) {
    // 0: no bound, the plain forms of a type nobody knows.
    struct {
        const char* term;
        std::size_t most_bytes;
    } cases[] = {{"xterm-256color", 1750}, {"linux", 1750}, {"no-such-terminal", 0}};
    e2e::scratch_dir dir;
    dir.write_password("secret");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        lock_session s(e2e::command{{"/usr/bin/env", std::string("TERM=") + c.term, e2e::lock_program(), dir.path()}});
        if (!s.expect_picture({}, "at the prompt")) continue;
        // A tick that came along with it is a few bytes more at most.
        if (c.most_bytes > 0) {
            EXPECT_LE(s.output().size(), c.most_bytes + 30);
        }
    }
}

// Another process stops the terminal's output (tcflow, as Ctrl-S would with
// flow control on): the lock does not stand still in a write. Its output is
// started again, the clock goes on and the password opens it.
TEST(StoppedOutput, IsStartedAgainAndTheLockGoesOn) {
    e2e::scratch_dir dir;
    dir.write_password("secret");
    lock_session s(dir.path());
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    int other = ::open(::ptsname(s.terminal().master()), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::tcflow(other, TCOOFF), 0);
    ::close(other);
    EXPECT_TRUE(s.wait_for_tick(5000) && s.wait_for_tick(5000)) << "the clock stands\n" << s.dump();
    s.type("secret\r");
    ASSERT_TRUE(s.wait_exit()) << "the password did not open it\n" << s.dump();
    EXPECT_EQ(s.exit_status(), 0);
}

// The terminal takes nothing for a moment (its buffer full, nobody reading
// it) just when a SIGTERM ends the lock: once it takes output again, the
// screen is given back all the same, not lost to the moment.
TEST(StoppedOutput, ASignalEndingWhileTheTerminalTakesNothingStillGivesTheScreenBack) {
    e2e::scratch_dir dir;
    dir.write_password("secret");
    lock_session s(dir.path());
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    std::size_t before = s.output().size();
    // Kept full from the terminal's own side, which no one reads meanwhile,
    // from before the signal to well after it.
    int other = ::open(::ptsname(s.terminal().master()), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    std::size_t filled = 0;
    auto fill_for = [&](int ms) {
        const std::string filler(512, 'x');
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            ssize_t n = ::write(other, filler.data(), filler.size());
            if (n > 0) filled += static_cast<std::size_t>(n);
        }
    };
    fill_for(100);
    ASSERT_EQ(::kill(s.terminal().pid(), SIGTERM), 0);
    fill_for(300);
    ::close(other);
    ASSERT_TRUE(s.wait_exit()) << s.dump();
    EXPECT_EQ(s.exit_status(), 128 + SIGTERM);
    EXPECT_NE(s.output().find("\x1b[?1049l", before), std::string::npos)
        << "the alternate screen was not left, after " << filled << " bytes that filled the terminal";
}

}  // namespace
