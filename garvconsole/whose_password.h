// Whose password opens a lock the service starts: the user named in
// /etc/garvisto/console-user when root has set one; else the user of the
// session in front on seat0; where that session has no user (a greeter) or
// none is in front (a bare login prompt), the user of the seat's most recent
// session. Kept apart from the bus, so that the rule can be tried on any
// seat one cares to describe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/root_setting.h"

namespace garvconsole {

constexpr char CONSOLE_USER_SETTING[] = "/etc/garvisto/console-user";
constexpr char SETTING_DIRECTORY[] = "/etc/garvisto";
constexpr char SEAT[] = "seat0";  // the seat that has the virtual consoles

// A session on the seat, as logind tells it.
struct session_view {
    std::string id;
    std::string user;    // the user's name
    std::string kind;    // logind's class: "user", "greeter", "lock-screen", "background"
    uint64_t since = 0;  // when it began, in microseconds
};

struct seat_view {
    std::string why_unknown;  // "" when logind told what follows
    std::string active;       // the id of the session in front, "" for none
    std::vector<session_view> sessions;
};

struct password_choice {
    std::string user;      // "" when none was found
    std::string how;       // how it was found, or why none was, for the log
    std::string set_aside; // a setting that was not used, and why ("" for none)
};

password_choice choose_user(const platform::posix::root_setting& setting, const seat_view& seat);

// The setting as root keeps it, checked.
platform::posix::root_setting read_console_user_setting();

}  // namespace garvconsole
