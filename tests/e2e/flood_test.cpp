// A mebibyte of keys at the real lock, at the prompt and in the lock-out: its
// memory stays flat, its processor use falls back to nothing once the flood
// has passed, and it is still locked, its attempts counted as the rules say.
#include <signal.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lock_session.h"

namespace {

using e2e::lock_picture;
using e2e::lock_session;
using e2e::middle_line;
using e2e::scratch_dir;

const char* const PASSWORD = "pw";
constexpr std::size_t MEBIBYTE = 1024 * 1024;
// A lock that kept what it was sent would grow by at least the flood's size.
constexpr long MAX_GROWTH_KB = 1024;
// Processor time allowed over the quiet window after a flood: a lock that
// kept spinning would use all of it.
constexpr int QUIET_WINDOW_MS = 3000;
constexpr long MAX_CPU_MS_IN_WINDOW = 300;

lock_picture notice_picture() {
    lock_picture p;
    p.row_10 = middle_line::invalid_password;
    return p;
}

// Sends the flood in pieces, taking in the output between them, so that
// neither side waits on the other.
void flood(lock_session& s, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += 16 * 1024) s.type(bytes.substr(at, 16 * 1024));
}

// Processor time used over the quiet window once the flood has been taken in.
long cpu_ms_after_flood(lock_session& s) {
    s.pump(1000);
    long start = test_support::cpu_ms(s.terminal().pid());
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(QUIET_WINDOW_MS);
    while (std::chrono::steady_clock::now() < until) s.pump(50);
    return test_support::cpu_ms(s.terminal().pid()) - start;
}

struct Flood : ::testing::Test {
    scratch_dir dir;
    void SetUp() override { dir.write_password(PASSWORD); }
};

// Backspace never ends an entry: a mebibyte of it leaves the lock at its
// prompt with no attempt used, so two wrong entries later the password still
// opens it.
TEST_F(Flood, BackspacesAtThePromptUseNoAttempt) {
    lock_session s(dir.path());
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    pid_t pid = s.terminal().pid();
    long before_kb = test_support::rss_kb(pid);
    flood(s, std::string(MEBIBYTE, '\x7f'));
    long cpu = cpu_ms_after_flood(s);
    EXPECT_LT(test_support::peak_rss_kb(pid) - before_kb, MAX_GROWTH_KB) << "memory grew under the flood";
    EXPECT_LT(cpu, MAX_CPU_MS_IN_WINDOW) << "processor still busy after the flood";
    ASSERT_TRUE(s.expect_picture({}, "after the flood"));
    s.type("x\r");
    ASSERT_TRUE(s.expect_picture(notice_picture(), "after the first wrong entry"));
    s.type("y\r");
    ASSERT_TRUE(s.expect_picture(notice_picture(), "after the second wrong entry"));
    s.type(std::string(PASSWORD) + "\r");
    ASSERT_TRUE(s.wait_exit()) << s.dump();
    EXPECT_EQ(s.exit_status(), 0);
}

// Any bytes at the prompt fill three entries and lock it out; the rest of the
// flood falls on the lock-out. Then a flood in the lock-out itself. Through
// both it stays locked, flat in memory and quiet afterwards, until SIGTERM.
TEST_F(Flood, AnyBytesAtThePromptAndInTheLockOut) {
    lock_session s(dir.path());
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    pid_t pid = s.terminal().pid();
    long before_kb = test_support::rss_kb(pid);

    std::mt19937 random(20261222);
    std::string bytes(MEBIBYTE, '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
    flood(s, bytes);
    long cpu = cpu_ms_after_flood(s);
    EXPECT_LT(test_support::peak_rss_kb(pid) - before_kb, MAX_GROWTH_KB) << "memory grew under the flood";
    EXPECT_LT(cpu, MAX_CPU_MS_IN_WINDOW) << "processor still busy after the flood";
    ASSERT_TRUE(s.wait_until([&] { return s.text(1, 10, 80).find("UNAUTHORIZED") != std::string::npos; }))
        << "not locked out\n" << s.dump();
    ASSERT_FALSE(s.ended()) << "ended with status " << s.exit_status();

    // Again, wholly in the lock-out, the password in the middle of it.
    flood(s, bytes.substr(0, MEBIBYTE / 2) + PASSWORD + "\r" + bytes.substr(MEBIBYTE / 2));
    cpu = cpu_ms_after_flood(s);
    EXPECT_LT(test_support::peak_rss_kb(pid) - before_kb, MAX_GROWTH_KB) << "memory grew under the flood";
    EXPECT_LT(cpu, MAX_CPU_MS_IN_WINDOW) << "processor still busy after the flood";
    EXPECT_NE(s.text(1, 10, 80).find("UNAUTHORIZED"), std::string::npos) << s.dump();
    ASSERT_FALSE(s.ended()) << "ended with status " << s.exit_status();

    s.send_signal(SIGTERM);
    ASSERT_TRUE(s.wait_exit()) << s.dump();
    EXPECT_EQ(s.exit_status(), 128 + SIGTERM);
    EXPECT_EQ(e2e::mode_differences(e2e::fresh_modes(), s.modes()), "");
}

}  // namespace
