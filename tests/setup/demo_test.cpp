// `make demo` at a terminal, as the README has a new user run it: the
// password file's directory goes on every end, and the process it names
// for ending a lock-out from elsewhere is the lock's.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/lock_session.h"

namespace {

using e2e::lock_picture;
using e2e::lock_session;
using e2e::middle_line;
using e2e::scratch_dir;

// What stands in text between the first before and the after behind it; ""
// when either is missing.
std::string between(const std::string& text, const std::string& before, const std::string& after) {
    std::size_t from = text.find(before);
    if (from == std::string::npos) return "";
    from += before.size();
    std::size_t to = text.find(after, from);
    return to == std::string::npos ? "" : text.substr(from, to - from);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// make demo on a terminal of its own, its temporary directory made in a
// scratch directory of the test's.
class Demo : public ::testing::Test {
protected:
    scratch_dir tmp;
    // The make that runs ctest must not hand its job server to this one.
    lock_session demo{e2e::command{{"/usr/bin/env", "-u", "MAKEFLAGS", "-u", "MFLAGS", "-u", "MAKELEVEL",
                                    "TMPDIR=" + tmp.path(), "make", "-s", "--no-print-directory", "-C",
                                    GARV_SOURCE_DIR, "demo", "BUILD=" GARV_BUILD_DIR}}};
    std::string dir;   // the directory it says holds the password file
    pid_t lock = -1;   // the process it says ends the lock

    ~Demo() override {
        // Whatever happened, nothing of the demo outlives the test.
        if (lock > 0) ::kill(lock, SIGKILL);
        if (!demo.ended()) ::kill(-demo.terminal().pid(), SIGKILL);
    }

    // Up to "Press Enter": the file where it says it is, and the process it
    // names for the lock-out, where it names one.
    void expect_question() {
        ASSERT_TRUE(demo.wait_until([&] { return demo.output().find("Press Enter to start the lock. ") !=
                                                 std::string::npos; }, 120000))
            << demo.output();
        const std::string& out = demo.output();
        dir = between(out, "is in ", ".\r\n");
        ASSERT_EQ(dir.rfind(tmp.path() + "/", 0), 0u) << "no directory of its own in " << tmp.path() << ":\n" << out;
        EXPECT_TRUE(exists(dir + "/GARVISTO.VRD")) << dir;
        std::string number = between(out, "\r\n    kill ", "\r\n");
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
            lock = static_cast<pid_t>(std::atoi(number.c_str()));
    }

    void expect_nothing_left() {
        EXPECT_FALSE(exists(dir)) << dir << " is left behind";
        EXPECT_EQ(::rmdir(tmp.path().c_str()), 0) << "something is left in " << tmp.path();
        ::mkdir(tmp.path().c_str(), 0700);
    }
};

TEST_F(Demo, CtrlCAtTheQuestionLeavesNoPasswordFileBehind) {
    ASSERT_NO_FATAL_FAILURE(expect_question());
    demo.type("\x03");
    ASSERT_TRUE(demo.wait_exit()) << demo.output();
    EXPECT_NE(demo.exit_status(), 0);
    expect_nothing_left();
}

TEST_F(Demo, ThePasswordEndsItAndTakesTheFileAway) {
    ASSERT_NO_FATAL_FAILURE(expect_question());
    demo.type("\r");
    ASSERT_TRUE(demo.expect_picture({}, "at the prompt"));
    demo.type("demo\r");
    ASSERT_TRUE(demo.wait_exit()) << demo.dump();
    EXPECT_EQ(demo.exit_status(), 0);
    expect_nothing_left();
}

TEST_F(Demo, TheProcessItNamesEndsTheLockOut) {
    ASSERT_NO_FATAL_FAILURE(expect_question());
    demo.type("\r");
    ASSERT_GT(lock, 0) << "no \"kill PID\" for the lock-out before the question:\n" << demo.output();
    ASSERT_TRUE(demo.expect_picture({}, "at the prompt"));
    // The number is the lock's own, not that of a shell that waits for it.
    char exe[4096] = {};
    std::string link = "/proc/" + std::to_string(lock) + "/exe";
    ASSERT_GT(::readlink(link.c_str(), exe, sizeof exe - 1), 0) << link;
    EXPECT_EQ(std::string(exe), std::string(GARV_LOCK_PATH));

    lock_picture notice;
    notice.row_10 = middle_line::invalid_password;
    demo.type("x\r");
    ASSERT_TRUE(demo.expect_picture(notice, "after the first wrong entry"));
    demo.type("x\r");
    ASSERT_TRUE(demo.expect_picture(notice, "after the second wrong entry"));
    demo.type("x\r");
    lock_picture locked;
    locked.row_10 = middle_line::lock_out;
    ASSERT_TRUE(demo.expect_picture(locked, "in the lock-out"));

    ASSERT_EQ(::kill(lock, SIGTERM), 0);
    ASSERT_TRUE(demo.wait_exit()) << demo.dump();
    lock = -1;
    EXPECT_NE(demo.exit_status(), 0);
    expect_nothing_left();
}

}  // namespace
