// The record of attempts in the system log (facility authpriv), written to
// /dev/log by hand: a datagram that cannot be sent at once is dropped, so a
// missing, refusing or stuck log never holds up the lock.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "common/attempt_record.h"

namespace {

constexpr char LOG_SOCKET[] = "/dev/log";

int reported_wrong_entries = 0;
bool all_logged = true;  // every record reached the log

const char* user_name() {
    static char name[64];
    if (name[0] == '\0') {
        passwd* pw = ::getpwuid(::getuid());
        if (pw != nullptr && pw->pw_name != nullptr)
            std::snprintf(name, sizeof name, "%s", pw->pw_name);
        else
            std::snprintf(name, sizeof name, "uid %u", static_cast<unsigned>(::getuid()));
    }
    return name;
}

const char* terminal_name() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        const char* name = ::ttyname(fd);
        if (name != nullptr) return name;
    }
    return "(no terminal)";
}

void log_line(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

void log_line(int priority, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);

    char stamp[32];
    time_t now = ::time(nullptr);
    tm local;
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    char message[400];
    int length = std::snprintf(message, sizeof message, "<%d>%s %s[%d]: %s", LOG_AUTHPRIV | priority, stamp,
                               program_invocation_short_name, static_cast<int>(::getpid()), text);
    if (length < 0) {
        all_logged = false;
        return;
    }
    if (length >= static_cast<int>(sizeof message)) length = sizeof message - 1;

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        all_logged = false;
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, LOG_SOCKET, sizeof LOG_SOCKET);
    if (::sendto(fd, message, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address) != length)
        all_logged = false;
    ::close(fd);
}

void tell_wrong_entries() {
    bool one = reported_wrong_entries == 1;
    std::fprintf(stderr, "%s: %d wrong password%s before the right one; %s\n", program_invocation_short_name,
                 reported_wrong_entries, one ? "" : "s",
                 all_logged ? (one ? "the system log has it." : "the system log has them.")
                            : (one ? "no system log took it." : "no system log took them."));
}

}  // namespace

void record_wrong_entry(int attempt, int max_attempts) {
    log_line(LOG_NOTICE, "wrong password, attempt %d of %d, user %s on %s", attempt, max_attempts, user_name(),
             terminal_name());
}

void record_lock_out(int attempts) {
    log_line(LOG_WARNING, "locked out after %d wrong passwords, user %s on %s", attempts, user_name(),
             terminal_name());
}

void report_wrong_entries(int wrong_entries) {
    if (wrong_entries <= 0 || reported_wrong_entries > 0) return;
    reported_wrong_entries = wrong_entries;
    // The program ends through exit() once the terminal is given back; this
    // comes after, on the terminal as the shell has it.
    std::atexit(tell_wrong_entries);
}
