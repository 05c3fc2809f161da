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
// Every signal that can be ignored ignored, but a child's end, which is
// waited for: nothing sent from outside ends or stops the program, only
// SIGKILL and SIGSTOP, which nothing can catch. A fault of its own still ends
// it: the kernel delivers a bad address, an illegal instruction or a
// division by zero whatever the program set for it, and abort() sets its
// signal back before it raises it again.
void ignore_every_signal();
// Every signal back to the default and none blocked, the way a program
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
// set back to its default, none blocked. The lock dies with the program that
// runs it: once that is gone, whatever the way (a SIGKILL), nothing would wait
// for the lock or take the terminal back from it, so the kernel sends it
// SIGTERM, on which it gives the terminal back as it found it and ends.
// Once the lock runs, while_running (when given) is called with its process,
// and returns once the lock has ended (which it may wait for, but must leave
// unreaped) or when the caller would rather wait for it here.
lock_end run_lock(const std::string& lock, const std::string& directory,
                  const std::function<void(pid_t)>& while_running = {});

// Waits for a lock started as the child process child, whose failed exec,
// if any, is told as an errno through told (a pipe's read end, closed here;
// a successful exec closes the other end), and gives how it ended.
// while_running: as for run_lock.
lock_end wait_for_lock(pid_t child, int told, const std::function<void(pid_t)>& while_running = {});

// The end of a lock in words, for a message: "was ended by signal 15
// (Terminated)", "ended with status 1".
std::string describe(const lock_end& end);

}  // namespace platform::posix
