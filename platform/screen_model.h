// The 80x25 text screen as the programs see it: cells of a code page 437 byte
// and an attribute, a cursor, the current and the start-up attribute. Both the
// terminal and the virtual console keep one; the terminal only renders it.
#pragma once

#include <cstdint>

namespace platform {

// An attribute as the screen holds it. The colours follow the PC (0 black,
// 1 blue, ... 15 white). A colour may also be the host's own default colour,
// which is what the start-up attribute is on a terminal.
struct attribute {
    static constexpr uint8_t DEFAULT = 0xFF;
    uint8_t foreground = DEFAULT;  // 0-15 or DEFAULT
    uint8_t background = DEFAULT;  // 0-7 or DEFAULT
    bool blink = false;

    static attribute from_byte(unsigned char byte);
    // The PC byte; a default colour counts as 7 (foreground) or 0 (background).
    unsigned char to_byte() const;
    bool operator==(const attribute&) const = default;
};

struct cell {
    unsigned char glyph = ' ';
    attribute attr;
    bool operator==(const cell&) const = default;
    bool blank() const { return glyph == ' ' || glyph == 0 || glyph == 255; }
};

// Cells are plain bytes, without padding: a cell is one 4-byte word, and two
// cells are the same where their words are.
static_assert(sizeof(cell) == 4, "a cell is a glyph and three attribute bytes");
inline uint32_t cell_word(const cell* c) {
    uint32_t word;
    __builtin_memcpy(&word, static_cast<const void*>(c), sizeof word);
    return word;
}

class screen_model {
public:
    static constexpr int COLUMNS = 80;
    static constexpr int ROWS = 25;
    // A set of rows, bit 0 for row 1.
    static constexpr uint32_t ALL_ROWS = (1u << ROWS) - 1;

    // A screen as found: blank in the attribute of the cell under the cursor,
    // cursor at 1, 1. The start-up attribute is that one without its blink.
    screen_model() : screen_model(attribute{}, 3) {}
    explicit screen_model(attribute found, int mode = 3);
    // The same, its cells not yet set: for a host that clears before it
    // touches any cell, so that they are not set twice.
    struct unset_cells {};
    screen_model(attribute found, int mode, unset_cells);

    // The bytes write() acts on; every other byte is drawn as its glyph.
    static constexpr bool is_control(unsigned char byte) {
        constexpr unsigned CONTROL_BYTES = 1u << 13 | 1u << 10 | 1u << 8 | 1u << 7;
        return byte <= 13 && ((CONTROL_BYTES >> byte) & 1u) != 0;
    }

    void clear();
    void place_cursor(int column, int row);
    void write(unsigned char byte) {
#if __STDC_HOSTED__
        // The common case, a glyph that leaves the cursor on its row, in a
        // few instructions: a clock writes two of them every second. (The
        // DOS programs, which draw glyphs in their own way, keep the one
        // way, which is smaller.)
        const int column = cursor_column_ - 1;  // counted from 0
        if (!is_control(byte) && column < COLUMNS - 1) {
            const int row = cursor_row_ - 1;
            // A cell written as it was has not changed: a tick writes the
            // seconds' tens again and again.
            if (put_glyph(cells_.rows[row][column], byte)) {
                dirty_rows_ |= 1u << row;
                if (column < dirty_first_) dirty_first_ = column;
                if (column > dirty_last_) dirty_last_ = column;
            }
            cursor_column_ = column + 2;
            changed_ = true;
            return;
        }
#endif
        write_other(byte);
    }
    void set_colour(int value);
    void set_attribute(unsigned char byte);
    void set_cursor_visible(bool visible) {
        cursor_visible_ = visible;
        changed_ = true;
    }
    void set_mode(int mode);

    const cell& at(int column, int row) const { return cells_.rows[row - 1][column - 1]; }
    // A cell to change: its row counts as changed all along.
    cell& at(int column, int row) {
        dirty_rows_ |= 1u << (row - 1);
        dirty_first_ = 0;
        dirty_last_ = COLUMNS - 1;
        return cells_.rows[row - 1][column - 1];
    }
    int cursor_column() const { return cursor_column_; }
    int cursor_row() const { return cursor_row_; }
    bool cursor_visible() const { return cursor_visible_; }
    attribute current() const { return current_; }
    attribute startup() const { return startup_; }
    int mode() const { return mode_; }
    int bells() const { return bells_; }
    // Bells rung since the last call.
    int take_bells() {
        int n = bells_;
        bells_ = 0;
        return n;
    }
    // Whether anything may have changed since the last call.
    bool take_changed() {
        bool c = changed_;
        changed_ = false;
        return c;
    }
    // The rows whose cells may have changed since the last call.
    uint32_t take_dirty_rows();
    // The same, and the columns (from first to last) outside which no cell
    // of those rows was written: a clock's tick writes two cells of a row.
    uint32_t take_dirty_rows(int* first_column, int* last_column) {
        uint32_t rows = dirty_rows_;
        *first_column = dirty_first_ + 1;
        *last_column = dirty_last_ + 1;
        dirty_rows_ = 0;
        dirty_first_ = COLUMNS;
        dirty_last_ = -1;
        return rows;
    }

private:
#if __STDC_HOSTED__
    [[gnu::noinline]]  // kept out of the hosts' wake-up paths that write glyphs
#endif
    void write_other(unsigned char byte);
    // The cell set to the glyph in the current attribute, as one word where
    // a cell is one (glyph first) on a host that keeps the low byte first.
    // False where the cell already held it.
    bool put_glyph(cell& c, unsigned char glyph) const {
#if __STDC_HOSTED__ && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        static_assert(sizeof(cell) == sizeof(uint32_t) && sizeof(attribute) == 3, "a cell is one word");
        uint32_t word = 0;
        __builtin_memcpy(reinterpret_cast<unsigned char*>(&word) + 1, static_cast<const void*>(&current_), 3);
        word |= glyph;
        const uint32_t was = cell_word(&c);
        __builtin_memcpy(static_cast<void*>(&c), &word, sizeof word);
        return word != was;
#else
        c = cell{glyph, current_};
        return true;
#endif
    }
    void fill(attribute attr);
    void scroll_up();

    // The small state ahead of the cells, beside their first row, where the
    // clock is: a tick reads and writes these few bytes.
    int cursor_column_ = 1;
    int cursor_row_ = 1;
    bool cursor_visible_ = true;
    attribute startup_;
    attribute current_;
    int mode_;
    int bells_ = 0;
    bool changed_ = true;
    uint32_t dirty_rows_ = ALL_ROWS;
    int dirty_first_ = 0;  // columns counted from 0
    int dirty_last_ = COLUMNS - 1;
    // In a union, so that making a model does not set every cell before the
    // constructor fills them: the first assignment of a fill begins them.
    union cell_rows {
        cell_rows() {}
        cell rows[ROWS][COLUMNS];
    };
    cell_rows cells_;
};

}  // namespace platform
