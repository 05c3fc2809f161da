// garvhold on a terminal of its own, where what it needs fails: it never
// ends on an error or a signal, and once the lock can run, the right
// password ends it. Killed, it takes its lock with it, as garvlogin does.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lock_session.h"

namespace {

using e2e::descendant;
using e2e::lock_session;
using e2e::running;
using e2e::scratch_dir;
using clock_type = std::chrono::steady_clock;

const char* const PASSWORD = "secret";
// Shown on the terminal before the program under test starts.
const char* const BEFORE = "BEFORE-THE-LOCK";
// How long a lock may outlive the program that ran it: a signal's way.
constexpr int SHORT_MS = 5000;

bool said(const lock_session& s, const std::string& text) { return s.output().find(text) != std::string::npos; }

// Claims uid for this test process against the others that run at the same
// time: a name of the kernel's abstract socket space, which goes with the
// process and leaves nothing behind.
bool claim(int uid) {
    static std::vector<int> claims;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::string text = "garvisto-e2e-uid-" + std::to_string(uid);
    std::memcpy(name.sun_path + 1, text.data(), text.size());  // sun_path[0] stays 0: abstract
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&name), size) != 0) {
        ::close(fd);
        return false;
    }
    claims.push_back(fd);
    return true;
}

// A uid nobody has, no process runs as and no other test uses, so that its
// count of processes starts at nothing and stays the test's own.
int unused_uid() {
    for (int uid = 62000; uid < 63000; ++uid) {
        if (::getpwuid(static_cast<uid_t>(uid)) != nullptr) continue;
        if (!claim(uid)) continue;
        bool runs = false;
        if (DIR* proc = ::opendir("/proc")) {
            while (dirent* d = ::readdir(proc)) {
                struct stat st;
                if (d->d_name[0] >= '1' && d->d_name[0] <= '9' &&
                    ::stat(("/proc/" + std::string(d->d_name)).c_str(), &st) == 0 &&
                    st.st_uid == static_cast<uid_t>(uid))
                    runs = true;
            }
            ::closedir(proc);
        }
        if (!runs) return uid;
    }
    return -1;
}

// The holder and garvlogin, and the lock beside them unless left out, copied
// where any user can run them; a home with the password file, owned by uid
// when given.
struct installed {
    scratch_dir base;
    std::string bin = base.path() + "/bin";
    std::string home = base.path() + "/home";

    installed(bool with_lock, int uid) {
        ::chmod(base.path().c_str(), 0755);
        ::mkdir(bin.c_str(), 0755);
        std::filesystem::copy_file(e2e::holder_program(), bin + "/garvhold");
        std::filesystem::copy_file(e2e::login_program(), bin + "/garvlogin");
        if (with_lock) add_lock();
        ::mkdir(home.c_str(), 0700);
        ::mkdir((home + "/.garvisto").c_str(), 0700);
        e2e::write_password_file(home + "/.garvisto", PASSWORD);
        std::string record = e2e::write_cleared_record(home + "/.garvisto");  // garvlogin's turn at once
        if (uid >= 0)
            for (const std::string& p : {home, home + "/.garvisto", home + "/.garvisto/GARVISTO.VRD", record})
                if (::chown(p.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)) != 0)
                    ADD_FAILURE() << "cannot give " << p << " to " << uid;
    }

    void add_lock() const { std::filesystem::copy_file(e2e::lock_program(), bin + "/garvisto"); }

    test_support::launch holder(int uid, int max_processes) const {
        test_support::launch how;
        how.path = bin + "/garvhold";
        how.argv = {"garvhold"};
        // No garvisto on PATH: only the one beside the holder can be run.
        how.env = {"HOME=" + home, "TERM=xterm", "LANG=C.UTF-8", "PATH=" + base.path() + "/nothing"};
        how.uid = uid;
        how.max_processes = max_processes;
        return how;
    }

    // garvlogin as login starts it, for the user uid whose home this is.
    test_support::launch login(int uid, int max_processes) const {
        test_support::launch how = holder(uid, max_processes);
        how.path = bin + "/garvlogin";
        how.argv = {"-garvlogin"};
        return how;
    }

    // The program under a shell that leads the terminal's session and goes
    // on after it, as a multiplexer's client or su does: no hang-up of the
    // session reaches the lock when the program ends.
    test_support::launch under_shell(const std::string& program, int uid) const {
        test_support::launch how = holder(uid, -1);
        how.path = "/bin/sh";
        how.argv = {"sh", "-c", "printf '%s\\r\\n' \"$1\"; \"$0\"; exec /bin/sleep 600", bin + "/" + program,
                    BEFORE};
        return how;
    }
};

// The user uid, whose home place has, in the password database: garvlogin
// takes the home from there. "" when it is there, else why not.
std::string add_user(const installed& place, int uid) {
    return e2e::add_private_user("garvholdtest", uid, place.home, place.bin + "/garvlogin");
}

bool anywhere(const lock_session& s, const std::string& text) {
    for (int r = 1; r <= s.screen().rows(); ++r)
        if (s.screen().row_text(r).find(text) != std::string::npos) return true;
    return false;
}

// Unlocks with the right password, and the holder ends with 0.
void expect_unlocked(lock_session& s) {
    ASSERT_TRUE(s.expect_picture({}, "the lock"));
    s.type(std::string(PASSWORD) + "\r");
    ASSERT_TRUE(s.wait_exit()) << s.dump();
    EXPECT_EQ(s.exit_status(), 0);
}

// Processes of uid's that hold its process slots until they go.
class slot_taker {
public:
    slot_taker(int uid, int slots) {
        for (int i = 0; i < slots; ++i) {
            int ready[2];
            if (::pipe(ready) != 0) return;
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(ready[0]);
                if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                    ::setuid(static_cast<uid_t>(uid)) != 0)
                    ::_exit(1);
                ssize_t ignored = ::write(ready[1], "", 1);
                (void)ignored;
                for (;;) ::pause();
            }
            ::close(ready[1]);
            char c;
            if (pid > 0) pids_.push_back(pid);
            if (pid > 0 && ::read(ready[0], &c, 1) == 1) ++taken_;
            ::close(ready[0]);
        }
    }
    ~slot_taker() { give_back(); }
    int taken() const { return taken_; }
    // Gone, and waited for: only then are their slots free again.
    void give_back() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pids_.clear();
    }

private:
    std::vector<pid_t> pids_;
    int taken_ = 0;
};

// A user of the test's own has every process slot filled, under a real
// process limit (RLIMIT_NPROC, which root is not held by): each fork fails,
// wherever the lock is to be run.
class NoProcessSlot : public ::testing::Test {
protected:
    // One slot for the program, one for the lock and one for what the lock
    // may start (the leak checker of a sanitizer build does): the takers
    // hold all but the program's.
    static constexpr int SLOTS = 3;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the process limit holds for a uid of its own, not for root";
        uid_ = unused_uid();
        ASSERT_GE(uid_, 0) << "no unused uid";
        place_ = std::make_unique<installed>(true, uid_);
        taker_ = std::make_unique<slot_taker>(uid_, SLOTS - 1);
        ASSERT_EQ(taker_->taken(), SLOTS - 1);
    }

    int uid_ = -1;
    std::unique_ptr<installed> place_;
    std::unique_ptr<slot_taker> taker_;
};

// The holder says so once, stays, tries again, and runs the lock once a slot
// is free.
TEST_F(NoProcessSlot, TheHolderStaysLockedAndRunsTheLockOnceASlotIsFree) {
    lock_session s(place_->holder(uid_, SLOTS));
    ASSERT_TRUE(s.wait_until([&] { return said(s, "garvhold: cannot start") || s.terminal().wait_exit(0); }))
        << s.dump();
    ASSERT_FALSE(s.ended()) << "garvhold ended, status " << s.exit_status() << "\n" << s.dump();
    EXPECT_TRUE(said(s, "Resource temporarily unavailable")) << s.output();
    EXPECT_TRUE(s.quiet_for()) << "the message again and again\n" << s.dump();
    ASSERT_FALSE(s.terminal().wait_exit(0)) << "garvhold ended, status " << s.exit_status();

    taker_->give_back();
    expect_unlocked(s);
}

// The login ends, saying why, and no shell runs.
TEST_F(NoProcessSlot, TheLoginEnds) {
    std::string failed = add_user(*place_, uid_);
    if (!failed.empty()) GTEST_SKIP() << "no user of the test's own for garvlogin: " << failed;
    lock_session s(place_->login(uid_, SLOTS));
    ASSERT_TRUE(s.wait_exit()) << "the login goes on\n" << s.dump();
    EXPECT_EQ(s.exit_status(), 1);
    EXPECT_TRUE(said(s, "garvlogin: " + place_->bin +
                            "/garvisto could not be started: Resource temporarily unavailable; the login ends."))
        << s.output();
}

// Every signal that can be caught, sent to the holder while its lock runs:
// none ends the holder or its lock, and the session stays locked.
TEST(Holder, NoSignalItCanCatchEndsItOrItsLock) {
    installed place(true, -1);
    lock_session s(place.holder(-1, -1));
    ASSERT_TRUE(s.expect_picture({}, "the lock"));
    pid_t holder = s.terminal().pid();
    pid_t lock = descendant(holder, "garvisto");
    ASSERT_GT(lock, 0);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        SCOPED_TRACE("signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")");
        ::kill(holder, sig);
        s.pump(100);  // a signal that ends a program ends it at once
        ASSERT_FALSE(s.terminal().wait_exit(0)) << "garvhold ended, status " << s.exit_status() << ", signal "
                                                << s.terminal().end_signal();
        ASSERT_TRUE(running(lock)) << "the lock ended";
    }
    ASSERT_TRUE(s.expect_picture({}, "after every signal"));
    EXPECT_EQ(descendant(holder, "garvisto"), lock) << "the lock was run again";
    expect_unlocked(s);
}

// Killed, the holder or the login takes its lock with it: the lock ends at
// once and gives the terminal back as it found it, modes, screen and cursor.
// Each runs under a shell that leads the session, so that no hang-up of the
// session ends the lock for it.
TEST(Holder, KilledItTakesItsLockWithItAndTheTerminalIsGivenBack) {
    for (const std::string program : {"garvhold", "garvlogin"}) {
        SCOPED_TRACE(program);
        int uid = -1;
        if (program == "garvlogin") {
            if (::geteuid() != 0) {
                std::cout << "garvlogin left out: it needs a user of the test's own, which needs root\n";
                continue;
            }
            uid = unused_uid();
            ASSERT_GE(uid, 0) << "no unused uid";
        }
        installed place(true, uid);
        if (uid >= 0) {
            std::string failed = add_user(place, uid);
            if (!failed.empty()) {
                std::cout << "garvlogin left out: no user of the test's own: " << failed << "\n";
                continue;
            }
        }
        lock_session s(place.under_shell(program, uid));
        struct ending {
            lock_session& s;
            ~ending() {
                for (const auto& p : e2e::descendants(s.terminal().pid())) ::kill(p.pid, SIGKILL);
            }
        } cleanup{s};
        ASSERT_TRUE(s.expect_picture({}, "the lock"));
        pid_t runner = descendant(s.terminal().pid(), program);
        pid_t lock = descendant(s.terminal().pid(), "garvisto");
        ASSERT_GT(runner, 0);
        ASSERT_GT(lock, 0);
        ::kill(runner, SIGKILL);
        EXPECT_TRUE(s.wait_until([&] { return !running(lock); }, SHORT_MS)) << "the lock outlived " << program;
        termios before = e2e::fresh_modes();
        auto as_before = [&](const termios& m) { return e2e::mode_differences(before, m).empty(); };
        EXPECT_TRUE(s.wait_modes(as_before, SHORT_MS)) << e2e::mode_differences(before, s.modes());
        EXPECT_TRUE(s.wait_until([&] { return anywhere(s, BEFORE); }, SHORT_MS))
            << "what the terminal showed before is not back\n" << s.dump();
        EXPECT_TRUE(s.screen().cursor_visible()) << s.dump();
    }
}

// The terminal is gone, and the holder waits for its starter: that starter
// ends right after the holder has looked whether it is still there, before
// the holder waits. The holder sees it at once, not a wait later.
TEST(Holder, AStarterThatEndsRightAfterItsLookIsSeenAtOnce) {
    installed place(true, -1);
    const std::string note = place.base.path() + "/note";
    // Everything the two children need, made before they are.
    std::vector<std::string> env = {"HOME=" + place.home, "TERM=xterm", "PATH=/usr/bin:/bin",
                                    std::string("LD_PRELOAD=") + STARTER_ENDS_AT_LOOK, "GARV_STARTER_NOTE=" + note,
                                    // a sanitizer build's runtime is not the first library then
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = place.bin + "/garvhold";
    char* argv[] = {const_cast<char*>("garvhold"), nullptr};
    int told[2];
    ASSERT_EQ(::pipe(told), 0);

    // The starter: a session of its own without a terminal, the holder in it.
    pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        ::setsid();
        pid_t holder = ::fork();
        if (holder == 0) {
            int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
            ::execve(path.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ssize_t ignored = ::write(told[1], &holder, sizeof holder);
        (void)ignored;
        for (;;) ::pause();
    }
    ::close(told[1]);
    pid_t holder = -1;
    ASSERT_EQ(::read(told[0], &holder, sizeof holder), static_cast<ssize_t>(sizeof holder));
    ::close(told[0]);
    struct ending {
        pid_t starter, holder;
        ~ending() {
            ::kill(starter, SIGKILL);
            ::waitpid(starter, nullptr, 0);
            if (running(holder) && e2e::process_of(holder).name == "garvhold") ::kill(holder, SIGKILL);
        }
    } cleanup{starter, holder};
    ASSERT_GT(holder, 0);

    // The holder runs the lock, which finds no terminal; then it waits.
    auto until = clock_type::now() + std::chrono::milliseconds(e2e::WAIT_MS);
    int status = 0;
    while (::waitpid(starter, &status, WNOHANG) == 0 && clock_type::now() < until) ::usleep(10000);
    ASSERT_EQ(e2e::file_bytes(note), "the starter ended at the look\n") << "the holder never came to its look";
    auto ended = clock_type::now();
    while (running(holder) && clock_type::now() < ended + std::chrono::milliseconds(e2e::WAIT_MS)) ::usleep(10000);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - ended).count();
    EXPECT_FALSE(running(holder)) << "garvhold still waits " << took << " ms after its starter ended";
    std::cout << "garvhold ended " << took << " ms after its starter\n";
}

// No lock to run: the holder says why and stays; Enter tries again, and a
// lock installed meanwhile runs.
TEST(Holder, AFailedExecIsReportedAndRetried) {
    installed place(false, -1);
    lock_session s(place.holder(-1, -1));
    ASSERT_TRUE(s.wait_until([&] {
        return said(s, "garvhold: cannot run garvisto: No such file or directory.") || s.terminal().wait_exit(0);
    })) << s.dump();
    ASSERT_FALSE(s.ended()) << "garvhold ended, status " << s.exit_status() << "\n" << s.dump();
    s.type("\r");
    ASSERT_TRUE(s.wait_until([&] { return s.output().find("cannot run") != s.output().rfind("cannot run"); }))
        << "not tried again\n" << s.dump();
    EXPECT_FALSE(s.terminal().wait_exit(0)) << "garvhold ended, status " << s.exit_status();

    place.add_lock();
    s.type("\r");
    expect_unlocked(s);
}

}  // namespace
