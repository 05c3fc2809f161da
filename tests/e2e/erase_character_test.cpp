// The terminal's erase character, as `stty erase` set it before either
// program started, changes nothing of the hidden entries: Backspace is DEL or
// Ctrl-H, and no other byte, at the generator and at the lock alike. So the
// same keys make the same password whatever the setting, Enter ends the
// entry and every letter can be typed.
#include <termios.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/password_file.h"
#include "lock_session.h"

namespace {

using e2e::lock_session;
using e2e::scratch_dir;
using e2e::session;

struct erase_case {
    const char* name;
    const char* setting;  // as stty takes it
};

void PrintTo(const erase_case& c, std::ostream* os) { *os << c.name; }

// Typed at each entry: DEL and Ctrl-H take back a key each, Ctrl-U and Ctrl-W
// are stored as the control keys they are, as on the PC, and Enter ends it.
const std::string TYPED = "se\x15" "sx\x7f" "a\x17" "my\b" "e\r";
const std::string PASSWORD = "se\x15" "sa\x17" "me";

bool echoes(const termios& t) { return (t.c_lflag & ECHO) != 0; }

class EraseCharacter : public ::testing::TestWithParam<erase_case> {};

TEST_P(EraseCharacter, BackspaceIsDelOrCtrlHAtTheGeneratorAndTheLock) {
    const erase_case& c = GetParam();
    scratch_dir dir;
    // The directory line is ".", typed where the erase character edits it:
    // the generator runs in the directory.
    session g({"/bin/sh", "-c", "cd \"$1\" && stty erase \"$2\" && exec \"$0\"", e2e::generator_program(),
               dir.path(), c.setting});
    for (int row : {8, 9}) {
        if (!g.wait_until([&] { return g.shows(1, row, row == 8 ? "Password: " : "Re-enter: "); })) break;
        ASSERT_TRUE(g.wait_modes([](const termios& t) { return !echoes(t); }));
        g.type(TYPED);
    }
    if (g.wait_until([&] { return g.shows(1, 12, "Path: "); })) {
        ASSERT_TRUE(g.wait_modes(echoes));
        g.type(".\r");
        ASSERT_TRUE(g.wait_exit()) << g.dump();
        EXPECT_EQ(g.exit_status(), 0);
        std::string want;
        for (char b : PASSWORD) want += static_cast<char>(substitute_byte(static_cast<unsigned char>(b)));
        EXPECT_EQ(e2e::file_bytes(dir.password_file()), want);
    } else {
        ADD_FAILURE() << "the generator's entries did not end, or differ\n" << g.dump();
    }

    // The lock on a file of the test's own, so that it is judged apart.
    scratch_dir lock_dir;
    lock_dir.write_password(PASSWORD);
    lock_session lock(e2e::command{{"/bin/sh", "-c", "stty erase \"$1\" && exec \"$0\" \"$2\"", e2e::lock_program(),
                                    c.setting, lock_dir.path()}});
    ASSERT_TRUE(lock.expect_picture({}, "the lock"));
    lock.type(TYPED);
    ASSERT_TRUE(lock.wait_exit()) << "the same keys did not open the lock\n" << lock.dump();
    EXPECT_EQ(lock.exit_status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, EraseCharacter,
                         ::testing::Values(erase_case{"CarriageReturn", "^M"}, erase_case{"LetterS", "s"},
                                           erase_case{"Del", "^?"}, erase_case{"CtrlH", "^H"},
                                           erase_case{"CtrlU", "^U"}, erase_case{"CtrlW", "^W"}),
                         [](const ::testing::TestParamInfo<erase_case>& info) { return std::string(info.param.name); });

}  // namespace
