// The console on a POSIX terminal.
//
// A program that draws (or installs a break hook) takes the terminal: raw mode,
// the 80x25 screen model rendered at the top left, keys decoded into PC keys,
// Ctrl-C and SIGINT turned into break events, job-control signals ignored. It
// gives the terminal back, as it found it, on every way out.
//
// A program that only reads keys and lines (the generator) has the plain
// console of posix_line_console.cpp.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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
#include "platform/format_text.h"
#include "platform/posix/key_decoder.h"
#include "platform/key_queue.h"
#include "platform/posix/linux_vt.h"
#include "platform/posix/local_clock.h"
#include "platform/posix/posix_text_file.h"
#include "platform/posix/posix_tty.h"
#include "platform/posix/renderer.h"
#include "platform/posix/screen_lines.h"
#include "platform/screen_model.h"
#include "platform/posix/terminal_caps.h"

namespace {

using platform::key;
using platform::posix::now_ms;
using platform::posix::raw_from;
using platform::posix::same_modes;
using platform::posix::set_handler;
using platform::posix::write_all;

// Set by signal handlers, looked at by the main line. These three signals
// are held off everywhere but in the wait, which they end (ppoll lets them
// in): a wake-up then polls the terminal alone, and none of them can come
// between the look at the flags and the wait. SIGTERM and SIGHUP are never
// held off: they end the program at once, wherever it is.
volatile sig_atomic_t interrupts = 0;  // SIGINT while a break hook is installed
volatile sig_atomic_t resized = 0;     // SIGWINCH
volatile sig_atomic_t continued = 0;   // SIGCONT
volatile sig_atomic_t signalled = 0;   // any of the three: one look on the way out of a wait
// The signals held off outside the wait, and the mask of the wait: the one
// the program was started with.
sigset_t held_off;
sigset_t wait_mask;

void on_interrupt(int) {
    interrupts = interrupts + 1;
    signalled = 1;
}
void on_ending(int sig);  // below: it needs the taken terminal
void on_resize(int) {
    resized = 1;
    signalled = 1;
}
void on_continue(int) {
    continued = 1;
    signalled = 1;
}

void hold_off_wake_up_signals() {
    sigemptyset(&held_off);
    sigaddset(&held_off, SIGINT);
    sigaddset(&held_off, SIGWINCH);
    sigaddset(&held_off, SIGCONT);
    ::sigprocmask(SIG_BLOCK, &held_off, &wait_mask);
}

// ---------------------------------------------------------------------------
// The taken terminal of a drawing program.

// What a wake-up of the waiting lock reads comes first, then the screen
// model (its small state and first row, the clock's, ahead) and the renderer
// (the same): every page a wake-up touches after a second asleep costs it.
struct screen_terminal {
    bool taken = false;
    bool ending = false;
    bool raw_valid = false;
    bool answered_no_key = false;  // the last answer of key_waiting was "no key"
    bool paced = false;            // the last key_waiting slept before answering
    bool output_stuck = false;     // the terminal took not all of pending_output
    bool alternate = false;        // drawing on the terminal's alternate screen
    bool utf8 = true;
    int in = -1;
    int out = -1;
    int unblocked_out = -1;  // our own open of the terminal, for output that never blocks
    int breaks = 0;
    int unread_answers = 0;
    int rows = platform::screen_model::ROWS;  // the terminal's, as last read
    termios raw_applied{};                    // raw mode as the terminal took it
    platform::posix::local_clock clock;       // the date and time shown
    // The clock as the time shown was read, since the last wait: the wait
    // that follows the tick sleeps from that reading to the next second.
    timespec clock_read{};
    bool clock_read_fresh = false;
    std::string pending_output;
    platform::key_decoder decoder;
    platform::key_queue queue;
    termios saved{};
    bool saved_valid = false;
    int64_t report_asked_at = -1;  // when the terminal was asked where its cursor is
    // The move back to where the user's cursor was before the alternate
    // screen, once the terminal has said; "" until then.
    std::string cursor_return;
    // Where the program that started the lock waits to hear that the lock
    // holds its terminal and has drawn (GARVISTO_READY_FD); -1 when none.
    int ready_fd = -1;
    platform::screen_model model;
    platform::renderer view;
};

// On a page of its own from its start. The functions a waiting lock runs at
// each wake-up are marked hot: they are laid out together, on as few pages
// as they fill.
alignas(4096) screen_terminal screen;
break_hook current_hook = nullptr;

// How many times in a row key_waiting says at once that an unread key
// waits; the lock's own readers ask at most three times before they read.
// After that it waits for something new before each answer.
constexpr int UNREAD_ANSWERS_AT_ONCE = 4;

// The status of a lock that has no terminal it can show itself on.
constexpr int NO_TERMINAL = 2;

// The alternate screen keeps what the terminal showed out of the lock's way
// and out of its history; leaving it brings all of that back. Leaving it
// also restores the cursor saved on entering, but a terminal with one save
// slot for both screens has by then the one each clock tick saved: so the
// terminal is asked where the cursor is first, and it is put back there.
constexpr char ASK_CURSOR_AND_ENTER_ALTERNATE[] = "\x1b[6n\x1b[?1049h";
constexpr char LEAVE_ALTERNATE[] = "\x1b[?1049l";
// How long an ending waits for that answer, from the question.
constexpr int64_t REPORT_WAIT_MS = 1000;
// How long an ending waits for a terminal that takes no output at all.
constexpr int64_t ENDING_OUTPUT_WAIT_MS = 2000;
// The screen cleared in the terminal's own colours, the cursor home.
constexpr char CLEAR_PLAIN[] = "\x1b[0m\x1b[H\x1b[2J";

// The terminal as every end gives it back: the alternate screen left, where
// the lock drew there, and the user's cursor put back where it was before
// (once the terminal said); then its default modes, colours and cursor shape,
// the cursor visible. move: where the cursor goes on a terminal without the
// alternate screen ("" to stay where it is).
std::string given_back(const std::string& move) {
    if (!screen.alternate) return screen.view.given_back(move);
    return LEAVE_ALTERNATE + screen.view.given_back(screen.cursor_return);
}

// What on_ending writes: the screen cleared, then given back. It is composed
// ahead, at the take-over and again once the terminal has said where its
// cursor was, with the ending signals held off, so the handler only writes.
char signal_give_back[256];
volatile sig_atomic_t signal_give_back_size = 0;

void compose_signal_give_back() {
    std::string text = CLEAR_PLAIN + given_back("\x1b[H");
    if (text.size() > sizeof signal_give_back) return;
    sigset_t endings, before;
    sigemptyset(&endings);
    sigaddset(&endings, SIGTERM);
    sigaddset(&endings, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &endings, &before);
    std::memcpy(signal_give_back, text.data(), text.size());
    signal_give_back_size = static_cast<sig_atomic_t>(text.size());
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Output the terminal has stopped is started again: the lock must never
// stand still for it. tcflow starts a stop another process asked for; a stop
// the keyboard asked for (Scroll Lock at the Linux console) it leaves alone,
// but the line discipline ends that one when flow control by keys is turned
// off, so IXON is turned on and off again. Async-signal-safe.
void restart_output() {
    ::tcflow(screen.out, TCOON);
    if (!screen.raw_valid) return;
    termios with_flow_control = screen.raw_applied;
    with_flow_control.c_iflag |= IXON;
    ::tcsetattr(screen.in, TCSANOW, &with_flow_control);
    ::tcsetattr(screen.in, TCSANOW, &screen.raw_applied);
}

// How long an ending by signal waits for a terminal that takes its last
// bytes not at once.
constexpr int SIGNAL_ENDING_WAIT_MS = 1000;

// All of data to the terminal that does not block, waiting a little where it
// takes nothing for the moment: even a pseudo-terminal that is read all the
// time now and then takes nothing for an instant. Async-signal-safe.
void write_for_signal_ending(int fd, const char* data, std::size_t size) {
    timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
        timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= SIGNAL_ENDING_WAIT_MS)
            return;
        pollfd p = {fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
}

// SIGTERM and SIGHUP end the program at once, wherever it is, with the
// terminal given back: modes, colours, a cleared screen (the alternate one,
// then left) and a visible cursor. Only async-signal-safe calls; a sequence
// cut off mid-way by the signal is ended by the Escape that starts ours.
void on_ending(int sig) {
    // A terminal that still takes nothing does not hold up the end.
    restart_output();
    int out = screen.unblocked_out >= 0 ? screen.unblocked_out : screen.out;
    if (signal_give_back_size > 0)
        write_for_signal_ending(out, signal_give_back, static_cast<std::size_t>(signal_give_back_size));
    if (screen.saved_valid) ::tcsetattr(screen.in, TCSANOW, &screen.saved);
    platform::release_console_switching();
    ::_exit(128 + sig);
}

[[noreturn]] void give_back_and_exit(int status);
void await_cursor_report();

[[noreturn]] void lost_terminal() {
    // Nothing can be shown any more: free the terminal as far as it lets us,
    // without drawing, and end as a hangup does.
    screen.ending = true;
    std::string last = given_back("");
    write_all(screen.out, last.data(), last.size());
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
    // What the terminal made of it is what later checks compare with: a
    // flag it does not keep must not look like a change every time.
    if (::tcgetattr(screen.in, &screen.raw_applied) != 0) screen.raw_applied = raw;
    screen.raw_valid = true;
}

// Another process may have reset the terminal (stty sane): whatever it
// changed, raw mode is taken back at the next wake-up. The keys typed
// meanwhile met the other modes (echoed in clear, edited by the line mode,
// Enter made a 10): they are dropped, as those typed before the take-over
// are, and the whole screen is drawn again over what the echo left on it.
[[gnu::cold, gnu::noinline]] void take_raw_mode_back() {
    termios now;
    if (::tcgetattr(screen.in, &now) != 0 || same_modes(now, screen.raw_applied)) return;
    enter_raw_mode();
    ::tcflush(screen.in, TCIFLUSH);
    screen.view.invalidate();
}

[[gnu::hot]] void keep_raw_mode() {
    if (screen.raw_valid && !platform::posix::modes_still(screen.in, screen.raw_applied)) take_raw_mode_back();
}

// Output goes through an open of the terminal of its own, which does not
// block: a terminal whose output is stopped then takes nothing, and the lock
// goes on reading keys and keeping its clock. The descriptor it was given is
// shared with the shell, which must never find it non-blocking, not even
// after a SIGKILL. Where the terminal cannot be opened again (another user's),
// the given one is written only when poll says it takes output.
void open_unblocked_output() {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", screen.out);
    int fd = ::open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat ours {}, given {};
    if (fd >= 0 && (::fstat(fd, &ours) != 0 || ::fstat(screen.out, &given) != 0 || !S_ISCHR(ours.st_mode) ||
                    ours.st_rdev != given.st_rdev)) {
        ::close(fd);
        fd = -1;
    }
    screen.unblocked_out = fd;
}

// Modes an earlier program may have left on, in which keys come as sequences
// of its own or among reports: the keypad back to numeric (DECKPNM), and
// every mouse reporting mode off with its encodings (X10, normal, highlight,
// button and any motion; UTF-8, SGR, urxvt and pixel coordinates), one
// sequence each: some terminals read only the first mode of a list. They go
// out with the first frame. They are not put back at the end: nothing tells
// what they were, and the terminal's own defaults are these.
constexpr char KEYS_AS_TYPED[] =
    "\x1b>\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1016l";

void take_keys_as_typed() { screen.pending_output += KEYS_AS_TYPED; }

// Where the lock tells its starter that it holds the terminal and has drawn.
constexpr char READY_VARIABLE[] = "GARVISTO_READY_FD";

// Once the first whole frame has gone out: one byte, and the descriptor is
// closed, so that the starter also learns of an end before it (no byte,
// the pipe closed).
void tell_ready() {
    if (screen.ready_fd < 0) return;
    char byte = 1;
    ssize_t ignored = ::write(screen.ready_fd, &byte, 1);
    (void)ignored;
    ::close(screen.ready_fd);
    screen.ready_fd = -1;
}

[[gnu::cold, gnu::noinline]] void take_screen_first() {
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
    hold_off_wake_up_signals();

    if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
        screen.in = STDIN_FILENO;
        screen.out = STDOUT_FILENO;
    } else {
        int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "%s: needs a terminal to run in\n", program_invocation_short_name);
            std::exit(NO_TERMINAL);
        }
        screen.in = screen.out = fd;
    }
    open_unblocked_output();
    screen.taken = true;
    if (::tcgetattr(screen.in, &screen.saved) == 0) screen.saved_valid = true;
    enter_raw_mode(TCSAFLUSH);

    screen.utf8 =
        platform::locale_is_utf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
    const char* term = std::getenv("TERM");
    platform::terminal_caps caps = platform::read_terminal_caps(term);
    if (caps.known && !caps.cursor_addressing) {
        // Such a terminal would print every sequence of the screen as text.
        if (screen.saved_valid) ::tcsetattr(screen.in, TCSANOW, &screen.saved);
        std::fprintf(stderr, "%s: this terminal (TERM=%s) cannot show the lock: it cannot place its cursor\n",
                     program_invocation_short_name, term);
        std::exit(NO_TERMINAL);
    }
    platform::allow_for_multiplexer(caps, std::getenv("STY"));
    screen.view = platform::renderer(screen.utf8, caps);
    // The ending handlers read the flag and what they are to write: both
    // change with the screen, all at once as far as they can tell.
    sigset_t endings, before;
    sigemptyset(&endings);
    sigaddset(&endings, SIGTERM);
    sigaddset(&endings, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &endings, &before);
    if (caps.alternate_screen) {
        write_all(screen.out, ASK_CURSOR_AND_ENTER_ALTERNATE, sizeof ASK_CURSOR_AND_ENTER_ALTERNATE - 1);
        screen.decoder.expect_cursor_report();
        screen.report_asked_at = now_ms();
        screen.alternate = true;
    }
    compose_signal_give_back();
    ::sigprocmask(SIG_SETMASK, &before, nullptr);

    // At a Linux virtual console the lock holds the machine, not just its screen.
    platform::hold_console_switching(screen.in);
    screen.ready_fd = platform::posix::take_pipe_named_by(READY_VARIABLE);
    read_size();
    take_keys_as_typed();
}

// Every call of the console's takes the terminal first, once.
inline void take_screen() {
    if (!screen.taken) take_screen_first();
}

// Bytes the terminal takes now without waiting, 0 when it takes none, -1
// when it failed.
ssize_t write_without_blocking(const char* data, std::size_t size) {
    int fd = screen.unblocked_out;
    if (fd < 0) {
        fd = screen.out;
        pollfd p = {fd, POLLOUT, 0};
        int n = ::poll(&p, 1, 0);
        if (n < 0 && errno != EINTR) return -1;
        if (n <= 0) return 0;
    }
    for (;;) {
        ssize_t n = ::write(fd, data, size);
        if (n > 0) return n;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;
    }
}

// Sends what waits, as far as the terminal takes it now. One that takes
// nothing has its output started again and is tried once more. Gives 1 when
// all went, 0 when some still waits (for the wait in service_for() to see the
// terminal take output again), -1 when the terminal failed.
[[gnu::noinline]] int send_pending() {
    std::string& out = screen.pending_output;
    bool restarted = false;
    while (!out.empty()) {
        ssize_t n = write_without_blocking(out.data(), out.size());
        if (n < 0) return -1;
        if (n > 0) {
            out.erase(0, static_cast<std::size_t>(n));
        } else if (!restarted) {
            restart_output();
            restarted = true;
        } else {
            break;
        }
    }
    screen.output_stuck = !out.empty();
    return screen.output_stuck ? 0 : 1;
}

// The ending waits for a terminal that is slow to take its last output, but
// not for one that takes nothing at all: gives false when it gave up.
bool send_for_ending() {
    int64_t progress_at = now_ms();
    for (;;) {
        std::size_t before = screen.pending_output.size();
        int sent = send_pending();
        if (sent != 0) return sent > 0;
        int64_t now = now_ms();
        if (screen.pending_output.size() < before)
            progress_at = now;
        else if (now - progress_at >= ENDING_OUTPUT_WAIT_MS)
            return false;
        pollfd p = {screen.unblocked_out >= 0 ? screen.unblocked_out : screen.out, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
}

// What waits in pending_output goes out, in one write where the terminal
// takes it all; the rest is send_pending's.
[[gnu::noinline]] void send_frame() {
    std::string& out = screen.pending_output;
    if (out.empty()) return;
    if (screen.unblocked_out >= 0) {
        ssize_t n = ::write(screen.unblocked_out, out.data(), out.size());
        if (n > 0 && static_cast<std::size_t>(n) == out.size()) {
            out.clear();
            return;
        }
        if (n > 0) out.erase(0, static_cast<std::size_t>(n));
    }
    if (send_pending() < 0) lost_terminal();
}

// The model's changes drawn and sent, all in the general way.
[[gnu::noinline]] void flush_in_full() {
    // While the terminal takes nothing, nothing more is put behind what
    // waits: the model keeps its changes, which go out as one frame once
    // the terminal takes output again.
    if (screen.output_stuck) {
        int sent = send_pending();
        if (sent < 0) lost_terminal();
        if (sent == 0) return;
    }
    int bells = screen.model.take_bells();
    // A resize or a continue asks for a full redraw even when nothing in the
    // model changed, as in a lock-out whose screen stands still.
    std::string& out = screen.pending_output;
    if (screen.model.take_changed() || bells > 0 || screen.view.needs_full_redraw()) {
        int first_column, last_column;
        uint32_t rows = screen.model.take_dirty_rows(&first_column, &last_column);
        screen.view.render(screen.model, out, rows, first_column, last_column);
    }
    out.append(static_cast<std::size_t>(bells), '\a');
    send_frame();
}

[[gnu::hot]] void flush() {
    if (!screen.taken || screen.ending) return;
    // Where nothing waits to go out and no bell rang, a clock's tick goes
    // out from the renderer's bytes of its own, in one write.
    if (screen.output_stuck || !screen.pending_output.empty() || screen.unblocked_out < 0 ||
        screen.model.bells() != 0)
        return flush_in_full();
    if (!screen.model.take_changed() && !screen.view.needs_full_redraw()) return;
    int first_column, last_column;
    uint32_t rows = screen.model.take_dirty_rows(&first_column, &last_column);
    std::size_t size = 0;
    const char* tick = screen.view.render_small(screen.model, rows, first_column, last_column, &size);
    if (tick != nullptr) {
        if (size == 0) return;
        ssize_t n = ::write(screen.unblocked_out, tick, size);
        if (n > 0 && static_cast<std::size_t>(n) == size) return;
        screen.pending_output.assign(tick + (n > 0 ? n : 0), size - static_cast<std::size_t>(n > 0 ? n : 0));
    } else {
        screen.view.render_in_full(screen.model, screen.pending_output, rows, first_column, last_column);
    }
    send_frame();
}

void give_back_and_exit(int status) {
    if (screen.taken && !screen.ending) {
        // What the terminal has not taken yet goes first.
        bool sending = send_for_ending();
        if (sending) flush();
        if (screen.alternate) await_cursor_report();
        screen.ending = true;
        // What the program leaves on its screen (the usage screen) stays as
        // ordinary lines, and the shell's prompt comes on a fresh line below;
        // on a cleared screen the cursor stays where the program had it.
        int used = platform::last_used_row(screen.model);
        char move[32];
        if (used > 0)
            std::snprintf(move, sizeof move, "\x1b[%dH\r\n", used < screen.rows ? used : screen.rows);
        else
            std::snprintf(move, sizeof move, "\x1b[%d;%dH",
                          screen.model.cursor_row() < screen.rows ? screen.model.cursor_row() : screen.rows,
                          screen.model.cursor_column());
        std::string last = given_back(move);
        if (screen.alternate) last += platform::screen_as_lines(screen.model, screen.utf8);
        screen.pending_output += last;
        if (sending) sending = send_for_ending();
        // A terminal that took nothing would never drain.
        if (screen.saved_valid) ::tcsetattr(screen.in, sending ? TCSADRAIN : TCSANOW, &screen.saved);
        platform::release_console_switching();
    }
    // After the usage screen, why no password was read from the file named,
    // below its lines on the terminal given back.
    std::string unread = status != 0 ? platform::posix::why_last_read_failed() : "";
    if (!unread.empty()) std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, unread.c_str());
    std::exit(status & 0xFF);
}

// The terminal's answer to where its cursor was: kept for every ending,
// on_ending's included.
void keep_cursor_report() {
    int row = 0, column = 0;
    if (!screen.cursor_return.empty() || !screen.decoder.cursor_report(&row, &column)) return;
    char move[24];
    std::snprintf(move, sizeof move, "\x1b[%d;%dH", row, column);
    screen.cursor_return = move;
    compose_signal_give_back();
}

void take_byte(unsigned char byte, int64_t now) {
    if (byte == 3 && current_hook != nullptr) {
        // A break is noticed even behind keys that wait, and never queued.
        ++screen.breaks;
        return;
    }
    key keys[2];
    int n = screen.decoder.feed(byte, now, keys);
    for (int i = 0; i < n; ++i) screen.queue.push(keys[i]);  // a full queue drops the key
    if (byte == 'R') keep_cursor_report();
}

// A program that ends soon after it started (the usage screen) may not have
// read the answer yet: it is waited for a little, so that it is not typed at
// the shell, and read a byte at a time, so that what follows it stays there.
void await_cursor_report() {
    while (screen.cursor_return.empty()) {
        if (!screen.decoder.expecting_cursor_report() || now_ms() > screen.report_asked_at + REPORT_WAIT_MS) return;
        pollfd in = {screen.in, POLLIN, 0};
        int n = ::poll(&in, 1, 50);  // the question's window ends the wait
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && !(in.revents & POLLIN))) return;
        if (n == 0) continue;
        unsigned char byte;
        if (::read(screen.in, &byte, 1) != 1) return;
        take_byte(byte, now_ms());
    }
}

// What the signals that ended a wait ask for.
[[gnu::cold, gnu::noinline]] void take_signals() {
    signalled = 0;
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
}

// Takes in what the terminal holds, a bounded amount at a time. A read that
// did not fill the buffer took all there was: only after a full one is the
// terminal asked whether more waits. Out of the wait's way: its buffer is
// the size of a page.
[[gnu::noinline]] void take_input() {
    for (int rounds = 0; rounds < 64; ++rounds) {
        unsigned char buffer[4096];
        ssize_t got = ::read(screen.in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) lost_terminal();
        int64_t now = now_ms();
        for (ssize_t i = 0; i < got; ++i) take_byte(buffer[i], now);
        if (static_cast<std::size_t>(got) < sizeof buffer) break;
        pollfd more = {screen.in, POLLIN, 0};
        if (::poll(&more, 1, 0) <= 0 || !(more.revents & POLLIN)) break;
    }
}

// Waits up to timeout (nullptr: without end) for input or a signal, then
// takes in everything that has arrived. What was drawn goes out before a
// wait, in one write; a mere look (a timeout of 0) sends nothing, so that a
// frame is never seen half-done.
[[gnu::hot, gnu::flatten]] void service_for(const timespec* timeout) {
    if (timeout == nullptr || timeout->tv_sec != 0 || timeout->tv_nsec != 0) {
        flush();
        // What was waiting for the screen to go out (a record of an attempt)
        // goes now, unless the terminal holds the screen back. The first
        // wait comes once the lock screen is drawn: the starter hears of it.
        if (!screen.output_stuck) {
            tell_ready();
            platform::posix::output_gone_out();
        }
    }
    // The modes are looked at once for every wait, just before it: right
    // after the write the kernel's own state of the terminal is still at
    // hand, and the look costs less than at the start of a wake-up.
    keep_raw_mode();
    // Output that waits wakes the wait too, once the terminal takes it.
    pollfd fds[2];
    fds[0] = {screen.in, POLLIN, 0};
    nfds_t watched = 1;
    if (screen.output_stuck) [[unlikely]] {
        fds[1] = {screen.unblocked_out >= 0 ? screen.unblocked_out : screen.out, POLLOUT, 0};
        watched = 2;
    }
    int n = ::ppoll(fds, watched, timeout, &wait_mask);
    screen.clock_read_fresh = false;
    if (signalled) take_signals();
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) take_input();
    // Only a sequence begun needs the time.
    if (screen.decoder.deadline() >= 0) [[unlikely]] {
        key k;
        if (screen.decoder.expire(now_ms(), &k)) screen.queue.push(k);
    }
}

bool key_available() { return screen.queue.has_byte(); }

// Calls the hook once for each break noticed. Gives true when it was called.
[[gnu::hot]] bool deliver_breaks() {
    if (screen.breaks == 0) return false;
    while (screen.breaks > 0) {
        --screen.breaks;
        if (current_hook != nullptr && current_hook() == 0) end_program(0);
    }
    // What the hook drew goes out with the program's next wait.
    return true;
}

// The time to the clock's next second, and 2 ms past it (a wait the kernel
// ends a little early still finds the new second), from the clock as the
// tick read it, or as it is now where no tick read it since the last wait.
[[gnu::always_inline]] inline timespec to_next_second() {
    timespec ts = screen.clock_read;
    if (!screen.clock_read_fresh) clock_gettime(CLOCK_REALTIME, &ts);
    screen.clock_read_fresh = false;
    constexpr long SECOND = 1000000000L;
    const long left = SECOND + 2000000L - ts.tv_nsec;
    return left >= SECOND ? timespec{1, left - SECOND} : timespec{0, left};
}

// Time to sleep for when nothing waits: to the clock's next second, or to the
// moment a lone Escape becomes a key.
[[gnu::always_inline]] inline timespec idle_timeout() {
    timespec timeout = to_next_second();
    int64_t deadline = screen.decoder.deadline();
    if (deadline >= 0) [[unlikely]] {
        int64_t until = deadline - now_ms();
        if (until < 0) until = 0;
        if (until < timeout.tv_sec * 1000 + timeout.tv_nsec / 1000000)
            timeout = timespec{static_cast<time_t>(until / 1000), static_cast<long>(until % 1000) * 1000000L};
    }
    return timeout;
}

// The local time now, for the date and the clock. It reads the clock the
// idle wait sleeps to, so a tick never sees the old second (time() can lag it
// by a tick of the kernel's, which at midnight would give yesterday's date
// with today's time).
[[gnu::hot]] const tm& local_time_now() {
    clock_gettime(CLOCK_REALTIME, &screen.clock_read);
    screen.clock_read_fresh = true;
    return screen.clock.at(screen.clock_read.tv_sec);
}

}  // namespace

// ---------------------------------------------------------------------------
// Screen

void clear_screen() {
    take_screen();
    screen.model.clear();
}

[[gnu::hot]] void place_cursor(int column, int row) {
    take_screen();
    screen.model.place_cursor(column, row);
}

[[gnu::hot]] void write_char(unsigned char byte) {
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

[[gnu::hot]] void set_cursor_shape(cursor_shape shape) {
    take_screen();
    screen.model.set_cursor_visible(shape == CURSOR_NORMAL);
}

void set_text_mode(int mode) {
    take_screen();
    screen.model.set_mode(mode);
}

// ---------------------------------------------------------------------------
// Keyboard and break

[[gnu::hot]] bool key_waiting() {
    take_screen();
    // A break noticed while a key was read is delivered now.
    if (deliver_breaks()) {
        screen.paced = false;
        return key_available();
    }
    if (key_available()) {
        screen.answered_no_key = false;
        screen.paced = false;
        // A reader asks a few times before it reads: the answer is already
        // known, and the terminal is not looked at for it.
        if (screen.unread_answers < UNREAD_ANSWERS_AT_ONCE) {
            ++screen.unread_answers;
            return true;
        }
        // Asked again and again about a key nobody reads (the lock-out):
        // nothing changes until new input, so the wait is for that. It
        // ends with the clock's second all the same, to see that the
        // terminal is still in raw mode: keys typed after another process
        // turned line mode back on never reach the wait.
        const timespec timeout = to_next_second();
        service_for(&timeout);
        deliver_breaks();
        return true;
    }
    if (!screen.answered_no_key) {
        // The first "no key" comes at once, so that what the program does
        // when idle (the cursor back on its resting cell) goes out with what
        // it drew before, in the one write before the wait; the wait's poll
        // sees whatever came meanwhile.
        screen.answered_no_key = true;
        screen.paced = false;
        return false;
    }
    screen.paced = true;
    const timespec timeout = idle_timeout();
    service_for(&timeout);
    deliver_breaks();
    return key_available();
}

[[gnu::hot]] bool wait_was_paced() { return screen.paced; }

unsigned char read_key() {
    if (!screen.taken) return platform::posix::line_read_key();
    screen.unread_answers = 0;
    screen.answered_no_key = false;
    while (!screen.queue.has_byte()) {
        if (screen.decoder.deadline() < 0) {
            service_for(nullptr);
        } else {
            const timespec timeout = idle_timeout();
            service_for(&timeout);
        }
    }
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
    const tm& local = local_time_now();
    *year = local.tm_year + 1900;
    *month = local.tm_mon + 1;
    *day = local.tm_mday;
}

[[gnu::hot]] void get_time(int* hours, int* minutes, int* seconds) {
    const tm& local = local_time_now();
    *hours = local.tm_hour;
    *minutes = local.tm_min;
    *seconds = local.tm_sec;
}

// ---------------------------------------------------------------------------
// Ending

void end_program(int status) {
    if (screen.taken) give_back_and_exit(status);
    platform::posix::line_restore();
    std::exit(status & 0xFF);
}
