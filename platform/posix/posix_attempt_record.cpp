// The record of attempts in the system log (facility authpriv), written to
// /dev/log by hand: a datagram that cannot be sent at once is dropped, so a
// missing, refusing or stuck log never holds up the lock.
//
// Nor may the user's name: the name service may be slow (a directory
// server) or never answer, and it is large (its modules, its parsing). So the
// lock only notes each record, and once what it drew has gone out it hands
// the records to a recorder, a process of its own, which looks the name up,
// sends the records in their order and answers which of them the log took.
// Neither the lookup's delay nor its memory is the lock's.
//
// A program that runs the lock and keeps a record of its own (garvlogin,
// which shares one among all of a user's logins) hands it the write end of a
// pipe, named by GARVISTO_WRONG_ENTRY_FD: each wrong entry is told there at
// once, a byte, before its notice shows, so that nothing seen at the
// terminal comes before the record has it.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <string>

#include "common/attempt_record.h"
#include "platform/posix/helper_process.h"
#include "platform/posix/posix_tty.h"
#include "platform/posix/system_log.h"
#include "platform/posix/visible_text.h"

namespace {

constexpr char WRONG_ENTRY_FD[] = "GARVISTO_WRONG_ENTRY_FD";
constexpr int NAME_LOOKUP_MS = 1000;
// How long the lock, once it has given the terminal back, waits for the
// recorder's last answers: a lookup that never answers, and a little more.
constexpr int ANSWERS_MS = NAME_LOOKUP_MS + 1000;

enum record_kind { WRONG_ENTRY, LOCK_OUT };

struct record {
    record_kind kind;
    int attempt;  // the wrong entry's number, or the wrong entries before the lock-out
    int of;
    time_t when;
};

// Noted, not yet handed to the recorder. A run makes four records at the most.
record noted[8];
int noted_count = 0;

int recorder = -1;   // our end of the recorder's socket: records out, answers in
int handed_over = 0;
bool all_logged = true;  // every record handed over or noted reached the log, as far as is known
pid_t lock_pid = 0;
int reported_wrong_entries = 0;

// ---------------------------------------------------------------------------
// The recorder's side

// The user's name is looked up by a child of the recorder, so that a lookup
// that hangs can be given up: after a second the uid stands in for the name.
// The child leaves the name in a page it shares with us.
const char* user_name() {
    static char name[64];
    if (name[0] != '\0') return name;
    uid_t uid = ::getuid();
    std::snprintf(name, sizeof name, "uid %u", static_cast<unsigned>(uid));
    void* shared = ::mmap(nullptr, sizeof name, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return name;
    char* found = static_cast<char*>(shared);  // zero-filled: no name yet
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            passwd* pw = ::getpwuid(uid);
            std::size_t length = pw != nullptr && pw->pw_name != nullptr ? std::strlen(pw->pw_name) : sizeof name;
            if (length < sizeof name) std::memcpy(found, pw->pw_name, length + 1);
            ::_exit(0);
        }
        ::close(fds[1]);
        if (child > 0) {
            // The child's end closes the pipe we wait on.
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

std::string terminal_name() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        const char* name = ::ttyname(fd);
        if (name != nullptr) return name;
    }
    return "(no terminal)";
}

bool log_line(int priority, time_t when, const char* format, ...) __attribute__((format(printf, 3, 4)));

bool log_line(int priority, time_t when, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);

    std::string tag = platform::posix::visible_text(program_invocation_short_name);
    return platform::posix::send_to_system_log(LOG_AUTHPRIV | priority, when, tag.c_str(), lock_pid, text);
}

// Takes the records in turn until the lock is gone or has locked out (there
// is nothing after that), answering for each whether the log took it. Every
// field from outside (the program's, the user's and the terminal's names)
// has its control characters made visible, so that none can start a line
// of its own in the log.
[[noreturn]] void run_recorder(int socket, const std::string& terminal) {
    record r;
    while (::recv(socket, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r)) {
        std::string user = platform::posix::visible_text(user_name());
        bool sent =
            r.kind == WRONG_ENTRY
                ? log_line(LOG_NOTICE, r.when, "wrong password, attempt %d of %d, user %s on %s", r.attempt, r.of,
                           user.c_str(), terminal.c_str())
                : log_line(LOG_WARNING, r.when, "locked out after %d wrong passwords, user %s on %s", r.attempt,
                           user.c_str(), terminal.c_str());
        char answer = sent ? 1 : 0;
        ::send(socket, &answer, 1, MSG_NOSIGNAL);
        if (r.kind == LOCK_OUT) break;
    }
    ::_exit(0);
}

// ---------------------------------------------------------------------------
// The lock's side

// The recorder is a grandchild, so that it is nobody's zombie while the lock
// stays (the lock-out never ends), and a helper of its own: nothing sent to
// the lock's terminal or process group ends it before its records are out.
bool start_recorder() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    lock_pid = ::getpid();
    // No handler of the lock's may run in a child before it is a helper.
    sigset_t all, before;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &before);
    pid_t child = ::fork();
    if (child == 0) {
        if (::fork() != 0) ::_exit(0);
        // The terminal's name first, while our descriptors are the lock's.
        std::string terminal = platform::posix::visible_text(terminal_name().c_str());
        platform::posix::become_helper({pair[1]});
        run_recorder(pair[1], terminal);
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::close(pair[1]);
    if (child < 0) {
        ::close(pair[0]);
        return false;
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    recorder = pair[0];
    return true;
}

// Hands what was noted to the recorder; run once the console's output has
// gone out, so that not even starting the recorder holds up the screen.
void hand_over() {
    if (noted_count == 0) return;
    if (recorder < 0 && !start_recorder()) {
        all_logged = false;
        noted_count = 0;
        return;
    }
    for (int i = 0; i < noted_count; ++i) {
        // Sent as messages, not written: the lock's write calls are its
        // terminal's alone.
        if (::send(recorder, &noted[i], sizeof noted[i], MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof noted[i]))
            ++handed_over;
        else
            all_logged = false;
    }
    noted_count = 0;
}

void note(record_kind kind, int attempt, int of) {
    static bool handed_over_at_exit = false;
    if (!handed_over_at_exit) handed_over_at_exit = std::atexit(hand_over) == 0;  // should the run end first
    if (noted_count == static_cast<int>(sizeof noted / sizeof noted[0])) {
        all_logged = false;
        return;
    }
    record& r = noted[noted_count++];
    std::memset(&r, 0, sizeof r);  // padding and all: it is sent as it lies
    r.kind = kind;
    r.attempt = attempt;
    r.of = of;
    r.when = ::time(nullptr);
    platform::posix::after_next_output(hand_over);
}

// Whether the log took every record: the recorder's answers, waited for a
// little when the terminal is already given back.
bool records_logged() {
    hand_over();
    bool logged = all_logged;
    int answered = 0;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (recorder >= 0 && answered < handed_over) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        pollfd p = {recorder, POLLIN, 0};
        int ready = spent < ANSWERS_MS ? ::poll(&p, 1, static_cast<int>(ANSWERS_MS - spent)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        char answer;
        if (ready <= 0 || ::recv(recorder, &answer, 1, 0) != 1) break;
        ++answered;
        if (answer == 0) logged = false;
    }
    return logged && answered == handed_over;
}

void tell_wrong_entries() {
    bool one = reported_wrong_entries == 1;
    bool logged = records_logged();
    std::fprintf(stderr, "%s: %d wrong password%s before the right one; %s\n", program_invocation_short_name,
                 reported_wrong_entries, one ? "" : "s",
                 logged ? (one ? "the system log has it." : "the system log has them.")
                        : (one ? "no system log took it." : "no system log took them."));
}

// The pipe GARVISTO_WRONG_ENTRY_FD names, taken once: only the write end of
// a pipe, so that a stray number never writes into a terminal or a file.
int wrong_entry_pipe() {
    static int fd = -2;
    if (fd == -2) fd = platform::posix::take_pipe_named_by(WRONG_ENTRY_FD);
    return fd;
}

}  // namespace

void record_wrong_entry(int attempt, int max_attempts) {
    int fd = wrong_entry_pipe();
    if (fd >= 0) {
        // A few bytes in a run: a pipe always has room for them. Gone (the
        // reader ended): the lock goes on as without one.
        const char told = 'w';
        while (::write(fd, &told, 1) < 0 && errno == EINTR) {
        }
    }
    note(WRONG_ENTRY, attempt, max_attempts);
}

void record_lock_out(int attempts) { note(LOCK_OUT, attempts, 0); }

void report_wrong_entries(int wrong_entries) {
    if (wrong_entries <= 0 || reported_wrong_entries > 0) return;
    reported_wrong_entries = wrong_entries;
    // The program ends through exit() once the terminal is given back; this
    // comes after, on the terminal as the shell has it.
    std::atexit(tell_wrong_entries);
}
