#include "platform/posix/terminal_caps.h"

#include <gtest/gtest.h>

namespace {

using platform::read_terminal_caps;

// The entries of Debian's ncurses-base, which every machine here has.
TEST(TerminalCaps, XtermClassEntryHasEverything) {
    auto caps = read_terminal_caps("xterm-256color");
    EXPECT_TRUE(caps.known);
    EXPECT_TRUE(caps.cursor_addressing);
    EXPECT_TRUE(caps.cursor_shape);
    EXPECT_STREQ(caps.default_cursor_shape, "\x1b[2 q");
    EXPECT_TRUE(caps.background_colour_erase);
    EXPECT_TRUE(caps.erase_characters);
    EXPECT_TRUE(caps.repeat_character);
    EXPECT_TRUE(caps.alternate_screen);
    EXPECT_TRUE(caps.saves_cursor);
}

TEST(TerminalCaps, LinuxConsoleHasNoAlternateScreen) {
    auto caps = read_terminal_caps("linux");
    EXPECT_TRUE(caps.background_colour_erase);
    EXPECT_TRUE(caps.erase_characters);
    EXPECT_FALSE(caps.alternate_screen);
    // Its cursor is an underline of its own; nothing sets a shape there.
    EXPECT_FALSE(caps.cursor_shape);
    EXPECT_STREQ(caps.default_cursor_shape, "");
}

TEST(TerminalCaps, UnknownOrMissingTermGivesTheCoreAlone) {
    for (const char* term : {"no-such-terminal-type", "", static_cast<const char*>(nullptr)}) {
        auto caps = read_terminal_caps(term);
        EXPECT_FALSE(caps.known || caps.background_colour_erase || caps.erase_characters ||
                     caps.repeat_character || caps.alternate_screen || caps.saves_cursor || caps.cursor_shape)
            << (term ? term : "(null)");
    }
    // A plain terminal without any of them, which cannot place its cursor.
    auto dumb = read_terminal_caps("dumb");
    EXPECT_TRUE(dumb.known);
    EXPECT_FALSE(dumb.cursor_addressing);
    EXPECT_FALSE(dumb.alternate_screen || dumb.erase_characters);
}

// In a GNU screen session (STY set) whatever TERM names: no repeats, and no
// erasing in the current background, which screen does only when told to.
TEST(TerminalCaps, ScreenSessionRepeatsNothingAndErasesInItsOwnColours) {
    for (const char* sty : {"1234.pts-0.host", "", static_cast<const char*>(nullptr)}) {
        auto caps = read_terminal_caps("xterm-256color");
        platform::allow_for_multiplexer(caps, sty);
        bool in_screen = sty != nullptr && *sty != '\0';
        EXPECT_EQ(caps.repeat_character, !in_screen) << (sty ? sty : "(null)");
        EXPECT_EQ(caps.background_colour_erase, !in_screen) << (sty ? sty : "(null)");
        EXPECT_TRUE(caps.erase_characters && caps.alternate_screen && caps.saves_cursor);
    }
}

TEST(TerminalCaps, Utf8FromTheLocaleNamed) {
    struct {
        const char *lc_all, *lc_ctype, *lang;
        bool utf8;
    } cases[] = {
        {nullptr, nullptr, "C.UTF-8", true},         {nullptr, nullptr, "de_DE.utf8@euro", true},
        {nullptr, nullptr, "en_US.ISO-8859-1", false}, {nullptr, nullptr, "C", false},
        {nullptr, nullptr, nullptr, false},          {"POSIX", nullptr, "C.UTF-8", false},
        {"", "C.UTF-8", "C", true},                  {nullptr, "", "en_GB.Utf-8", true},
        {nullptr, nullptr, "en_US.utf16", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::locale_is_utf8(c.lc_all, c.lc_ctype, c.lang), c.utf8)
            << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " " << (c.lang ? c.lang : "-");
}

}  // namespace
