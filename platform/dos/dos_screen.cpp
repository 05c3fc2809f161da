// The screen on the PC: the adapter's text memory, the cursor through the
// BIOS. The screen model holds what the program drew, starting from what the
// adapter showed; what changed goes to text memory where the program can
// next wait or ends, row by row, and the cursor with it.
//
// The programs draw 80 columns by 25 rows of text: a display in any other
// mode (more rows, fewer columns, graphics) is set to that mode when the
// screen is first taken, which blanks it, so that nothing of it stays beside
// or under what the program draws.
#include <cstdarg>

#include "common/console.h"
#include "platform/dos/dos_host.h"
#include "platform/dos/dos_services.h"
#include "platform/dos/format.h"
#include "platform/dos/text_memory.h"
#include "platform/screen_model.h"

namespace platform::dos {

namespace {

constexpr uint16_t BIOS_DATA = 0x40;
constexpr uint16_t EQUIPMENT = 0x10;
constexpr uint16_t PAGE_START = 0x4E;
// The rows shown, less one, as an EGA or later BIOS keeps them.
constexpr uint16_t ROWS_LESS_ONE = 0x84;
constexpr int MONOCHROME_MODE = 7;
constexpr int COLOUR_TEXT_MODE = 3;
constexpr uint16_t COLOUR_TEXT = 0xB800;
constexpr uint16_t MONOCHROME_TEXT = 0xB000;
constexpr uint16_t HIDDEN_CURSOR = 0x2000;
constexpr uint16_t COLOUR_UNDERLINE = 0x0607;
constexpr uint16_t MONOCHROME_UNDERLINE = 0x0B0C;

struct adapter_state {
    bool taken;
    bool monochrome;     // a monochrome adapter, whose only text mode is 7
    uint16_t segment;    // its text memory
    uint16_t page_start; // the shown page's offset in it
    unsigned char page;
    uint16_t normal_cursor;
    // What the BIOS has been told last; the cursor is set only on a change.
    bool cursor_known;
    int cursor_column, cursor_row;
    uint16_t cursor_shape;
};

adapter_state adapter;

struct video_state {
    int mode;
    int columns;
    unsigned char page;
};

video_state read_video_state() {
    registers r;
    r.ax = 0x0F00;
    video(r);
    // Bit 7 is the BIOS's "not cleared" mark, no part of the mode.
    return {r.ax & 0x7F, r.ax >> 8, static_cast<unsigned char>(r.bx >> 8)};
}

// Whether the display is in the mode, and for the programs' text modes shows
// it as they draw: 80 by 25. Where the BIOS keeps no count of rows (before
// the EGA) there are 25.
bool shows_mode(const video_state& v, int mode) {
    if (v.mode != mode) return false;
    if (mode != COLOUR_TEXT_MODE && mode != MONOCHROME_MODE) return true;
    unsigned char rows_less_one = far_read_byte(BIOS_DATA, ROWS_LESS_ONE);
    return v.columns == screen_model::COLUMNS && (rows_less_one == 0 || rows_less_one == screen_model::ROWS - 1);
}

void find_text_memory(const video_state& v) {
    adapter.segment = v.mode == MONOCHROME_MODE ? MONOCHROME_TEXT : COLOUR_TEXT;
    adapter.page = v.page;
    adapter.page_start = far_read_word(BIOS_DATA, PAGE_START);
    adapter.cursor_known = false;
}

// Sets the mode unless the display shows it already; gives whether it did,
// which blanked the screen.
bool set_display_mode(int mode) {
    if (shows_mode(read_video_state(), mode)) return false;
    registers r;
    r.ax = static_cast<uint16_t>(mode & 0x7F);
    video(r);
    find_text_memory(read_video_state());
    return true;
}

uint16_t cell_offset(int column, int row) {
    return static_cast<uint16_t>(adapter.page_start + ((row - 1) * screen_model::COLUMNS + column - 1) * 2);
}

struct found_screen {
    attribute under_cursor;
    int mode;
    int column, row;
    bool cursor_visible;
};

// Reads what the adapter shows, for the model's start, once the display is
// in the text mode the programs draw in.
found_screen find_screen() {
    video_state v = read_video_state();
    unsigned char equipment = far_read_byte(BIOS_DATA, EQUIPMENT);
    adapter.monochrome = v.mode == MONOCHROME_MODE || (equipment & 0x30) == 0x30;
    find_text_memory(v);
    if (set_display_mode(adapter.monochrome ? MONOCHROME_MODE : COLOUR_TEXT_MODE)) v = read_video_state();
    registers r;
    r.ax = 0x0300;
    r.bx = static_cast<uint16_t>(v.page << 8);
    video(r);
    found_screen f;
    f.mode = v.mode;
    f.column = (r.dx & 0xFF) + 1;
    f.row = (r.dx >> 8) + 1;
    f.cursor_visible = (r.cx & HIDDEN_CURSOR) == 0;
    adapter.normal_cursor = f.cursor_visible ? r.cx : (adapter.monochrome ? MONOCHROME_UNDERLINE : COLOUR_UNDERLINE);
    f.under_cursor = word_attribute(far_read_word(adapter.segment, cell_offset(f.column, f.row)));
    return f;
}

found_screen found_at_start;

// Made in place (the model is 8 KB, too much for a copy on the stack).
screen_model model_of_found_screen() {
    found_at_start = find_screen();
    return screen_model(found_at_start.under_cursor, found_at_start.mode);
}

screen_model& model() {
    // Made at the first screen operation, from the screen as it is then.
    static screen_model screen = model_of_found_screen();
    return screen;
}

void set_cursor_shape_now(uint16_t shape) {
    if (adapter.cursor_known && adapter.cursor_shape == shape) return;
    registers r;
    r.ax = 0x0100;
    r.cx = shape;
    video(r);
    adapter.cursor_shape = shape;
}

void show() {
    screen_model& m = model();
    uint32_t rows = m.take_dirty_rows();
    uint16_t words[ROW_WORDS];
    for (int row = 1; row <= screen_model::ROWS; ++row) {
        if ((rows & (1u << (row - 1))) == 0) continue;
        row_words(m, row, words);
        uint16_t at = cell_offset(1, row);
        for (uint16_t word : words) {
            far_write_word(adapter.segment, at, word);
            at = static_cast<uint16_t>(at + 2);
        }
    }
    if (!m.cursor_visible()) {
        set_cursor_shape_now(HIDDEN_CURSOR);
    } else {
        if (!adapter.cursor_known || adapter.cursor_column != m.cursor_column() || adapter.cursor_row != m.cursor_row()) {
            registers r;
            r.ax = 0x0200;
            r.bx = static_cast<uint16_t>(adapter.page << 8);
            r.dx = static_cast<uint16_t>(((m.cursor_row() - 1) << 8) | (m.cursor_column() - 1));
            video(r);
            adapter.cursor_column = m.cursor_column();
            adapter.cursor_row = m.cursor_row();
        }
        set_cursor_shape_now(adapter.normal_cursor);
    }
    adapter.cursor_known = true;
    for (int bells = m.take_bells(); bells > 0; --bells) {
        // The BIOS's teletype output rings the bell and writes nothing.
        registers r;
        r.ax = 0x0E07;
        r.bx = static_cast<uint16_t>(adapter.page << 8);
        video(r);
    }
    m.take_changed();
}

void finish() {
    show();
    // Every end leaves the cursor visible.
    set_cursor_shape_now(adapter.normal_cursor);
}

screen_model& take_screen() {
    screen_model& m = model();
    if (adapter.taken) return m;
    adapter.taken = true;
    const found_screen& found = found_at_start;
    uint16_t words[ROW_WORDS];
    for (int row = 1; row <= screen_model::ROWS; ++row) {
        for (int column = 1; column <= ROW_WORDS; ++column)
            words[column - 1] = far_read_word(adapter.segment, cell_offset(column, row));
        load_row(m, row, words);
    }
    m.place_cursor(found.column, found.row);
    m.set_cursor_visible(found.cursor_visible);
    // The model is now what the adapter shows: nothing to copy.
    m.take_dirty_rows();
    m.take_changed();
    adapter.cursor_known = true;
    adapter.cursor_column = found.column;
    adapter.cursor_row = found.row;
    adapter.cursor_shape = found.cursor_visible ? adapter.normal_cursor : HIDDEN_CURSOR;
    show_screen = show;
    finish_screen = finish;
    take_keyboard();
    return m;
}

void put_on_screen(unsigned char byte, void* context) { static_cast<screen_model*>(context)->write(byte); }

}  // namespace

}  // namespace platform::dos

using namespace platform::dos;

void clear_screen() { take_screen().clear(); }

void place_cursor(int column, int row) { take_screen().place_cursor(column, row); }

void write_char(unsigned char byte) { take_screen().write(byte); }

void write_text(const char* text) {
    platform::screen_model& m = take_screen();
    for (const char* p = text; *p != '\0'; ++p) m.write(static_cast<unsigned char>(*p));
}

void write_formatted(const char* format, ...) {
    platform::screen_model& m = take_screen();
    va_list args;
    va_start(args, format);
    format_bytes(format, args, put_on_screen, &m);
    va_end(args);
}

void set_text_colour(int value) { take_screen().set_colour(value); }

void set_text_attribute(unsigned char attribute) { take_screen().set_attribute(attribute); }

void set_cursor_shape(cursor_shape shape) { take_screen().set_cursor_visible(shape == CURSOR_NORMAL); }

void set_text_mode(int mode) {
    platform::screen_model& m = take_screen();
    // A monochrome adapter has one text mode, its own: setting mode 3 there
    // would leave it blank for good.
    int wanted = mode == COLOUR_TEXT_MODE && adapter.monochrome ? MONOCHROME_MODE : mode;
    bool blanked = set_display_mode(wanted);
    m.set_mode(wanted);
    // Blank in the start-up attribute, as the model's change of mode leaves
    // it, even where the model's mode number stayed the same.
    if (blanked) m.clear();
}
