// The lock's hold on its terminal from the first moment to the last: the
// keyboard's signals harmless while it is still starting, keys typed before it
// took the terminal dropped, and raw mode taken back when another process
// resets the terminal.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lock_session.h"

namespace {

using e2e::lock_picture;
using e2e::lock_session;
using e2e::scratch_dir;

const char* const PASSWORD = "secret";

bool raw(const termios& t) {
    return !(t.c_lflag & (ICANON | ECHO | ISIG)) && !(t.c_iflag & (IXON | ICRNL));
}

// True once the process waits in open() for a FIFO's writer. Where the
// kernel does not name what a process waits in, the open() alone.
bool wait_opening_fifo(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::WAIT_MS);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream calls(proc + "/syscall");
        long number = -1;
        if (calls >> number && number == SYS_openat) {
            std::ifstream where(proc + "/wchan");
            std::string wait;
            if (!(where >> wait) || wait == "0" || wait == "wait_for_partner") return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The lock's start-up is held still where it reads its terminal's terminfo
// entry: the entry's file is a FIFO nobody writes to. The keyboard's signals
// sent then must neither end nor stop it, Ctrl-C must leave its break notice,
// and the terminal must already be in raw mode.
TEST(TakeOver, KeyboardSignalsDuringStartUpAreHarmless) {
    scratch_dir dir;
    dir.write_password(PASSWORD);
    std::string entries = dir.path() + "/terminfo";
    ASSERT_EQ(::mkdir(entries.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((entries + "/x").c_str(), 0700), 0);
    std::string fifo = entries + "/x/xx-held";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    lock_session s(e2e::command{{"/usr/bin/env", "TERMINFO=" + entries, "TERM=xx-held",
                                 e2e::lock_program(), dir.path()}});
    ASSERT_TRUE(wait_opening_fifo(s.terminal().pid())) << "the lock never read its terminfo entry";
    EXPECT_TRUE(raw(s.modes())) << "still echoing while it starts: "
                                << e2e::mode_differences(e2e::fresh_modes(), s.modes());
    for (int sig : {SIGQUIT, SIGTSTP, SIGINT}) s.send_signal(sig);
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets it go on, if it still waits
    if (writer >= 0) ::close(writer);

    ASSERT_TRUE(s.wait_until([&] { return s.shows(3, 3, "Password:") && s.shows(3, 21, "[CTRL-BRK] ATTEMPT"); }))
        << (s.ended() ? "it ended" : "no break notice") << "\n" << s.dump();
    s.type(std::string(PASSWORD) + "\r");
    ASSERT_TRUE(s.wait_exit()) << s.dump();
    EXPECT_EQ(s.exit_status(), 0);
}

// A password typed at the terminal before the lock takes it (echoed, its
// Enter made a 10 by the terminal) is dropped: it costs no attempt and does
// not become the start of the first entry.
TEST(TakeOver, KeysTypedBeforeTheLockTookTheTerminalAreDropped) {
    scratch_dir dir;
    dir.write_password(PASSWORD);
    std::string go = dir.path() + "/go";
    lock_session s(e2e::command{{"/bin/sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exec \"$1\" \"$2\"",
                                 go, e2e::lock_program(), dir.path()}});
    s.type(std::string(PASSWORD) + "\r");
    ASSERT_TRUE(s.wait_until([&] { return s.shows(1, 1, PASSWORD); })) << "the terminal did not echo\n" << s.dump();
    std::ofstream{go};
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    s.type(std::string(PASSWORD) + "\r");
    ASSERT_TRUE(s.wait_exit()) << "the password did not open it\n" << s.dump();
    EXPECT_EQ(s.exit_status(), 0);
}

// Sleeps until just after the wall clock's next second begins: the lock has
// then had its wake-up of that second and sleeps most of a second more.
void until_just_after_a_second() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long ms = (1000000000L - now.tv_nsec) / 1000000 + 30;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// stty sane from another process, at the prompt and in the lock-out, and
// keys typed at once, before the lock next wakes: the terminal echoes them.
// Raw mode comes back by itself; the whole screen is drawn again, so that
// nothing of the echo stays, and those keys are dropped, as the keys typed
// before the take-over are.
TEST(TakeOver, RawModeComesBackAfterAnotherProcessResetsTheTerminal) {
    for (bool locked_out : {false, true}) {
        SCOPED_TRACE(locked_out ? "in the lock-out" : "at the prompt");
        scratch_dir dir;
        dir.write_password(PASSWORD);
        lock_session s(dir.path());
        if (!s.expect_picture({}, "at the prompt")) continue;
        lock_picture picture;
        if (locked_out) {
            s.type("a\rb\rc\r");
            picture.row_10 = e2e::middle_line::lock_out;
            if (!s.expect_picture(picture, "locked out")) continue;
            s.type("k");  // a key nobody reads: the lock-out sleeps from now on
            ASSERT_TRUE(s.quiet_for(500));
        } else {
            s.type("sec");
        }
        until_just_after_a_second();
        std::string reset = std::string("stty sane < ") + ::ptsname(s.terminal().master());
        ASSERT_EQ(std::system(reset.c_str()), 0);
        s.type("XYZ");
        EXPECT_TRUE(s.wait_modes(raw)) << "left in cooked mode: "
                                       << e2e::mode_differences(e2e::fresh_modes(), s.modes());
        EXPECT_TRUE(s.expect_picture(picture, "after the modes were taken back"));
        if (locked_out) continue;
        s.type("ret\r");
        if (!s.wait_exit()) {
            ADD_FAILURE() << "the password did not open it\n" << s.dump();
            continue;
        }
        EXPECT_EQ(s.exit_status(), 0);
        EXPECT_EQ(s.output().find("ret"), std::string::npos) << "echoed";
    }
}

// tmux homes the cursor before its lock command runs, and over a slow link
// the answer to the lock's cursor query ("ESC [ 1 ; 1 R", which reads as a
// modified F3) may come after the first keys. It is that answer all the
// same, not a key of the entry.
TEST(TakeOver, ALateAnswerToTheCursorQueryIsNoKey) {
    scratch_dir dir;
    dir.write_password(PASSWORD);
    lock_session s(dir.path());
    s.hold_answers(true);
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    s.type("sec");
    s.hold_answers(false);
    ASSERT_NE(s.sent_by_terminal().find("\x1b[1;1R"), std::string::npos) << "the emulator never answered";
    s.type("ret\r");
    ASSERT_TRUE(s.wait_exit()) << "the answer was taken as a key\n" << s.dump();
    EXPECT_EQ(s.exit_status(), 0);
}

// An earlier program left the keypad in application mode and mouse
// reporting on (X10 coordinates, a terminal wider and taller than 161
// cells). Taking the terminal puts them back: a click sends nothing, the
// keypad sends its digits, and they are the password.
TEST(TakeOver, KeypadAndMouseLeftOnByAnEarlierProgramArePutBack) {
    scratch_dir dir;
    dir.write_password("2026");
    lock_session s(dir.path(), {}, 200, 120);
    s.earlier_output("\x1b=\x1b[?1000h");
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    std::string before = s.sent_by_terminal();
    s.click(170, 100);
    EXPECT_EQ(s.sent_by_terminal(), before) << "mouse reporting is still on";
    s.press_keypad("2026");
    EXPECT_EQ(s.sent_by_terminal().substr(before.size()), "2026") << "the keypad is not numeric";
    s.type("\r");
    ASSERT_TRUE(s.wait_exit()) << "the keypad's password did not open it\n" << s.dump();
    EXPECT_EQ(s.exit_status(), 0);
}

// A keypad that stays in application mode all the same (a terminal that
// ignores the request, or a program that sets it again): its digits and its
// Enter are those keys still.
TEST(TakeOver, APasswordOnAKeypadInApplicationModeOpensIt) {
    scratch_dir dir;
    dir.write_password("2026");
    lock_session s(dir.path());
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    s.type("\x1bOr\x1bOp\x1bOr\x1bOv\x1bOM");
    ASSERT_TRUE(s.wait_exit()) << "the keypad's password did not open it\n" << s.dump();
    EXPECT_EQ(s.exit_status(), 0);
}

}  // namespace
