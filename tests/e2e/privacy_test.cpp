// What the terminal showed when the lock started stays out of sight while it
// is locked, screen and history alike, and is all back when it ends; what the
// lock leaves on its screen (the usage screen) stays as lines, and the shell
// goes on below it on a fresh line.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lock_session.h"

namespace {

using e2e::lock_session;
using e2e::scratch_dir;
using test_support::vterm_screen;

const char* const PASSWORD = "secret";
const char* const PRIVATE_TEXT = "private-output-42";

// Where the text shows: "screen row N", "history" or "".
std::string where_shown(const vterm_screen& screen, const std::string& text) {
    for (int r = 1; r <= screen.rows(); ++r)
        if (screen.row_text(r).find(text) != std::string::npos) return "screen row " + std::to_string(r);
    for (const auto& line : screen.history())
        if (line.find(text) != std::string::npos) return "history";
    return "";
}

// garvisto started by a shell that first printed three lines.
e2e::command lock_after_output(const std::string& term, const std::string& directory) {
    return {{"/bin/sh", "-c",
             "printf 'one\\n%s\\nthree\\n' \"$0\"; TERM=\"$1\" exec \"$2\" \"$3\"", PRIVATE_TEXT, term,
             e2e::lock_program(), directory}};
}

TEST(Privacy, TextShownBeforeTheLockIsHiddenWhileLockedAndBackAfter) {
    scratch_dir dir;
    dir.write_password(PASSWORD);
    enum class ending { password, sigterm };
    for (ending how : {ending::password, ending::sigterm}) {
        SCOPED_TRACE(how == ending::password ? "the right password" : "SIGTERM");
        lock_session s(lock_after_output("xterm", dir.path()));
        if (!s.expect_picture({}, "at the prompt")) continue;
        EXPECT_EQ(where_shown(s.screen(), PRIVATE_TEXT), "") << s.dump();
        if (how == ending::password)
            s.type(std::string(PASSWORD) + "\r");
        else
            s.send_signal(SIGTERM);
        ASSERT_TRUE(s.wait_exit()) << s.dump();
        EXPECT_EQ(s.exit_status(), how == ending::password ? 0 : 128 + SIGTERM);
        EXPECT_TRUE(s.shows(1, 1, "one")) << s.dump();
        EXPECT_TRUE(s.shows(1, 2, PRIVATE_TEXT)) << s.dump();
        EXPECT_TRUE(s.shows(1, 3, "three")) << s.dump();
        EXPECT_TRUE(s.screen().history().empty()) << s.screen().history().front();
        // The terminal's own older history is the user's: never cleared.
        EXPECT_EQ(s.output().find("\x1b[3J"), std::string::npos);
    }
}

TEST(Privacy, AfterTheUsageScreenTheShellGoesOnAtAFreshLine) {
    // With an alternate screen the usage screen's rows are written below
    // what was there; without one (the Linux console) they stay where drawn.
    struct {
        const char* term;
        int first_row;
    } cases[] = {{"xterm", 2}, {"linux", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        lock_session s(e2e::command{{"/bin/sh", "-c", "printf 'before\\n'; TERM=\"$0\" \"$1\"; printf NEXT",
                                     c.term, e2e::lock_program()}});
        ASSERT_TRUE(s.wait_exit()) << s.dump();
        ASSERT_TRUE(s.wait_until([&] { return s.shows(1, c.first_row + 4, "NEXT"); })) << s.dump();
        EXPECT_TRUE(s.shows(1, c.first_row, "Usage: GARVISTO [drive:][path] [-mono]")) << s.dump();
        EXPECT_TRUE(s.shows(1, c.first_row + 3, "      [-mono] for monochrome display")) << s.dump();
        if (c.first_row == 2) {
            EXPECT_TRUE(s.shows(1, 1, "before")) << s.dump();
        }
    }
}

}  // namespace

namespace {

// The shell's cursor is where the lines before the lock left it (1, 4), and
// there it is again after the lock, however it ends: after a clock tick has
// saved and restored the cursor on the lock's screen, too.
TEST(Privacy, TheCursorIsBackWhereItWas) {
    scratch_dir dir;
    dir.write_password(PASSWORD);
    for (bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "the right password");
        lock_session s(lock_after_output("xterm-256color", dir.path()));
        if (!s.expect_picture({}, "at the prompt")) continue;
        ASSERT_TRUE(s.wait_for_tick()) << s.dump();
        if (by_signal)
            s.send_signal(SIGTERM);
        else
            s.type(std::string(PASSWORD) + "\r");
        ASSERT_TRUE(s.wait_exit()) << s.dump();
        EXPECT_TRUE(s.cursor_at(1, 4)) << s.dump();
        EXPECT_TRUE(s.shows(1, 3, "three")) << s.dump();
    }
}

// The usage screen ends the lock at once: its lines start at the cursor,
// and the terminal's answer about the cursor is not left for the shell to
// read (nor echoed by the terminal once its modes are back).
TEST(Privacy, AfterTheUsageScreenNothingIsLeftForTheShell) {
    lock_session s(e2e::command{
        {"/bin/sh", "-c",
         "printf 'one\\ntwo\\n'; TERM=xterm-256color \"$0\"; stty -icanon -echo min 0 time 5; printf 'LEFT<';"
         " head -c 32 | od -An -c | tr -d ' \\n'; printf '>'",
         e2e::lock_program()}});
    ASSERT_TRUE(s.wait_exit()) << s.dump();
    EXPECT_TRUE(s.wait_until([&] { return s.text(1, 7, 6) == "LEFT<>"; })) << s.dump();
    EXPECT_TRUE(s.shows(1, 3, "Usage: GARVISTO [drive:][path] [-mono]")) << s.dump();
}

}  // namespace
