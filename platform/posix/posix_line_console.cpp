// The plain console of the generator, on a POSIX terminal or a pipe.
//
// It keeps the terminal as it is but for the unechoed key reads, which run in
// raw mode until the next line read or the end; its output goes to standard
// output unbuffered.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <string>

#include "common/console.h"
#include "platform/format_text.h"
#include "platform/posix/key_decoder.h"
#include "platform/key_queue.h"
#include "platform/posix/posix_tty.h"

namespace {

using platform::key;
using platform::posix::now_ms;
using platform::posix::raw_from;
using platform::posix::same_modes;
using platform::posix::set_handler;
using platform::posix::write_all;

struct line_terminal {
    bool checked = false;
    bool is_tty = false;
    termios saved{};
    termios raw_modes{};
    termios raw_applied{};  // the raw modes as the terminal took them
    volatile sig_atomic_t raw = 0;
    bool flushed = false;
    bool output_is_tty = false;
    std::string last_line;  // what the output has on its last line: the prompt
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
    plain.output_is_tty = plain.is_tty && ::isatty(STDOUT_FILENO);
    if (plain.is_tty) {
        plain.raw_modes = raw_from(plain.saved, true);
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
    if (::tcgetattr(STDIN_FILENO, &plain.raw_applied) != 0) plain.raw_applied = plain.raw_modes;
    plain.flushed = true;
    plain.raw = 1;
}

// How often a hidden entry looks whether another process changed the
// terminal's modes while it waits for a key. The terminal echoes a key the
// moment it comes, before any program can see it; what it showed is wiped
// when the modes are taken back.
constexpr int MODE_CHECK_MS = 50;

// Reads and drops what waits at the terminal; gives how many bytes, and in
// lines how many of them were line feeds.
int drop_waiting_input(int* lines) {
    int dropped = 0;
    *lines = 0;
    for (;;) {
        pollfd p = {STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return dropped;
        char buffer[256];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) return dropped;
        dropped += static_cast<int>(n);
        for (ssize_t i = 0; i < n; ++i) *lines += buffer[i] == '\n';
    }
}

// Another process may have changed the modes (stty sane) during a hidden
// entry: raw mode is taken back, and the keys typed meanwhile, which met the
// other modes (echoed, edited by the line mode, Enter made a 10), are
// dropped. Where the terminal echoed them, the lines from the prompt's down
// are cleared and the prompt written again, the cursor after it as before.
void keep_plain_raw() {
    termios now;
    if (!plain.raw || ::tcgetattr(STDIN_FILENO, &now) != 0 || same_modes(now, plain.raw_applied)) return;
    bool echoed = (now.c_lflag & (ECHO | ECHONL)) != 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &plain.raw_modes);
    if (::tcgetattr(STDIN_FILENO, &plain.raw_applied) != 0) plain.raw_applied = plain.raw_modes;
    int lines = 0;
    if (drop_waiting_input(&lines) == 0 || !echoed || !plain.output_is_tty) return;
    std::string wipe;
    if (lines > 0) wipe += "\x1b[" + std::to_string(lines) + "A";
    wipe += "\r\x1b[J" + plain.last_line;
    write_all(STDOUT_FILENO, wipe.data(), wipe.size());
}

[[noreturn]] void input_ended() {
    // No answer will come: end on a fresh line, and not as a success.
    write_output_line("");
    end_program(1);
}

unsigned char next_plain_key() {
    for (;;) {
        if (plain.queue.has_byte()) return plain.queue.read_byte();
        if (plain.is_tty) {
            // Awake often enough to see the modes changed, and to give a
            // lone Escape once its time is up.
            int timeout = MODE_CHECK_MS;
            if (plain.decoder.deadline() >= 0) {
                int64_t until = plain.decoder.deadline() - now_ms();
                if (until < timeout) timeout = until < 0 ? 0 : static_cast<int>(until);
            }
            pollfd fd = {STDIN_FILENO, POLLIN, 0};
            int ready = ::poll(&fd, 1, timeout);
            keep_plain_raw();
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
                key k;
                if (plain.decoder.expire(now_ms(), &k)) plain.queue.push(k);
                continue;
            }
            // What the poll saw may have been dropped with the other modes.
            pollfd still = {STDIN_FILENO, POLLIN, 0};
            if (ready > 0 && ::poll(&still, 1, 0) == 0) continue;
        }
        unsigned char byte;
        ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) input_ended();
        // From a pipe each byte is a key, and a line feed is an Enter as at
        // a terminal: "pw\npw\n/dir\n" answers as "pw\rpw\r/dir\n" does.
        if (!plain.is_tty) return byte == '\n' ? 13 : byte;
        key keys[2];
        int got = plain.decoder.feed(byte, now_ms(), keys);
        for (int i = 0; i < got; ++i) plain.queue.push(keys[i]);
    }
}

}  // namespace

namespace platform::posix {

unsigned char line_read_key() {
    plain_check();
    plain_raw();
    return next_plain_key();
}

void line_restore() { plain_cooked(); }

}  // namespace platform::posix

// ---------------------------------------------------------------------------
// Standard output and line input

namespace {

// The output's last line is kept, to be written again over an echo.
void note_output(const std::string& text) {
    std::string::size_type end = text.rfind('\n');
    if (end == std::string::npos)
        plain.last_line += text;
    else
        plain.last_line.assign(text, end + 1, std::string::npos);
}

}  // namespace

void write_output(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = platform::format_text(format, args);
    va_end(args);
    note_output(text);
    write_all(STDOUT_FILENO, text.data(), text.size());
}

void write_output_line(const char* text) {
    std::string line = text;
    line += '\n';
    note_output(line);
    write_all(STDOUT_FILENO, line.data(), line.size());
}

namespace {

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

// True for the byte that ends input in the terminal's line mode (Ctrl-D).
bool line_mode_end_of_input(unsigned char byte) {
    const termios& line_mode = plain.saved;
    return (line_mode.c_lflag & ICANON) && byte != _POSIX_VDISABLE && byte == line_mode.c_cc[VEOF];
}

enum class typed_ahead { open, line_ended, input_ended };

// At a terminal, keys typed ahead of the directory question arrived while
// nothing echoed them and Enter was still 13. They begin the line: shown now,
// as the terminal would have shown them; Enter ends the line, and Ctrl-D at
// its start ends input, as they would have there.
typed_ahead take_typed_ahead() {
    for (bool first = true;; first = false) {
        pollfd p = {STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return typed_ahead::open;
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) != 1) return typed_ahead::open;
        key ignored[2];
        // The 10 or 0 of the last entry's Enter, sent as CR LF or CR NUL.
        if (first && (byte == '\n' || byte == '\0') &&
            plain.decoder.feed(static_cast<unsigned char>(byte), now_ms(), ignored) == 0)
            continue;
        if (byte == '\r' || byte == '\n') {
            write_all(STDOUT_FILENO, "\n", 1);
            return typed_ahead::line_ended;
        }
        if (int sig = line_mode_signal(static_cast<unsigned char>(byte))) end_by_line_mode_signal(sig);
        if (line_mode_end_of_input(static_cast<unsigned char>(byte))) {
            if (plain.line.empty()) return typed_ahead::input_ended;
            continue;  // in the middle of a line it only hands on what was typed
        }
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

}  // namespace

const char* read_input_line() {
    plain_check();
    plain.line.clear();
    bool any = false;
    if (plain.is_tty && plain.raw) {
        typed_ahead got = take_typed_ahead();
        if (got == typed_ahead::input_ended) {
            plain_cooked();
            return nullptr;
        }
        any = got == typed_ahead::line_ended || !plain.line.empty();
        if (got == typed_ahead::line_ended) {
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
