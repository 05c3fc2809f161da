// The virtual console: the console contract for in-process tests. A test
// writes a script of what happens (keys typed, breaks, idle moments, the clock,
// lines of input), runs a program's routine, and reads the screen and the
// standard output afterwards. end_program throws vcon::ended; a program that
// waits for more than the script holds throws vcon::script_exhausted.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/screen_model.h"

namespace vcon {

struct ended {
    int status;
};
struct script_exhausted {};

struct options {
    // What the screen was like when the program started.
    platform::attribute startup = platform::attribute::from_byte(7);
    int mode = 3;
    // The clock until the script sets it.
    int year = 1992, month = 3, day = 5, hours = 9, minutes = 5, seconds = 0;
    // Whether a line read shows the line on the output, as a terminal echoes it.
    bool echo_lines = true;
};

// A fresh console and an empty script.
void reset(const options& o = options{});

// The script, in the order things happen.
void type(std::string_view bytes);       // typed no faster than the program reads
void extended(unsigned char scan);       // a cursor or function key
void press_break();                      // Ctrl-Break: a break event, never a key
// The program finds no key waiting, this many times; paced says the console
// had waited for the clock's next second each time.
void idle(int times = 1, bool paced = false);
void set_time(int hours, int minutes, int seconds);
void set_date(int year, int month, int day);
void line(std::string_view text);        // one line of standard input
void end_input();                        // standard input ends

// What a test sees.
const platform::screen_model& screen();
std::string row(int row);                // a row's 80 glyphs, as UTF-8
unsigned char attribute_at(int column, int row);
const std::string& output();             // everything written to standard output
int bells();
bool hook_installed();
int keys_waiting();                      // typed and not yet read, in the queue
// What the lock gave its record of attempts, in order: "wrong 1 of 3",
// "lock-out after 3", "reported 2".
const std::vector<std::string>& records();
// The cells written (a glyph put there) since the last call, in order.
std::vector<std::pair<int, int>> take_written();

// Runs a routine of a program to its end. Gives how it ended.
struct outcome {
    enum kind { returned, ended, exhausted } how;
    int status;  // for ended
};
template <class F>
outcome run(F&& routine) {
    try {
        routine();
        return {outcome::returned, 0};
    } catch (const vcon::ended& e) {
        return {outcome::ended, e.status};
    } catch (const script_exhausted&) {
        return {outcome::exhausted, 0};
    }
}

}  // namespace vcon
