// The screen on the PC: the adapter's text memory, the cursor through the
// BIOS. The screen model holds what the program drew, and text memory follows
// it as it goes, so that nothing is done twice: a clear blanks both with the
// processor's string instructions, and a glyph written within a row goes into
// its cell and its word at once, through a pen that stays where it was put
// down until anything else happens to the model. That is all this host does
// to the model's cells by itself: the model takes every other byte, and what
// that changes (a scroll, a wrap) goes to text memory row by row where the
// program next waits or ends, the cursor and the bells with it. Until the
// program first draws, the model's cells are not set at all: text memory is
// the screen, and it is copied into the model only for a write that leaves
// some of it standing (neither program makes one: both clear first).
//
// The programs draw 80 columns by 25 rows of text: a display in any other
// mode (more rows, fewer columns, graphics) is set to that mode when the
// screen is first taken, which blanks it, so that nothing of it stays beside
// or under what the program draws.
#include <cstdarg>
#include <cstddef>
#include <cstring>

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
constexpr int COLUMNS = screen_model::COLUMNS;
constexpr int ROWS = screen_model::ROWS;

struct adapter_state {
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

struct screen_state {
    bool cells_set;         // the model's cells hold the screen, not text memory alone
    uint32_t rows_to_show;  // rows text memory gets from the model at the next show
};

screen_state screen;

// Where the next glyph goes, for as long as the model is left alone: its cell
// and its word of text memory, and how many more glyphs fit before the last
// column (one written there moves the cursor on, which the model does). The
// model's cursor is set where the pen is when it is lifted.
struct pen_state {
    bool down;
    int left;
    cell* at;
    uint16_t offset;
    int row;
    cell* row_start;
    cell* rows[ROWS];  // where each row's cells begin, found once
};

pen_state pen;

// What the pen writes in: the model's current attribute, as the bytes of a
// cell but for its glyph, and as the attribute byte of text memory.
struct ink_state {
    uint32_t cell_bytes;
    unsigned char attribute;
};

ink_state ink;

// The pen writes a cell as its four bytes, the glyph first.
static_assert(sizeof(cell) == 4 && offsetof(cell, glyph) == 0, "a cell is its glyph and three bytes of attribute");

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
    return v.columns == COLUMNS && (rows_less_one == 0 || rows_less_one == ROWS - 1);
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
    return static_cast<uint16_t>(adapter.page_start + ((row - 1) * COLUMNS + column - 1) * 2);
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
    return screen_model(found_at_start.under_cursor, found_at_start.mode, screen_model::unset_cells{});
}

screen_model& model() {
    // Made at the first screen operation, from the screen as it is then. Left
    // out of the start-up's clearing: the model sets what it reads.
    static screen_model model __attribute__((section(".noinit"))) = model_of_found_screen();
    return model;
}

// The model's cells from text memory, for a write before any clear. The
// model was made with its cells unset: a clear sets them first.
void set_cells_from_text_memory(screen_model& m) {
    int column = m.cursor_column();
    int row_at = m.cursor_row();
    m.clear();
    m.place_cursor(column, row_at);
    uint16_t words[ROW_WORDS];
    for (int row = 1; row <= ROWS; ++row) {
        for (int column = 1; column <= ROW_WORDS; ++column)
            words[column - 1] = far_read_word(adapter.segment, cell_offset(column, row));
        load_row(m, row, words);
    }
    m.take_dirty_rows();
    screen.cells_set = true;
}

// After the model was blanked whole: text memory blanked as its cells are.
void blank_text_memory(screen_model& m) {
    const cell& blank = m.at(1, 1);
    far_fill_words(adapter.segment, cell_offset(1, 1), static_cast<uint16_t>(blank.glyph | blank.attr.to_byte() << 8),
                   COLUMNS * ROWS);
    m.take_dirty_rows();
    screen.rows_to_show = 0;
    screen.cells_set = true;
}

// The model's cursor where the pen is, and the pen lifted.
void lift_pen(screen_model& m) {
    if (!pen.down) return;
    pen.down = false;
    pen.left = 0;
    m.place_cursor(static_cast<int>(pen.at - pen.row_start) + 1, pen.row);
}

// The pen put down at a place on the screen (the cells are set).
void put_pen_down(int column, int row) {
    pen.row = row;
    pen.row_start = pen.rows[row - 1];
    pen.at = pen.row_start + (column - 1);
    pen.left = COLUMNS - column;
    pen.offset = cell_offset(column, row);
    pen.down = true;
}

void take_ink(const screen_model& m) {
    cell drawn{' ', m.current()};
    std::memcpy(&ink.cell_bytes, &drawn, sizeof drawn);
    ink.attribute = m.current().to_byte();
}

// The glyph into the pen's cell and word, the pen moved on. Most bytes a
// program draws come here, so it is a few instructions of its own: the cell
// as the ink's bytes with the glyph in the low one, and the word as the
// glyph with the attribute above it.
[[gnu::always_inline]] inline void draw_with_pen(unsigned char glyph) {
    asm volatile(
        "movl %[at], %%edx\n\t"
        "movl %[cell_bytes], %%ecx\n\t"
        "movb %[glyph], %%cl\n\t"
        "movl %%ecx, (%%edx)\n\t"
        "addl $4, %[at]\n\t"
        "movb %[attribute], %%ch\n\t"
        "movzwl %[offset], %%edx\n\t"
        "movw %[segment], %%fs\n\t"
        "movw %%cx, %%fs:(%%edx)\n\t"
        "addw $2, %[offset]\n\t"
        "decl %[left]"
        : [at] "+m"(pen.at), [offset] "+m"(pen.offset), [left] "+m"(pen.left)
        : [glyph] "q"(glyph), [cell_bytes] "m"(ink.cell_bytes), [attribute] "m"(ink.attribute),
          [segment] "m"(adapter.segment)
        : "ecx", "edx", "memory", "cc");
}

// A byte the pen cannot take as it is.
[[gnu::noinline]] void put_through_model(screen_model& m, unsigned char byte) {
    if (!screen_model::is_control(byte)) {
        if (!pen.down) {
            if (!screen.cells_set) set_cells_from_text_memory(m);
            put_pen_down(m.cursor_column(), m.cursor_row());
        }
        if (pen.left > 0) {
            draw_with_pen(byte);
            return;
        }
    }
    lift_pen(m);
    if (!screen.cells_set) set_cells_from_text_memory(m);
    m.write(byte);
    screen.rows_to_show |= m.take_dirty_rows();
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
    lift_pen(m);
    uint32_t rows = screen.rows_to_show | m.take_dirty_rows();
    screen.rows_to_show = 0;
    // Until the cells are set, text memory is what the model holds.
    if (screen.cells_set && rows != 0) {
        uint16_t words[ROW_WORDS];
        for (int row = 1; row <= ROWS; ++row) {
            if ((rows & (1u << (row - 1))) == 0) continue;
            row_words(m, row, words);
            far_copy_words(adapter.segment, cell_offset(1, row), words, ROW_WORDS);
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

// The model once the screen is taken.
screen_model* taken_model;

[[gnu::noinline]] screen_model& take_screen_first() {
    screen_model& m = model();
    taken_model = &m;
    const found_screen& found = found_at_start;
    m.place_cursor(found.column, found.row);
    m.set_cursor_visible(found.cursor_visible);
    // The model is now what the adapter shows: nothing to copy.
    m.take_dirty_rows();
    m.take_changed();
    adapter.cursor_known = true;
    adapter.cursor_column = found.column;
    adapter.cursor_row = found.row;
    adapter.cursor_shape = found.cursor_visible ? adapter.normal_cursor : HIDDEN_CURSOR;
    take_ink(m);
    // What the pen writes goes to text memory at once: its rows are not
    // marked for the next show.
    for (int row = 1; row <= ROWS; ++row) pen.rows[row - 1] = &m.at(1, row);
    m.take_dirty_rows();
    show_screen = show;
    finish_screen = finish;
    take_keyboard();
    return m;
}

[[gnu::always_inline]] inline screen_model& take_screen() {
    return taken_model != nullptr ? *taken_model : take_screen_first();
}

[[gnu::noinline]] void put_elsewhere(unsigned char byte) { put_through_model(take_screen(), byte); }

// Each byte drawn passes here: most of them are glyphs for the pen, which
// takes them in a few instructions.
[[gnu::always_inline]] inline void put(unsigned char byte) {
    if (pen.left > 0 && byte > 13) {
        draw_with_pen(byte);
        return;
    }
    put_elsewhere(byte);
}

// For anything but a glyph: the model's cursor is where the pen left it.
screen_model& take_screen_for_change() {
    screen_model& m = take_screen();
    lift_pen(m);
    return m;
}

void put_on_screen(unsigned char byte, void*) { put(byte); }

}  // namespace

}  // namespace platform::dos

using namespace platform::dos;

void clear_screen() {
    platform::screen_model& m = take_screen_for_change();
    m.clear();
    blank_text_memory(m);
}

void place_cursor(int column, int row) {
    // The model's cursor follows when the pen is lifted; a place off the
    // screen leaves it where it is.
    if (column < 1 || column > COLUMNS || row < 1 || row > ROWS) return;
    if (!screen.cells_set) set_cells_from_text_memory(take_screen());
    put_pen_down(column, row);
}

void write_char(unsigned char byte) { put(byte); }

void write_text(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) put(static_cast<unsigned char>(*p));
}

void write_formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    format_bytes(format, args, put_on_screen, nullptr);
    va_end(args);
}

void set_text_colour(int value) {
    platform::screen_model& m = take_screen();
    m.set_colour(value);
    take_ink(m);
}

void set_text_attribute(unsigned char attribute) {
    platform::screen_model& m = take_screen();
    m.set_attribute(attribute);
    take_ink(m);
}

void set_cursor_shape(cursor_shape shape) { take_screen().set_cursor_visible(shape == CURSOR_NORMAL); }

void set_text_mode(int mode) {
    platform::screen_model& m = take_screen_for_change();
    // A monochrome adapter has one text mode, its own: setting mode 3 there
    // would leave it blank for good.
    int wanted = mode == COLOUR_TEXT_MODE && adapter.monochrome ? MONOCHROME_MODE : mode;
    bool blanked = set_display_mode(wanted) || m.mode() != wanted;
    m.set_mode(wanted);
    take_ink(m);
    if (blanked) {
        // Blank in the start-up attribute, as the model's change of mode
        // leaves it, even where the model's mode number stayed the same.
        m.clear();
        blank_text_memory(m);
    }
}
