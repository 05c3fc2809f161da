// One line to the system log, written to /dev/log by hand: a datagram that
// cannot be sent at once is dropped, so a missing, refusing or stuck log
// never holds up the program that writes it.
#pragma once

#include <sys/types.h>

#include <ctime>

namespace platform::posix {

// priority: facility and level, as syslog(3) takes them. tag: the program's
// name, shown as it is (make it visible first when it comes from outside).
// Gives true when the log took the line.
bool send_to_system_log(int priority, time_t when, const char* tag, pid_t pid, const char* text);

}  // namespace platform::posix
