/*
 * Formats one line with priority, local time, tag and process id, and sends it as a single
 * datagram over a socket opened and closed for each call.
 */
#include "platform/posix/system_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace platform::posix {

namespace {
constexpr char LOG_SOCKET[] = "/dev/log";
}  // namespace

bool send_to_system_log(int priority, time_t when, const char* tag, pid_t pid, const char* text) {
    char stamp[32];
    tm local;
    localtime_r(&when, &local);
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    char message[700];
    int length = std::snprintf(message, sizeof message, "<%d>%s %s[%d]: %s", priority, stamp, tag,
                               static_cast<int>(pid), text);
    if (length < 0) return false;
    // snprintf gives the length the whole line would have had: one of 900 bytes is cut to the 699
    // that fit before the terminating zero.
    if (length >= static_cast<int>(sizeof message)) length = sizeof message - 1;

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sizeof counts the terminating zero, so the path is copied with its end.
    std::memcpy(address.sun_path, LOG_SOCKET, sizeof LOG_SOCKET);
    bool sent = ::sendto(fd, message, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&address), sizeof address) == length;
    ::close(fd);
    return sent;
}

}  // namespace platform::posix
