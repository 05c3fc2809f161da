// The parts of the whole-machine lock that need no console of the machine's:
// the consoles asked about and changed, with the kernel stood in for; whose
// password a lock of the service's takes; and the administrator's settings,
// used only where root alone can have written them.
#include <fcntl.h>
#include <linux/vt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "garvconsole/virtual_consoles.h"
#include "garvconsole/whose_password.h"
#include "platform/posix/linux_vt.h"
#include "platform/posix/root_setting.h"

namespace {

using garvconsole::password_choice;
using garvconsole::seat_view;
using garvconsole::session_view;
using platform::posix::root_setting;

// ---------------------------------------------------------------------------
// The consoles, with a stand-in kernel.

struct console_kernel {
    int active = 1;
    int free = 2;
    int activations = 0;
    int answer_after = 0;  // polls of the state before a switch asked for happens; -1: never
    int asked = -1;
    int polls = 0;
    int busy = 0;  // refusals of VT_DISALLOCATE with EBUSY before it works
    int freed = -1;
};
console_kernel consoles;

int console_ioctl(int, unsigned long request, void* argument) {
    int value = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    switch (request) {
    case VT_GETSTATE:
        if (consoles.asked > 0 && consoles.answer_after >= 0 && ++consoles.polls > consoles.answer_after) {
            consoles.active = consoles.asked;
            consoles.asked = -1;
        }
        static_cast<vt_stat*>(argument)->v_active = static_cast<unsigned short>(consoles.active);
        return 0;
    case VT_OPENQRY:
        *static_cast<int*>(argument) = consoles.free;
        return 0;
    case VT_ACTIVATE:
        ++consoles.activations;
        consoles.asked = value;
        consoles.polls = 0;
        return 0;
    case VT_DISALLOCATE:
        if (consoles.busy > 0) {
            --consoles.busy;
            errno = EBUSY;
            return -1;
        }
        consoles.freed = value;
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
}

class machine_consoles : public ::testing::Test {
protected:
    void SetUp() override {
        consoles = console_kernel{};
        platform::vt_ioctl = console_ioctl;
    }
};

TEST_F(machine_consoles, a_console_comes_to_the_front_once_the_one_there_lets_go) {
    consoles.answer_after = 3;  // a display server that answers a little later
    EXPECT_TRUE(garvconsole::bring_to_front(0, 7, 1000));
    EXPECT_EQ(consoles.active, 7);
    EXPECT_EQ(consoles.activations, 1);
    // In front already: nothing is asked.
    EXPECT_TRUE(garvconsole::bring_to_front(0, 7, 1000));
    EXPECT_EQ(consoles.activations, 1);
}

TEST_F(machine_consoles, a_console_in_front_that_never_lets_go_is_not_waited_for_beyond_the_time) {
    consoles.answer_after = -1;  // a lock there refuses every switch
    EXPECT_FALSE(garvconsole::bring_to_front(0, 2, 100));
    EXPECT_EQ(consoles.active, 1);
}

TEST_F(machine_consoles, a_console_still_open_is_freed_once_it_is_closed_and_not_waited_for_without_end) {
    consoles.busy = 3;
    EXPECT_TRUE(garvconsole::free_console_number(0, 5, 2000));
    EXPECT_EQ(consoles.freed, 5);
    consoles = console_kernel{};
    consoles.busy = 1000;
    EXPECT_FALSE(garvconsole::free_console_number(0, 5, 100));
    EXPECT_EQ(consoles.freed, -1);
}

TEST_F(machine_consoles, the_kernel_chooses_the_free_console_and_none_when_all_are_in_use) {
    consoles.free = 9;
    EXPECT_EQ(garvconsole::free_console(0), 9);
    consoles.free = -1;
    EXPECT_EQ(garvconsole::free_console(0), -1);
    EXPECT_EQ(garvconsole::front_console(0), 1);
}

// ---------------------------------------------------------------------------
// Whose password.

root_setting setting_of(root_setting::state how, const std::string& text = "", const std::string& why = "") {
    root_setting s;
    s.how = how;
    s.text = text;
    s.why = why;
    return s;
}

session_view session(const char* id, const char* user, const char* kind, uint64_t since) {
    session_view s;
    s.id = id;
    s.user = user;
    s.kind = kind;
    s.since = since;
    return s;
}

TEST(whose_password, the_setting_then_the_session_in_front_then_the_seats_most_recent) {
    seat_view ann_in_front;
    ann_in_front.active = "3";
    ann_in_front.sessions = {session("2", "bob", "user", 100), session("3", "ann", "user", 50)};
    seat_view greeter_in_front;
    greeter_in_front.active = "c1";
    greeter_in_front.sessions = {session("c1", "greeter-user", "greeter", 900), session("2", "bob", "user", 100),
                                 session("3", "ann", "user", 50)};
    seat_view nobody_in_front = greeter_in_front;
    nobody_in_front.active = "";
    seat_view only_a_greeter;
    only_a_greeter.active = "c1";
    only_a_greeter.sessions = {session("c1", "greeter-user", "greeter", 900)};
    seat_view unknown;
    unknown.why_unknown = "logind tells nothing of seat0";

    root_setting absent = setting_of(root_setting::ABSENT);
    struct {
        const char* name;
        root_setting setting;
        seat_view seat;
        const char* user;
        const char* how_says;
        const char* set_aside_says;
    } cases[] = {
        {"the user in front", absent, ann_in_front, "ann", "session 3, in front", ""},
        {"a greeter in front: the most recent session's user", absent, greeter_in_front, "bob",
         "session 2, the most recent", ""},
        {"nothing in front: the most recent session's user", absent, nobody_in_front, "bob", "no session is in front",
         ""},
        {"no session with a user", absent, only_a_greeter, "", "no session on seat0 has a user", ""},
        {"logind tells nothing", absent, unknown, "", "logind tells nothing", ""},
        {"the setting names the user", setting_of(root_setting::READ, "# who\n\n  carol \nignored\n"), ann_in_front,
         "carol", "named in /etc/garvisto/console-user", ""},
        {"a setting that names none is set aside", setting_of(root_setting::READ, "# nobody\n"), ann_in_front, "ann",
         "in front", "names no user"},
        {"a setting others could write is set aside",
         setting_of(root_setting::UNUSABLE, "", "/etc/garvisto/console-user is not used: ..."), ann_in_front, "ann",
         "in front", "is not used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        password_choice choice = garvconsole::choose_user(c.setting, c.seat);
        EXPECT_EQ(choice.user, c.user);
        EXPECT_NE(choice.how.find(c.how_says), std::string::npos) << choice.how;
        if (*c.set_aside_says == '\0')
            EXPECT_EQ(choice.set_aside, "");
        else
            EXPECT_NE(choice.set_aside.find(c.set_aside_says), std::string::npos) << choice.set_aside;
    }
}

// ---------------------------------------------------------------------------
// Settings of root's.

TEST(root_setting, used_only_when_root_alone_can_have_written_it_and_its_directory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the files must belong to root and to another user";
    namespace fs = std::filesystem;
    std::string base = (fs::temp_directory_path() / "garv-setting-XXXXXX").string();
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    ::chmod(base.c_str(), 0755);
    std::string file = base + "/console-user";
    struct {
        const char* name;
        void (*arrange)(const std::string& base, const std::string& file);
        root_setting::state how;
    } cases[] = {
        {"root's alone", [](const std::string&, const std::string&) {}, root_setting::READ},
        {"absent", [](const std::string&, const std::string& f) { ::unlink(f.c_str()); }, root_setting::ABSENT},
        {"writable by its group", [](const std::string&, const std::string& f) { ::chmod(f.c_str(), 0664); },
         root_setting::UNUSABLE},
        {"another user's", [](const std::string&, const std::string& f) { (void)::chown(f.c_str(), 61234, 0); },
         root_setting::UNUSABLE},
        {"in a directory others can write",
         [](const std::string& b, const std::string&) { ::chmod(b.c_str(), 0777); }, root_setting::UNUSABLE},
        {"a link to root's file",
         [](const std::string& b, const std::string& f) {
             std::ofstream(b + "/real") << "ann\n";
             ::unlink(f.c_str());
             (void)::symlink((b + "/real").c_str(), f.c_str());
         },
         root_setting::UNUSABLE},
        {"a directory", [](const std::string&, const std::string& f) {
             ::unlink(f.c_str());
             ::mkdir(f.c_str(), 0755);
         },
         root_setting::UNUSABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::rmdir(file.c_str());
        ::unlink(file.c_str());
        ::chmod(base.c_str(), 0755);
        std::ofstream(file) << "ann\n";
        ::chmod(file.c_str(), 0644);
        c.arrange(base, file);
        root_setting s = platform::posix::read_root_setting(file.c_str(), base.c_str());
        EXPECT_EQ(s.how, c.how) << s.why;
        if (c.how == root_setting::READ) {
            EXPECT_EQ(s.text, "ann\n");
        }
        if (c.how == root_setting::UNUSABLE) {
            EXPECT_EQ(s.text, "");
            EXPECT_NE(s.why.find(file + " is not used"), std::string::npos) << s.why;
        }
    }
    std::error_code ignored;
    fs::remove_all(base, ignored);
}

}  // namespace
