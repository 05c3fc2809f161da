// garvhold on a terminal of its own, where what it needs fails: it never
// ends on an error, and once the lock can run, the right password ends it.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lock_session.h"

namespace {

using e2e::descendant;
using e2e::lock_session;
using e2e::scratch_dir;

const char* const PASSWORD = "secret";

bool said(const lock_session& s, const std::string& text) { return s.output().find(text) != std::string::npos; }

// A uid nobody has and no process runs as, so that its count of processes
// starts at nothing.
int unused_uid() {
    for (int uid = 62000; uid < 63000; ++uid) {
        if (::getpwuid(static_cast<uid_t>(uid)) != nullptr) continue;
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

// The holder, and the lock beside it unless left out, copied where any user
// can run them; a home with the password file, owned by uid when given.
struct installed {
    scratch_dir base;
    std::string bin = base.path() + "/bin";
    std::string home = base.path() + "/home";

    installed(bool with_lock, int uid) {
        ::chmod(base.path().c_str(), 0755);
        ::mkdir(bin.c_str(), 0755);
        std::filesystem::copy_file(e2e::holder_program(), bin + "/garvhold");
        if (with_lock) add_lock();
        ::mkdir(home.c_str(), 0700);
        ::mkdir((home + "/.garvisto").c_str(), 0700);
        e2e::write_password_file(home + "/.garvisto", PASSWORD);
        if (uid >= 0)
            for (const std::string& p : {home, home + "/.garvisto", home + "/.garvisto/GARVISTO.VRD"})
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
};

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

// The holder's user has every process slot filled: each fork fails. The
// holder says so once, stays, tries again, and runs the lock once a slot is
// free.
TEST(Holder, AFailedForkIsRetriedUntilTheLockRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the process limit holds for a uid of its own, not for root";
    int uid = unused_uid();
    ASSERT_GE(uid, 0) << "no unused uid";
    installed place(true, uid);
    // One slot for the holder, one for the lock and one for what the lock
    // may start (the leak checker of a sanitizer build does): the takers
    // hold all but the holder's.
    const int SLOTS = 3;
    slot_taker taker(uid, SLOTS - 1);
    ASSERT_EQ(taker.taken(), SLOTS - 1);
    lock_session s(place.holder(uid, SLOTS));
    ASSERT_TRUE(s.wait_until([&] { return said(s, "garvhold: cannot start") || s.terminal().wait_exit(0); }))
        << s.dump();
    ASSERT_FALSE(s.ended()) << "garvhold ended, status " << s.exit_status() << "\n" << s.dump();
    EXPECT_TRUE(said(s, "Resource temporarily unavailable")) << s.output();
    EXPECT_TRUE(s.quiet_for()) << "the message again and again\n" << s.dump();
    ASSERT_FALSE(s.terminal().wait_exit(0)) << "garvhold ended, status " << s.exit_status();

    taker.give_back();
    expect_unlocked(s);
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
