// The real generator at a terminal: its dialogue as the terminal shows it,
// nothing of the hidden entries echoed, the directory line echoed and
// editable, the file written; and the lock then opening on that password.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/password_file.h"
#include "lock_session.h"

namespace {

using e2e::scratch_dir;
using e2e::session;

bool echoes(const termios& t) { return (t.c_lflag & ECHO) != 0; }

TEST(GeneratorAtATerminal, HidesTheEntriesEchoesTheDirectoryAndTheLockTakesThePassword) {
    scratch_dir dir;
    termios before = e2e::fresh_modes();
    session g({e2e::generator_program()});

    // Each entry is typed once its prompt shows and the terminal has stopped
    // echoing, as a person would; what was typed before is thrown away.
    auto enter = [&](int row, const char* prompt, const char* keys) {
        if (!g.wait_until([&] { return g.shows(1, row, prompt) && g.cursor_at(11, row); })) {
            ADD_FAILURE() << "no prompt \"" << prompt << "\" on row " << row << "\n" << g.dump();
            return false;
        }
        if (!g.wait_modes([](const termios& t) { return !echoes(t); })) {
            ADD_FAILURE() << "the entry after \"" << prompt << "\" on row " << row << " would be echoed";
            return false;
        }
        g.type(keys);
        return true;
    };
    ASSERT_TRUE(enter(8, "Password: ", "secret\r"));
    ASSERT_TRUE(enter(9, "Re-enter: ", "Secret\r"));  // letter case counts: they differ
    ASSERT_TRUE(enter(12, "Password: ", "secret\r"));
    ASSERT_TRUE(enter(13, "Re-enter: ", "secret\r"));
    ASSERT_TRUE(g.wait_until([&] { return g.shows(1, 16, "Path: ") && g.cursor_at(7, 16); })) << g.dump();
    // A slip mended with the terminal's Backspace: the line is edited there.
    g.type(dir.path() + "x\x7f\r");
    ASSERT_TRUE(g.wait_exit()) << g.dump();
    EXPECT_EQ(g.exit_status(), 0);

    const std::string lines[] = {
        "",
        "GARVISTO Password Generator Version 2.0 alfa. Compiled on January 11, 1992.",
        "(c) 1992 GARVISTO Works. All rights reserved.",
        "",
        "Please enter a password up to 15 characters long.",
        "NOTE: Password is not echoed. Password is case-sensitive.",
        "",
        "Password:",
        "Re-enter:",
        "Password mis-match. Please Retry.",
        "",
        "Password:",
        "Re-enter:",
        "",
        "Enter DRIVE & PATH ONLY, of 'GARVISTO.VRD'.",
        "Path: " + dir.path(),
    };
    for (int r = 1; r <= 25; ++r) {
        std::string got = g.screen().row_text(r);
        while (!got.empty() && got.back() == ' ') got.pop_back();
        EXPECT_EQ(got, r <= 16 ? lines[r - 1] : "") << "row " << r;
    }
    // Not a byte of either entry reached the terminal, not even unseen.
    EXPECT_EQ(g.output().find("ecret"), std::string::npos);
    EXPECT_EQ(e2e::mode_differences(before, g.modes()), "");

    std::string stored = e2e::file_bytes(dir.password_file());
    std::string want;
    for (char c : std::string("secret")) want += static_cast<char>(substitute_byte(static_cast<unsigned char>(c)));
    EXPECT_EQ(stored, want);
    struct stat st {};
    ASSERT_EQ(::stat(dir.password_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The lock opens on what the generator wrote, and on nothing else.
    e2e::lock_session lock(dir.path());
    ASSERT_TRUE(lock.expect_picture({}, "the lock on the new file"));
    lock.type("Secret\r");
    e2e::lock_picture notice;
    notice.row_10 = e2e::middle_line::invalid_password;
    ASSERT_TRUE(lock.expect_picture(notice, "after the wrong case"));
    lock.type("secret\r");
    ASSERT_TRUE(lock.wait_exit()) << lock.dump();
    EXPECT_EQ(lock.exit_status(), 0);
}

// Another process turns echo on (as stty sane does) in the middle of a hidden
// entry, and keys come at once: the terminal echoes them, at the first entry
// within its line, at the second with an Enter that takes the echo to the
// next line. The generator takes its modes back within moments, what was
// echoed is wiped, and those keys are dropped: each entry goes on with what
// was typed before and after. The keys meet the other modes only when they
// come before the generator's next look at its modes; a run in which the
// machine was too slow for that (nothing echoed) proves nothing and is made
// again.
TEST(GeneratorAtATerminal, AHiddenEntryTakesItsModesBackAndWipesAnEcho) {
    const struct {
        int row;
        const char* prompt;
        const char* echoed;
    } entries[] = {{8, "Password: ", "XYZ"}, {9, "Re-enter: ", "Q\r"}};
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        scratch_dir dir;
        session g({e2e::generator_program()});
        int other = ::open(::ptsname(g.terminal().master()), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        bool echoed = true;
        for (const auto& e : entries) {
            SCOPED_TRACE(e.prompt);
            ASSERT_TRUE(g.wait_until([&] { return g.shows(1, e.row, e.prompt) && g.cursor_at(11, e.row); }))
                << g.dump();
            ASSERT_TRUE(g.wait_modes([](const termios& t) { return !echoes(t); }));
            long long read_before = test_support::bytes_read(g.terminal().pid());
            ASSERT_GE(read_before, 0);
            g.type("ab");
            // Taken in by the generator before the modes change.
            ASSERT_TRUE(g.wait_until([&] { return test_support::bytes_read(g.terminal().pid()) >= read_before + 2; }));
            std::size_t sent_before = g.output().size();
            termios sane{};
            ASSERT_EQ(::tcgetattr(other, &sane), 0);
            sane.c_lflag |= ECHO | ECHOE | ECHOK | ICANON | ISIG | IEXTEN;
            sane.c_iflag |= ICRNL;
            sane.c_oflag |= OPOST | ONLCR;
            ASSERT_EQ(::tcsetattr(other, TCSANOW, &sane), 0);
            g.type(e.echoed);
            if (!g.wait_until([&] { return g.output().find(e.echoed[0], sent_before) != std::string::npos; },
                              1000)) {
                echoed = false;
                break;
            }
            EXPECT_TRUE(g.wait_modes([](const termios& t) { return !echoes(t) && !(t.c_lflag & ICANON); }))
                << "the modes were not taken back";
            EXPECT_TRUE(g.wait_until([&] {
                return g.screen().row_text(e.row).find_first_not_of(' ', 10) == std::string::npos &&
                       g.screen().row_text(e.row + 1).find_first_not_of(' ') == std::string::npos &&
                       g.cursor_at(11, e.row);
            })) << "the echo stays\n"
                << g.dump();
            g.type("cd\r");
        }
        ::close(other);
        if (!echoed) continue;
        ASSERT_TRUE(g.wait_until([&] { return g.shows(1, 12, "Path: "); })) << "the entries differ\n" << g.dump();
        g.type(dir.path() + "\r");
        ASSERT_TRUE(g.wait_exit()) << g.dump();
        EXPECT_EQ(g.exit_status(), 0);
        std::string want;
        for (char c : std::string("abcd")) want += static_cast<char>(substitute_byte(static_cast<unsigned char>(c)));
        EXPECT_EQ(e2e::file_bytes(dir.password_file()), want);
        return;
    }
    FAIL() << "in no run did the keys come before the generator took its modes back";
}

}  // namespace
