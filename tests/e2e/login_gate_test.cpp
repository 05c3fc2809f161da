// garvlogin as a user's login shell, started the way login(1) starts one: a
// scratch user of the test's own (a uid nobody has, in a private /etc of this
// test process's own mount namespace), on a terminal of its own as the
// session's leader, argv[0] "-garvlogin", the environment login gives, HOME
// pointing elsewhere than the password database says. Only the right
// password ever gives the real shell.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lock_session.h"

namespace {

using e2e::descendant;
using e2e::descendants;
using e2e::lock_picture;
using e2e::lock_session;
using e2e::middle_line;
using e2e::process_of;
using clock_type = std::chrono::steady_clock;

const char* const PASSWORD = "secret";
const char* const DECOY_PASSWORD = "decoy";  // in the HOME the environment names
const char* const INTRUDER_PASSWORD = "intruder";  // another user's

void must(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The private /etc, the scratch user in it and the user's home, made once
// for this test process (each test runs in a process of its own).
class scratch_user {
public:
    // The user, or nullptr with why_not set when this machine cannot make one.
    static scratch_user* get(std::string* why_not) {
        static scratch_user user;
        static const std::string failed = user.make();
        *why_not = failed;
        return failed.empty() ? &user : nullptr;
    }

    // Nothing of it outlives the test process: the private /etc goes with
    // the namespace, the files with the directory.
    ~scratch_user() {
        if (etc_mounted_) ::umount2("/etc", MNT_DETACH);
        std::error_code ignored;
        if (!base.empty()) std::filesystem::remove_all(base, ignored);
    }

    int uid = -1;
    std::string name = "garvgate";
    int intruder_uid = -1;  // another user of the machine
    std::string intruder_name = "garvintr";
    std::string base;        // everything of the test's, removed at the end
    std::string home;        // as the password database has it
    std::string decoy_home;  // what HOME says
    std::string login;       // garvlogin, copied where the user can run it

    std::string garvisto_dir() const { return home + "/.garvisto"; }
    std::string shell_file() const { return garvisto_dir() + "/shell"; }

    // The real shell's file: its content, or none when content is null.
    void set_shell_file(const char* content) const {
        ::unlink(shell_file().c_str());
        if (content == nullptr) return;
        std::ofstream(shell_file()) << content;
        own(shell_file(), 0600);
    }

    void own(const std::string& path, mode_t mode) const {
        must(::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)) == 0, "chown " + path);
        must(::chmod(path.c_str(), mode) == 0, "chmod " + path);
    }

    // The record of wrong passwords the user's logins share.
    std::string record() const { return garvisto_dir() + "/wrong-entries"; }
    // The record as the right password leaves it: no wrong entry, no turn.
    void right_password_record() const { own(e2e::write_cleared_record(garvisto_dir()), 0600); }

    // A login, the turn its own at once unless keep_record.
    test_support::launch login_with(const std::vector<std::string>& arguments, bool keep_record = false) const {
        if (!keep_record) right_password_record();
        test_support::launch how;
        how.path = login;
        how.argv = {"-garvlogin"};
        how.argv.insert(how.argv.end(), arguments.begin(), arguments.end());
        how.env = {"HOME=" + decoy_home, "SHELL=" + login, "USER=" + name, "LOGNAME=" + name,
                   "PATH=/usr/local/bin:/usr/bin:/bin", "TERM=xterm", "LANG=C.UTF-8"};
        how.uid = uid;
        return how;
    }

private:
    std::string make() {
        if (::geteuid() != 0) return "needs root: a scratch user takes a uid of its own and a private /etc";
        std::string pattern = (std::filesystem::temp_directory_path() / "garvisto-login-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
        base = pattern;
        ::chmod(base.c_str(), 0755);
        if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make the mounts private: ") + std::strerror(errno);
        for (const char* sub : {"/up", "/work"}) ::mkdir((base + sub).c_str(), 0755);
        std::string options = "lowerdir=/etc,upperdir=" + base + "/up,workdir=" + base + "/work";
        if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
            return std::string("no overlay on /etc: ") + std::strerror(errno);
        etc_mounted_ = true;

        auto free_uid = [](int from) {
            int id = from;
            while (id < 62000 &&
                   (::getpwuid(static_cast<uid_t>(id)) != nullptr || ::getgrgid(static_cast<gid_t>(id)) != nullptr))
                ++id;
            return id;
        };
        uid = free_uid(61000);
        intruder_uid = free_uid(uid + 1);
        for (const auto& n : {name, intruder_name})
            if (::getpwnam(n.c_str()) != nullptr) return "a user " + n + " is there already";
        try {
            must(::mkdir((base + "/bin").c_str(), 0755) == 0, "mkdir bin");
            login = base + "/bin/garvlogin";
            std::filesystem::copy_file(e2e::login_program(), login);
            std::filesystem::copy_file(e2e::lock_program(), base + "/bin/garvisto");
            ::chmod(login.c_str(), 0755);
            ::chmod((base + "/bin/garvisto").c_str(), 0755);

            home = base + "/home";
            must(::mkdir(home.c_str(), 0700) == 0, "mkdir home");
            own(home, 0700);
            must(::mkdir(garvisto_dir().c_str(), 0700) == 0, "mkdir .garvisto");
            own(garvisto_dir(), 0700);
            e2e::write_password_file(garvisto_dir(), PASSWORD);
            own(garvisto_dir() + "/GARVISTO.VRD", 0600);

            decoy_home = base + "/decoy";
            must(::mkdir(decoy_home.c_str(), 0755) == 0 && ::mkdir((decoy_home + "/.garvisto").c_str(), 0755) == 0,
                 "mkdir decoy");
            e2e::write_password_file(decoy_home + "/.garvisto", DECOY_PASSWORD);
            ::chmod((decoy_home + "/.garvisto/GARVISTO.VRD").c_str(), 0644);
            std::ofstream(decoy_home + "/.garvisto/shell") << "/bin/dash\n";

            std::ofstream(std::string("/etc/passwd"), std::ios::app)
                << name << ":x:" << uid << ":" << uid << ":garvisto login test:" << home << ":" << login << "\n"
                << intruder_name << ":x:" << intruder_uid << ":" << intruder_uid
                << ":garvisto login test, another user:/nonexistent:/bin/sh\n";
            std::ofstream(std::string("/etc/group"), std::ios::app)
                << name << ":x:" << uid << ":\n"
                << intruder_name << ":x:" << intruder_uid << ":\n";
        } catch (const std::exception& e) {
            return e.what();
        }
        const passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
        if (pw == nullptr || home != pw->pw_dir) return "the name service does not read this /etc/passwd";
        return "";
    }

    bool etc_mounted_ = false;
};

// Runs what as the user uid (its own group alone) in a child; true when
// what returned true there.
bool as_user(int uid, const std::function<bool()>& what) {
    pid_t child = ::fork();
    if (child == 0) {
        bool done = ::setgroups(0, nullptr) == 0 && ::setgid(static_cast<gid_t>(uid)) == 0 &&
                    ::setuid(static_cast<uid_t>(uid)) == 0 && what();
        ::_exit(done ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool is_shell(pid_t pid) {
    std::string name = process_of(pid).name;
    return name == "bash" || name == "sh" || name == "dash";
}

bool anywhere(const lock_session& s, const std::string& text) {
    for (int r = 1; r <= s.screen().rows(); ++r)
        if (s.screen().row_text(r).find(text) != std::string::npos) return true;
    return false;
}

// Told on the terminal, however the lines wrap there.
bool said(const lock_session& s, const std::string& text) { return s.output().find(text) != std::string::npos; }

// One login at its terminal; whatever it started ends with it.
struct login {
    lock_session s;
    pid_t pid;
    explicit login(const test_support::launch& how) : s(how), pid(s.terminal().pid()) {}
    ~login() {
        for (const auto& p : descendants(pid)) ::kill(p.pid, SIGKILL);
    }

    enum outcome { LOCK_SHOWN, ENDED, SHELL, NOTHING };

    // What the login comes to first: the lock's prompt, its end, or a shell.
    outcome next() {
        outcome got = NOTHING;
        s.wait_until([&] {
            if (s.terminal().wait_exit(0)) got = ENDED;
            else if (is_shell(pid)) got = SHELL;
            else if (s.shows(3, 3, "Password:")) got = LOCK_SHOWN;
            return got != NOTHING;
        });
        return got;
    }

    // The right password typed at the lock gives a working shell.
    void open_with_password() {
        s.type(std::string(PASSWORD) + "\r");
        ASSERT_TRUE(s.wait_until([&] { return is_shell(pid) || s.terminal().wait_exit(0); })) << s.dump();
        ASSERT_TRUE(is_shell(pid)) << "no shell after the password\n" << s.dump();
        s.type("echo SHELL-$((6*7))\r");
        EXPECT_TRUE(s.wait_until([&] { return anywhere(s, "SHELL-42"); })) << s.dump();
    }

    // The login has ended, not with success, and no shell ran.
    void expect_ended_without_shell(const char* when) {
        SCOPED_TRACE(when);
        EXPECT_FALSE(is_shell(pid)) << s.dump();
        ASSERT_TRUE(s.wait_exit()) << "the login goes on\n" << s.dump();
        EXPECT_NE(s.exit_status(), 0) << s.dump();
    }

    // A signal to the lock the login runs (never to a pid of -1: that would
    // be every process).
    void signal_lock(int sig) const {
        pid_t lock = descendant(pid, "garvisto");
        ASSERT_GT(lock, 0) << "no lock runs";
        ::kill(lock, sig);
    }
};

class LoginGate : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why_not;
        user_ = scratch_user::get(&why_not);
        if (user_ == nullptr) GTEST_SKIP() << "no scratch user to log in as: " << why_not;
        user_->set_shell_file("/bin/bash\n");
    }
    scratch_user* user_ = nullptr;
};

// Ctrl-C once, at every millisecond of the login's start: the login may end,
// but never gives a shell without the password; where the lock came up, the
// password gives the shell.
TEST_F(LoginGate, CtrlCAtAnyMomentOfTheStartGivesNoShellWithoutThePassword) {
    int ended = 0, locked = 0;
    for (int ms = 0; ms <= 25; ++ms) {
        SCOPED_TRACE("Ctrl-C at " + std::to_string(ms) + " ms");
        auto start = clock_type::now();
        login l(user_->login_with({}));
        std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
        l.s.terminal().write("\x03");
        login::outcome got = l.next();
        ASSERT_NE(got, login::SHELL) << "a shell without the password\n" << l.s.dump();
        ASSERT_NE(got, login::NOTHING) << l.s.dump();
        if (got == login::ENDED) {
            ++ended;
            EXPECT_NE(l.s.exit_status(), 0);
            continue;
        }
        ++locked;
        l.open_with_password();
    }
    std::cout << "Ctrl-C at 0 to 25 ms: " << ended << " logins ended, " << locked << " came to the lock\n";
    EXPECT_GT(locked, 0);
}

// Ctrl-C auto-repeated from the login's start (every 30 ms, from a different
// phase each time) until well after the lock came up.
TEST_F(LoginGate, AutoRepeatedCtrlCGivesNoShellWithoutThePassword) {
    for (int phase = 0; phase < 30; phase += 3) {
        SCOPED_TRACE("auto-repeat from " + std::to_string(phase) + " ms");
        auto start = clock_type::now();
        login l(user_->login_with({}));
        auto next = start + std::chrono::milliseconds(phase);
        auto stop = clock_type::time_point::max();
        bool ended = false;
        while (clock_type::now() < stop) {
            std::this_thread::sleep_until(next);
            l.s.terminal().write("\x03");
            next += std::chrono::milliseconds(30);
            l.s.pump(0);
            ASSERT_FALSE(is_shell(l.pid)) << "a shell without the password\n" << l.s.dump();
            if (l.s.terminal().wait_exit(0)) {
                ended = true;
                break;
            }
            if (stop == clock_type::time_point::max() && l.s.shows(3, 3, "Password:"))
                stop = clock_type::now() + std::chrono::milliseconds(300);
            ASSERT_LT(clock_type::now() - start, std::chrono::milliseconds(e2e::WAIT_MS)) << l.s.dump();
        }
        if (ended) {
            EXPECT_NE(l.s.exit_status(), 0);
            continue;
        }
        ASSERT_TRUE(l.s.wait_until([&] { return l.s.shows(3, 21, "[CTRL-BRK] ATTEMPT"); })) << l.s.dump();
        l.open_with_password();
    }
}

// No password file, a signal to the lock, a lost terminal, the lock-out: the
// login ends, or stays locked, and never gives a shell.
TEST_F(LoginGate, EveryOtherEndOfTheLockEndsTheLogin) {
    struct ending {
        const char* what;
        std::function<void(login&)> act;
    };
    const ending endings[] = {
        {"SIGTERM to the lock", [](login& l) { l.signal_lock(SIGTERM); }},
        {"SIGKILL to the lock", [](login& l) { l.signal_lock(SIGKILL); }},
        {"the terminal hung up", [](login& l) { l.s.terminal().close_terminal(); }},
        {"the lock-out, then SIGTERM to the lock",
         [](login& l) {
             // The password in the HOME of the environment is a wrong one.
             lock_picture notice;
             notice.row_10 = middle_line::invalid_password;
             l.s.type(std::string(DECOY_PASSWORD) + "\r");
             ASSERT_TRUE(l.s.expect_picture(notice, "after the password of HOME's file"));
             l.s.type("one\rtwo\r");
             lock_picture locked;
             locked.row_10 = middle_line::lock_out;
             ASSERT_TRUE(l.s.expect_picture(locked, "in the lock-out"));
             l.s.type(std::string(PASSWORD) + "\r");
             EXPECT_TRUE(l.s.quiet_for(e2e::QUIET_MS)) << l.s.dump();
             EXPECT_FALSE(l.s.ended());
             EXPECT_FALSE(is_shell(l.pid));
             l.signal_lock(SIGTERM);
         }},
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.what);
        login l(user_->login_with({}));
        ASSERT_EQ(l.next(), login::LOCK_SHOWN) << l.s.dump();
        e.act(l);
        l.expect_ended_without_shell(e.what);
    }

    std::string file = user_->garvisto_dir() + "/GARVISTO.VRD";
    std::string kept = file + ".kept";
    ASSERT_EQ(::rename(file.c_str(), kept.c_str()), 0);
    {
        login l(user_->login_with({}));
        l.expect_ended_without_shell("without a password file");
        EXPECT_TRUE(said(l.s, "garvlogin: no password could be read from " + file + "; the login ends."))
            << l.s.dump();
    }
    ASSERT_EQ(::rename(kept.c_str(), file.c_str()), 0);
}

// After the password: the shell ~/.garvisto/shell names (in the home of the
// password database, not of HOME), as a login shell, with the arguments the
// login was given and SHELL naming it; /bin/sh without the file.
TEST_F(LoginGate, ThePasswordGivesTheNamedShellAsALoginShell) {
    {
        login l(user_->login_with({"-c", "shopt -q login_shell && echo LOGIN; echo \"ARGS:$0:$1:$SHELL\"", "zero",
                                   "one"}));
        ASSERT_EQ(l.next(), login::LOCK_SHOWN) << l.s.dump();
        l.s.type(std::string(PASSWORD) + "\r");
        ASSERT_TRUE(l.s.wait_exit()) << l.s.dump();
        EXPECT_EQ(l.s.exit_status(), 0);
        EXPECT_TRUE(anywhere(l.s, "LOGIN")) << l.s.dump();
        EXPECT_TRUE(anywhere(l.s, "ARGS:zero:one:/bin/bash")) << l.s.dump();
    }
    user_->set_shell_file(nullptr);
    {
        login l(user_->login_with({}));
        ASSERT_EQ(l.next(), login::LOCK_SHOWN) << l.s.dump();
        l.open_with_password();
        EXPECT_EQ(process_of(l.pid).name, "sh");
        EXPECT_EQ(process_of(l.pid).command, "-sh ");
    }
}

// TERMINFO and TERM of whoever logs in (su keeps them) naming entries that
// made the terminfo library fault: the lock comes up all the same and the
// password gives the shell.
TEST_F(LoginGate, ABrokenTerminfoEntryStillGivesTheLockAndThePasswordTheShell) {
    // A copy the scratch user can read, wherever the sources are.
    std::string entries = user_->base + "/terminfo";
    std::filesystem::copy(e2e::BROKEN_TERMINFO, entries, std::filesystem::copy_options::recursive);
    for (const auto& f : std::filesystem::recursive_directory_iterator(entries))
        ::chmod(f.path().c_str(), f.is_directory() ? 0755 : 0644);
    ::chmod(entries.c_str(), 0755);
    std::vector<std::string> names = e2e::broken_terminfo_entries();
    ASSERT_FALSE(names.empty());
    // A shell that reads no terminfo entry: bash's line editor reads them
    // through the library, which is bash's own business.
    user_->set_shell_file("/bin/dash\n");
    for (const std::string& name : names) {
        SCOPED_TRACE("TERM=" + name);
        test_support::launch how = user_->login_with({});
        for (std::string& variable : how.env)
            if (variable.rfind("TERM=", 0) == 0) variable = "TERM=" + name;
        how.env.push_back("TERMINFO=" + entries);
        login l(how);
        ASSERT_EQ(l.next(), login::LOCK_SHOWN) << "exit status " << l.s.exit_status() << "\n" << l.s.dump();
        l.open_with_password();
    }
}

// A shell file that names nothing that can run as the shell ends the login
// after the password, saying what is wrong.
TEST_F(LoginGate, AShellFileThatNamesNoShellEndsTheLoginSayingWhy) {
    std::string plain = user_->home + "/not-a-program";
    std::ofstream(plain) << "echo hello\n";
    user_->own(plain, 0644);
    struct bad {
        std::string content;
        std::string says;
    };
    const bad cases[] = {
        {"bash\n", "names \"bash\", not an absolute path"},
        {"\n", "names no shell on its first line"},
        {"/bin/bash\t\n", "names \"/bin/bash^I\": No such file or directory"},
        {"/no/such/shell\n", "names \"/no/such/shell\": No such file or directory"},
        {"/tmp\n", "names \"/tmp\", not a regular file"},
        {plain + "\n", "names \"" + plain + "\", which cannot be run: Permission denied"},
        {user_->login + "\n", "names \"" + user_->login + "\", which is garvlogin itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        user_->set_shell_file(c.content.c_str());
        login l(user_->login_with({}));
        ASSERT_EQ(l.next(), login::LOCK_SHOWN) << l.s.dump();
        l.s.type(std::string(PASSWORD) + "\r");
        l.expect_ended_without_shell("after the password");
        EXPECT_TRUE(said(l.s, "garvlogin: " + user_->shell_file() + " " + c.says + "; the login ends."))
            << l.s.dump();
    }

    // The file names the program the login runs as the user: not one that
    // someone else could have written.
    struct unsafe {
        const char* what;
        std::function<void()> make;
        std::string says;
    };
    const std::string shell_file = user_->shell_file();
    const unsafe unsafe_files[] = {
        {"writable by others", [&] { ::chmod(shell_file.c_str(), 0622); },
         shell_file + " can be written by others than its owner (mode 0622)"},
        {"another user's",
         [&] {
             ::chown(shell_file.c_str(), user_->intruder_uid, user_->intruder_uid);
             ::chmod(shell_file.c_str(), 0644);
         },
         shell_file + " belongs to another user (uid " + std::to_string(user_->intruder_uid) + ")"},
    };
    for (const auto& c : unsafe_files) {
        SCOPED_TRACE(c.what);
        user_->set_shell_file("/bin/bash\n");
        c.make();
        login l(user_->login_with({}));
        ASSERT_EQ(l.next(), login::LOCK_SHOWN) << l.s.dump();
        l.s.type(std::string(PASSWORD) + "\r");
        l.expect_ended_without_shell("after the password");
        EXPECT_TRUE(said(l.s, "garvlogin: " + c.says + ", so the shell it names is not run; the login ends."))
            << l.s.dump();
    }

    // A FIFO is never waited on.
    user_->set_shell_file(nullptr);
    ASSERT_EQ(::mkfifo(user_->shell_file().c_str(), 0600), 0);
    user_->own(user_->shell_file(), 0600);
    login l(user_->login_with({}));
    ASSERT_EQ(l.next(), login::LOCK_SHOWN) << l.s.dump();
    l.s.type(std::string(PASSWORD) + "\r");
    l.expect_ended_without_shell("with a FIFO for the shell file");
    EXPECT_TRUE(said(l.s, "garvlogin: cannot read " + user_->shell_file() + ": not a regular file"))
        << l.s.dump();
}

// A home that another user can write: whatever ~/.garvisto is there may be
// theirs, or theirs soon (they can rename it away and put their own in its
// place). No password is taken from it, not even the owner's own, and the
// login ends naming the path that is wrong.
TEST_F(LoginGate, APasswordDirectoryAnotherUserCouldHaveMadeEndsTheLogin) {
    const std::string own = user_->garvisto_dir(), kept = own + ".kept";
    struct put_back {
        const scratch_user* u;
        std::string own, kept;
        ~put_back() {
            ::chown(u->home.c_str(), static_cast<uid_t>(u->uid), static_cast<gid_t>(u->uid));
            ::chmod(u->home.c_str(), 0700);
            if (::access(kept.c_str(), F_OK) == 0) {
                std::filesystem::remove_all(own);
                ::rename(kept.c_str(), own.c_str());
            }
        }
    } restore{user_, own, kept};
    // The home is shared with the other user's group.
    ASSERT_EQ(::chown(user_->home.c_str(), static_cast<uid_t>(user_->uid), static_cast<gid_t>(user_->intruder_uid)),
              0);
    ASSERT_EQ(::chmod(user_->home.c_str(), 0770), 0);

    struct made_by {
        const char* what;
        bool intruder;
        const char* password;  // what the lock would have let in
        std::string says;
    };
    const made_by cases[] = {
        {"the owner's own directory", false, PASSWORD,
         user_->home + " can be written by others than its owner (mode 0770)"},
        {"a directory the other user made", true, INTRUDER_PASSWORD,
         own + "/GARVISTO.VRD belongs to another user (uid " + std::to_string(user_->intruder_uid) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.intruder) {
            ASSERT_EQ(::rename(own.c_str(), kept.c_str()), 0);
            // As the other user, by the group's write permission on the home.
            ASSERT_TRUE(as_user(user_->intruder_uid, [&] {
                if (::mkdir(own.c_str(), 0755) != 0) return false;
                e2e::write_password_file(own, INTRUDER_PASSWORD);
                return ::chmod((own + "/GARVISTO.VRD").c_str(), 0644) == 0;  // for the owner's lock to read
            })) << "the other user could not make " << own;
        }
        login l(user_->login_with({}));
        if (l.next() == login::LOCK_SHOWN) {
            l.s.type(std::string(c.password) + "\r");
            l.s.wait_until([&] { return is_shell(l.pid) || l.s.terminal().wait_exit(0); });
            if (is_shell(l.pid)) {
                ADD_FAILURE() << "the password " << c.password << " gave the shell\n" << l.s.dump();
                continue;
            }
        }
        l.expect_ended_without_shell("in a home others can write");
        EXPECT_TRUE(said(l.s, "garvlogin: " + c.says + ", so no password is taken from it; the login ends."))
            << l.s.dump();
    }
}

// ---------------------------------------------------------------------------
// Turns at the password: the record of wrong passwords all of the user's
// logins share.

// The record as the file has it: {count, turn until}; {-1, -1} when it is not
// there or not a record.
std::pair<long, long long> record_of(const scratch_user& u) {
    std::string text = e2e::file_bytes(u.record());
    long count = -1;
    long long until = -1;
    if (std::sscanf(text.c_str(), "wrong passwords: %ld, turn until: %lld", &count, &until) != 2) return {-1, -1};
    return {count, until};
}

void write_record(const scratch_user& u, long count, long long until) {
    std::ofstream(u.record(), std::ios::trunc) << "wrong passwords: " << count << ", turn until: " << until << "\n";
    u.own(u.record(), 0600);
}

// The logins' clock, which the test sets ahead of the real one: libfaketime
// in every process of the login (garvlogin and the lock), reading from a
// file how far ahead it is, on every look at the time. Real time goes on.
class test_clock {
public:
    explicit test_clock(const scratch_user& u) : file_(u.base + "/clock") {
        std::error_code ignored;
        for (const auto& lib : std::filesystem::directory_iterator("/usr/lib", ignored)) {
            std::string candidate = lib.path().string() + "/faketime/libfaketime.so.1";
            if (lib.is_directory(ignored) && ::access(candidate.c_str(), R_OK) == 0) library_ = candidate;
        }
        ahead(0);
    }
    bool available() const { return !library_.empty(); }

    // From now on the logins' clock is seconds ahead of the real one.
    void ahead(long long seconds) {
        ahead_ = seconds;
        std::string next = file_ + ".next";
        std::ofstream(next, std::ios::trunc) << "+" << seconds << "\n";
        ::chmod(next.c_str(), 0644);
        ::rename(next.c_str(), file_.c_str());  // whole, never half written
    }
    void forward(long long seconds) { ahead(ahead_ + seconds); }
    // What the logins' clock says now.
    long long now() const { return static_cast<long long>(::time(nullptr)) + ahead_; }

    test_support::launch on(test_support::launch how) const {
        how.env.push_back("LD_PRELOAD=" + library_);
        how.env.push_back("FAKETIME_TIMESTAMP_FILE=" + file_);
        how.env.push_back("FAKETIME_NO_CACHE=1");
        how.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");  // the sanitizers' build takes it too
        return how;
    }

private:
    std::string file_, library_;
    long long ahead_ = 0;
};

#define SKIP_WITHOUT(clock) \
    if (!(clock).available()) GTEST_SKIP() << "no libfaketime to set the logins' clock ahead (make test installs it)"

using logins = std::vector<std::unique_ptr<login>>;

// Takes in every login's output until done holds; false after the deadline.
bool settle(logins& all, const std::function<bool()>& done, int timeout_ms = e2e::WAIT_MS) {
    auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (done()) return true;
        if (clock_type::now() >= until) return false;
        for (auto& l : all) l->s.pump(2);
    }
}

bool at_prompt(login& l) { return !l.s.terminal().wait_exit(0) && l.s.shows(3, 3, "Password:"); }

// The seconds the last countdown shown says, -1 when none is.
long long waits_shown(const login& l) {
    const std::string& out = l.s.output();
    std::string::size_type at = out.rfind("the next try in ");
    if (at == std::string::npos) return -1;
    long long minutes = 0, seconds = 0;
    if (std::sscanf(out.c_str() + at, "the next try in %lld:%lld", &minutes, &seconds) != 2) return -1;
    return minutes * 60 + seconds;
}

std::vector<int> at_prompt_now(logins& all) {
    std::vector<int> found;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (at_prompt(*all[i])) found.push_back(static_cast<int>(i));
    return found;
}

std::string screens(logins& all) {
    std::string text;
    for (std::size_t i = 0; i < all.size(); ++i) text += "login " + std::to_string(i) + ":\n" + all[i]->s.dump();
    return text;
}

void type_wrong(login& l, const std::string& entry, bool last) {
    lock_picture picture;
    picture.row_10 = last ? middle_line::lock_out : middle_line::invalid_password;
    l.s.type(entry + "\r");
    ASSERT_TRUE(l.s.expect_picture(picture, last ? "after the third wrong entry" : "after a wrong entry"));
}

// Six logins at once: one has the turn and the lock, the others wait,
// showing how long; a turn gives three entries and no more time than its
// length; the next login's turn comes only once the last one's is over, and
// lasts longer after six wrong passwords. So the six make six wrong entries
// in the first minute of the clock, not eighteen.
TEST_F(LoginGate, ParallelLoginsTakeTurnsAndMakeAtMostSixWrongEntriesAMinute) {
    test_clock clock(*user_);
    SKIP_WITHOUT(clock);
    user_->right_password_record();
    long long start = clock.now();
    logins all;
    for (int i = 0; i < 6; ++i) all.push_back(std::make_unique<login>(clock.on(user_->login_with({}, true))));
    auto everyone_settled = [&] {
        for (auto& l : all)
            if (!at_prompt(*l) && waits_shown(*l) < 0 && !l->s.terminal().wait_exit(0)) return false;
        return true;
    };
    ASSERT_TRUE(settle(all, everyone_settled)) << screens(all);
    settle(all, [] { return false; }, 1500);  // a while for any other to come to the lock
    std::vector<int> holders = at_prompt_now(all);
    ASSERT_EQ(holders.size(), 1u) << "logins at the lock at once\n" << screens(all);
    int first = holders[0];
    for (auto& l : all) {
        if (l.get() == all[first].get()) continue;
        EXPECT_TRUE(said(l->s, "garvlogin: another login has had the turn; the next try in 0:")) << l->s.dump();
    }

    // A guess typed at a waiting login is not shown, and never reaches a lock.
    int waiting = (first + 1) % 6;
    all[waiting]->s.type("guess\r");

    struct turn {
        long count_before;
        int seconds;  // the turn's length, for the clock to go past it
    };
    const turn turns[] = {{0, 30}, {3, 30}};
    int holder = first;
    std::vector<int> had_turn = {first};
    for (const auto& t : turns) {
        SCOPED_TRACE("the turn after " + std::to_string(t.count_before) + " wrong passwords");
        for (int entry = 1; entry <= 3; ++entry) {
            type_wrong(*all[holder], "wrong" + std::to_string(entry), entry == 3);
            // In the record as the lock shows it, while the login goes on.
            EXPECT_TRUE(settle(all, [&] { return record_of(*user_).first == t.count_before + entry; }, 5000))
                << record_of(*user_).first;
        }
        // The lock-out stays the lock's until the turn is over: no other
        // login comes to the lock meanwhile.
        settle(all, [] { return false; }, 1000);
        EXPECT_EQ(at_prompt_now(all), std::vector<int>{holder}) << screens(all);
        clock.forward(t.seconds + 1);
        ASSERT_TRUE(all[holder]->s.wait_exit()) << "the turn is over, the login goes on\n" << all[holder]->s.dump();
        EXPECT_TRUE(said(all[holder]->s, "garvlogin: no right password in the 0:30 of this login's turn; the login ends."))
            << all[holder]->s.dump();
        ASSERT_TRUE(settle(all, [&] { return !at_prompt_now(all).empty(); })) << screens(all);
        settle(all, [] { return false; }, 1500);
        holders = at_prompt_now(all);
        ASSERT_EQ(holders.size(), 1u) << screens(all);
        holder = holders[0];
        had_turn.push_back(holder);
    }
    // Six wrong entries, and the third turn is a minute long.
    EXPECT_EQ(record_of(*user_).first, 6);
    EXPECT_NEAR(static_cast<double>(record_of(*user_).second), static_cast<double>(clock.now() + 60), 3.0);
    EXPECT_EQ(all[waiting]->s.output().find("guess"), std::string::npos) << "the guess typed while waiting showed";
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (std::find(had_turn.begin(), had_turn.end(), static_cast<int>(i)) != had_turn.end()) continue;
        // Counting down from the minute of the turn that runs.
        ASSERT_TRUE(settle(all, [&] { return said(all[i]->s, "6 wrong passwords since the last right one; the next try in"); }))
            << all[i]->s.dump();
        long long before = waits_shown(*all[i]);
        clock.forward(20);
        auto follows_the_clock = [&] {
            long long shown = waits_shown(*all[i]), left = record_of(*user_).second - clock.now();
            return shown <= before - 19 && shown >= left - 1 && shown <= left + 1;
        };
        ASSERT_TRUE(settle(all, follows_the_clock, 5000))
            << "from " << before << " s, 20 s on\n" << all[i]->s.dump();
        break;
    }
    std::cout << "six logins at once: " << had_turn.size() << " turns in " << clock.now() - start
              << " s of the clock, " << record_of(*user_).first << " wrong entries\n";
}

// The right password ends the wrong count and the turn both: a login
// waiting for the turn has it at once.
TEST_F(LoginGate, TheRightPasswordClearsTheRecordAndTheNextLoginNeedNotWait) {
    test_clock clock(*user_);
    SKIP_WITHOUT(clock);
    write_record(*user_, 7, 0);
    logins all;
    all.push_back(std::make_unique<login>(clock.on(user_->login_with({}, true))));
    ASSERT_EQ(all[0]->next(), login::LOCK_SHOWN) << all[0]->s.dump();
    EXPECT_NEAR(static_cast<double>(record_of(*user_).second), static_cast<double>(clock.now() + 60), 3.0)
        << "seven wrong passwords give a turn of a minute";
    all.push_back(std::make_unique<login>(clock.on(user_->login_with({}, true))));
    ASSERT_TRUE(settle(all, [&] { return waits_shown(*all[1]) >= 55; })) << all[1]->s.dump();
    EXPECT_TRUE(said(all[1]->s, "garvlogin: 7 wrong passwords since the last right one; the next try in 1:00") ||
                said(all[1]->s, "the next try in 0:59"))
        << all[1]->s.dump();
    all[0]->open_with_password();
    EXPECT_EQ(record_of(*user_), (std::pair<long, long long>{0, 0}));
    ASSERT_TRUE(settle(all, [&] { return at_prompt(*all[1]); }, 5000)) << "no turn at once\n" << all[1]->s.dump();
    EXPECT_TRUE(said(all[1]->s, "garvlogin: another login has had the turn; the next try now"))
        << all[1]->s.dump();
    EXPECT_NEAR(static_cast<double>(record_of(*user_).second), static_cast<double>(clock.now() + 30), 3.0);
}

// A caller who hangs up right after a wrong entry takes nothing of it away:
// here garvlogin is held stopped while the lock shows the wrong entry's
// notice, and the terminal hangs up before it can look; it still records the
// entry before the login ends.
TEST_F(LoginGate, AWrongEntryIsRecordedEvenWhenTheLoginIsHungUpOnRightAfterIt) {
    write_record(*user_, 2, 0);
    login l(user_->login_with({}, true));
    ASSERT_EQ(l.next(), login::LOCK_SHOWN) << l.s.dump();
    ASSERT_EQ(::kill(l.pid, SIGSTOP), 0);
    type_wrong(l, "wrong", false);
    l.s.terminal().close_terminal();
    ::kill(l.pid, SIGCONT);
    l.expect_ended_without_shell("after the hang-up");
    EXPECT_EQ(record_of(*user_).first, 3);
}

// The record decides how long logins wait: one that someone else could have
// written ends the login, naming it; one that is empty or is not a record
// opens nothing either: it starts anew, and the login first waits a turn. A
// missing one is the user's first login with it: there is nothing to wait for.
TEST_F(LoginGate, ARecordOthersCouldHaveWrittenEndsTheLoginAndABrokenOneMakesItWait) {
    test_clock clock(*user_);
    SKIP_WITHOUT(clock);
    const std::string record = user_->record();
    struct kind {
        const char* what;
        std::function<void()> make;
        std::string says;
        enum { ENDS, WAITS, AT_ONCE } then;
    };
    auto made_as = [&](const char* text, int owner, mode_t mode) {
        return [=, &record] {
            std::ofstream(record, std::ios::trunc) << text;
            ::chown(record.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(owner));
            ::chmod(record.c_str(), mode);
        };
    };
    const std::string uid = std::to_string(user_->intruder_uid);
    const kind kinds[] = {
        {"writable by others", made_as("wrong passwords: 0, turn until: 0\n", user_->uid, 0622),
         record + " can be written by others than its owner (mode 0622); the login ends.", kind::ENDS},
        {"another user's", made_as("wrong passwords: 0, turn until: 0\n", user_->intruder_uid, 0666),
         record + " belongs to another user (uid " + uid + "); the login ends.", kind::ENDS},
        {"a directory", [&] { ::mkdir(record.c_str(), 0700); user_->own(record, 0700); },
         record + " is a directory, not the record of wrong passwords; the login ends.", kind::ENDS},
        {"missing", [] {}, "", kind::AT_ONCE},
        {"empty", made_as("", user_->uid, 0600), "the record of wrong passwords " + record +
         " is empty; it starts anew, and this login first waits 30 s.", kind::WAITS},
        {"not a record", made_as("wrong passwords: 0\n", user_->uid, 0600),
         record + " is not a record of wrong passwords as garvlogin writes it; it starts anew", kind::WAITS},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.what);
        std::filesystem::remove_all(record);
        k.make();
        login l(clock.on(user_->login_with({}, true)));
        if (k.then == kind::ENDS) {
            l.expect_ended_without_shell("with that record");
            EXPECT_TRUE(said(l.s, "garvlogin: " + k.says)) << l.s.dump();
            continue;
        }
        if (k.then == kind::AT_ONCE) {
            EXPECT_EQ(l.next(), login::LOCK_SHOWN) << l.s.dump();
            EXPECT_FALSE(said(l.s, "garvlogin:")) << l.s.dump();
            l.open_with_password();
            EXPECT_EQ(record_of(*user_).first, 0);
            continue;
        }
        ASSERT_TRUE(l.s.wait_until([&] { return waits_shown(l) >= 0 || l.s.terminal().wait_exit(0); }))
            << l.s.dump();
        EXPECT_TRUE(said(l.s, "garvlogin: " + k.says)) << l.s.dump();
        EXPECT_TRUE(said(l.s, "garvlogin: another login has had the turn; the next try in 0:")) << l.s.dump();
        EXPECT_FALSE(l.s.quiet_for(1500) && at_prompt(l)) << l.s.dump();
        EXPECT_FALSE(at_prompt(l)) << l.s.dump();
        clock.forward(31);
        EXPECT_EQ(l.next(), login::LOCK_SHOWN) << l.s.dump();
        EXPECT_EQ(record_of(*user_).first, 0);
    }
    std::filesystem::remove_all(record);
}

struct without_terminal {
    int status = -1;
    std::string out, err;
};

// garvlogin as sshd runs a command: no terminal, a session of its own.
without_terminal run_without_terminal(const scratch_user& u, const std::vector<std::string>& argv) {
    int out[2], err[2];
    must(::pipe(out) == 0 && ::pipe(err) == 0, "pipe");
    pid_t pid = ::fork();
    must(pid >= 0, "fork");
    if (pid == 0) {
        ::setsid();
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::clearenv();
        ::setenv("HOME", u.home.c_str(), 1);
        ::setenv("PATH", "/usr/bin:/bin", 1);
        if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(u.uid)) != 0 ||
            ::setuid(static_cast<uid_t>(u.uid)) != 0)
            ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(u.login.c_str(), args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    without_terminal got;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && ::poll(fds, 2, e2e::WAIT_MS) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? got.out : got.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    ::kill(pid, SIGKILL);  // only if it still runs: then it failed anyway
    ::waitpid(pid, &status, 0);
    got.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return got;
}

// A command without a terminal is refused with a message, unless the
// administrator's list (root's alone) names the user.
TEST_F(LoginGate, ALoginWithoutATerminalIsRefusedUnlessTheAdministratorAllowsIt) {
    const std::vector<std::string> command = {"garvlogin", "-c", "echo RAN-$((6*7))"};
    const std::string list = "/etc/garvisto/without-terminal";
    struct setting {
        const char* what;
        std::string list;  // "" with mode 0: no list at all
        mode_t mode;
        bool runs;
        const char* says;
    };
    const std::string allowed = "# commands without a terminal\n  " + user_->name + "  \n";
    // Comment lines up to the byte at, so that what comes next begins there.
    auto padded_to = [](std::size_t at) {
        std::string text;
        while (text.size() + 82 <= at) text += "# " + std::string(77, '-') + "\n";
        text += "#" + std::string(at - text.size() - 2, ' ') + "\n";
        return text;
    };
    // A longer name whose first part is the user's, across byte 69,632, and
    // the user named well past the first 64 KiB: the list is read whole.
    const std::string across = padded_to(69632 - user_->name.size()) + user_->name + "zzz\n";
    const std::string late = padded_to(70000) + user_->name + "\n";
    const std::string too_long = allowed + padded_to((1 << 20) + 1 - allowed.size());
    const setting settings[] = {
        {"no list", "", 0, false, "this login has no terminal"},
        {"a list without the user", "someone\n", 0644, false, "this login has no terminal"},
        {"a list others can write", allowed, 0666, false, "is not used: it and its directory"},
        {"a list naming the user", allowed, 0644, true, ""},
        {"a longer name that begins with the user's, across byte 69,632", across, 0644, false,
         "this login has no terminal"},
        {"a list naming the user after byte 65,536", late, 0644, true, ""},
        {"a list of more than 1 MiB naming the user first", too_long, 0644, false,
         "/etc/garvisto/without-terminal is not used: it is longer than 1048576 bytes"},
    };
    for (const auto& s : settings) {
        SCOPED_TRACE(s.what);
        std::filesystem::remove_all("/etc/garvisto");  // the test's private /etc
        if (s.mode != 0) {
            ASSERT_EQ(::mkdir("/etc/garvisto", 0755), 0);
            std::ofstream(list) << s.list;
            ASSERT_EQ(::chmod(list.c_str(), s.mode), 0);
        }
        without_terminal got = run_without_terminal(*user_, command);
        if (s.runs) {
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(got.out, "RAN-42\n") << got.err;
        } else {
            EXPECT_EQ(got.status, 1);
            EXPECT_EQ(got.out, "");
            EXPECT_NE(got.err.find(s.says), std::string::npos) << got.err;
            EXPECT_NE(got.err.find("refused"), std::string::npos) << got.err;
        }
    }
    std::filesystem::remove_all("/etc/garvisto");
}

}  // namespace
