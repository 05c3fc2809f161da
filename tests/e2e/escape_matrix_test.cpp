// Everything a terminal can send and every signal a user can raise, at the
// real lock: each byte 0 to 255 as a key at the prompt and in the lock-out,
// the escape sequences of common terminals whole and in fragments, and the
// signals that must change nothing, that leave the break notice, that redraw,
// and that end the lock. The lock stays up and changes only as its rules say.
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lock_session.h"

namespace {

using e2e::lock_picture;
using e2e::lock_session;
using e2e::middle_line;
using e2e::scratch_dir;

const char* const PASSWORD = "pw";

lock_picture notice_picture(bool break_notice = false) {
    lock_picture p;
    p.row_10 = middle_line::invalid_password;
    p.break_notice = break_notice;
    return p;
}

// The lock-out once a key has been pressed and a break shown: nothing more
// is drawn by itself, and the cursor stays behind the break notice.
lock_picture locked_out_picture() {
    lock_picture p;
    p.row_10 = middle_line::lock_out;
    p.break_notice = true;
    p.cursor_column = 21;
    p.cursor_row = 21;
    return p;
}

// The process's state letter from /proc: 'T' when it is stopped.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string::size_type close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Matrix : ::testing::Test {
    scratch_dir dir;
    void SetUp() override { dir.write_password(PASSWORD); }

    // Three wrong entries, a key and a break: the lock-out as it then stays.
    void lock_out(lock_session& s) {
        s.type("a\r");
        ASSERT_TRUE(s.expect_picture(notice_picture(), "after the first wrong entry"));
        s.type("b\r");
        ASSERT_TRUE(s.expect_picture(notice_picture(), "after the second wrong entry"));
        s.type("c\r");
        lock_picture locked;
        locked.row_10 = middle_line::lock_out;
        ASSERT_TRUE(s.expect_picture(locked, "after the third wrong entry"));
        s.type("k\x03");
        ASSERT_TRUE(s.expect_picture(locked_out_picture(), "after a key and a break in the lock-out"));
    }
};

// ---------------------------------------------------------------------------
// Every byte

class EveryByte : public Matrix, public ::testing::WithParamInterface<int> {};

// The byte, then Enter: one wrong entry (Enter itself, and a line feed, which
// is an Enter too, make two; a break none and its notice), nothing echoed; one more wrong entry is still not the
// lock-out, and the password then opens it. So the byte counted exactly as
// its rules say, and neither ended, stopped nor froze the lock.
TEST_P(EveryByte, AtThePromptIsAKeyOfTheEntryOrABreak) {
    const unsigned char byte = static_cast<unsigned char>(GetParam());
    lock_session s(dir.path());
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    s.type(std::string(1, static_cast<char>(byte)) + "\r");
    lock_picture after = notice_picture(byte == 3);
    ASSERT_TRUE(s.expect_picture(after, "after the byte and Enter"));
    ASSERT_FALSE(s.ended()) << "ended with status " << s.exit_status();
    if (byte != 13 && byte != 10) {
        s.type("x\r");
        ASSERT_TRUE(s.expect_picture(after, "after one more wrong entry"));
    }
    s.type(std::string(PASSWORD) + "\r");
    ASSERT_TRUE(s.wait_exit()) << "the password did not open it\n" << s.dump();
    EXPECT_EQ(s.exit_status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Bytes, EveryByte, ::testing::Range(0, 256), [](const ::testing::TestParamInfo<int>& info) {
    char name[16];
    std::snprintf(name, sizeof name, "byte_0x%02X", info.param);
    return std::string(name);
});

// In the lock-out every byte, and every sequence below, is ignored: the
// screen stays as it is and the lock stays up until a signal from outside.
TEST_F(Matrix, EveryByteInTheLockOutChangesNothing) {
    lock_session s(dir.path());
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    lock_out(s);
    if (HasFatalFailure()) return;
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (int round = 0; round < 4; ++round) s.type(all);
    s.type("\x1b[A\x1b[1;5C\x1bOP\x1b[15~\x1b[200~pasted\x1b[201~\x1b[<0;3;4M\x1b[12;40R\x1b");
    s.type(std::string(PASSWORD) + "\r");
    EXPECT_TRUE(s.quiet_for()) << "the lock-out screen changed\n" << s.dump();
    EXPECT_EQ(e2e::lock_screen_differences(s.screen(), locked_out_picture()), "") << s.dump();
    EXPECT_FALSE(s.wait_exit(0)) << "the lock-out ended with status " << s.exit_status();
    s.send_signal(SIGTERM);
    ASSERT_TRUE(s.wait_exit()) << s.dump();
    EXPECT_EQ(s.exit_status(), 128 + SIGTERM);
}

// ---------------------------------------------------------------------------
// Escape sequences

struct sequence_case {
    const char* name;
    std::vector<std::string> pieces;  // sent with 20 ms between them
    bool pause_after;                 // past the Escape's time, before the password
    bool is_key;                      // a key of the entry (else swallowed whole)
};

void PrintTo(const sequence_case& c, std::ostream* os) { *os << c.name; }

class Sequence : public Matrix, public ::testing::WithParamInterface<sequence_case> {};

// The sequence, then the password: a sequence swallowed whole leaves the
// entry as it was, so the password opens the lock at once; a key makes the
// entry wrong, and the password then opens it at the next attempt.
TEST_P(Sequence, IsOneKeyOrNothing) {
    const sequence_case& c = GetParam();
    lock_session s(dir.path());
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        if (i > 0) pause_ms(20);
        s.type(c.pieces[i]);
    }
    if (c.pause_after) pause_ms(300);
    s.type(std::string(PASSWORD) + "\r");
    if (c.is_key) {
        ASSERT_TRUE(s.expect_picture(notice_picture(), "after the sequence and the password"));
        s.type(std::string(PASSWORD) + "\r");
    }
    ASSERT_TRUE(s.wait_exit()) << "the password did not open it\n" << s.dump();
    EXPECT_EQ(s.exit_status(), 0);
}

std::vector<sequence_case> sequence_cases() {
    std::vector<sequence_case> cases = {
        // Cursor and editing keys, xterm and VT100 forms.
        {"Up", {"\x1b[A"}, false, true},
        {"DownApplication", {"\x1bOB"}, false, true},
        {"RightWithCtrl", {"\x1b[1;5C"}, false, true},
        {"LeftWithShiftAltCtrl", {"\x1b[1;8D"}, false, true},
        {"Home", {"\x1b[H"}, false, true},
        {"EndVt", {"\x1b[4~"}, false, true},
        {"Insert", {"\x1b[2~"}, false, true},
        {"Delete", {"\x1b[3~"}, false, true},
        {"PageUp", {"\x1b[5~"}, false, true},
        {"PageDownWithShift", {"\x1b[6;2~"}, false, true},
        {"ShiftTab", {"\x1b[Z"}, false, true},
        // The keypad in application mode.
        {"KeypadDigitApplication", {"\x1bOq"}, false, true},
        {"KeypadMinusApplication", {"\x1bOm"}, false, true},
        // Function keys: VT100, xterm, the Linux console.
        {"F1Vt100", {"\x1bOP"}, false, true},
        {"F4WithShift", {"\x1b[1;2S"}, false, true},
        {"F5", {"\x1b[15~"}, false, true},
        {"F12", {"\x1b[24~"}, false, true},
        {"F1LinuxConsole", {"\x1b[[A"}, false, true},
        {"F5LinuxConsole", {"\x1b[[E"}, false, true},
        // What a terminal sends of its own accord, or for a key we do not know.
        {"CursorPositionReport", {"\x1b[12;40R"}, false, false},
        {"DeviceAttributes", {"\x1b[?1;2c"}, false, false},
        {"FocusIn", {"\x1b[I"}, false, false},
        {"FocusOut", {"\x1b[O"}, false, false},
        {"PasteStart", {"\x1b[200~"}, false, false},
        {"PasteEnd", {"\x1b[201~"}, false, false},
        {"MouseSgr", {"\x1b[<0;10;5M"}, false, false},
        {"MouseSgrRelease", {"\x1b[<0;10;5m"}, false, false},
        {"MouseX10", {"\x1b[M !!"}, false, false},
        {"MouseX10Wheel", {"\x1b[Ma\xa1\xa1"}, false, false},
        {"MouseX10InPieces", {"\x1b[M", " !", "!"}, false, false},
        // Beyond column 161 an X10 coordinate looks like a UTF-8 lead byte.
        {"MouseX10FarRightAndDown", {"\x1b[M \xca\x84\x1b[M#\xca\x84"}, false, false},
        {"MouseUrxvt", {"\x1b[32;10;5M"}, false, false},
        {"UnknownTilde", {"\x1b[99~"}, false, false},
        {"OverlongSequence", {"\x1b[" + std::string(100, '1') + "~"}, false, false},
        // Sequences that arrive in pieces are still one key.
        {"F5InPieces", {"\x1b", "[1", "5~"}, false, true},
        {"UpInPieces", {"\x1b", "[", "A"}, false, true},
        {"Vt100F2InPieces", {"\x1bO", "Q"}, false, true},
        // Fragments whose time runs out: a lone Escape is a key, and "ESC O"
        // Alt-O (with a capital); a sequence begun and never finished is
        // dropped.
        {"LoneEscape", {"\x1b"}, true, true},
        {"EscapeBracket", {"\x1b["}, true, false},
        {"EscapeBracketDigit", {"\x1b[1"}, true, false},
        {"EscapeBracketParameters", {"\x1b[1;"}, true, false},
        {"AltCapitalO", {"\x1bO"}, true, true},
        {"EscapeBracketBracket", {"\x1b[["}, true, false},
        // An Escape with a letter or a digit is Alt with that key; one that
        // starts no sequence is a key, and so is what follows.
        {"AltLetter", {"\x1bx"}, false, true},
        {"AltDigit", {"\x1b" "7"}, false, true},
        {"OperatingSystemCommand", {"\x1b]0;title\x07"}, false, true},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sequences, Sequence, ::testing::ValuesIn(sequence_cases()),
                         [](const ::testing::TestParamInfo<sequence_case>& info) { return std::string(info.param.name); });

// Terminals that send Enter as CR LF or CR NUL: after a wrong entry the
// password, sent the same way, opens the lock at once.
TEST_F(Matrix, EnterAsCrLfOrCrNulIsOneEnter) {
    for (const std::string& enter : {std::string("\r\n"), std::string("\r\0", 2)}) {
        SCOPED_TRACE(enter[1] == '\n' ? "CR LF" : "CR NUL");
        lock_session s(dir.path());
        ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
        s.type("x" + enter);
        ASSERT_TRUE(s.expect_picture(notice_picture(), "after a wrong entry"));
        s.type(PASSWORD + enter);
        ASSERT_TRUE(s.wait_exit()) << "the password did not open it\n" << s.dump();
        EXPECT_EQ(s.exit_status(), 0);
    }
}

// Alt with a letter or a digit is the PC's extended key, 0 and its scan code,
// and like every extended key it ends the entry as its text: after the
// password it leaves the password, before it an empty entry. The DOS suite
// types the same keys at the DOS lock. An Escape that comes apart from the
// letter is a key of its own, and so is the letter.
TEST_F(Matrix, AltKeysEndTheEntryAsOnThePC) {
    const struct {
        const char* name;
        std::vector<std::string> pieces;  // sent 300 ms apart, past the Escape's time
        bool opens;
    } cases[] = {
        {"Alt-X after the password", {"pw\x1bxzz\r"}, true},
        {"Alt-Shift-X after the password", {"pw\x1bXzz\r"}, true},
        {"Alt-7 after the password", {"pw\x1b" "7\r"}, true},
        {"Alt-Shift-O after the password", {"pw\x1bO", "\r"}, true},
        {"Alt-Q before the password", {"\x1bqpw\r"}, false},
        {"Escape, then apart from it a letter", {"pw\x1b", "x\r"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lock_session s(dir.path());
        ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) pause_ms(300);
            s.type(c.pieces[i]);
        }
        if (!c.opens) {
            ASSERT_TRUE(s.expect_picture(notice_picture(), "after the keys"));
            s.type(std::string(PASSWORD) + "\r");
        }
        ASSERT_TRUE(s.wait_exit()) << "the password did not open it\n" << s.dump();
        EXPECT_EQ(s.exit_status(), 0);
    }
}

// ---------------------------------------------------------------------------
// Signals

class Harmless : public Matrix, public ::testing::WithParamInterface<int> {};

// At the prompt, halfway through the password: the signal changes nothing,
// the lock is not stopped, the clock runs on, and the entry goes on to open
// it. In the lock-out too it changes nothing.
TEST_P(Harmless, SignalChangesNothing) {
    const int sig = GetParam();
    {
        lock_session s(dir.path());
        ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
        s.type("p");
        s.send_signal(sig);
        ASSERT_TRUE(s.wait_for_tick()) << "the clock stands still\n" << s.dump();
        EXPECT_NE(process_state(s.terminal().pid()), 'T') << "stopped";
        ASSERT_TRUE(s.expect_picture({}, "after the signal"));
        s.type("w\r");
        ASSERT_TRUE(s.wait_exit()) << "the entry did not go on\n" << s.dump();
        EXPECT_EQ(s.exit_status(), 0);
    }
    {
        lock_session s(dir.path());
        ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
        lock_out(s);
        if (HasFatalFailure()) return;
        s.send_signal(sig);
        if (sig == SIGWINCH) {
            // A resize redraws the screen as it stands.
            ASSERT_TRUE(s.expect_picture(locked_out_picture(), "after SIGWINCH in the lock-out"));
        } else {
            EXPECT_TRUE(s.quiet_for()) << s.dump();
        }
        EXPECT_NE(process_state(s.terminal().pid()), 'T') << "stopped";
        EXPECT_EQ(e2e::lock_screen_differences(s.screen(), locked_out_picture()), "") << s.dump();
        EXPECT_FALSE(s.wait_exit(0)) << "ended with status " << s.exit_status();
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, Harmless,
                         ::testing::Values(SIGTSTP, SIGTTIN, SIGTTOU, SIGQUIT, SIGWINCH, SIGPIPE),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

// SIGINT is a break: its notice, and the entry goes on; in the lock-out too.
TEST_F(Matrix, SigintLeavesTheBreakNotice) {
    lock_session s(dir.path());
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    s.type("x\r");
    ASSERT_TRUE(s.expect_picture(notice_picture(), "after a wrong entry"));
    s.send_signal(SIGINT);
    ASSERT_TRUE(s.expect_picture(notice_picture(true), "after SIGINT under the notice"));
    s.type(std::string(PASSWORD) + "\r");
    ASSERT_TRUE(s.wait_exit()) << s.dump();
    EXPECT_EQ(s.exit_status(), 0);
}

// Stopped from outside and continued, the lock draws its whole screen
// afresh, since the terminal may have been written over meanwhile, and the
// entry goes on.
TEST_F(Matrix, StopAndContinueRedrawInFull) {
    lock_session s(dir.path());
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    s.type("p");
    s.send_signal(SIGSTOP);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process_state(s.terminal().pid()) != 'T' && std::chrono::steady_clock::now() < until) pause_ms(5);
    ASSERT_EQ(process_state(s.terminal().pid()), 'T');
    s.pump(100);
    std::size_t before = s.output().size();
    s.send_signal(SIGCONT);
    ASSERT_TRUE(s.wait_until([&] {
        return s.output().find("GARVISTO v2.0a", before) != std::string::npos &&
               s.output().find("BETA VERSION", before) != std::string::npos;
    })) << "no full redraw after SIGCONT";
    ASSERT_TRUE(s.expect_picture({}, "after SIGCONT"));
    s.type("w\r");
    ASSERT_TRUE(s.wait_exit()) << s.dump();
    EXPECT_EQ(s.exit_status(), 0);
}

// ---------------------------------------------------------------------------
// The ends

enum class where { prompt, notice, lock_out };
enum class how { sigterm, sighup, terminal_closed };

struct end_case {
    where at;
    how by;
};

void PrintTo(const end_case& c, std::ostream* os) { *os << static_cast<int>(c.at) << "," << static_cast<int>(c.by); }

class Ending : public Matrix, public ::testing::WithParamInterface<end_case> {};

// In each state, SIGTERM, SIGHUP and the loss of the terminal end the lock
// with a non-zero status and the terminal given back; the process is gone,
// not left behind spinning.
TEST_P(Ending, EndsNonZeroWithTheTerminalGivenBack) {
    const end_case& c = GetParam();
    lock_session s(dir.path());
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    if (c.at == where::prompt) s.type("p");
    if (c.at == where::notice) {
        s.type("x\r");
        ASSERT_TRUE(s.expect_picture(notice_picture(), "after a wrong entry"));
    }
    if (c.at == where::lock_out) {
        lock_out(s);
        if (HasFatalFailure()) return;
    }
    switch (c.by) {
        case how::sigterm: s.send_signal(SIGTERM); break;
        case how::sighup: s.send_signal(SIGHUP); break;
        case how::terminal_closed: s.terminal().close_terminal(); break;
    }
    ASSERT_TRUE(s.wait_exit()) << "still running\n" << s.dump();
    EXPECT_EQ(s.exit_status(), c.by == how::sigterm ? 128 + SIGTERM : 128 + SIGHUP);
    if (c.by != how::terminal_closed) {
        EXPECT_EQ(e2e::mode_differences(e2e::fresh_modes(), s.modes()), "");
        EXPECT_TRUE(s.screen().cursor_visible());
        EXPECT_TRUE(s.pen_is_plain());
    }
}

std::string end_case_name(const ::testing::TestParamInfo<end_case>& info) {
    static const char* const at[] = {"Prompt", "Notice", "LockOut"};
    static const char* const by[] = {"Sigterm", "Sighup", "TerminalClosed"};
    return std::string(at[static_cast<int>(info.param.at)]) + by[static_cast<int>(info.param.by)];
}

INSTANTIATE_TEST_SUITE_P(
    States, Ending,
    ::testing::Values(end_case{where::prompt, how::sigterm}, end_case{where::prompt, how::sighup},
                      end_case{where::prompt, how::terminal_closed}, end_case{where::notice, how::sigterm},
                      end_case{where::notice, how::sighup}, end_case{where::notice, how::terminal_closed},
                      end_case{where::lock_out, how::sigterm}, end_case{where::lock_out, how::sighup},
                      end_case{where::lock_out, how::terminal_closed}),
    end_case_name);

}  // namespace
