// Turns the bytes a terminal sends into the keys of a PC keyboard: ordinary
// bytes pass as they are, the escape sequences of cursor and function keys
// become an extended key (0, then the IBM PC scan code), a lone Escape becomes
// 27 once no sequence follows within ESCAPE_TIMEOUT_MS, and sequences it does
// not know are swallowed whole, and so is every mouse report. An Escape with a
// letter or a digit right behind it, within that time, is what terminals send
// for Alt and that key: the PC's Alt key, extended, as its keyboard gives it.
// The keypad's keys in application mode ("ESC O p" to "ESC O y", "ESC O M"
// and the like) are the characters they show, where every terminal means the
// same one by them. A NUL byte (Ctrl-@, Ctrl-Space) is the PC's Ctrl-2, an
// extended key too: a program that reads 0 always gets a scan code next.
// Backspace is 8 whether the terminal sends DEL or Ctrl-H, and no other byte
// is. A line feed is an Enter, 13; a 10 or a 0 that comes straight after a 13
// is part of that Enter (terminals that send CR LF or CR NUL). Time is passed
// in, so it can be tested without sleeping.
#pragma once

#include <cstdint>

#include "platform/key.h"

namespace platform {

class key_decoder {
public:
    static constexpr int64_t ESCAPE_TIMEOUT_MS = 100;
    // Longest sequence it waits for; anything longer is dropped as unknown.
    static constexpr int MAX_SEQUENCE = 32;

    // Feeds one byte received at now_ms. Gives the number of keys (0 to 2)
    // written to out: a byte that breaks off a lone Escape, or comes after its
    // time is up, gives 27 and itself.
    int feed(unsigned char byte, int64_t now_ms, key out[2]);
    // Gives a lone Escape as 27 once its time is up; true when out was set.
    [[gnu::noinline]] bool expire(int64_t now_ms, key* out);
    // When expire next has something to do; -1 when nothing is pending.
    int64_t deadline() const;
    bool pending() const { return length_ > 0; }

    // The terminal was asked where its cursor is (ESC [ 6 n): the first
    // "ESC [ row ; column R" that comes after is its answer, not a key (on
    // row 1 it reads as a modified F3 otherwise), however late it comes:
    // over a slow link it may well come after the first keys.
    void expect_cursor_report() { awaiting_report_ = true; }
    bool expecting_cursor_report() const { return awaiting_report_; }
    // The answer, once it came: true, with row and column (1-based) set.
    bool cursor_report(int* row, int* column) const {
        if (report_row_ == 0) return false;
        *row = report_row_;
        *column = report_column_;
        return true;
    }

private:
    int finish(key out[2]);
    bool take_cursor_report();
    void reset() {
        length_ = 0;
        mouse_left_ = 0;
    }

    unsigned char sequence_[MAX_SEQUENCE];
    int length_ = 0;
    int64_t escape_at_ = 0;
    bool overlong_ = false;
    int mouse_left_ = 0;       // bytes still to come of an "ESC [ M" report
    int64_t enter_at_ = -1;    // when the last byte was a 13 given as a key
    bool awaiting_report_ = false;  // a cursor report is on its way
    int report_row_ = 0;            // the cursor report's, 0 before it came
    int report_column_ = 0;
};

// Scan codes of the IBM PC keyboard for the extended keys the decoder knows.
namespace scan {
constexpr unsigned char F1 = 59, F2 = 60, F3 = 61, F4 = 62, F5 = 63, F6 = 64, F7 = 65, F8 = 66,
                        F9 = 67, F10 = 68, F11 = 133, F12 = 134;
constexpr unsigned char HOME = 71, UP = 72, PAGE_UP = 73, LEFT = 75, RIGHT = 77, END = 79,
                        DOWN = 80, PAGE_DOWN = 81, INSERT = 82, DELETE = 83, SHIFT_TAB = 15;
constexpr unsigned char CTRL_2 = 3;  // the NUL key
// Alt with a letter: each row of letters in order from these (Alt-Q to
// Alt-P, Alt-A to Alt-L, Alt-Z to Alt-M); Alt-1 to Alt-9 from ALT_1, Alt-0.
constexpr unsigned char ALT_Q = 0x10, ALT_A = 0x1E, ALT_Z = 0x2C, ALT_1 = 0x78, ALT_0 = 0x81;
}  // namespace scan

}  // namespace platform
