// The virtual console. It keeps the same screen model, key queue and rules as
// the terminal, so a scripted run behaves as a run at a terminal would.
#include "platform/virtual/virtual_console.h"

#include <cstdarg>
#include <deque>

#include "common/attempt_record.h"
#include "common/console.h"
#include "platform/cp437.h"
#include "platform/format_text.h"
#include "platform/key_queue.h"

namespace {

using platform::key;

struct step {
    enum kind { typing, brk, idling, time, date, line, end_of_input } what;
    std::vector<key> keys;  // typing: what is still to come
    std::size_t next = 0;
    int a = 0, b = 0, c = 0;
    std::string text;
};

struct console {
    vcon::options opts;
    platform::screen_model model;
    std::deque<step> script;
    platform::key_queue queue;
    int breaks = 0;
    int unread_answers = 0;
    bool paced = false;  // what the last idle moment said about its wait
    break_hook hook = nullptr;
    int year = 0, month = 0, day = 0, hours = 0, minutes = 0, seconds = 0;
    std::string output;
    std::string line;
    int bells = 0;
    std::vector<std::pair<int, int>> written;
    std::vector<std::string> records;
};

console& con() {
    static console c;
    return c;
}

void push_step(step s) { con().script.push_back(std::move(s)); }

// Moves typed keys into the queue as far as it has room, like a typist who
// waits for the machine; a byte 3 with a hook installed is a break instead.
void refill() {
    console& c = con();
    while (!c.script.empty() && c.script.front().what == step::typing) {
        step& s = c.script.front();
        while (s.next < s.keys.size() && !c.queue.full()) {
            key k = s.keys[s.next++];
            if (k.byte == 3 && c.hook != nullptr)
                ++c.breaks;
            else
                c.queue.push(k);
        }
        if (s.next < s.keys.size()) return;
        c.script.pop_front();
    }
}

// Takes the next step that is not typing. Gives its kind, after doing what it
// says; throws when the script has run out. Lines and the end of input stay
// in the script for the line reader. With the queue full, keys still being
// typed are dropped when drop_typing is set, as the terminal drops them.
step::kind advance(bool drop_typing = false) {
    console& c = con();
    refill();
    if (c.script.empty()) throw vcon::script_exhausted{};
    if (c.script.front().what == step::typing) {
        if (!drop_typing) return step::typing;
        c.script.pop_front();
        return step::typing;
    }
    step s = std::move(c.script.front());
    c.script.pop_front();
    switch (s.what) {
        case step::brk:
            if (c.hook == nullptr) end_program(130);  // as SIGINT ends a program without a hook
            ++c.breaks;
            break;
        case step::time:
            c.hours = s.a;
            c.minutes = s.b;
            c.seconds = s.c;
            break;
        case step::date:
            c.year = s.a;
            c.month = s.b;
            c.day = s.c;
            break;
        case step::idling:
            c.paced = s.a != 0;
            break;
        default:
            break;
    }
    step::kind what = s.what;
    if (what == step::line || what == step::end_of_input) c.script.push_front(std::move(s));
    return what;
}

bool key_available() { return con().queue.has_byte(); }

bool deliver_breaks() {
    console& c = con();
    if (c.breaks == 0) return false;
    while (c.breaks > 0) {
        --c.breaks;
        if (c.hook != nullptr && c.hook() == 0) end_program(0);
    }
    return true;
}

[[noreturn]] void input_ended() {
    write_output_line("");
    end_program(1);
}

}  // namespace

// ---------------------------------------------------------------------------
// The script and what a test sees

namespace vcon {

void reset(const options& o) {
    console& c = con();
    c = console{};
    c.opts = o;
    c.model = platform::screen_model(o.startup, o.mode);
    c.year = o.year;
    c.month = o.month;
    c.day = o.day;
    c.hours = o.hours;
    c.minutes = o.minutes;
    c.seconds = o.seconds;
}

void type(std::string_view bytes) {
    step s{step::typing, {}, 0, 0, 0, 0, {}};
    for (char ch : bytes) s.keys.push_back(key{static_cast<unsigned char>(ch), 0});
    push_step(std::move(s));
}

void extended(unsigned char scan) { push_step(step{step::typing, {key{0, scan}}, 0, 0, 0, 0, {}}); }

void press_break() { push_step(step{step::brk, {}, 0, 0, 0, 0, {}}); }

void idle(int times, bool paced) {
    for (int i = 0; i < times; ++i) push_step(step{step::idling, {}, 0, paced ? 1 : 0, 0, 0, {}});
}

void set_time(int hours, int minutes, int seconds) {
    push_step(step{step::time, {}, 0, hours, minutes, seconds, {}});
}

void set_date(int year, int month, int day) { push_step(step{step::date, {}, 0, year, month, day, {}}); }

void line(std::string_view text) { push_step(step{step::line, {}, 0, 0, 0, 0, std::string(text)}); }

void end_input() { push_step(step{step::end_of_input, {}, 0, 0, 0, 0, {}}); }

const platform::screen_model& screen() { return con().model; }

std::string row(int r) {
    std::string text;
    for (int c = 1; c <= platform::screen_model::COLUMNS; ++c) text += platform::cp437_utf8(con().model.at(c, r).glyph);
    return text;
}

unsigned char attribute_at(int column, int r) { return con().model.at(column, r).attr.to_byte(); }

const std::string& output() { return con().output; }

int bells() { return con().bells; }

bool hook_installed() { return con().hook != nullptr; }

int keys_waiting() { return con().queue.keys_left(); }

std::vector<std::pair<int, int>> take_written() {
    std::vector<std::pair<int, int>> w;
    w.swap(con().written);
    return w;
}

const std::vector<std::string>& records() { return con().records; }

}  // namespace vcon

// ---------------------------------------------------------------------------
// The console contract

void clear_screen() { con().model.clear(); }

void place_cursor(int column, int row) { con().model.place_cursor(column, row); }

void write_char(unsigned char byte) {
    console& c = con();
    if (byte != 13 && byte != 10 && byte != 8 && byte != 7)
        c.written.emplace_back(c.model.cursor_column(), c.model.cursor_row());
    c.model.write(byte);
    c.bells += c.model.take_bells();
}

void write_text(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) write_char(static_cast<unsigned char>(*p));
}

void write_formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = platform::format_text(format, args);
    va_end(args);
    write_text(text.c_str());
}

void set_text_colour(int value) { con().model.set_colour(value); }

void set_text_attribute(unsigned char attribute) { con().model.set_attribute(attribute); }

void set_cursor_shape(cursor_shape shape) { con().model.set_cursor_visible(shape == CURSOR_NORMAL); }

void set_text_mode(int mode) { con().model.set_mode(mode); }

bool key_waiting() {
    console& c = con();
    for (;;) {
        refill();
        if (deliver_breaks()) return key_available();
        if (key_available()) {
            if (c.unread_answers < platform::UNREAD_ANSWERS_BEFORE_SLEEP) {
                ++c.unread_answers;
                return true;
            }
            // The terminal would sleep here until something new happens.
            step::kind k = advance(true);
            if (k == step::line || k == step::end_of_input) throw vcon::script_exhausted{};
            refill();
            deliver_breaks();
            return true;
        }
        step::kind k = advance();
        if (k == step::idling) return false;
        if (k == step::line || k == step::end_of_input) throw vcon::script_exhausted{};
    }
}

bool wait_was_paced() { return con().paced; }

unsigned char read_key() {
    console& c = con();
    c.unread_answers = 0;
    for (;;) {
        refill();
        if (c.queue.has_byte()) return c.queue.read_byte();
        step::kind k = advance();
        if (k == step::end_of_input) input_ended();
        if (k == step::line) throw vcon::script_exhausted{};  // a line where a key is read
    }
}

void get_date(int* year, int* month, int* day) {
    *year = con().year;
    *month = con().month;
    *day = con().day;
}

void get_time(int* hours, int* minutes, int* seconds) {
    *hours = con().hours;
    *minutes = con().minutes;
    *seconds = con().seconds;
}

void set_break_hook(break_hook hook) { con().hook = hook; }

void end_program(int status) { throw vcon::ended{status & 0xFF}; }

void write_output(const char* format, ...) {
    va_list args;
    va_start(args, format);
    con().output += platform::format_text(format, args);
    va_end(args);
}

void write_output_line(const char* text) {
    con().output += text;
    con().output += '\n';
}

const char* read_input_line() {
    console& c = con();
    for (;;) {
        refill();
        if (c.script.empty()) throw vcon::script_exhausted{};
        step& s = c.script.front();
        if (s.what == step::line) {
            c.line = s.text;
            c.script.pop_front();
            if (c.opts.echo_lines) c.output += c.line + "\n";
            return c.line.c_str();
        }
        if (s.what == step::end_of_input) {
            c.script.pop_front();
            return nullptr;
        }
        if (s.what == step::typing) {
            // Keys typed where a line is read: a script fault.
            throw vcon::script_exhausted{};
        }
        advance();
    }
}

std::size_t input_line_length() { return con().line.size(); }

// ---------------------------------------------------------------------------
// The record of attempts

void record_wrong_entry(int attempt, int max_attempts) {
    con().records.push_back("wrong " + std::to_string(attempt) + " of " + std::to_string(max_attempts));
}

void record_lock_out(int attempts) { con().records.push_back("lock-out after " + std::to_string(attempts)); }

void report_wrong_entries(int wrong_entries) { con().records.push_back("reported " + std::to_string(wrong_entries)); }
