// The terminal console, driven over a pseudo-terminal through a small probe
// program: raw mode taken and given back, keys and breaks, the signals that
// must not stop it and those that end it, and sleeping while nothing happens.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/pty_process.h"

namespace {

using test_support::pty_process;

std::string temp_path(const char* stem) {
    std::string path = std::string(::testing::TempDir()) + stem + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ::unlink(path.c_str());
    return path;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct probe {
    std::string log_path;
    pty_process terminal;
    std::string shown;  // everything the probe sent to its terminal

    explicit probe(const char* mode)
        : log_path(temp_path("probe-log-")), terminal({CONSOLE_PROBE, mode, log_path}) {}
    ~probe() { ::unlink(log_path.c_str()); }

    std::string log() { return slurp(log_path); }
    // Waits, with a generous deadline, until the log holds the text.
    bool wait_log(const std::string& text, int timeout_ms = 10000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            shown += terminal.read_some(20);
            if (log().find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Lets time pass while keeping the terminal drained.
    void pass(int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) shown += terminal.read_some(20);
    }
};

bool raw(const termios& t) {
    return !(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) && !(t.c_iflag & (IXON | ICRNL));
}
bool cooked(const termios& t) {
    return (t.c_lflag & (ICANON | ECHO | ISIG)) == (ICANON | ECHO | ISIG) && (t.c_iflag & ICRNL);
}

TEST(PosixConsole, TakesTheTerminalRawAndGivesItBack) {
    probe p("screen");
    ASSERT_TRUE(p.wait_log("ready"));
    EXPECT_TRUE(raw(p.terminal.modes()));
    p.terminal.write("q");
    ASSERT_TRUE(p.terminal.wait_exit(10000));
    p.shown += p.terminal.read_some(50);
    EXPECT_EQ(p.terminal.exit_status(), 0);
    EXPECT_TRUE(cooked(p.terminal.modes()));
    // Default colours and a visible cursor in the terminal's own shape (as
    // xterm's entry gives it back) are the last word.
    const std::string last = "\x1b[0m\x1b[?25h\x1b[2 q";
    ASSERT_GE(p.shown.size(), last.size());
    EXPECT_EQ(p.shown.substr(p.shown.size() - last.size()), last);
}

TEST(PosixConsole, KeysBreaksAndSignalsThatChangeNothing) {
    probe p("screen");
    ASSERT_TRUE(p.wait_log("ready"));
    // Cursor key, Ctrl-C, Ctrl-Z, Ctrl-\, Ctrl-S: one extended key, one
    // break, and three plain bytes; none of them stops or freezes the program.
    p.terminal.write("\x1b[A\x03\x1a\x1c\x13");
    ASSERT_TRUE(p.wait_log("key 19"));
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU, SIGQUIT, SIGPIPE, SIGWINCH}) p.terminal.send_signal(sig);
    p.terminal.send_signal(SIGINT);
    ASSERT_TRUE(p.wait_log("break 2"));
    p.terminal.write("\x1b");  // a lone Escape, known as such only after a pause
    ASSERT_TRUE(p.wait_log("key 27"));
    p.terminal.write("q");
    ASSERT_TRUE(p.terminal.wait_exit(10000));
    EXPECT_EQ(p.terminal.exit_status(), 0);
    // The break is noticed behind the keys that wait, and comes first.
    EXPECT_EQ(p.log(), "ready 0\nbreak 1\nkey 0\nkey 72\nkey 26\nkey 28\nkey 19\nbreak 2\nkey 27\nkey 113\n");
}

TEST(PosixConsole, EndingSignalsAndALostTerminalRestoreAndFail) {
    struct {
        int sig;
        int status;
    } cases[] = {{SIGTERM, 128 + SIGTERM}, {SIGHUP, 128 + SIGHUP}, {0, 128 + SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        probe p("screen");
        ASSERT_TRUE(p.wait_log("ready"));
        if (c.sig != 0) {
            p.terminal.send_signal(c.sig);
        } else {
            p.terminal.close_terminal();
        }
        ASSERT_TRUE(p.terminal.wait_exit(10000));
        EXPECT_EQ(p.terminal.exit_status(), c.status);
        if (c.sig != 0) {
            EXPECT_TRUE(cooked(p.terminal.modes()));
        }
    }
}

TEST(PosixConsole, AnUnreadKeyCostsNoProcessorButBreaksStillCome) {
    probe p("unread");
    ASSERT_TRUE(p.wait_log("ready"));
    p.terminal.write("k");
    p.pass(200);
    long before = test_support::cpu_ms(p.terminal.pid());
    p.pass(1500);
    long used = test_support::cpu_ms(p.terminal.pid()) - before;
    // A program spinning on the question would use the whole 1500 ms.
    EXPECT_LT(used, 300);
    p.terminal.send_signal(SIGINT);
    EXPECT_TRUE(p.wait_log("break 1"));
    p.terminal.write("\x03");
    EXPECT_TRUE(p.wait_log("break 2"));
}

TEST(PosixConsole, AResizeRedrawsEvenAScreenThatStandsStill) {
    probe p("unread");
    ASSERT_TRUE(p.wait_log("ready"));
    p.terminal.write("k");  // nobody reads it: the program only waits now
    p.pass(300);
    p.shown.clear();
    p.terminal.resize(100, 30);
    p.pass(500);
    EXPECT_NE(p.shown.find("\x1b[2J"), std::string::npos);
    EXPECT_NE(p.shown.find("Ready:"), std::string::npos);
}

TEST(PosixConsole, PlainKeysAtATerminalAreNotEchoedButTheLineIs) {
    probe p("plain");
    // Keys typed before the first read meet the terminal's own echo; a user
    // types at the prompt, so wait until the program reads.
    for (int i = 0; i < 1000 && !raw(p.terminal.modes()); ++i) p.pass(10);
    ASSERT_TRUE(raw(p.terminal.modes()));
    p.terminal.write("s\x03");
    p.terminal.write("\x1b[A");
    ASSERT_TRUE(p.wait_log("key 0"));
    p.pass(100);
    EXPECT_EQ(p.shown.find('s'), std::string::npos);
    p.terminal.write("/tmp/some dir\r");
    ASSERT_TRUE(p.wait_log("line"));
    ASSERT_TRUE(p.terminal.wait_exit(10000));
    p.shown += p.terminal.read_some(50);
    EXPECT_EQ(p.log(), "key 115\nkey 3\nkey 0\nline /tmp/some dir\n");
    EXPECT_NE(p.shown.find("Path: /tmp/some dir"), std::string::npos);
    EXPECT_TRUE(cooked(p.terminal.modes()));
}

TEST(PosixConsole, ALineTypedAheadOfItsQuestionIsTakenAndShown) {
    probe p("plain");
    for (int i = 0; i < 1000 && !raw(p.terminal.modes()); ++i) p.pass(10);
    ASSERT_TRUE(raw(p.terminal.modes()));
    // Three keys and the whole line in one burst, before the question comes.
    p.terminal.write("abc/tmp/x\by\r");
    ASSERT_TRUE(p.wait_log("line"));
    ASSERT_TRUE(p.terminal.wait_exit(10000));
    p.shown += p.terminal.read_some(50);
    EXPECT_EQ(p.log(), "key 97\nkey 98\nkey 99\nline /tmp/y\n");
    EXPECT_NE(p.shown.find("Path: /tmp/x\b \by"), std::string::npos);
}

char process_state(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::string::size_type close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A program started on a terminal of its own is alone in an orphaned process
// group, where SIGTSTP never stops it; SIGSTOP does. Meanwhile a shell puts
// its own modes back, and the program must take the terminal again.
TEST(PosixConsole, ContinuedInAHiddenEntryItTakesTheTerminalAgain) {
    probe p("plain");
    for (int i = 0; i < 1000 && !raw(p.terminal.modes()); ++i) p.pass(10);
    ASSERT_TRUE(raw(p.terminal.modes()));
    p.terminal.send_signal(SIGTSTP);  // ignored here, handled without harm
    p.terminal.send_signal(SIGSTOP);
    for (int i = 0; i < 1000 && process_state(p.terminal.pid()) != 'T'; ++i) p.pass(10);
    ASSERT_EQ(process_state(p.terminal.pid()), 'T');
    termios shells = p.terminal.modes();
    shells.c_lflag |= ICANON | ECHO | ISIG;
    shells.c_iflag |= ICRNL;
    ASSERT_EQ(::tcsetattr(p.terminal.master(), TCSANOW, &shells), 0);
    p.terminal.send_signal(SIGCONT);
    for (int i = 0; i < 1000 && !raw(p.terminal.modes()); ++i) p.pass(10);
    EXPECT_TRUE(raw(p.terminal.modes()));
    p.terminal.write("s\r");
    p.terminal.write("t");
    ASSERT_TRUE(p.wait_log("key 116"));
    EXPECT_EQ(p.shown.find('s'), std::string::npos);
    EXPECT_EQ(p.log(), "key 115\nkey 13\nkey 116\n");
}

TEST(PosixConsole, TheTerminalsBackspaceIsEight) {
    for (const char* mode : {"plain", "screen"}) {
        SCOPED_TRACE(mode);
        probe p(mode);
        for (int i = 0; i < 1000 && !raw(p.terminal.modes()); ++i) p.pass(10);
        ASSERT_TRUE(raw(p.terminal.modes()));
        ASSERT_EQ(p.terminal.modes().c_cc[VERASE], 127);  // the pseudo-terminal's own default
        p.terminal.write("\x7f\x08x");
        ASSERT_TRUE(p.wait_log("key 120"));
        EXPECT_NE(p.log().find("key 8\nkey 8\nkey 120\n"), std::string::npos);
    }
}

// Runs the probe in plain mode with standard input from a pipe.
struct piped_run {
    int status = -1;
    std::string out;
    std::string log;
};

piped_run run_piped(const std::string& input) {
    std::string log_path = temp_path("probe-pipe-");
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();  // no terminal at all, as in CI
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::execl(CONSOLE_PROBE, CONSOLE_PROBE, "plain", log_path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    piped_run r;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) r.out.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int ws;
    ::waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.log = slurp(log_path);
    ::unlink(log_path.c_str());
    return r;
}

TEST(PosixConsole, FromAPipeEachByteIsAKey) {
    piped_run r = run_piped("\x03\x1b[C:\\dir\r\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.log, "key 3\nkey 27\nkey 91\nline C:\\dir\n");
    EXPECT_EQ(r.out, "Path: ");
}

TEST(PosixConsole, InputEndingAtAKeyReadEndsOnAFreshLineAndFails) {
    piped_run r = run_piped("ab");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.log, "key 97\nkey 98\n");
    EXPECT_EQ(r.out, "\n");
}

}  // namespace
