// The record of attempts in the system log (facility authpriv), written to
// /dev/log by hand: a datagram that cannot be sent at once is dropped, so a
// missing, refusing or stuck log never holds up the lock.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

constexpr int NAME_LOOKUP_MS = 1000;

// The user's name is looked up by a child process: the name service may be
// slow (a directory server) and is large (its modules, its parsing), and
// neither its delay beyond a second nor its memory is to be the lock's. The
// child leaves the name in a page it shares with us and writes nothing (its
// writes would count as ours); its end closes the pipe we wait on. The uid
// stands in for a name that could not be had.
const char* user_name() {
    static char name[64];
    if (name[0] != '\0') return name;
    uid_t uid = ::getuid();
    std::snprintf(name, sizeof name, "uid %u", static_cast<unsigned>(uid));
    void* shared = ::mmap(nullptr, sizeof name, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return name;
    char* found = static_cast<char*>(shared);  // zero-filled: no name yet
    int fds[2];
    pid_t child = -1;
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        child = ::fork();
        if (child == 0) {
            // An ending signal ends the child alone, without the lock's own
            // handlers giving back a terminal that is not the child's.
            ::signal(SIGTERM, SIG_DFL);
            ::signal(SIGHUP, SIG_DFL);
            ::close(fds[0]);
            passwd* pw = ::getpwuid(uid);
            if (pw != nullptr && pw->pw_name != nullptr && std::strlen(pw->pw_name) < sizeof name)
                std::strcpy(found, pw->pw_name);
            ::_exit(0);
        }
        ::close(fds[1]);
        if (child > 0) {
            pollfd p = {fds[0], POLLIN, 0};
            int ready;
            do ready = ::poll(&p, 1, NAME_LOOKUP_MS);
            while (ready < 0 && errno == EINTR);
            if (ready <= 0) ::kill(child, SIGKILL);  // too slow: the uid it is
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            if (ready > 0 && found[0] != '\0') std::memcpy(name, found, sizeof name);
        }
        ::close(fds[0]);
    }
    ::munmap(shared, sizeof name);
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
