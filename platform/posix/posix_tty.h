// What the two POSIX consoles share: the drawing program's taken terminal
// (posix_console.cpp) and the generator's plain console
// (posix_line_console.cpp).
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

namespace platform::posix {

// Milliseconds of the monotonic clock.
int64_t now_ms();
// A handler with no flags and nothing blocked while it runs.
void set_handler(int sig, void (*handler)(int));
// Raw mode made from the terminal's own modes: no echo, no line editing, no
// signals from keys, no flow control, no CR translation, 8 bits.
termios raw_from(const termios& cooked, bool keep_output_processing);
// True when the terminal's modes a and b are the same as far as raw mode
// goes: the flags, VMIN and VTIME.
bool same_modes(const termios& a, const termios& b);
// Reads the terminal's modes and tells whether they are still `expected`, as
// same_modes has it; false also when they cannot be read. It runs at every
// wake-up of a waiting lock.
bool modes_still(int fd, const termios& expected);
// Writes all of it, going on after a signal; false when the descriptor failed.
bool write_all(int fd, const char* data, std::size_t size);

// The descriptor that the environment variable names, when it is the write
// end of a pipe above the standard three (a stray number must never write
// into a terminal or a file), made close-on-exec; -1 otherwise. The
// variable is taken out of the environment either way.
int take_pipe_named_by(const char* variable);

// Work that must not hold up what the console shows: it runs once, right
// after the console's next output has gone out, before the console waits.
void after_next_output(void (*work)());
// The drawing console's part: its output has just gone out.
void output_gone_out();

// The plain console: one unechoed key, and giving the terminal's modes back.
unsigned char line_read_key();
void line_restore();

}  // namespace platform::posix
