// garvconsole USER: the whole machine locked with one user's password. Run by
// root, it takes a free virtual console, brings it to the front and holds
// switching there, and runs the lock on it as that user, on the user's
// ~/.garvisto. After the right password the console that was in front comes
// back and the one taken is freed; any other end of the lock starts it
// again, and the lock-out holds the machine for good.
#pragma once

#include <sys/types.h>

#include <string>

namespace garvconsole {

// Exit statuses.
constexpr int UNLOCKED = 0;        // the right password: the console in front before is back
constexpr int REFUSED = 1;         // nothing was changed: not root, no console, no password file...
constexpr int USAGE = 2;           // a command line it does not take
constexpr int ALREADY_LOCKED = 3;  // another whole-machine lock holds the machine: nothing done

// Only one whole-machine lock at a time: it holds this file locked.
constexpr char MACHINE_LOCK_FILE[] = "/run/garvconsole.lock";

// While it is there, the service has every console switch locked for a
// sleep (see lock_all_switching): whoever finds it first after the sleep, or
// after a service that died meanwhile, unlocks switching and takes it away.
constexpr char SWITCHING_LOCKED_MARK[] = "/run/garvconsole.switching-locked";

// Locks or unlocks every switch of the consoles, with the mark; gives
// whether the kernel did it.
bool lock_switching_for_sleep(bool locked);

// The user whose password opens the lock, as the password database has it.
struct lock_user {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// Why the password file in directory cannot be used by the lock run as
// user, found out by a child that has become the user; "" when it can.
// Checks that no one but the user and root can have written it or any
// directory above it, and reads it as the lock does.
std::string password_unusable_because(const lock_user& user, const std::string& directory);

// Why the running process cannot become user for good ("" once it has):
// the user's groups, group and user, real, effective and saved alike.
std::string become(const lock_user& user);

// The process of the whole-machine lock that holds the machine, as its lock
// file names it; -1 when none holds it. A SIGWINCH to it has the lock draw
// its whole screen again.
pid_t machine_lock_holder();

// The whole run; the exit status is one of those above, or 128 + the
// signal that ended it (SIGTERM gives the machine back, as the right
// password does).
[[noreturn]] void lock_machine(const std::string& user_name);

// One line of garvconsole's in the system log (facility authpriv).
void log_line(int level, const std::string& text);

}  // namespace garvconsole
