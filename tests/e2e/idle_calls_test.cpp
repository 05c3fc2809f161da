// What a waiting lock asks of the kernel, as strace sees it: at the prompt a
// tick is one poll, one look at the terminal's modes and one write; a key is
// one read, with no look for more input after it and no passes that wait
// for nothing; in the lock-out, from its first key on, the lock waits for
// new input (or the second's look at its modes) before it answers again,
// and each further key is one read too.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/lock_session.h"
#include "tests/support/system_calls.h"

namespace {

using e2e::lock_picture;
using e2e::lock_session;
using e2e::scratch_dir;
using test_support::calls_a_key;
using test_support::calls_a_tick;
using test_support::trace_calls;
using test_support::traced_call;

constexpr const char* PASSWORD = "secret";
constexpr int KEYS = 4;

// Takes in what the lock sends for ms.
void run_for(lock_session& s, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) s.pump(10);
}

// Keys typed one by one, a while apart, the lock's output taken in between;
// the first once the lock has woken and waits again in a poll strace saw
// begin (the one its arrival broke off does not say what ended it).
std::vector<traced_call> keys_traced(lock_session& s, char key) {
    return trace_calls(s.terminal().pid(), [&] {
        run_for(s, 1100);
        for (int i = 0; i < KEYS; ++i) {
            s.type(std::string(1, key));
            run_for(s, 200);
        }
    });
}

// A tick writes its digits; it must make no more than one poll and one
// other call for that.
void expect_ticks_lean(lock_session& s) {
    std::vector<traced_call> calls = trace_calls(s.terminal().pid(), [&] { run_for(s, 3300); });
    double polls = 0, others = 0;
    ASSERT_TRUE(calls_a_tick(calls, &polls, &others)) << "the clock did not tick under strace";
    EXPECT_EQ(polls, 1.0) << "poll calls a tick";
    EXPECT_LE(others, 1.0) << "calls a tick besides its poll and its write";
}

// Each key: one read, no poll that does not wait, at most the look at the
// modes besides.
void expect_keys_lean(const std::vector<traced_call>& calls) {
    test_support::key_calls k = calls_a_key(calls, KEYS);
    EXPECT_EQ(k.reads, 1.0) << "reads a key";
    EXPECT_EQ(k.busy_polls, 0.0) << "polls a key that do not wait";
    EXPECT_LE(k.others, 1.0) << "other calls a key";
}

TEST(IdleLock, WakesUpAsLittleAsItCanAtThePromptAndInTheLockOut) {
    scratch_dir dir;
    dir.write_password(PASSWORD);
    lock_session s(dir.path());
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    std::vector<traced_call> probe = trace_calls(s.terminal().pid(), [&] { run_for(s, 50); });
    if (probe.empty()) GTEST_SKIP() << "strace is not installed or may not attach here";

    {
        SCOPED_TRACE("at the prompt");
        expect_ticks_lean(s);
        expect_keys_lean(keys_traced(s, 'x'));
    }
    s.type("\rb\rc\r");
    lock_picture picture;
    picture.row_10 = e2e::middle_line::lock_out;
    ASSERT_TRUE(s.expect_picture(picture, "locked out"));
    {
        SCOPED_TRACE("in the lock-out before a key");
        expect_ticks_lean(s);
    }
    {
        // The first of these keys is one nobody reads: the clock stands
        // still from there on.
        SCOPED_TRACE("in the lock-out, its first keys");
        expect_keys_lean(keys_traced(s, 'k'));
    }
    {
        SCOPED_TRACE("in the lock-out after a key");
        expect_keys_lean(keys_traced(s, 'k'));
        std::vector<traced_call> quiet = trace_calls(s.terminal().pid(), [&] { run_for(s, 2300); });
        // Woken by the second alone, it looks at the modes and waits again.
        EXPECT_LE(test_support::most_calls_a_quiet_wake_up(quiet), 2);
        for (const traced_call& c : quiet) EXPECT_NE(c.name, "write") << "the screen changed after a key";
    }
    EXPECT_TRUE(s.expect_picture(picture, "still locked out"));
}

}  // namespace
