// What the programs that run the lock (garvhold, garvlogin) share: where the
// lock and the user's files are, and one run of the lock, however it ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace platform::posix {

// The keyboard's signals (interrupt, quit, suspend) ignored, and a child's
// end left to be waited for (a parent may have had SIGCHLD ignored, which
// would take the lock's status away).
void ignore_keyboard_signals();
// Every signal the programs set back to the default, the way a program
// started from a shell expects them.
void default_signals();

// The directory of the running program's own file, "" when the kernel does
// not say. A login shell's argv[0] ("-garvlogin") names no place.
std::string own_directory();
// The lock installed beside the running program; "" when there is none.
std::string lock_beside_self();

// The home directory of the real user, from the password database (never
// from the environment, which whoever started the program chose), and the
// user's name; false when the user is not in it.
bool real_user(std::string* name, std::string* home);

// path/name, without doubling a '/' that path already ends in.
std::string join_path(const std::string& path, const char* name);

// How one run of the lock ended.
struct lock_end {
    enum kind { EXITED, SIGNALLED, NOT_STARTED, NOT_RUN } how = NOT_STARTED;
    int status = 0;  // EXITED: the exit status; SIGNALLED: the signal
    int error = 0;   // NOT_STARTED: why fork failed; NOT_RUN: why exec failed
};

// Runs lock (a path, or a name looked for in PATH) on directory and waits for
// it. The child keeps the keyboard's signals ignored, so that nothing typed
// ends the lock before it has taken the terminal; every other signal is
// set back to its default. Once the lock runs, while_running (when given)
// is called with its process, and returns once the lock has ended (which
// it may wait for, but must leave unreaped) or when the caller would rather
// wait for it here.
lock_end run_lock(const std::string& lock, const std::string& directory,
                  const std::function<void(pid_t)>& while_running = {});

// The end of a lock in words, for a message: "was ended by signal 15
// (Terminated)", "ended with status 1".
std::string describe(const lock_end& end);

}  // namespace platform::posix
