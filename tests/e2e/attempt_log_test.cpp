// The record of attempts, as the real lock sends it to the system log: a
// socket of the test's own at /dev/log, in a mount namespace of the lock's
// own, takes each message.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lock_session.h"

namespace {

using e2e::lock_picture;
using e2e::lock_session;
using e2e::middle_line;
using e2e::scratch_dir;

const char* const PASSWORD = "secret";
const int NO_NAMESPACE = 77;

// Gives the lock a /dev/log of its own: an overlay on /dev (the terminals
// moved over), the test's socket bound onto /dev/log.
const char* const WITH_OWN_LOG =
    "t=$2; { mount --rbind /dev/pts \"$t/pts\" &&"
    " mount -t overlay overlay -o \"lowerdir=/dev,upperdir=$t/up,workdir=$t/work\" /dev &&"
    " mount --move \"$t/pts\" /dev/pts && rm -f /dev/log && : > /dev/log &&"
    " mount --bind \"$t/log\" /dev/log; } 2>/dev/null || exit 77; ";
const char* const RUN_LOCK = "exec \"$0\" \"$1\"";

struct own_log {
    scratch_dir place;
    int socket_fd = -1;

    // Shell lines run in the namespace before the lock (and before the
    // probe of why_not_here: they must bear being run twice).
    std::string before_lock;

    // A socket that takes messages, or, when refusing, one nobody listens on.
    explicit own_log(bool refusing, std::string before = "") : before_lock(std::move(before)) {
        for (const char* sub : {"/up", "/work", "/pts"}) ::mkdir((place.path() + sub).c_str(), 0700);
        socket_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = place.path() + "/log";
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot bind " << path;
        if (refusing) {
            ::close(socket_fd);
            socket_fd = -1;
        }
    }
    ~own_log() {
        if (socket_fd >= 0) ::close(socket_fd);
    }

    e2e::command lock(const std::string& directory) const { return run(e2e::lock_program(), directory); }

    // Why the lock cannot be given this log here, or "" when it can: the
    // same namespace made once for a program that only ends.
    std::string why_not_here() const {
        test_support::pty_process probe(run("/bin/true", place.path()).argv);
        std::string said;
        for (int waited = 0; !probe.wait_exit(100) && waited < e2e::WAIT_MS; waited += 100) said += probe.read_some(0);
        said += probe.read_some(0);
        if (!probe.ended()) return "making it did not end";
        switch (probe.exit_status()) {
        case 0: return "";
        case 127: return "no /usr/bin/unshare";
        case NO_NAMESPACE: return "mounting an overlay on /dev was refused";
        }
        std::string line = said.substr(0, said.find_first_of("\r\n"));
        return "unshare -m refused" + (line.empty() ? "" : " (" + line + ")");
    }

private:
    e2e::command run(const char* program, const std::string& directory) const {
        return {{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                 std::string(WITH_OWN_LOG) + before_lock + RUN_LOCK, program, directory, place.path()}};
    }

public:

    // The next message, waiting up to timeout_ms; "" when none comes.
    std::string next(int timeout_ms = e2e::WAIT_MS) const {
        pollfd p = {socket_fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return "";
        char buffer[1024];
        ssize_t n = ::recv(socket_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }
};

// Skips the test, before the lock starts, where it cannot be given a log of
// its own: as an ordinary user, in a chroot, without unshare or overlayfs.
#define SKIP_WITHOUT_NAMESPACE(log)                                                                  \
    if (std::string why = (log).why_not_here(); !why.empty())                                      \
    GTEST_SKIP() << "no mount namespace with a /dev/log of its own here (needs root outside a chroot): " << why

// A wrong entry, and its notice shown.
void type_wrong(lock_session& s, const std::string& entry, const char* what) {
    lock_picture notice;
    notice.row_10 = middle_line::invalid_password;
    s.type(entry + "\r");
    ASSERT_TRUE(s.expect_picture(notice, what));
}

std::string user() {
    passwd* pw = ::getpwuid(::getuid());
    return pw != nullptr ? pw->pw_name : "";
}

TEST(AttemptLog, EachWrongEntryAndTheLockOutAreLoggedWithoutWhatWasTyped) {
    scratch_dir dir;
    dir.write_password(PASSWORD);
    own_log log(false);
    SKIP_WITHOUT_NAMESPACE(log);
    lock_session s(log.lock(dir.path()));
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));

    const std::string typed[3] = {"typedOne", "typedTwo", "typedThree"};
    type_wrong(s, typed[0], "after the first wrong entry");
    type_wrong(s, typed[1], "after the second wrong entry");
    s.type(typed[2] + "\r");
    lock_picture locked;
    locked.row_10 = middle_line::lock_out;
    ASSERT_TRUE(s.expect_picture(locked, "in the lock-out"));

    const std::string who = "user " + user() + " on /dev/pts/";
    const std::string want[4] = {
        "<85>", "<85>", "<85>", "<84>",  // authpriv: notice, then a warning
    };
    const std::string says[4] = {"wrong password, attempt 1 of 3, ", "wrong password, attempt 2 of 3, ",
                                 "wrong password, attempt 3 of 3, ", "locked out after 3 wrong passwords, "};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        std::string message = log.next();
        EXPECT_EQ(message.rfind(want[i], 0), 0u) << message;
        EXPECT_NE(message.find("garvisto["), std::string::npos) << message;
        EXPECT_NE(message.find(says[i] + who), std::string::npos) << message;
        for (const auto& t : typed) EXPECT_EQ(message.find(t), std::string::npos) << message;
    }
    s.send_signal(SIGTERM);
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(log.next(500), "");  // nothing more
}

TEST(AttemptLog, AfterTheRightPasswordTheWrongEntriesAreTold) {
    for (bool refusing : {false, true}) {
        SCOPED_TRACE(refusing ? "a log that refuses" : "a log that takes them");
        scratch_dir dir;
        dir.write_password(PASSWORD);
        own_log log(refusing);
        SKIP_WITHOUT_NAMESPACE(log);
        lock_session s(log.lock(dir.path()));
        ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
        type_wrong(s, "nope", "after the first wrong entry");
        type_wrong(s, "nope", "after the second wrong entry");
        s.type(std::string(PASSWORD) + "\r");
        ASSERT_TRUE(s.wait_exit()) << s.dump();
        EXPECT_EQ(s.exit_status(), 0);
        std::string told = std::string("garvisto: 2 wrong passwords before the right one; ") +
                           (refusing ? "no system log took them." : "the system log has them.");
        EXPECT_TRUE(s.wait_until([&] { return s.shows(1, 1, told); })) << s.dump();
        if (!refusing) {
            EXPECT_NE(log.next().find("attempt 1 of 3"), std::string::npos);
            EXPECT_NE(log.next().find("attempt 2 of 3"), std::string::npos);
            EXPECT_EQ(log.next(500), "");
        }
    }
}

// Whatever the terminal's name holds, each record is one line: a control
// character in any field is written as ^ and a letter, as the generator
// shows them. Here the lock's terminal is reached through a name that holds
// a newline and the start of a forged record (the terminal bound onto it).
TEST(AttemptLog, ControlCharactersInAFieldAreEscaped) {
    scratch_dir dir;
    dir.write_password(PASSWORD);
    const std::string forged = "tty\ngarvisto[1]: right password, user root";
    own_log log(false,
                "n=\"$t/" + forged + "\"; { : > \"$n\" && mount --bind \"$(readlink /proc/self/fd/0)\" \"$n\"; }"
                " 2>/dev/null || exit 77; exec <\"$n\" >\"$n\" 2>&1; ");
    SKIP_WITHOUT_NAMESPACE(log);
    lock_session s(log.lock(dir.path()));
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));
    type_wrong(s, "nope", "after the wrong entry");

    std::string message = log.next();
    EXPECT_EQ(message.find_first_of("\n\r"), std::string::npos) << message;
    EXPECT_NE(message.find("on " + log.place.path() + "/tty^Jgarvisto[1]: right password, user root"),
              std::string::npos)
        << message;
    EXPECT_EQ(log.next(500), "");
    s.send_signal(SIGTERM);
    ASSERT_TRUE(s.wait_exit());
}

// A name service that never answers (the lock's /etc/passwd a FIFO nobody
// writes) holds up neither the notice nor the clock: the first notice is on
// the screen while the lookup still hangs, before its record is sent, and
// the records still name the user, by the number the lookup could not turn
// into a name (given up after a second, and not tried again).
TEST(AttemptLog, ANameServiceThatNeverAnswersHoldsUpNothing) {
    scratch_dir dir;
    dir.write_password(PASSWORD);
    own_log log(false,
                "{ { [ -p \"$t/passwd\" ] || mkfifo \"$t/passwd\"; } && mount --bind \"$t/passwd\" /etc/passwd; }"
                " 2>/dev/null || exit 77; ");
    SKIP_WITHOUT_NAMESPACE(log);
    lock_session s(log.lock(dir.path()));
    ASSERT_TRUE(s.expect_picture({}, "at the prompt"));

    const std::string who = "user uid " + std::to_string(::getuid()) + " on /dev/pts/";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        type_wrong(s, "nope", "after the wrong entry");
        if (attempt == 1) {
            EXPECT_EQ(log.next(0), "") << "the record went out before the notice showed";
        }
        EXPECT_TRUE(s.wait_for_tick()) << "the clock stands";
        std::string message = log.next();
        EXPECT_NE(message.find("attempt " + std::to_string(attempt) + " of 3, " + who), std::string::npos)
            << message;
        s.type("x");  // dismisses the notice; the next entry's first key
    }
    s.send_signal(SIGTERM);
    ASSERT_TRUE(s.wait_exit());
}

}  // namespace
