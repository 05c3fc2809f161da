// Terminfo entries that made the terminfo library fault (tests/terminfo: a
// few bytes of xterm-256color changed), named by TERMINFO and TERM as any
// user can name them: the lock and the holder still draw the lock screen, in
// the plain forms, and the right password ends them.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lock_session.h"

namespace {

using e2e::lock_session;
using e2e::scratch_dir;

const char* const PASSWORD = "secret";
const char* const ALTERNATE_SCREEN = "\x1b[?1049h";

TEST(BrokenTerminfo, TheLockAndTheHolderDrawThePlainLockScreenAndOpenWithThePassword) {
    scratch_dir dir;
    dir.write_password(PASSWORD);
    std::vector<std::string> names = e2e::broken_terminfo_entries();
    ASSERT_FALSE(names.empty()) << "no entries in " << e2e::BROKEN_TERMINFO;
    for (const char* program : {e2e::lock_program(), e2e::holder_program()}) {
        for (const std::string& name : names) {
            SCOPED_TRACE(std::filesystem::path(program).filename().string() + " with TERM=" + name);
            lock_session s(e2e::command{{"/usr/bin/env", std::string("TERMINFO=") + e2e::BROKEN_TERMINFO, "TERM=" + name,
                                         program, dir.path()}});
            s.wait_until([&] { return s.terminal().wait_exit(0) || s.shows(3, 3, "Password:"); });
            if (s.ended()) {
                ADD_FAILURE() << "it ended, status " << s.exit_status() << ", signal " << s.terminal().end_signal();
                continue;
            }
            if (!s.expect_picture({}, "at the prompt")) continue;
            EXPECT_EQ(s.output().find(ALTERNATE_SCREEN), std::string::npos) << "not the plain forms";
            s.type(std::string(PASSWORD) + "\r");
            ASSERT_TRUE(s.wait_exit()) << s.dump();
            EXPECT_EQ(s.exit_status(), 0);
        }
    }
}

}  // namespace
