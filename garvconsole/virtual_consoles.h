// The machine's virtual consoles as a whole: which one is in front, a free
// one, bringing one to the front, freeing one. Every request goes through
// platform::vt_ioctl, so that tests can stand in for the kernel.
#pragma once

#include <string>

namespace garvconsole {

// /dev/tty0, through which the consoles are asked about and changed (root
// may); -1 with why when the machine has none.
int open_console_control(std::string* why);

// The number of the console in front; -1 when the kernel does not say.
int front_console(int control);

// The first console no process has open (the kernel's own choice); -1
// when every one is in use.
int free_console(int control);

// Asks for console number to come to the front and waits up to wait_ms for
// it: the console in front may be held by its owner (a display server
// answers, a lock refuses). Gives whether it is in front.
bool bring_to_front(int control, int number, int wait_ms);

// Frees console number, which nothing may have open any more. A process
// that had it open may take a moment to be gone: tried for up to wait_ms.
bool free_console_number(int control, int number, int wait_ms);

// Every switch of the machine's consoles refused by the kernel itself
// (locked true), or allowed again: the kernel's own switch before a
// suspend too, which a console held by a lock would refuse and so hold the
// suspend up without end. Gives whether the kernel did it.
bool lock_all_switching(bool locked);

// "/dev/tty7" for 7.
std::string console_path(int number);

}  // namespace garvconsole
