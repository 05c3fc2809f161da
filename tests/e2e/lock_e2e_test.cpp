// The real lock program at a terminal, seen through a terminal emulator: the
// lock screen, wrong entries and the lock-out, break keys and the keys that
// must not stop it, every way it ends, and a change of the terminal's size.
#include <signal.h>
#include <termios.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lock_session.h"

namespace {

using e2e::lock_picture;
using e2e::lock_session;
using e2e::middle_line;
using e2e::scratch_dir;
using test_support::vterm_screen;

const char* const PASSWORD = "secret";

bool raw(const termios& t) {
    return !(t.c_lflag & (ICANON | ECHO | ISIG)) && !(t.c_iflag & (IXON | ICRNL));
}

// "" when the whole screen is blank in the terminal's own colours.
std::string blank_differences(const vterm_screen& screen) {
    for (int r = 1; r <= screen.rows(); ++r)
        for (int c = 1; c <= screen.columns(); ++c)
            if (screen.glyph(c, r) != " " || screen.foreground(c, r) != vterm_screen::DEFAULT_COLOUR ||
                screen.background(c, r) != vterm_screen::DEFAULT_COLOUR || screen.blink(c, r))
                return "cell " + std::to_string(c) + "," + std::to_string(r) + " is not blank in the default colours";
    return "";
}

// What every end must leave: the terminal's modes as found, a visible cursor,
// the terminal's own colours.
void expect_terminal_given_back(lock_session& s, const termios& before) {
    EXPECT_EQ(e2e::mode_differences(before, s.modes()), "");
    EXPECT_TRUE(s.screen().cursor_visible());
    EXPECT_TRUE(s.pen_is_plain());
}

struct Locked : ::testing::Test {
    scratch_dir dir;
    void SetUp() override { dir.write_password(PASSWORD); }
};

TEST_F(Locked, DrawsTheLockScreenInItsColoursWithARunningClock) {
    struct {
        std::vector<std::string> more;
        int frame_colour;
    } cases[] = {{{}, 1}, {{"-mono"}, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame_colour);
        lock_session s(dir.path(), c.more);
        lock_picture picture;
        picture.frame_colour = c.frame_colour;
        if (!s.expect_picture(picture, "at the prompt")) continue;
        EXPECT_EQ(e2e::clock_differences(s.screen()), "");
        EXPECT_TRUE(raw(s.modes())) << e2e::mode_differences(e2e::fresh_modes(), s.modes());
        ASSERT_TRUE(s.wait_for_tick()) << "the clock stands still\n" << s.dump();
        EXPECT_TRUE(s.wait_for_tick()) << "the clock stands still\n" << s.dump();
        EXPECT_TRUE(s.wait_for_picture(picture)) << e2e::lock_screen_differences(s.screen(), picture) << s.dump();
    }
}

TEST_F(Locked, AWrongEntryShowsItsNoticeUntilAKeyThatBeginsTheNextEntry) {
    lock_session s(dir.path());
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    s.type("Secret\r");  // letter case counts
    lock_picture notice;
    notice.row_10 = middle_line::invalid_password;
    ASSERT_TRUE(s.expect_picture(notice, "after a wrong entry"));
    // The notice waits with the clock running and the cursor on its cell.
    ASSERT_TRUE(s.wait_for_tick());
    ASSERT_TRUE(s.expect_picture(notice, "while the notice waits"));
    s.type("s");
    ASSERT_TRUE(s.expect_picture({}, "once a key dismissed the notice"));
    s.type("ecret\r");
    ASSERT_TRUE(s.wait_exit()) << "the entry begun by the dismissing key is the password\n" << s.dump();
    EXPECT_EQ(s.exit_status(), 0);
}

TEST_F(Locked, ThreeWrongEntriesLockItForGood) {
    termios before = e2e::fresh_modes();
    lock_session s(dir.path());
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    lock_picture notice;
    notice.row_10 = middle_line::invalid_password;
    s.type("one\r");
    ASSERT_TRUE(s.expect_picture(notice, "after the first wrong entry"));
    s.type("t");
    ASSERT_TRUE(s.expect_picture({}, "once the first notice is dismissed"));
    s.type("wo\r");
    ASSERT_TRUE(s.expect_picture(notice, "after the second wrong entry"));
    s.type("three\r");
    lock_picture locked;
    locked.row_10 = middle_line::lock_out;
    ASSERT_TRUE(s.expect_picture(locked, "after the third wrong entry"));
    // Until a key is pressed the clock runs on.
    ASSERT_TRUE(s.wait_for_tick()) << s.dump();

    // A key, then a break, which shows when both have been taken in.
    s.type("k\x03");
    locked.break_notice = true;
    locked.cursor_column = 21;  // left after the notice: no idle pass moves it back
    locked.cursor_row = 21;
    ASSERT_TRUE(s.expect_picture(locked, "after a key and a break in the lock-out"));
    // From the key on, nothing changes, the right password included.
    std::string time = s.text(69, 1, 8);
    s.type(std::string(PASSWORD) + "\r");
    EXPECT_TRUE(s.quiet_for()) << "the lock-out screen changed after a key";
    EXPECT_EQ(s.text(69, 1, 8), time) << "the clock runs on after a key in the lock-out";
    EXPECT_EQ(e2e::lock_screen_differences(s.screen(), locked), "") << s.dump();
    EXPECT_FALSE(s.wait_exit(0)) << "the lock-out ended";

    // Only from outside: SIGTERM ends it with the terminal given back.
    s.send_signal(SIGTERM);
    ASSERT_TRUE(s.wait_exit()) << s.dump();
    EXPECT_EQ(s.exit_status(), 128 + SIGTERM);
    expect_terminal_given_back(s, before);
}

TEST_F(Locked, ABreakLeavesItsNoticeAndTheEntryGoesOn) {
    struct {
        const char* name;
        bool as_signal;
    } cases[] = {{"Ctrl-C", false}, {"SIGINT", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lock_session s(dir.path());
        if (!s.expect_picture({}, "at the prompt")) continue;
        s.type("sec");
        if (c.as_signal)
            s.send_signal(SIGINT);
        else
            s.type("\x03");
        lock_picture broken;
        broken.break_notice = true;
        if (!s.expect_picture(broken, "after the break")) continue;
        // The keys typed before the break are still in the entry.
        s.type("ret\r");
        ASSERT_TRUE(s.wait_exit()) << s.dump();
        EXPECT_EQ(s.exit_status(), 0);
    }
}

TEST_F(Locked, CtrlZCtrlBackslashAndCtrlSAreOnlyKeys) {
    lock_session s(dir.path());
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    // Suspend, quit and stop-output at a terminal in its normal mode; here
    // they neither stop nor end the lock, nor freeze what it shows.
    s.type("secre\x1a\x1c\x13");
    for (int tick = 0; tick < 2; ++tick)
        ASSERT_TRUE(s.wait_for_tick()) << "the clock stands still\n" << s.dump();
    ASSERT_FALSE(s.wait_exit(0)) << "the lock ended with status " << s.exit_status();
    ASSERT_TRUE(s.expect_picture({}, "after the three keys"));
    // They are keys of the entry like any other: three Backspaces take them
    // out again, and the entry goes on to the password.
    s.type("\x7f\x7f\x7ft\r");
    ASSERT_TRUE(s.wait_exit()) << s.dump();
    EXPECT_EQ(s.exit_status(), 0);
}

TEST_F(Locked, TheRightPasswordClearsTheScreenAndGivesTheTerminalBack) {
    // The modes are given back as they were found, not set to some default:
    // once on a new terminal, once on one whose modes were changed before.
    struct {
        const char* name;
        const char* stty;
        tcflag_t iflag_off;
    } cases[] = {{"a new terminal", nullptr, 0}, {"flow control and CR translation off", "-ixon -icrnl", IXON | ICRNL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        termios before = e2e::fresh_modes();
        before.c_iflag &= ~c.iflag_off;
        std::vector<std::string> argv = {e2e::lock_program(), dir.path()};
        if (c.stty != nullptr)
            argv = {"/bin/sh", "-c", std::string("stty ") + c.stty + " && exec \"$0\" \"$@\"", e2e::lock_program(),
                    dir.path()};
        lock_session s(e2e::command{argv});
        if (!s.expect_picture({}, "at the prompt")) continue;
        EXPECT_TRUE(raw(s.modes()));
        s.type(std::string(PASSWORD) + "\r");
        ASSERT_TRUE(s.wait_exit()) << s.dump();
        EXPECT_EQ(s.exit_status(), 0);
        EXPECT_EQ(blank_differences(s.screen()), "") << s.dump();
        EXPECT_TRUE(s.cursor_at(1, 1)) << s.dump();
        expect_terminal_given_back(s, before);
    }
}

TEST_F(Locked, SigtermAndSighupEndItWithTheTerminalGivenBack) {
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        termios before = e2e::fresh_modes();
        lock_session s(dir.path());
        if (!s.expect_picture({}, "at the prompt")) continue;
        s.type("sec");  // in the middle of an entry
        s.send_signal(sig);
        ASSERT_TRUE(s.wait_exit()) << s.dump();
        EXPECT_EQ(s.exit_status(), 128 + sig);
        expect_terminal_given_back(s, before);
    }
}

TEST_F(Locked, ASmallerTerminalAndBackIsRedrawnInFull) {
    lock_session s(dir.path());
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    s.resize(60, 20);
    ASSERT_TRUE(s.expect_picture({}, "at the prompt in 60x20"));
    s.resize(80, 25);
    ASSERT_TRUE(s.expect_picture({}, "at the prompt back in 80x25"));

    s.type("one\r");
    lock_picture notice;
    notice.row_10 = middle_line::invalid_password;
    ASSERT_TRUE(s.expect_picture(notice, "after the first wrong entry"));
    s.type("\r");  // dismisses the notice and ends the next entry, empty
    ASSERT_TRUE(s.expect_picture(notice, "after the second wrong entry"));
    s.type("three\r");
    lock_picture locked;
    locked.row_10 = middle_line::lock_out;
    ASSERT_TRUE(s.expect_picture(locked, "in the lock-out"));
    // A key, and a break to know when the key has been taken in: from then on
    // the lock-out draws nothing by itself, only the resize can redraw it.
    s.type("k\x03");
    locked.break_notice = true;
    locked.cursor_column = 21;
    locked.cursor_row = 21;
    ASSERT_TRUE(s.expect_picture(locked, "after a key in the lock-out"));
    s.resize(70, 22);
    ASSERT_TRUE(s.expect_picture(locked, "in the lock-out in 70x22"));
    s.resize(80, 25);
    ASSERT_TRUE(s.expect_picture(locked, "in the lock-out back in 80x25"));
}

TEST(LockUsage, ShowsTheUsageScreenAndEndsWithStatusOne) {
    scratch_dir empty;
    scratch_dir too_long;
    too_long.write_password("sixteen-bytes-!!");
    struct {
        const char* name;
        std::vector<std::string> argv;
        std::string reason;  // the line on standard error below, if any
    } cases[] = {
        {"no argument", {e2e::lock_program()}, ""},
        {"no password file", {e2e::lock_program(), empty.path()},
         "garvisto: " + empty.password_file() + ": No such file or directory"},
        {"a file of 16 bytes", {e2e::lock_program(), too_long.path()},
         "garvisto: " + too_long.password_file() + ": holds more than 15 bytes"},
    };
    const std::string lines[4] = {
        "Usage: GARVISTO [drive:][path] [-mono]",
        "",
        "      [drive:][path] drive and path for GARVISTO.VRD",
        "      [-mono] for monochrome display",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        termios before = e2e::fresh_modes();
        lock_session s(e2e::command{c.argv});
        ASSERT_TRUE(s.wait_exit()) << s.dump();
        EXPECT_EQ(s.exit_status(), 1);
        int reason_rows = c.reason.empty() ? 0 : 1;
        for (int r = 1; r <= 25; ++r) {
            std::string want = r <= 4 ? lines[r - 1] : r == 5 ? c.reason : "";
            want.resize(80, ' ');
            EXPECT_EQ(s.screen().row_text(r), want) << "row " << r;
            for (int col = 1; col <= 80; ++col)
                if (s.screen().foreground(col, r) != vterm_screen::DEFAULT_COLOUR ||
                    s.screen().background(col, r) != vterm_screen::DEFAULT_COLOUR) {
                    ADD_FAILURE() << "cell " << col << "," << r << " is not in the terminal's own colours";
                    break;
                }
        }
        // The shell goes on at a fresh line below the usage screen, and
        // below the reason when there is one.
        EXPECT_TRUE(s.cursor_at(1, 5 + reason_rows)) << s.dump();
        expect_terminal_given_back(s, before);
    }
}

}  // namespace
