// The terminal as the lock finds it and as it leaves it: modes an earlier
// program left behind spoil nothing of the lock screen, every end leaves the
// terminal in its default modes, colours and cursor shape, the cursor an
// underline while the lock holds it; and a terminal that cannot place its
// cursor is told so instead of being sent the screen.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lock_session.h"

namespace {

using e2e::lock_session;
using e2e::scratch_dir;
using test_support::vterm_screen;

const char* const PASSWORD = "secret";

// Every mode at once that changes where or how glyphs land: insert mode,
// origin mode in a scroll region, line drawing in G0, the screen in reverse
// video, no line wrap, newline mode.
const char* const LEFT_BEHIND = "\x1b[4h\x1b[5;10r\x1b[?6h\x1b(0\x1b[?5h\x1b[?7l\x1b[20h";

enum class ending { password, sigterm, usage };

struct state_case {
    const char* term;
    ending end;
    bool underline;  // the terminal's entry can set the cursor's shape
};

void PrintTo(const state_case& c, std::ostream* os) { *os << c.term; }

const char* shape_name(vterm_screen::shape shape) {
    return shape == vterm_screen::shape::underline ? "underline" : shape == vterm_screen::shape::bar ? "bar" : "block";
}

// A program run after the lock draws as it would on a fresh terminal: the
// whole screen reachable, its glyphs replacing what is there, lines wrapped,
// ASCII as ASCII, the screen not reversed, its own colours, the cursor
// visible as a block. "" when so, otherwise what differs.
std::string unusable(lock_session& s) {
    std::string out;
    const vterm_screen& screen = s.screen();
    if (screen.reverse_screen()) out += "the screen is reversed; ";
    if (!screen.cursor_visible()) out += "the cursor is hidden; ";
    if (screen.cursor_shape() != vterm_screen::shape::block)
        out += std::string("the cursor is a ") + shape_name(screen.cursor_shape()) + ", not the terminal's block; ";
    s.write_after("\x1b[22;80Hxy");            // wraps to row 23
    s.write_after("\x1b[25;1Hq");              // row 25, an ASCII q
    s.write_after("\x1b[24;1HAB\x1b[24;1HC");  // C replaces A
    if (screen.glyph(1, 23) != "y") out += "no wrap at the last column; ";
    if (screen.glyph(1, 25) != "q") out += "row 25 shows \"" + screen.row_text(25) + "\"; ";
    if (screen.glyph(2, 24) != "B") out += "row 24 shows \"" + screen.row_text(24) + "\"; ";
    if (!s.pen_is_plain()) out += "the pen is not the terminal's own; ";
    return out;
}

class LeftBehind : public ::testing::TestWithParam<state_case> {};

TEST_P(LeftBehind, TheLockScreenIsExactAndEveryEndLeavesTheTerminalUsable) {
    const state_case& c = GetParam();
    scratch_dir dir;
    if (c.end != ending::usage) dir.write_password(PASSWORD);
    lock_session s(e2e::command{{"/usr/bin/env", std::string("TERM=") + c.term, "/bin/sh", "-c",
                                 "printf '%s' \"$0\"; exec \"$1\" \"$2\"", LEFT_BEHIND, e2e::lock_program(),
                                 dir.path()}});
    if (c.end != ending::usage) {
        // The first frame sent, however it shows.
        ASSERT_TRUE(s.wait_until([&] { return s.output().find("Password:") != std::string::npos; })) << s.dump();
        EXPECT_STREQ(shape_name(s.screen().cursor_shape()), c.underline ? "underline" : "block");
        EXPECT_FALSE(s.screen().reverse_screen());
        ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
        // Each tick writes its digits into the frame.
        ASSERT_TRUE(s.wait_for_tick());
        ASSERT_TRUE(s.wait_for_tick());
        ASSERT_TRUE(s.expect_picture({}, "after two ticks"));
        if (c.end == ending::password)
            s.type(std::string(PASSWORD) + "\r");
        else
            s.send_signal(SIGTERM);
    }
    ASSERT_TRUE(s.wait_exit()) << s.dump();
    EXPECT_EQ(s.exit_status(), c.end == ending::password ? 0 : c.end == ending::sigterm ? 128 + SIGTERM : 1);
    if (c.end == ending::usage) {
        bool shown = false;
        for (int r = 1; r <= 25; ++r) shown = shown || s.screen().row_text(r).find("Usage: GARVISTO") == 0;
        EXPECT_TRUE(shown) << s.dump();
    }
    EXPECT_EQ(unusable(s), "") << s.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LeftBehind,
    ::testing::Values(state_case{"xterm-256color", ending::password, true},
                      state_case{"xterm-256color", ending::sigterm, true},
                      state_case{"xterm-256color", ending::usage, true},
                      state_case{"linux", ending::password, false},
                      state_case{"linux", ending::sigterm, false},
                      state_case{"linux", ending::usage, false}),
    [](const ::testing::TestParamInfo<state_case>& info) {
        std::string term = info.param.term;
        for (char& ch : term)
            if (ch == '-') ch = '_';
        const char* end = info.param.end == ending::password  ? "Password"
                          : info.param.end == ending::sigterm ? "Sigterm"
                                                              : "Usage";
        return term + "_" + end;
    });

// A terminal whose entry has no cursor addressing (TERM=dumb, or an entry
// without cup) is told on standard error that it cannot show the lock, and
// is sent nothing else; the status is that of no terminal. A type nobody
// knows, or none, still gets the lock screen in the plain forms.
TEST(CursorAddressing, WithoutItTheLockSaysSoAndEnds) {
    scratch_dir dir;
    dir.write_password(PASSWORD);
    // An entry of a terminal that only prints, compiled for this test.
    std::string entries = dir.path() + "/terminfo";
    std::string source = dir.path() + "/printing.src";
    std::ofstream(source) << "garv-printing|a terminal that only prints,\n"
                             "\tam, cols#80, lines#25,\n"
                             "\tbel=^G, cr=\\r, cud1=\\n, ind=\\n,\n";
    bool compiled = ::mkdir(entries.c_str(), 0700) == 0 &&
                    std::system(("tic -o '" + entries + "' '" + source + "' 2>/dev/null").c_str()) == 0;
    struct {
        std::vector<std::string> env;
        bool shown;
    } cases[] = {
        {{"TERM=dumb"}, false},
        {{"TERMINFO=" + entries, "TERM=garv-printing"}, false},
        {{"TERM=no-such-terminal"}, true},
        {{"-u", "TERM"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.back());
        if (c.env.back() == "TERM=garv-printing" && !compiled) {
            ADD_FAILURE() << "tic could not compile the test's entry";
            continue;
        }
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.push_back(e2e::lock_program());
        argv.push_back(dir.path());
        lock_session s(e2e::command{argv});
        if (c.shown) {
            ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
            s.type(std::string(PASSWORD) + "\r");
            ASSERT_TRUE(s.wait_exit()) << s.dump();
            EXPECT_EQ(s.exit_status(), 0);
            continue;
        }
        ASSERT_TRUE(s.wait_exit()) << s.dump();
        EXPECT_EQ(s.exit_status(), 2);
        EXPECT_NE(s.output().find("cannot show the lock"), std::string::npos) << s.output();
        EXPECT_EQ(s.output().find('\x1b'), std::string::npos) << "escape sequences sent: " << s.output();
        EXPECT_EQ(e2e::mode_differences(e2e::fresh_modes(), s.modes()), "");
    }
}

}  // namespace
