/*
 * Turns root's setting and a snapshot of the seat into one user name, with the reason in words for
 * the log. The caller gathers both first; choose_user then tries its sources in order and returns
 * at the first that gives a user. An empty user in the result means that no lock can be started.
 */
#include "garvconsole/whose_password.h"

namespace garvconsole {

namespace {

bool has_user(const session_view& s) { return s.kind == "user" && !s.user.empty(); }

}  // namespace

password_choice choose_user(const platform::posix::root_setting& setting, const seat_view& seat) {
    password_choice choice;
    if (setting.how == platform::posix::root_setting::READ) {
        platform::posix::for_each_setting_line(setting.text, [&](const std::string& line) {
            choice.user = line;
            return false;
        });
        if (!choice.user.empty()) {
            choice.how = std::string("named in ") + CONSOLE_USER_SETTING;
            return choice;
        }
        // A setting that names nobody or cannot be used does not end the search: the seat is tried
        // next, and set_aside keeps the reason for the log.
        choice.set_aside = std::string(CONSOLE_USER_SETTING) + " names no user";
    } else if (setting.how == platform::posix::root_setting::UNUSABLE) {
        choice.set_aside = setting.why;
    }

    if (!seat.why_unknown.empty()) {
        choice.how = seat.why_unknown;
        return choice;
    }
    const session_view* front = nullptr;
    const session_view* latest = nullptr;
    for (const session_view& s : seat.sessions) {
        if (s.id == seat.active) front = &s;
        // With a greeter in front and users' sessions begun at 100 and 200, the one from 200 is
        // kept; at equal times the one listed first stays.
        if (has_user(s) && (latest == nullptr || s.since > latest->since)) latest = &s;
    }
    if (front != nullptr && has_user(*front)) {
        choice.user = front->user;
        choice.how = "the user of session " + front->id + ", in front on " + SEAT;
        return choice;
    }
    std::string in_front = front != nullptr ? "session " + front->id + " in front has no user (" + front->kind + ")"
                                            : "no session is in front";
    if (latest == nullptr) {
        choice.how = std::string("no session on ") + SEAT + " has a user whose password could be taken (" + in_front +
                     ")";
        return choice;
    }
    choice.user = latest->user;
    choice.how = "the user of session " + latest->id + ", the most recent on " + SEAT + " (" + in_front + ")";
    return choice;
}

platform::posix::root_setting read_console_user_setting() {
    return platform::posix::read_root_setting(CONSOLE_USER_SETTING, SETTING_DIRECTORY);
}

}  // namespace garvconsole
