// The lock of tmux and GNU screen set up as the README says, with garvhold as
// their lock command, each a real server with a client on a terminal of its
// own: only the right password gives the session back. No password file,
// the lock-out, a killed lock and the prefix key typed while locked never do.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lock_session.h"

namespace {

using e2e::descendant;
using e2e::descendants;
using e2e::lock_picture;
using e2e::lock_session;
using e2e::middle_line;
using e2e::scratch_dir;

const char* const PASSWORD = "secret";
const char* const MARKER = "PANE-42";  // shown in the session, as echo's output only
const char* const BEFORE = "BEFORE-MULTIPLEXER";  // the client terminal's own, before the multiplexer

bool on_path(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

using test_support::output_of;

struct multiplexer {
    const char* name;
    std::string lock_keys;  // typed at the client to lock it
};

void PrintTo(const multiplexer& m, std::ostream* os) { *os << m.name; }

// One multiplexer's server and attached client, in a home of its own with the
// README's configuration: garvhold installed in ~/.local/bin and named by its
// full path (not on PATH, so that a bare name would fail open), garvisto
// beside it. The client's terminal shows lines of its own before the
// multiplexer starts.
class attached {
public:
    // under_shell: the multiplexer runs under a shell that leads the
    // terminal's session, as when it is started from a login shell.
    attached(const multiplexer& m, bool with_password, bool under_shell = false) : m_(m) {
        ::mkdir(home_.path().c_str(), 0700);
        ::mkdir(password_dir().c_str(), 0700);
        if (with_password) write_password();
        for (const char* sub : {"/.local", "/.local/bin"}) ::mkdir((home_.path() + sub).c_str(), 0700);
        std::string holder = home_.path() + "/.local/bin/garvhold";
        if (::symlink(e2e::holder_program(), holder.c_str()) != 0) ADD_FAILURE() << "cannot link " << holder;
        std::string env = "HOME=" + home_.path();
        std::string path = std::string("PATH=") + std::getenv("PATH");
        // On every row: what a lock writes from the top does not hide it all.
        const std::string before = "printf '" + std::string(BEFORE) + "\\n%.0s' $(seq 24); ";
        if (std::string(m.name) == "tmux") {
            std::ofstream(home_.path() + "/.tmux.conf") << "set -g lock-command ~/.local/bin/garvhold\n"
                                                        << "set -g lock-after-time 600\n"
                                                        << "bind-key X lock-session\n";
            // Unless under_shell, tmux stays the terminal's session leader.
            argv_ = {"/bin/sh", "-c", before + (under_shell ? "\"$@\"; exit $?" : "exec \"$@\""), "sh",
                     "/usr/bin/env", env, path, "SHELL=/bin/sh",
                     "tmux", "-S", socket(), "-f", home_.path() + "/.tmux.conf", "new-session"};
        } else {
            ::mkdir((home_.path() + "/screens").c_str(), 0700);
            std::ofstream(home_.path() + "/.screenrc") << "idle 600 lockscreen\n";
            // Hung up, screen's client sends its parent a hang-up too: a shell
            // of its own takes it.
            argv_ = {"/bin/sh", "-c", before + "\"$@\"; exit $?", "sh",
                     "/usr/bin/env", env, path, "SHELL=/bin/sh", "SCREENDIR=" + home_.path() + "/screens",
                     "LOCKPRG=" + holder, "screen", "-c", home_.path() + "/.screenrc", "-S", "garv"};
        }
    }

    std::vector<std::string> argv() const { return argv_; }
    std::string password_dir() const { return home_.path() + "/.garvisto"; }
    void write_password() const { e2e::write_password_file(password_dir(), PASSWORD); }
    std::string socket() const { return home_.path() + "/tmux.sock"; }

    // The session's windows, as its server lists them: their numbers.
    std::string windows() const {
        if (std::string(m_.name) == "tmux")
            return output_of("tmux -S '" + socket() + "' list-windows -F '#{window_index}' | tr '\\n' ' '");
        // screen marks the current window, which a locked display has none of.
        return output_of("SCREENDIR='" + home_.path() + "/screens' screen -S garv -Q windows '%n '");
    }

    // tmux's attached clients, a line each.
    std::string clients() const { return output_of("tmux -S '" + socket() + "' list-clients 2>&1"); }

    // screen's list of sessions.
    std::string list() const { return output_of("SCREENDIR='" + home_.path() + "/screens' screen -ls"); }

    void quit() const {
        if (std::string(m_.name) == "tmux")
            output_of("tmux -S '" + socket() + "' kill-server 2>&1");
        else
            output_of("SCREENDIR='" + home_.path() + "/screens' screen -S garv -X quit 2>&1");
    }

private:
    multiplexer m_;
    scratch_dir home_;
    std::vector<std::string> argv_;
};

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool anywhere(const lock_session& s, const std::string& text) {
    for (int r = 1; r <= s.screen().rows(); ++r)
        if (s.screen().row_text(r).find(text) != std::string::npos) return true;
    return false;
}

// Ends what a test left: the lock and everything the client started, then
// the server. Made after the session, so it goes first, the client alive.
class left_behind {
public:
    left_behind(attached& a, lock_session& s) : a_(a), s_(s) {}
    ~left_behind() {
        for (const auto& p : descendants(s_.terminal().pid())) ::kill(p.pid, SIGKILL);
        a_.quit();
    }

private:
    attached& a_;
    lock_session& s_;
};

// A server and its client, and what ends them.
struct client {
    attached a;
    lock_session s;
    left_behind cleanup{a, s};
    client(const multiplexer& m, bool with_password, bool under_shell = false)
        : a(m, with_password, under_shell), s(e2e::command{a.argv()}) {}
};

class MultiplexerLock : public ::testing::TestWithParam<multiplexer> {
protected:
    void SetUp() override {
        if (!on_path(GetParam().name)) GTEST_SKIP() << GetParam().name << " is not installed";
    }

    // Starts the session, shows the marker in it and locks it.
    void start_and_lock(client& c) {
        attached& a = c.a;
        lock_session& s = c.s;
        ASSERT_TRUE(s.wait_until([&] { return anywhere(s, "#") || anywhere(s, "$"); })) << s.dump();
        s.type("echo PANE-$((6*7))\r");
        ASSERT_TRUE(s.wait_until([&] { return anywhere(s, MARKER); })) << s.dump();
        windows_ = a.windows();
        s.type(GetParam().lock_keys);
        ASSERT_TRUE(s.wait_until([&] { return !anywhere(s, MARKER); })) << "not locked\n" << s.dump();
    }

    // Neither the session nor a new window of it is there.
    void expect_still_locked(attached& a, lock_session& s, const char* when) {
        SCOPED_TRACE(when);
        EXPECT_FALSE(s.ended());
        EXPECT_FALSE(anywhere(s, MARKER)) << s.dump();
        EXPECT_EQ(a.windows(), windows_);
    }

    // Between runs of the lock the holder's own cleared screen is up: nothing
    // of what the client's terminal showed before the multiplexer.
    void expect_nothing_from_before(lock_session& s, const char* when) {
        SCOPED_TRACE(when);
        s.quiet_for(200);
        EXPECT_FALSE(anywhere(s, BEFORE)) << s.dump();
        EXPECT_FALSE(anywhere(s, MARKER)) << s.dump();
    }

    void expect_given_back(attached& a, lock_session& s) {
        EXPECT_TRUE(s.wait_until([&] { return anywhere(s, MARKER); })) << "not given back\n" << s.dump();
        EXPECT_EQ(a.windows(), windows_);
    }

    std::string windows_;
};

// Typed while locked: the prefix key with the keys for a new window and for
// detaching, in either multiplexer's prefix.
const std::string PREFIX_KEYS = "\x02" "c" "\x02" "d" "\x01" "c" "\x01" "d";

TEST_P(MultiplexerLock, OnlyTheRightPasswordGivesTheSessionBack) {
    client c(GetParam(), true);
    attached& a = c.a;
    lock_session& s = c.s;
    start_and_lock(c);
    ASSERT_TRUE(s.expect_picture({}, "locked"));

    s.type(PREFIX_KEYS + "\r");  // a wrong entry, nothing more
    lock_picture notice;
    notice.row_10 = middle_line::invalid_password;
    ASSERT_TRUE(s.expect_picture(notice, "after the prefix keys"));
    expect_still_locked(a, s, "after the prefix keys");

    s.type("one\rtwo\r");
    lock_picture locked;
    locked.row_10 = middle_line::lock_out;
    ASSERT_TRUE(s.expect_picture(locked, "in the lock-out"));
    // A break after the keys shows once they have all been taken in.
    s.type(PREFIX_KEYS + PASSWORD + "\r\x03");
    locked.break_notice = true;
    locked.cursor_column = 21;
    locked.cursor_row = 21;
    ASSERT_TRUE(s.expect_picture(locked, "after keys in the lock-out"));
    expect_still_locked(a, s, "in the lock-out");

    // The lock killed from elsewhere starts again, with its attempts afresh.
    pid_t lock = descendant(s.terminal().pid(), "garvisto");
    ASSERT_GT(lock, 0);
    ::kill(lock, SIGTERM);
    ASSERT_TRUE(s.wait_until([&] { return descendant(s.terminal().pid(), "garvisto") != lock; }));
    expect_nothing_from_before(s, "while garvhold pauses after the killed lock");
    ASSERT_TRUE(s.wait_until([&] { return descendant(s.terminal().pid(), "garvisto") > 0 &&
                                          descendant(s.terminal().pid(), "garvisto") != lock; }));
    ASSERT_TRUE(s.expect_picture({}, "locked again"));
    expect_still_locked(a, s, "after the lock was killed");

    s.type(std::string(PASSWORD) + "\r");
    expect_given_back(a, s);
}

TEST_P(MultiplexerLock, WithoutAPasswordFileItStaysLocked) {
    client c(GetParam(), false);
    attached& a = c.a;
    lock_session& s = c.s;
    start_and_lock(c);
    ASSERT_TRUE(s.wait_until([&] { return anywhere(s, "    " + a.password_dir() + "/GARVISTO.VRD"); })) << s.dump();
    expect_nothing_from_before(s, "under the message");
    s.type(PREFIX_KEYS + "\r");  // Enter tries again: still no file
    ASSERT_TRUE(s.wait_until([&] { return count(s.output(), "This terminal stays locked.") == 2; })) << s.dump();
    expect_still_locked(a, s, "without a password file");

    a.write_password();
    s.type("\r");
    ASSERT_TRUE(s.expect_picture({}, "locked once the file is there"));
    s.type(std::string(PASSWORD) + "\r");
    expect_given_back(a, s);
}

TEST_P(MultiplexerLock, AHangUpLeavesItLocked) {
    client c(GetParam(), true);
    attached& a = c.a;
    lock_session& s = c.s;
    start_and_lock(c);
    ASSERT_TRUE(s.expect_picture({}, "locked"));
    s.terminal().close_terminal();
    if (std::string(GetParam().name) == "tmux") {
        // The client waits for its lock command to end, to unlock: garvhold
        // waits for good instead, the client with it, and starts no lock
        // again and again on a terminal that is gone.
        auto waits = [&] {
            return descendant(s.terminal().pid(), "garvhold") > 0 && descendant(s.terminal().pid(), "garvisto") < 0;
        };
        EXPECT_TRUE(s.wait_until(waits)) << "garvhold does not wait";
        for (int i = 0; i < 30; ++i) {
            ::usleep(100000);
            ASSERT_TRUE(waits()) << "garvhold ended or ran the lock again";
        }
        EXPECT_FALSE(s.terminal().wait_exit(0)) << "the client was given the session back and ended";
    } else {
        // The client ends by itself, and the session is left detached.
        EXPECT_TRUE(s.wait_until([&] { return a.list().find("(Detached)") != std::string::npos; })) << a.list();
    }
}

// Under a shell that leads the terminal's session, the hang-up ends that
// shell and then the tmux client with it, locked or not: the session is left
// detached, as screen leaves it.
TEST(MultiplexerHangUp, UnderALoginShellTheTmuxClientEndsAndLeavesTheSessionDetached) {
    if (!on_path("tmux")) GTEST_SKIP() << "tmux is not installed";
    // Whoever takes over what the client leaves reaps it when it likes (a
    // container's first process may never): here the test takes it over, and
    // reaps it only at the end.
    struct adopter {
        adopter() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
        ~adopter() {
            ::prctl(PR_SET_CHILD_SUBREAPER, 0);
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
    } adopted;
    const multiplexer tmux{"tmux", "\x02X"};
    client c(tmux, true, true);
    attached& a = c.a;
    lock_session& s = c.s;
    ASSERT_TRUE(s.wait_until([&] { return anywhere(s, "#") || anywhere(s, "$"); })) << s.dump();
    std::string windows = a.windows();
    s.type(tmux.lock_keys);
    ASSERT_TRUE(s.expect_picture({}, "locked"));
    ASSERT_NE(a.clients(), "");
    pid_t holder = descendant(s.terminal().pid(), "garvhold");
    ASSERT_GT(holder, 0);
    s.terminal().close_terminal();
    EXPECT_TRUE(s.wait_until([&] { return a.clients().empty() && descendant(s.terminal().pid(), "tmux") < 0; }))
        << a.clients();
    EXPECT_EQ(a.windows(), windows) << "the session is gone";
    // With its client gone nobody is left to give anything back to: garvhold
    // ends too, rather than linger. Ended, it may wait a while to be reaped
    // by whoever took it over.
    EXPECT_TRUE(s.wait_until([&] { return !e2e::running(holder); })) << "garvhold is still there";
}

INSTANTIATE_TEST_SUITE_P(Multiplexers, MultiplexerLock,
                         ::testing::Values(multiplexer{"tmux", "\x02X"}, multiplexer{"screen", "\x01x"}),
                         [](const ::testing::TestParamInfo<multiplexer>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The lock run straight in a tmux pane: tmux pushes a cleared screen into the
// pane's history (scroll-on-clear), where copy mode would show it; drawn on
// the alternate screen, the lock leaves that history as it was.
TEST(PaneHistory, TextShownBeforeTheLockStaysOutOfThePaneHistory) {
    if (!on_path("tmux")) GTEST_SKIP() << "tmux is not installed";
    scratch_dir home;
    scratch_dir dir;
    dir.write_password(PASSWORD);
    const std::string tmux = "tmux -S '" + home.path() + "/tmux.sock' -f /dev/null ";
    // cat keeps the pane open after the lock.
    output_of(tmux + "new-session -d -x 80 -y 25 \"printf '%s\\n' " + MARKER + "; '" + e2e::lock_program() + "' '" +
              dir.path() + "'; exec cat\"");
    struct stop_server {
        std::string tmux;
        ~stop_server() { output_of(tmux + "kill-server 2>&1"); }
    } stop{tmux};
    // Everything the pane holds, its history included.
    auto pane = [&] { return output_of(tmux + "capture-pane -p -S - 2>&1"); };
    std::string shown;
    for (int i = 0; i < e2e::WAIT_MS / 50 && shown.find("Password:") == std::string::npos; ++i) {
        ::usleep(50000);
        shown = pane();
    }
    ASSERT_NE(shown.find("Password:"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(MARKER), std::string::npos) << shown;

    output_of(tmux + "send-keys " + PASSWORD + " Enter");
    for (int i = 0; i < e2e::WAIT_MS / 50 && shown.find(MARKER) == std::string::npos; ++i) {
        ::usleep(50000);
        shown = pane();
    }
    EXPECT_NE(shown.find(MARKER), std::string::npos) << "not back after the lock\n" << shown;
}


// The keypad typed into a tmux pane: the lock sets the keypad to numeric mode
// (a program before it may have left it in application mode), where tmux
// sends the keypad's Enter as a line feed. That is an Enter, so the password
// typed on the keypad opens the lock.
TEST(PaneKeypad, ThePasswordTypedOnTheKeypadOpensTheLock) {
    if (!on_path("tmux")) GTEST_SKIP() << "tmux is not installed";
    scratch_dir home;
    scratch_dir dir;
    dir.write_password("1234");
    const std::string tmux = "tmux -S '" + home.path() + "/tmux.sock' -f /dev/null ";
    // cat keeps the pane open after the lock.
    output_of(tmux + "new-session -d -x 80 -y 25 \"printf '\\033='; '" + e2e::lock_program() + "' '" + dir.path() +
              "'; echo lock-status-$?; exec cat\"");
    struct stop_server {
        std::string tmux;
        ~stop_server() { output_of(tmux + "kill-server 2>&1"); }
    } stop{tmux};
    auto pane_shows = [&](const std::string& text) {
        for (int i = 0; i < e2e::WAIT_MS / 50; ++i) {
            if (output_of(tmux + "capture-pane -p 2>&1").find(text) != std::string::npos) return true;
            ::usleep(50000);
        }
        return false;
    };
    ASSERT_TRUE(pane_shows("Password:")) << output_of(tmux + "capture-pane -p 2>&1");
    output_of(tmux + "send-keys KP1 KP2 KP3 KP4 KPEnter");
    EXPECT_TRUE(pane_shows("lock-status-0")) << "the keypad's password did not open it\n"
                                             << output_of(tmux + "capture-pane -p 2>&1");
}

}  // namespace

namespace {

struct pane_case {
    const char* multiplexer;
    const char* term;  // what the lock's environment says of its terminal
};

void PrintTo(const pane_case& c, std::ostream* os) { *os << c.multiplexer << " " << c.term; }

// The lock run straight in a pane of a real tmux or GNU screen, whatever TERM
// its environment names, read back through a terminal emulator on the
// terminal of a client attached to it: what the client shows is the lock
// screen, frames and colours whole, and it stays so as the clock ticks.
class PaneDrawing : public ::testing::TestWithParam<pane_case> {};

TEST_P(PaneDrawing, TheLockScreenIsWholeWhateverTermThePaneNames) {
    const pane_case& c = GetParam();
    if (!on_path(c.multiplexer)) GTEST_SKIP() << c.multiplexer << " is not installed";
    scratch_dir home;
    scratch_dir dir;
    dir.write_password(PASSWORD);
    // cat keeps the pane open after the lock.
    const std::string lock = "env TERM=" + std::string(c.term) + " '" + e2e::lock_program() + "' '" + dir.path() +
                             "'; exec cat";
    const std::string socket = home.path() + "/tmux.sock";
    const std::string screens = home.path() + "/screens";
    std::vector<std::string> argv;
    // The client's own terminal is one of 16 colours and more, so that the
    // multiplexer passes bright colours on as such; a multiplexer the tests
    // run in is not this one's.
    if (std::string(c.multiplexer) == "tmux") {
        std::ofstream(home.path() + "/tmux.conf") << "set -g status off\n";
        argv = {"/usr/bin/env", "-u", "TMUX", "-u", "STY", "TERM=xterm-256color", "tmux", "-S", socket, "-f",
                home.path() + "/tmux.conf", "new-session", lock};
    } else {
        ::mkdir(screens.c_str(), 0700);
        std::ofstream(home.path() + "/screenrc") << "startup_message off\n";
        argv = {"/usr/bin/env", "-u", "TMUX", "-u", "STY", "TERM=xterm-256color", "SCREENDIR=" + screens,
                "screen", "-U", "-c", home.path() + "/screenrc", "-S", "garv", "/bin/sh", "-c", lock};
    }
    struct stop_server {
        std::string command;
        ~stop_server() { output_of(command); }
    } stop{std::string(c.multiplexer) == "tmux" ? "tmux -S '" + socket + "' kill-server 2>&1"
                                                : "SCREENDIR='" + screens + "' screen -S garv -X quit 2>&1"};
    lock_session s(e2e::command{argv});
    ASSERT_TRUE(s.expect_picture({}, "in the pane"));
    ASSERT_TRUE(s.wait_for_tick());
    ASSERT_TRUE(s.wait_for_tick());
    ASSERT_TRUE(s.expect_picture({}, "after two ticks"));
    EXPECT_EQ(e2e::clock_differences(s.screen()), "");
    s.type(std::string(PASSWORD) + "\r");
    EXPECT_TRUE(s.wait_until([&] { return !anywhere(s, "Password:"); })) << "the lock did not end\n" << s.dump();
}

std::vector<pane_case> every_pane() {
    std::vector<pane_case> all;
    for (const char* m : {"tmux", "screen"})
        for (const char* t : {"xterm", "xterm-256color", "screen-256color", "tmux-256color", "linux", "vt100"})
            all.push_back({m, t});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Panes, PaneDrawing, ::testing::ValuesIn(every_pane()),
                         [](const ::testing::TestParamInfo<pane_case>& info) {
                             std::string name = std::string(info.param.multiplexer) + "_" + info.param.term;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

}  // namespace
