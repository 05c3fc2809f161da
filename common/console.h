// The console contract: the text screen, keyboard, clock and break signal that
// both programs rely on, plus the standard output and line input of the
// generator. One set of free functions; which host provides them is decided at
// link time (the POSIX terminal for the programs, a virtual console for tests).
#pragma once

#include <cstddef>
#include <cstdint>

// What a waiting program runs at every wake-up of its idle wait, marked so
// that the compiler lays it out together: after a second asleep, each page
// of code a wake-up runs costs it. Only where there is an operating system
// to sleep in (not in the DOS programs, laid out as they are).
// A whole pass of it is made one piece of code, the console's calls in it
// too (WAKE_UP_PASS); what it seldom calls stays apart (NOT_ON_WAKE_UP_PATH).
#if defined(__GNUC__) && __STDC_HOSTED__
#define WAKE_UP_PATH [[gnu::hot]]
#define WAKE_UP_PASS [[gnu::hot, gnu::flatten]]
#define NOT_ON_WAKE_UP_PATH [[gnu::noinline]]
#else
#define WAKE_UP_PATH
#define WAKE_UP_PASS
#define NOT_ON_WAKE_UP_PATH
#endif

// Screen positions run from column 1, row 1 at the top left.
constexpr int SCREEN_COLUMNS = 80;
constexpr int SCREEN_ROWS = 25;

// Blanks every cell in the current attribute; the cursor goes to 1, 1.
void clear_screen();
// Moves the cursor; a position off the screen is ignored.
void place_cursor(int column, int row);
// Write at the cursor and leave it after the last byte. Byte 13 goes to
// column 1, 10 one row down, 8 one column left (never past column 1, nothing
// erased), 7 rings the bell; every other byte is drawn as its code page 437
// glyph. Writing wraps after column 80 and scrolls below row 25.
void write_char(unsigned char byte);
void write_text(const char* text);
// Conversions: "%s", "%d" and "%02d".
void write_formatted(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Foreground and blink bit from the value (bits 0-3 and 7); background kept.
void set_text_colour(int value);
// The whole attribute: foreground bits 0-3, background bits 4-6, blink 128.
void set_text_attribute(unsigned char attribute);

enum cursor_shape { CURSOR_HIDDEN, CURSOR_NORMAL };
void set_cursor_shape(cursor_shape shape);

// Mode 3 is 80 by 25 colour text. Setting the mode the display is already in
// leaves the screen alone; another mode blanks it. Either way the current
// attribute becomes the start-up attribute again.
void set_text_mode(int mode);

// True while a key waits; consumes nothing. This is the only place where a
// break hook is called.
bool key_waiting();
// Waits for a key and gives one byte, unechoed. An extended key gives two
// reads: 0, then its scan code.
unsigned char read_key();
// True when the last key_waiting that found no key had already waited, until
// the clock's next second or until something happened: a program that paces
// its idle passes need not pause again.
bool wait_was_paced();

void get_date(int* year, int* month, int* day);
void get_time(int* hours, int* minutes, int* seconds);

// Called on Ctrl-Break or Ctrl-C while installed. A nonzero result goes on
// where the program was, the break consumed; zero ends the program with
// status 0. Pass nullptr to clear the hook.
typedef int16_t (*break_hook)();
void set_break_hook(break_hook hook);

// Ends the program with the given status; the screen is shown as it stands
// and the terminal restored first.
[[noreturn]] void end_program(int status);

// Standard output, unbuffered: shown at once.
void write_output(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// One line of standard output: the text and a line end.
void write_output_line(const char* text);
// Reads one line of standard input, echoed and editable at a terminal. The
// line end is dropped; a last line without one is taken whole. Gives the whole
// line however long it is, in storage owned by the console that stays valid
// until the next call, or nullptr when input ended before a line.
const char* read_input_line();
// The length of the line read_input_line last gave, a NUL byte in it counted:
// a line that holds one is longer than its text.
std::size_t input_line_length();
