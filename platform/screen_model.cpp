/*
 * Keeps the grid of cells in step with what a program writes, and notes which cells may need
 * redrawing. Control bytes, and glyphs the header's write() does not handle itself, reach
 * write_other, which draws, moves the cursor and scrolls. Changes gather in a set of row bits and
 * one column span shared by all those rows, until take_dirty_rows empties both. Cursor positions
 * count from 1, cells and the span from 0.
 */
#include "screen_model.h"

#include <cstring>

namespace platform {

// 0x9E gives foreground 14, background 1 and blink: bit 7 is masked out of the background.
attribute attribute::from_byte(unsigned char byte) {
    attribute a;
    a.foreground = byte & 0x0F;
    a.background = (byte >> 4) & 0x07;
    a.blink = (byte & 0x80) != 0;
    return a;
}

unsigned char attribute::to_byte() const {
    // DEFAULT is 0xFF and would set every bit of the byte, so it is replaced before the parts are
    // joined.
    unsigned fg = foreground == DEFAULT ? 7 : foreground;
    unsigned bg = background == DEFAULT ? 0 : background;
    return static_cast<unsigned char>(fg | (bg << 4) | (blink ? 0x80 : 0));
}

screen_model::screen_model(attribute found, int mode) : screen_model(found, mode, unset_cells{}) { fill(found); }

screen_model::screen_model(attribute found, int mode, unset_cells) : startup_(found), mode_(mode) {
    startup_.blink = false;
    current_ = startup_;
}

void screen_model::fill(attribute attr) {
    // One cell, then what is filled so far copied on, doubling: a few block
    // copies, along row 1 and then down the screen. The first assignment
    // begins the cells where the model was made without them.
    cells_.rows[0][0] = cell{' ', attr};
    cell* first_row = cells_.rows[0];
    for (int filled = 1; filled < COLUMNS;) {
        // Never more than is already filled, so source and target cannot overlap: 1, 2, 4 up to
        // 64, then the last 16.
        int count = filled < COLUMNS - filled ? filled : COLUMNS - filled;
        std::memcpy(first_row + filled, first_row, sizeof(cell) * count);
        filled += count;
    }
    for (int filled = 1; filled < ROWS;) {
        int count = filled < ROWS - filled ? filled : ROWS - filled;
        std::memcpy(cells_.rows[filled], first_row, sizeof cells_.rows[0] * count);
        filled += count;
    }
    changed_ = true;
    dirty_rows_ = ALL_ROWS;
    dirty_first_ = 0;
    dirty_last_ = COLUMNS - 1;
}

void screen_model::clear() {
    fill(current_);
    cursor_column_ = 1;
    cursor_row_ = 1;
}

void screen_model::scroll_up() {
    // The rows overlap, hence memmove.
    std::memmove(cells_.rows[0], cells_.rows[1], sizeof cells_.rows[0] * (ROWS - 1));
    for (auto& c : cells_.rows[ROWS - 1]) c = cell{' ', current_};
    dirty_rows_ = ALL_ROWS;
    dirty_first_ = 0;
    dirty_last_ = COLUMNS - 1;
}

void screen_model::place_cursor(int column, int row) {
    // write_other indexes cells by the cursor unchecked, so a position off the screen is ignored.
    if (column < 1 || column > COLUMNS || row < 1 || row > ROWS) return;
    cursor_column_ = column;
    cursor_row_ = row;
    changed_ = true;
}

void screen_model::write_other(unsigned char byte) {
    changed_ = true;
    switch (byte) {
        case 13:
            cursor_column_ = 1;
            return;
        case 10:
            if (cursor_row_ == ROWS)
                scroll_up();
            else
                ++cursor_row_;
            return;
        case 8:
            if (cursor_column_ > 1) --cursor_column_;
            return;
        case 7:
            ++bells_;
            return;
        default:
            break;
    }
    put_glyph(cells_.rows[cursor_row_ - 1][cursor_column_ - 1], byte);
    dirty_rows_ |= 1u << (cursor_row_ - 1);
    if (cursor_column_ - 1 < dirty_first_) dirty_first_ = cursor_column_ - 1;
    if (cursor_column_ - 1 > dirty_last_) dirty_last_ = cursor_column_ - 1;
    // The wrap comes at once: a glyph at column 80 of row 25 scrolls up to row 24.
    if (++cursor_column_ > COLUMNS) {
        cursor_column_ = 1;
        if (cursor_row_ == ROWS)
            scroll_up();
        else
            ++cursor_row_;
    }
}

// Bits 4 to 6 are ignored and the background stays.
void screen_model::set_colour(int value) {
    current_.foreground = static_cast<uint8_t>(value & 0x0F);
    current_.blink = (value & 0x80) != 0;
}

void screen_model::set_attribute(unsigned char byte) { current_ = attribute::from_byte(byte); }

void screen_model::set_mode(int mode) {
    // Setting the same mode again keeps cells and cursor, and resets only the current attribute.
    if (mode != mode_) {
        mode_ = mode;
        fill(startup_);
        cursor_column_ = 1;
        cursor_row_ = 1;
    }
    current_ = startup_;
}

uint32_t screen_model::take_dirty_rows() {
    int first, last;
    // The column span is emptied too, and lost to the caller.
    return take_dirty_rows(&first, &last);
}

}  // namespace platform
