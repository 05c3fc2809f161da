// Console switching on a Linux virtual console.
//
// While the lock runs on a virtual console it holds the machine, as a PC's
// single screen did: the console is put into process-controlled switching and
// every request to switch away is refused. The mode found is given back on
// every end; when the lock dies without giving it back, the kernel resets the
// console at the next switch request because its owner is gone. Anywhere else
// (a pseudo-terminal, a serial line) nothing changes.
#pragma once

namespace platform {

// Holds switching on the virtual console behind fd, if it is one and the
// kernel lets us. Gives true when switching is held. A refusal is no error.
bool hold_console_switching(int fd);

// Gives back the mode found. Async-signal-safe; does nothing when nothing is
// held, so every way out may call it.
void release_console_switching();

// Sets our mode again on the console held, after another process there (a
// lock run on it) set one of its own and ended: the kernel then sends its
// requests to us again, not to a process that is gone. Gives false when
// nothing is held or the kernel refused.
bool take_console_switching_back();

// The ioctl calls go through this pointer, so that tests can stand in for
// the kernel.
using vt_ioctl_fn = int (*)(int fd, unsigned long request, void* argument);
extern vt_ioctl_fn vt_ioctl;

}  // namespace platform
