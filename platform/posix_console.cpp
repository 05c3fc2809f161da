// The console on a POSIX terminal.
//
// A program that draws (or installs a break hook) takes the terminal: raw mode,
// the 80x25 screen model rendered at the top left, keys decoded into PC keys,
// Ctrl-C and SIGINT turned into break events, job-control signals ignored. It
// gives the terminal back, as it found it, on every way out.
//
// A program that only reads keys and lines (the generator) keeps the terminal
// as it is but for the unechoed key reads, which run in raw mode until the next
// line read or the end; its output goes to standard output unbuffered.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/console.h"
#include "format_text.h"
#include "key_decoder.h"
#include "key_queue.h"
#include "linux_vt.h"
#include "renderer.h"
#include "screen_lines.h"
#include "screen_model.h"
#include "terminal_caps.h"

namespace {

using platform::key;

// Set by signal handlers, looked at by the main line.
volatile sig_atomic_t interrupts = 0;       // SIGINT while a break hook is installed
volatile sig_atomic_t resized = 0;          // SIGWINCH
volatile sig_atomic_t continued = 0;        // SIGCONT
int wake_pipe[2] = {-1, -1};                // lets a handler wake a sleeping poll

void wake() {
    if (wake_pipe[1] >= 0) {
        int saved = errno;
        char b = 0;
        ssize_t ignored = ::write(wake_pipe[1], &b, 1);
        (void)ignored;
        errno = saved;
    }
}

void on_interrupt(int) {
    interrupts = interrupts + 1;
    wake();
}
void on_ending(int sig);  // below: it needs the taken terminal
void on_resize(int) {
    resized = 1;
    wake();
}
void on_continue(int) {
    continued = 1;
    wake();
}

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void set_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

// The byte the terminal's Backspace key sends when it is not 8 (mostly 127);
// the programs know Backspace as 8, as on the PC. -1 when there is none.
int erase_byte(const termios& cooked) {
    cc_t erase = cooked.c_cc[VERASE];
    if (erase == _POSIX_VDISABLE || erase == 8) return -1;
    return erase;
}

termios raw_from(const termios& cooked, bool keep_output_processing) {
    termios t = cooked;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY);
    if (!keep_output_processing) t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The taken terminal of a drawing program.

struct screen_terminal {
    bool taken = false;
    bool ending = false;
    int in = -1;
    int out = -1;
    termios saved{};
    bool saved_valid = false;
    bool alternate = false;  // drawing on the terminal's alternate screen
    bool utf8 = true;
    int rows = platform::screen_model::ROWS;  // the terminal's, as last read
    platform::screen_model model;
    platform::renderer view;
    platform::key_decoder decoder;
    platform::key_queue queue;
    int erase = -1;        // the terminal's Backspace byte, taken as 8
    int breaks = 0;
    int unread_answers = 0;
    bool answered_no_key = false;  // the last answer of key_waiting was "no key"
    bool paced = false;            // the last key_waiting slept before answering
    std::string pending_output;
};

screen_terminal screen;
break_hook current_hook = nullptr;

// The alternate screen keeps what the terminal showed out of the lock's way
// and out of its history; leaving it brings all of that back.
constexpr char ENTER_ALTERNATE[] = "\x1b[?1049h";
constexpr char LEAVE_ALTERNATE[] = "\x1b[?1049l";

// SIGTERM and SIGHUP end the program at once, wherever it is, with the
// terminal given back: modes, colours, a cleared screen (the alternate one,
// then left) and a visible cursor. Only async-signal-safe calls; a sequence
// cut off mid-way by the signal is ended by the Escape that starts ours.
void on_ending(int sig) {
    static const char give_back[] = "\x1b[0m\x1b[H\x1b[2J\x1b[?25h";
    // Leaving the alternate screen brings back a saved cursor, colours
    // included, which may be the one a tick saved: the colours are reset after.
    static const char give_back_alternate[] = "\x1b[0m\x1b[H\x1b[2J\x1b[?1049l\x1b[0m\x1b[?25h";
    ssize_t ignored = screen.alternate ? ::write(screen.out, give_back_alternate, sizeof give_back_alternate - 1)
                                       : ::write(screen.out, give_back, sizeof give_back - 1);
    (void)ignored;
    if (screen.saved_valid) ::tcsetattr(screen.in, TCSANOW, &screen.saved);
    platform::release_console_switching();
    ::_exit(128 + sig);
}

[[noreturn]] void give_back_and_exit(int status);

[[noreturn]] void lost_terminal() {
    // Nothing can be shown any more: free the terminal as far as it lets us,
    // without drawing, and end as a hangup does.
    screen.ending = true;
    if (screen.alternate) write_all(screen.out, LEAVE_ALTERNATE, sizeof LEAVE_ALTERNATE - 1);
    if (screen.saved_valid) ::tcsetattr(screen.in, TCSANOW, &screen.saved);
    platform::release_console_switching();
    std::exit(128 + SIGHUP);
}

void read_size() {
    winsize ws;
    if (::ioctl(screen.out, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        screen.view.set_size(ws.ws_col, ws.ws_row);
        screen.rows = ws.ws_row;
    } else {
        screen.view.set_size(platform::screen_model::COLUMNS, platform::screen_model::ROWS);
        screen.rows = platform::screen_model::ROWS;
    }
}

// when: TCSAFLUSH at the take-over, so that keys typed before it (echoed in
// clear, their Enter turned into 10) are dropped; TCSANOW later, so that keys
// typed meanwhile stay to be read.
void enter_raw_mode(int when = TCSANOW) {
    if (!screen.saved_valid) return;
    termios raw = raw_from(screen.saved, false);
    ::tcsetattr(screen.in, when, &raw);
}

// Another process may have reset the terminal (stty sane): whatever it
// changed, raw mode is taken back before anything typed can be echoed again.
void keep_raw_mode() {
    if (!screen.saved_valid) return;
    termios want = raw_from(screen.saved, false);
    termios now;
    if (::tcgetattr(screen.in, &now) != 0) return;
    if (now.c_iflag != want.c_iflag || now.c_oflag != want.c_oflag || now.c_lflag != want.c_lflag ||
        now.c_cflag != want.c_cflag || now.c_cc[VMIN] != want.c_cc[VMIN] || now.c_cc[VTIME] != want.c_cc[VTIME])
        ::tcsetattr(screen.in, TCSANOW, &want);
}

void take_screen() {
    if (screen.taken) return;
    // The keyboard's signals come first, before anything else is set up: a
    // Ctrl-C typed during start-up is a break, and Ctrl-\ and Ctrl-Z do
    // nothing. Nothing may stop or suspend the lock from outside either.
    set_handler(SIGINT, on_interrupt);
    set_handler(SIGQUIT, SIG_IGN);
    set_handler(SIGTSTP, SIG_IGN);
    set_handler(SIGTTIN, SIG_IGN);
    set_handler(SIGTTOU, SIG_IGN);
    set_handler(SIGTERM, on_ending);
    set_handler(SIGHUP, on_ending);
    set_handler(SIGWINCH, on_resize);
    set_handler(SIGCONT, on_continue);
    set_handler(SIGPIPE, SIG_IGN);

    if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
        screen.in = STDIN_FILENO;
        screen.out = STDOUT_FILENO;
    } else {
        int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "%s: needs a terminal to run in\n", program_invocation_short_name);
            std::exit(2);
        }
        screen.in = screen.out = fd;
    }
    screen.taken = true;
    if (::tcgetattr(screen.in, &screen.saved) == 0) {
        screen.saved_valid = true;
        screen.erase = erase_byte(screen.saved);
    }
    enter_raw_mode(TCSAFLUSH);

    screen.utf8 =
        platform::locale_is_utf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
    platform::terminal_caps caps = platform::read_terminal_caps(std::getenv("TERM"));
    screen.view = platform::renderer(screen.utf8, caps);
    // The ending handlers read the flag: it changes with the screen, both
    // at once as far as they can tell.
    if (caps.alternate_screen) {
        sigset_t endings, before;
        sigemptyset(&endings);
        sigaddset(&endings, SIGTERM);
        sigaddset(&endings, SIGHUP);
        ::sigprocmask(SIG_BLOCK, &endings, &before);
        write_all(screen.out, ENTER_ALTERNATE, sizeof ENTER_ALTERNATE - 1);
        screen.alternate = true;
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
    }

    if (::pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    // At a Linux virtual console the lock holds the machine, not just its screen.
    platform::hold_console_switching(screen.in);
    read_size();
}

void flush() {
    if (!screen.taken || screen.ending) return;
    int bells = screen.model.take_bells();
    // A resize or a continue asks for a full redraw even when nothing in the
    // model changed, as in a lock-out whose screen stands still.
    if (screen.model.take_changed() || bells > 0 || screen.view.needs_full_redraw())
        screen.view.render(screen.model, screen.pending_output, screen.model.take_dirty_rows());
    screen.pending_output.append(static_cast<std::size_t>(bells), '\a');
    if (screen.pending_output.empty()) return;
    bool ok = write_all(screen.out, screen.pending_output.data(), screen.pending_output.size());
    screen.pending_output.clear();
    if (!ok) lost_terminal();
}

void give_back_and_exit(int status) {
    if (screen.taken && !screen.ending) {
        flush();
        screen.ending = true;
        std::string last;
        if (screen.alternate) last += LEAVE_ALTERNATE;
        last += platform::renderer::restore_sequence();
        // What the program leaves on its screen (the usage screen) stays as
        // ordinary lines, and the shell's prompt comes on a fresh line below.
        int used = platform::last_used_row(screen.model);
        if (screen.alternate) {
            last += platform::screen_as_lines(screen.model, screen.utf8);
        } else if (used > 0) {
            char below[24];
            std::snprintf(below, sizeof below, "\x1b[%dH\r\n", used < screen.rows ? used : screen.rows);
            last += below;
        }
        write_all(screen.out, last.data(), last.size());
        if (screen.saved_valid) ::tcsetattr(screen.in, TCSADRAIN, &screen.saved);
        platform::release_console_switching();
    }
    std::exit(status & 0xFF);
}

void take_byte(unsigned char byte, int64_t now) {
    if (byte == 3 && current_hook != nullptr) {
        // A break is noticed even behind keys that wait, and never queued.
        ++screen.breaks;
        return;
    }
    if (byte == screen.erase) byte = 8;
    key keys[2];
    int n = screen.decoder.feed(byte, now, keys);
    for (int i = 0; i < n; ++i) screen.queue.push(keys[i]);  // a full queue drops the key
}

// Waits up to timeout_ms (-1: without end) for input or a signal, then takes
// in everything that has arrived. What was drawn goes out before a wait, in
// one write; a mere look (timeout 0) sends nothing, so that a frame is never
// seen half-done.
void service(int timeout_ms) {
    if (timeout_ms != 0) flush();
    pollfd fds[2] = {{screen.in, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    int n = ::poll(fds, wake_pipe[0] >= 0 ? 2 : 1, timeout_ms);
    if (n > 0 && (fds[1].revents & POLLIN)) {
        char drain[64];
        while (::read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
    }
    keep_raw_mode();
    if (continued) {
        continued = 0;
        enter_raw_mode();  // whoever stopped us may have changed the modes
        screen.view.invalidate();
        read_size();
    }
    if (resized) {
        resized = 0;
        read_size();
        screen.view.invalidate();
    }
    if (interrupts != 0) {
        int count = interrupts;
        interrupts = 0;
        if (current_hook != nullptr) screen.breaks += count;
    }
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
        // Drain what the terminal holds, a bounded amount at a time.
        for (int rounds = 0; rounds < 64; ++rounds) {
            unsigned char buffer[4096];
            ssize_t got = ::read(screen.in, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) lost_terminal();
            int64_t now = now_ms();
            for (ssize_t i = 0; i < got; ++i) take_byte(buffer[i], now);
            pollfd more = {screen.in, POLLIN, 0};
            if (::poll(&more, 1, 0) <= 0 || !(more.revents & POLLIN)) break;
        }
    }
    key k;
    if (screen.decoder.expire(now_ms(), &k)) screen.queue.push(k);
}

bool key_available() { return screen.queue.has_byte(); }

// Calls the hook once for each break noticed. Gives true when it was called.
bool deliver_breaks() {
    if (screen.breaks == 0) return false;
    while (screen.breaks > 0) {
        --screen.breaks;
        if (current_hook != nullptr && current_hook() == 0) end_program(0);
    }
    // What the hook drew goes out with the program's next wait.
    return true;
}

int ms_to_next_second() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int>((1000000000L - ts.tv_nsec) / 1000000) + 2;
}

// Time to sleep for when nothing waits: to the clock's next second, or to the
// moment a lone Escape becomes a key.
int idle_timeout() {
    int timeout = ms_to_next_second();
    int64_t deadline = screen.decoder.deadline();
    if (deadline >= 0) {
        int64_t until = deadline - now_ms();
        if (until < 0) until = 0;
        if (until < timeout) timeout = static_cast<int>(until);
    }
    return timeout;
}

// ---------------------------------------------------------------------------
// The plain console of the generator.

struct line_terminal {
    bool checked = false;
    bool is_tty = false;
    termios saved{};
    termios raw_modes{};
    int erase = -1;
    volatile sig_atomic_t raw = 0;
    bool flushed = false;
    platform::key_decoder decoder;
    platform::key_queue queue;
    std::string line;
};

line_terminal plain;

void plain_cooked() {
    if (plain.raw) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &plain.saved);
        plain.raw = 0;
    }
}

// The handlers use only async-signal-safe calls.
void on_plain_signal(int sig) {
    // Put the modes back, then die of the signal.
    if (plain.raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &plain.saved);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void on_plain_stop(int) {
    // Stopped in the middle of a hidden entry: the shell gets its terminal
    // back as it was, and the entry goes on unechoed once we are continued.
    int saved_errno = errno;
    bool was_raw = plain.raw != 0;
    if (was_raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &plain.saved);
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    ::raise(SIGTSTP);
    set_handler(SIGTSTP, on_plain_stop);
    if (was_raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &plain.raw_modes);
    errno = saved_errno;
}

void on_plain_continue(int) {
    // Whoever stopped us may have set the terminal's modes meanwhile.
    int saved_errno = errno;
    if (plain.raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &plain.raw_modes);
    errno = saved_errno;
}

void plain_check() {
    if (plain.checked) return;
    plain.checked = true;
    plain.is_tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &plain.saved) == 0;
    if (plain.is_tty) {
        plain.raw_modes = raw_from(plain.saved, true);
        plain.erase = erase_byte(plain.saved);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) set_handler(sig, on_plain_signal);
        set_handler(SIGTSTP, on_plain_stop);
        set_handler(SIGCONT, on_plain_continue);
    }
}

void plain_raw() {
    if (!plain.is_tty || plain.raw) return;
    // Keys typed before the first hidden entry met the terminal's echo and
    // its line ends; they are thrown away, as a password prompt should.
    ::tcsetattr(STDIN_FILENO, plain.flushed ? TCSANOW : TCSAFLUSH, &plain.raw_modes);
    plain.flushed = true;
    plain.raw = 1;
}

[[noreturn]] void input_ended() {
    // No answer will come: end on a fresh line, and not as a success.
    write_output_line("");
    end_program(1);
}

unsigned char next_plain_key() {
    for (;;) {
        if (plain.queue.has_byte()) return plain.queue.read_byte();
        int timeout = -1;
        if (plain.is_tty && plain.decoder.deadline() >= 0) {
            int64_t until = plain.decoder.deadline() - now_ms();
            timeout = until < 0 ? 0 : static_cast<int>(until);
        }
        if (timeout >= 0) {
            pollfd fd = {STDIN_FILENO, POLLIN, 0};
            if (::poll(&fd, 1, timeout) == 0) {
                key k;
                if (plain.decoder.expire(now_ms(), &k)) plain.queue.push(k);
                continue;
            }
        }
        unsigned char byte;
        ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) input_ended();
        if (!plain.is_tty) return byte;  // from a pipe each byte is a key
        if (byte == plain.erase) byte = 8;
        key keys[2];
        int got = plain.decoder.feed(byte, now_ms(), keys);
        for (int i = 0; i < got; ++i) plain.queue.push(keys[i]);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Screen

void clear_screen() {
    take_screen();
    screen.model.clear();
}

void place_cursor(int column, int row) {
    take_screen();
    screen.model.place_cursor(column, row);
}

void write_char(unsigned char byte) {
    take_screen();
    screen.model.write(byte);
}

void write_text(const char* text) {
    take_screen();
    for (const char* p = text; *p != '\0'; ++p) screen.model.write(static_cast<unsigned char>(*p));
}

void write_formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = platform::format_text(format, args);
    va_end(args);
    write_text(text.c_str());
}

void set_text_colour(int value) {
    take_screen();
    screen.model.set_colour(value);
}

void set_text_attribute(unsigned char attribute) {
    take_screen();
    screen.model.set_attribute(attribute);
}

void set_cursor_shape(cursor_shape shape) {
    take_screen();
    screen.model.set_cursor_visible(shape == CURSOR_NORMAL);
}

void set_text_mode(int mode) {
    take_screen();
    screen.model.set_mode(mode);
}

// ---------------------------------------------------------------------------
// Keyboard and break

bool key_waiting() {
    take_screen();
    // A second "no key" in a row goes straight to the wait, whose poll sees
    // whatever came meanwhile.
    if (!screen.answered_no_key || key_available()) {
        screen.paced = false;
        service(0);
        if (deliver_breaks()) return key_available();
        if (key_available()) {
            screen.answered_no_key = false;
            if (screen.unread_answers < platform::UNREAD_ANSWERS_BEFORE_SLEEP) {
                ++screen.unread_answers;
                return true;
            }
            // Asked again and again about a key nobody reads: wait for news,
            // but wake with the clock's second all the same, to see that the
            // terminal is still in raw mode.
            service(ms_to_next_second());
            deliver_breaks();
            return true;
        }
        if (!screen.answered_no_key) {
            // The first "no key" comes at once, so that what the program
            // does when idle (the cursor back on its resting cell) goes out
            // with what it drew before, in the one write before the wait.
            screen.answered_no_key = true;
            return false;
        }
    }
    screen.paced = true;
    service(idle_timeout());
    deliver_breaks();
    return key_available();
}

bool wait_was_paced() { return screen.paced; }

unsigned char read_key() {
    if (!screen.taken) {
        plain_check();
        plain_raw();
        return next_plain_key();
    }
    screen.unread_answers = 0;
    screen.answered_no_key = false;
    while (!screen.queue.has_byte()) service(screen.decoder.deadline() >= 0 ? idle_timeout() : -1);
    return screen.queue.read_byte();
}

void set_break_hook(break_hook hook) {
    // A hook means Ctrl-C must arrive as a byte: the terminal is taken.
    if (hook != nullptr) take_screen();
    current_hook = hook;
}

// ---------------------------------------------------------------------------
// Clock

void get_date(int* year, int* month, int* day) {
    time_t now = ::time(nullptr);
    tm local;
    localtime_r(&now, &local);
    *year = local.tm_year + 1900;
    *month = local.tm_mon + 1;
    *day = local.tm_mday;
}

void get_time(int* hours, int* minutes, int* seconds) {
    // The same clock the idle wait sleeps to, so a tick never sees the old second.
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t now = ts.tv_sec;
    tm local;
    localtime_r(&now, &local);
    *hours = local.tm_hour;
    *minutes = local.tm_min;
    *seconds = local.tm_sec;
}

// ---------------------------------------------------------------------------
// Ending

void end_program(int status) {
    if (screen.taken) give_back_and_exit(status);
    plain_cooked();
    std::exit(status & 0xFF);
}

// ---------------------------------------------------------------------------
// Standard output and line input

void write_output(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = platform::format_text(format, args);
    va_end(args);
    write_all(STDOUT_FILENO, text.data(), text.size());
}

void write_output_line(const char* text) {
    std::string line = text;
    line += '\n';
    write_all(STDOUT_FILENO, line.data(), line.size());
}

// The signal that the byte raises in the terminal's line mode (Ctrl-C,
// Ctrl-\), or 0.
int line_mode_signal(unsigned char byte) {
    const termios& line_mode = plain.saved;
    if (!(line_mode.c_lflag & ISIG) || byte == _POSIX_VDISABLE) return 0;
    if (byte == line_mode.c_cc[VINTR]) return SIGINT;
    if (byte == line_mode.c_cc[VQUIT]) return SIGQUIT;
    return 0;
}

// Such a key typed ahead of the line ends the program as it would have in
// line mode: the input flushed, the signal to the terminal's foreground.
[[noreturn]] void end_by_line_mode_signal(int sig) {
    const termios& line_mode = plain.saved;
    plain_cooked();
    if (!(line_mode.c_lflag & NOFLSH)) ::tcflush(STDIN_FILENO, TCIFLUSH);
    pid_t group = ::tcgetpgrp(STDIN_FILENO);
    if (group > 0)
        ::kill(-group, sig);
    else
        ::raise(sig);
    end_program(128 + sig);  // only if the signal could not end it
}

// At a terminal, keys typed ahead of the directory question arrived while
// nothing echoed them and Enter was still 13. They begin the line: shown now,
// as the terminal would have shown them. Gives true when they ended it.
bool take_typed_ahead() {
    for (bool first = true;; first = false) {
        pollfd p = {STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return false;
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) != 1) return false;
        key ignored[2];
        // The 10 or 0 of the last entry's Enter, sent as CR LF or CR NUL.
        if (first && (byte == '\n' || byte == '\0') &&
            plain.decoder.feed(static_cast<unsigned char>(byte), now_ms(), ignored) == 0)
            continue;
        if (byte == '\r' || byte == '\n') {
            write_all(STDOUT_FILENO, "\n", 1);
            return true;
        }
        if (int sig = line_mode_signal(static_cast<unsigned char>(byte))) end_by_line_mode_signal(sig);
        if (byte == 8 || byte == 127) {
            if (!plain.line.empty()) {
                plain.line.pop_back();
                write_all(STDOUT_FILENO, "\b \b", 3);
            }
            continue;
        }
        plain.line += byte;
        write_all(STDOUT_FILENO, &byte, 1);
    }
}

const char* read_input_line() {
    plain_check();
    plain.line.clear();
    bool any = false;
    if (plain.is_tty && plain.raw) {
        bool ended = take_typed_ahead();
        any = ended || !plain.line.empty();
        if (ended) {
            plain_cooked();
            return plain.line.c_str();
        }
    }
    plain_cooked();  // the rest is echoed and edited by the terminal itself
    for (;;) {
        char byte;
        ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (byte == '\n' || (byte == '\r' && plain.is_tty)) break;
        plain.line += byte;
    }
    if (!any) return nullptr;
    if (!plain.line.empty() && plain.line.back() == '\r') plain.line.pop_back();
    return plain.line.c_str();
}

std::size_t input_line_length() { return plain.line.size(); }
