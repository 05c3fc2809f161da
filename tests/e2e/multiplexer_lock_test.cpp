// The lock of tmux and GNU screen set up as the README says, with garvhold as
// their lock command, each a real server with a client on a terminal of its
// own: only the right password gives the session back. No password file,
// the lock-out, a killed lock and the prefix key typed while locked never do.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/password_file.h"
#include "lock_session.h"

namespace {

using e2e::lock_picture;
using e2e::lock_session;
using e2e::middle_line;
using e2e::scratch_dir;

const char* const PASSWORD = "secret";
const char* const MARKER = "PANE-42";  // shown in the session, as echo's output only

std::string program_dir() {
    std::string lock = e2e::lock_program();
    return lock.substr(0, lock.rfind('/'));
}

bool on_path(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// What a shell command prints.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[256];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

struct process {
    pid_t pid;
    std::string name;     // as the kernel has it
    std::string command;  // the arguments, joined by spaces
};

// Every process below root: its children, theirs, and so on.
std::vector<process> descendants(pid_t root) {
    std::vector<process> found;
    std::vector<pid_t> parents = {root};
    for (std::size_t i = 0; i < parents.size(); ++i) {
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) break;
        while (dirent* d = ::readdir(proc)) {
            pid_t pid = std::atoi(d->d_name);
            if (pid <= 0) continue;
            std::string base = "/proc/" + std::to_string(pid);
            std::ifstream stat(base + "/stat");
            std::string line;
            std::getline(stat, line);
            std::size_t open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            char state;
            int ppid = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parents[i]) continue;
            std::ifstream cmdline(base + "/cmdline");
            std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
            for (char& c : command)
                if (c == '\0') c = ' ';
            found.push_back({pid, line.substr(open + 1, close - open - 1), command});
            parents.push_back(pid);
        }
        ::closedir(proc);
    }
    return found;
}

pid_t descendant(pid_t root, const std::string& name) {
    for (const auto& p : descendants(root))
        if (p.name == name) return p.pid;
    return -1;
}

struct multiplexer {
    const char* name;
    std::string lock_keys;  // typed at the client to lock it
};

void PrintTo(const multiplexer& m, std::ostream* os) { *os << m.name; }

// One multiplexer's server and attached client, in a home of its own with the
// README's configuration; garvhold and garvisto on PATH as installed.
class attached {
public:
    attached(const multiplexer& m, bool with_password) : m_(m) {
        ::mkdir(home_.path().c_str(), 0700);
        ::mkdir(password_dir().c_str(), 0700);
        if (with_password) write_password();
        std::string env = "HOME=" + home_.path();
        std::string path = "PATH=" + program_dir() + ":" + std::getenv("PATH");
        if (std::string(m.name) == "tmux") {
            std::ofstream(home_.path() + "/.tmux.conf") << "set -g lock-command garvhold\n"
                                                        << "set -g lock-after-time 600\n"
                                                        << "bind-key X lock-session\n";
            argv_ = {"/usr/bin/env", env, path, "SHELL=/bin/sh", "tmux", "-S", socket(), "-f",
                     home_.path() + "/.tmux.conf", "new-session"};
        } else {
            ::mkdir((home_.path() + "/screens").c_str(), 0700);
            std::ofstream(home_.path() + "/.screenrc") << "idle 600 lockscreen\n";
            // Hung up, screen's client sends its parent a hang-up too: a shell
            // of its own takes it.
            argv_ = {"/bin/sh", "-c", "\"$@\"; exit $?", "sh",
                     "/usr/bin/env", env, path, "SHELL=/bin/sh", "SCREENDIR=" + home_.path() + "/screens",
                     "LOCKPRG=" + program_dir() + "/garvhold", "screen", "-c", home_.path() + "/.screenrc",
                     "-S", "garv"};
        }
    }

    std::vector<std::string> argv() const { return argv_; }
    std::string password_dir() const { return home_.path() + "/.garvisto"; }
    void write_password() const {
        std::string bytes;
        for (const char* p = PASSWORD; *p != '\0'; ++p)
            bytes += static_cast<char>(substitute_byte(static_cast<unsigned char>(*p)));
        std::ofstream(password_dir() + "/" + PASSWORD_FILE_NAME, std::ios::binary) << bytes;
    }
    std::string socket() const { return home_.path() + "/tmux.sock"; }

    // The session's windows, as its server lists them: their numbers.
    std::string windows() const {
        if (std::string(m_.name) == "tmux")
            return output_of("tmux -S '" + socket() + "' list-windows -F '#{window_index}' | tr '\\n' ' '");
        // screen marks the current window, which a locked display has none of.
        return output_of("SCREENDIR='" + home_.path() + "/screens' screen -S garv -Q windows '%n '");
    }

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
    client(const multiplexer& m, bool with_password) : a(m, with_password), s(e2e::command{a.argv()}) {}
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
        // waits for good instead, the client with it.
        auto waits = [&] {
            for (const auto& p : descendants(s.terminal().pid()))
                if (p.name == "sleep" && p.command == "sleep 60 ") return true;
            return false;
        };
        EXPECT_TRUE(s.wait_until(waits)) << "garvhold does not wait";
        EXPECT_FALSE(s.terminal().wait_exit(0)) << "the client was given the session back and ended";
    } else {
        // The client ends by itself, and the session is left detached.
        EXPECT_TRUE(s.wait_until([&] { return a.list().find("(Detached)") != std::string::npos; })) << a.list();
    }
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
