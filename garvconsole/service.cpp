// The service: logind on the system bus, through sd-bus and sd-event.
//
// It holds a delay inhibitor for sleep. When logind says the machine is about
// to sleep (PrepareForSleep true), it starts the whole-machine lock, and lets
// the inhibitor go once the lock holds the console and has drawn (the lock's
// ready byte), so that the machine sleeps locked and wakes locked; never
// later than SLEEP_WAIT_USEC, and at once when no lock can be started. After
// the sleep (PrepareForSleep false) it takes a new inhibitor. logind's Lock
// signal for a text session on a seat locks the machine the same way. Every
// lock started, and how it ended, goes to the system log.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "garvconsole/machine_lock.h"
#include "garvconsole/service.h"
#include "garvconsole/whose_password.h"
#include "platform/posix/visible_text.h"

namespace garvconsole {

namespace {

// Well under logind's own limit for delay inhibitors (InhibitDelayMaxSec,
// 5 s by default): a lock that is this slow to draw does not hold the sleep.
constexpr uint64_t SLEEP_WAIT_USEC = 2000000;

constexpr char LOGIND[] = "org.freedesktop.login1";
constexpr char MANAGER_PATH[] = "/org/freedesktop/login1";
constexpr char MANAGER[] = "org.freedesktop.login1.Manager";
constexpr char SESSION[] = "org.freedesktop.login1.Session";
constexpr char SEAT_INTERFACE[] = "org.freedesktop.login1.Seat";

struct service_state {
    sd_event* event = nullptr;
    sd_bus* bus = nullptr;
    int inhibitor = -1;
    // The lock started, while it runs.
    pid_t lock = -1;
    sd_event_source* lock_end = nullptr;
    sd_event_source* ready_source = nullptr;
    bool lock_ready = false;
    std::string lock_user;
    uint64_t lock_started = 0;
    // A sleep waiting for the lock: logind said it is about to come, and
    // the inhibitor is not let go yet.
    bool sleep_waiting = false;
    uint64_t sleep_asked = 0;
    sd_event_source* sleep_timer = nullptr;
    bool switching_locked = false;  // for the sleep, until it ends
};

service_state state;

std::string shown(const std::string& text) { return platform::posix::visible_text(text.c_str()); }

uint64_t now_usec() {
    uint64_t now = 0;
    sd_event_now(state.event, CLOCK_MONOTONIC, &now);
    return now;
}

std::string ms_since(uint64_t then) { return std::to_string((now_usec() - then) / 1000) + " ms"; }

std::string bus_error(int r, const sd_bus_error* error) {
    if (error != nullptr && sd_bus_error_is_set(error)) return error->message != nullptr ? error->message : error->name;
    return std::strerror(-r);
}

std::string lock_named() {
    return "the lock for " + shown(state.lock_user) + " (process " + std::to_string(state.lock) + ")";
}

void take_inhibitor() {
    if (state.inhibitor >= 0) return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(state.bus, LOGIND, MANAGER_PATH, MANAGER, "Inhibit", &error, &reply, "ssss", "sleep",
                               "garvconsole", "Locks the whole machine before it sleeps", "delay");
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
    if (r >= 0) {
        state.inhibitor = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (state.inhibitor < 0) r = -errno;
    }
    if (r < 0)
        log_line(LOG_ERR, "no sleep inhibitor from logind (" + bus_error(r, &error) +
                              "): a sleep will not wait for the lock to draw");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
}

// Whether a whole-machine lock holds the machine: ours, or one started by
// hand (it holds the lock file).
bool machine_locked() { return state.lock > 0 || machine_lock_holder() > 0; }

// Lets the waiting sleep go ahead: the inhibitor is let go. While a lock
// holds the machine, every console switch is locked first: before a
// suspend the kernel switches to a console of its own where no driver says
// it need not, and the lock would refuse that switch, holding the suspend
// up for good. Locked, the kernel leaves the console as it is.
void let_sleep_go(int level, const std::string& why) {
    if (!state.sleep_waiting) return;
    state.sleep_waiting = false;
    if (machine_locked() && !state.switching_locked) {
        state.switching_locked = lock_switching_for_sleep(true);
        if (!state.switching_locked)
            log_line(LOG_ERR, std::string("every console switch could not be locked for the sleep: ") +
                                  std::strerror(errno));
    }
    if (state.sleep_timer != nullptr) sd_event_source_set_enabled(state.sleep_timer, SD_EVENT_OFF);
    log_line(level, "the sleep goes ahead " + ms_since(state.sleep_asked) + " after logind asked: " + why);
    if (state.inhibitor >= 0) ::close(state.inhibitor);
    state.inhibitor = -1;
}

int on_sleep_time_out(sd_event_source*, uint64_t, void*) {
    let_sleep_go(LOG_ERR, lock_named() + " has not drawn within " + std::to_string(SLEEP_WAIT_USEC / 1000) +
                              " ms; it goes on starting");
    return 0;
}

void wait_for_the_lock() {
    uint64_t until = state.sleep_asked + SLEEP_WAIT_USEC;
    if (state.sleep_timer == nullptr) {
        sd_event_add_time(state.event, &state.sleep_timer, CLOCK_MONOTONIC, until, 0, on_sleep_time_out, nullptr);
    } else {
        sd_event_source_set_time(state.sleep_timer, until);
        sd_event_source_set_enabled(state.sleep_timer, SD_EVENT_ONESHOT);
    }
}

int on_ready(sd_event_source* source, int fd, uint32_t, void*) {
    char byte = 0;
    ssize_t n;
    while ((n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n < 0 && errno == EAGAIN) return 0;
    sd_event_source_unref(source);  // closes fd
    state.ready_source = nullptr;
    if (n == 1) {
        state.lock_ready = true;
        log_line(LOG_INFO, lock_named() + " holds the console and has drawn, " + ms_since(state.lock_started) +
                               " after it was started");
        let_sleep_go(LOG_INFO, "the machine is locked");
    } else {
        let_sleep_go(LOG_ERR, lock_named() + " ended before it had drawn: the machine is not locked");
    }
    return 0;
}

bool start_lock_for(const std::string& user, const std::string& cause);

std::string how_it_ended(const siginfo_t* si) {
    if (si->si_code == CLD_EXITED) {
        switch (si->si_status) {
        case UNLOCKED:
            return "ended: the machine is unlocked";
        case REFUSED:
            return "refused to lock (its own line says why)";
        case ALREADY_LOCKED:
            return "found the machine already locked by another garvconsole";
        default:
            return "ended with status " + std::to_string(si->si_status);
        }
    }
    return "was ended by signal " + std::to_string(si->si_status) + " (" + ::strsignal(si->si_status) + ")";
}

int on_lock_end(sd_event_source* source, const siginfo_t* si, void*) {
    bool was_ready = state.lock_ready;
    bool killed = si->si_code != CLD_EXITED;
    std::string user = state.lock_user;
    log_line(si->si_code == CLD_EXITED && si->si_status == UNLOCKED ? LOG_INFO : LOG_WARNING,
             lock_named() + " " + how_it_ended(si));
    sd_event_source_unref(source);
    state.lock_end = nullptr;
    if (state.ready_source != nullptr) state.ready_source = sd_event_source_unref(state.ready_source);
    state.lock = -1;
    state.lock_ready = false;
    let_sleep_go(LOG_ERR, "the lock ended before it had drawn: the machine is not locked");
    // A lock that held the machine and was killed is started again at once:
    // whoever killed it gets no unlocked machine for it.
    if (killed && was_ready) start_lock_for(user, "again after its lock was killed");
    return 0;
}

// Starts `garvconsole USER` with a pipe for the lock's ready byte.
bool start_lock_for(const std::string& user, const std::string& cause) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC | O_NONBLOCK) != 0) {
        log_line(LOG_ERR, "no lock " + cause + ": " + std::strerror(errno));
        return false;
    }
    pid_t child = ::fork();
    if (child == 0) {
        // The lock gets neither the service's blocked signals nor its fds.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int fd = ::fcntl(ready[1], F_DUPFD, 3);  // without close-on-exec
        int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        if (fd >= 0) ::setenv("GARVISTO_READY_FD", std::to_string(fd).c_str(), 1);
        const char* argv[] = {"garvconsole", user.c_str(), nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int error = errno;
    ::close(ready[1]);
    if (child < 0) {
        ::close(ready[0]);
        log_line(LOG_ERR, "no lock " + cause + ": cannot start garvconsole: " + std::strerror(error));
        return false;
    }
    state.lock = child;
    state.lock_user = user;
    state.lock_ready = false;
    state.lock_started = now_usec();
    sd_event_add_child(state.event, &state.lock_end, child, WEXITED, on_lock_end, nullptr);
    sd_event_add_io(state.event, &state.ready_source, ready[0], EPOLLIN, on_ready, nullptr);
    sd_event_source_set_io_fd_own(state.ready_source, 1);
    log_line(LOG_INFO, "locking the machine for " + shown(user) + " " + cause + " (process " + std::to_string(child) +
                           ")");
    return true;
}

// ---------------------------------------------------------------------------
// What logind tells of the seat.

std::string string_property(const char* path, const char* interface, const char* name, std::string* why) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    int r = sd_bus_get_property_string(state.bus, LOGIND, path, interface, name, &error, &value);
    std::string text = r >= 0 && value != nullptr ? value : "";
    if (r < 0 && why != nullptr) *why = bus_error(r, &error);
    std::free(value);
    sd_bus_error_free(&error);
    return text;
}

// A property that is a struct of an id and an object path ("(so)"): the id.
std::string id_property(const char* path, const char* interface, const char* name, std::string* why) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(state.bus, LOGIND, path, interface, name, &error, &reply, "(so)");
    const char* id = nullptr;
    const char* object = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "(so)", &id, &object);
    std::string text = r >= 0 && id != nullptr ? id : "";
    if (r < 0 && why != nullptr) *why = bus_error(r, &error);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return text;
}

seat_view read_seat() {
    seat_view seat;
    std::string path = std::string(MANAGER_PATH) + "/seat/" + SEAT;
    std::string why;
    seat.active = id_property(path.c_str(), SEAT_INTERFACE, "ActiveSession", &why);
    if (!why.empty()) {
        seat.why_unknown = std::string("logind tells nothing of ") + SEAT + ": " + why;
        return seat;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(state.bus, LOGIND, path.c_str(), SEAT_INTERFACE, "Sessions", &error, &reply, "a(so)");
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(so)");
    const char* id = nullptr;
    const char* object = nullptr;
    while (r >= 0 && (r = sd_bus_message_read(reply, "(so)", &id, &object)) > 0) {
        session_view s;
        s.id = id;
        s.user = string_property(object, SESSION, "Name", nullptr);
        s.kind = string_property(object, SESSION, "Class", nullptr);
        sd_bus_error ignored = SD_BUS_ERROR_NULL;
        sd_bus_get_property_trivial(state.bus, LOGIND, object, SESSION, "Timestamp", &ignored, 't', &s.since);
        sd_bus_error_free(&ignored);
        seat.sessions.push_back(s);
    }
    if (r < 0) seat.why_unknown = std::string("logind tells nothing of the sessions on ") + SEAT + ": " + bus_error(r, &error);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return seat;
}

// Starts a lock for whoever's password the rule gives; false, with the log
// line why, when it cannot.
bool start_lock(const std::string& cause) {
    password_choice choice = choose_user(read_console_user_setting(), read_seat());
    if (!choice.set_aside.empty()) log_line(LOG_WARNING, choice.set_aside);
    if (choice.user.empty()) {
        log_line(LOG_ERR, "no lock " + cause + ": " + choice.how);
        return false;
    }
    return start_lock_for(choice.user, cause + ", with the password of " + choice.how);
}

// ---------------------------------------------------------------------------
// logind's signals.

int on_prepare_for_sleep(sd_bus_message* message, void*, sd_bus_error*) {
    int starting = 0;
    if (sd_bus_message_read(message, "b", &starting) < 0) return 0;
    if (!starting) {
        log_line(LOG_INFO, "the machine is awake again");
        if (state.switching_locked && !lock_switching_for_sleep(false))
            log_line(LOG_ERR, std::string("console switching could not be unlocked after the sleep: ") +
                                  std::strerror(errno));
        state.switching_locked = false;
        // What the console showed may not have come through the sleep: the
        // lock draws its screen anew.
        pid_t holder = machine_lock_holder();
        if (holder > 0) ::kill(holder, SIGWINCH);
        take_inhibitor();
        return 0;
    }
    state.sleep_waiting = true;
    state.sleep_asked = now_usec();
    if (state.inhibitor < 0) log_line(LOG_ERR, "the machine goes to sleep without waiting: no inhibitor is held");
    if (state.lock > 0) {
        if (state.lock_ready) {
            let_sleep_go(LOG_INFO, "the machine is already locked by " + lock_named());
            return 0;
        }
        wait_for_the_lock();
        return 0;
    }
    if (!start_lock("before the machine sleeps")) {
        let_sleep_go(LOG_ERR, "no lock could be started: the machine sleeps unlocked");
        return 0;
    }
    wait_for_the_lock();
    return 0;
}

int on_lock_request(sd_bus_message* message, void*, sd_bus_error*) {
    const char* path = sd_bus_message_get_path(message);
    if (path == nullptr) return 0;
    std::string why;
    std::string id = string_property(path, SESSION, "Id", &why);
    std::string type = string_property(path, SESSION, "Type", &why);
    std::string seat = id_property(path, SESSION, "Seat", &why);
    std::string named = "session " + shown(id.empty() ? std::string(path) : id);
    if (!why.empty()) {
        log_line(LOG_WARNING, "a lock request for " + named + " of which logind tells nothing: " + why);
        return 0;
    }
    if (seat.empty()) {
        log_line(LOG_INFO, "a lock request for " + named + ", which is on no seat (a remote login): nothing to lock");
        return 0;
    }
    if (type != "tty") {
        log_line(LOG_INFO, "a lock request for " + named + " (" + shown(type) +
                               "), a graphical session: it is left to its own locker");
        return 0;
    }
    if (state.lock > 0) {
        log_line(LOG_INFO, "a lock request for " + named + ": the machine is already locked by " + lock_named());
        return 0;
    }
    start_lock("on a lock request for " + named);
    return 0;
}

int on_stop(sd_event_source*, const struct signalfd_siginfo* si, void*) {
    log_line(LOG_INFO, std::string("the service stops (") + ::strsignal(static_cast<int>(si->ssi_signo)) +
                           "); a lock that runs holds the machine on");
    sd_event_exit(state.event, 0);
    return 0;
}

}  // namespace

int serve() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "garvconsole: only root can run the service\n");
        return REFUSED;
    }
    // sd-event takes these as events; the children set them back.
    sigset_t events;
    sigemptyset(&events);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&events, sig);
    ::sigprocmask(SIG_BLOCK, &events, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int r = sd_event_default(&state.event);
    if (r >= 0) r = sd_bus_open_system(&state.bus);
    if (r < 0) {
        std::fprintf(stderr, "garvconsole: cannot reach the system bus: %s\n", std::strerror(-r));
        log_line(LOG_ERR, std::string("the service cannot reach the system bus: ") + std::strerror(-r));
        return REFUSED;
    }
    sd_bus_attach_event(state.bus, state.event, SD_EVENT_PRIORITY_NORMAL);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sd_event_add_signal(state.event, nullptr, sig, on_stop, nullptr);
    r = sd_bus_match_signal(state.bus, nullptr, LOGIND, MANAGER_PATH, MANAGER, "PrepareForSleep",
                            on_prepare_for_sleep, nullptr);
    if (r >= 0)
        r = sd_bus_match_signal(state.bus, nullptr, LOGIND, nullptr, SESSION, "Lock", on_lock_request, nullptr);
    if (r < 0) {
        std::fprintf(stderr, "garvconsole: cannot listen to logind: %s\n", std::strerror(-r));
        log_line(LOG_ERR, std::string("the service cannot listen to logind: ") + std::strerror(-r));
        return REFUSED;
    }
    // A service that died during a sleep left every switch locked.
    if (::access(SWITCHING_LOCKED_MARK, F_OK) == 0) lock_switching_for_sleep(false);
    take_inhibitor();
    log_line(LOG_INFO, "the service runs: the machine is locked before every sleep and on lock requests");
    sd_notify(0, "READY=1");
    r = sd_event_loop(state.event);
    sd_bus_flush_close_unref(state.bus);
    sd_event_unref(state.event);
    return r < 0 ? REFUSED : 0;
}

}  // namespace garvconsole
