#include "platform/terminal_caps.h"

#include <gtest/gtest.h>

namespace {

using platform::read_terminal_caps;

// The entries of Debian's ncurses-base, which every machine here has.
TEST(TerminalCaps, XtermClassEntryHasEverything) {
    auto caps = read_terminal_caps("xterm-256color");
    EXPECT_TRUE(caps.background_colour_erase);
    EXPECT_TRUE(caps.erase_characters);
    EXPECT_TRUE(caps.repeat_character);
    EXPECT_TRUE(caps.alternate_screen);
}

TEST(TerminalCaps, LinuxConsoleHasNoAlternateScreen) {
    auto caps = read_terminal_caps("linux");
    EXPECT_TRUE(caps.background_colour_erase);
    EXPECT_TRUE(caps.erase_characters);
    EXPECT_FALSE(caps.alternate_screen);
}

TEST(TerminalCaps, UnknownOrMissingTermGivesTheCoreAlone) {
    for (const char* term : {"no-such-terminal-type", "", static_cast<const char*>(nullptr)}) {
        auto caps = read_terminal_caps(term);
        EXPECT_FALSE(caps.background_colour_erase || caps.erase_characters ||
                     caps.repeat_character || caps.alternate_screen)
            << (term ? term : "(null)");
    }
    // A plain terminal without any of them.
    auto dumb = read_terminal_caps("dumb");
    EXPECT_FALSE(dumb.alternate_screen || dumb.erase_characters);
}

}  // namespace
