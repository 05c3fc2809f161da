/*
 * Turns a screen model into the escape sequences and glyphs that bring the terminal from what it
 * shows to what the model holds. The render method compares each visible cell with shown_, the
 * record of what was last sent, and appends output for the cells that differ. The helpers it calls
 * also remember the cursor position and colours they last set, and skip sequences that would
 * change nothing. The appended bytes must therefore reach the terminal complete and in order, or
 * later frames build on a wrong picture.
 */
#include "renderer.h"

#include <cstdio>

#include "cp437.h"

namespace platform {

namespace {

// The PC's colour order (blue is 1, red 4) against ANSI's (red is 1, blue 4).
constexpr int ANSI_OF_PC[8] = {0, 4, 2, 6, 1, 5, 3, 7};

bool all_blank_in(const screen_model& model, const attribute& attr) {
    for (int r = 1; r <= screen_model::ROWS; ++r)
        for (int c = 1; c <= screen_model::COLUMNS; ++c) {
            const cell& x = model.at(c, r);
            if (!(x.blank() && x.attr == attr)) return false;
        }
    return true;
}

void append_number(std::string& out, int n) {
    char digits[12];
    int len = std::snprintf(digits, sizeof digits, "%d", n);
    out.append(digits, static_cast<std::size_t>(len));
}

}  // namespace

void renderer::set_size(int columns, int rows) {
    // A changed size only drops valid_; the next render then clears the screen and redraws every
    // visible cell that is not plain blank.
    if (columns != columns_ || rows != rows_) valid_ = false;
    columns_ = columns;
    rows_ = rows;
}

const char* renderer::restore_sequence() { return "\x1b[0m\x1b[?25h"; }

void renderer::move_to(int column, int row, std::string& out) {
    if (column == at_column_ && row == at_row_) return;
    out += "\x1b[";
    // Omitted parameters count as 1, so home is ESC[H, row 5 column 1 is ESC[5H, and row 1 column
    // 7 is ESC[1;7H.
    if (row != 1 || column != 1) {
        append_number(out, row);
        if (column != 1) {
            out += ';';
            append_number(out, column);
        }
    }
    out += 'H';
    at_column_ = column;
    at_row_ = row;
}

void renderer::set_sgr(const attribute& attr, std::string& out) {
    if (attr == sgr_) return;
    // The leading 0 resets everything first, so blink or a colour from the previous attribute
    // cannot linger. Foreground 12 then gives 90 + ANSI_OF_PC[4] = 91, bright red.
    out += "\x1b[0";
    if (attr.foreground != attribute::DEFAULT) {
        int fg = attr.foreground;
        out += ';';
        append_number(out, (fg >= 8 ? 90 : 30) + ANSI_OF_PC[fg & 7]);
    }
    if (attr.background != attribute::DEFAULT) {
        out += ';';
        append_number(out, 40 + ANSI_OF_PC[attr.background & 7]);
    }
    if (attr.blink) out += ";5";
    out += 'm';
    sgr_ = attr;
}

void renderer::put_glyph(unsigned char glyph, std::string& out) {
    if (utf8_)
        out += cp437_utf8(glyph);
    else
        out += cp437_ascii(glyph);
}

bool renderer::shown_all_plain() const {
    const attribute plain{};
    for (const auto& row : shown_)
        for (const auto& c : row)
            if (!(c.glyph == ' ' && c.attr == plain)) return false;
    return true;
}

void renderer::render(const screen_model& model, std::string& out) {
    int visible_columns = columns_ < screen_model::COLUMNS ? columns_ : screen_model::COLUMNS;
    int visible_rows = rows_ < screen_model::ROWS ? rows_ : screen_model::ROWS;
    const attribute plain{};

    // The check of shown_ keeps a screen that stays blank from being cleared again on each frame.
    if (!valid_ || (all_blank_in(model, plain) && !shown_all_plain())) {
        // Clearing in the terminal's own colours is one short sequence, and it
        // is what both a first frame and a cleared screen come down to.
        out += "\x1b[0m\x1b[H\x1b[2J";
        sgr_ = plain;
        at_column_ = 1;
        at_row_ = 1;
        for (auto& row : shown_)
            for (auto& c : row) c = cell{' ', plain};
        if (!valid_) {
            // What the terminal did with its cursor before is not known.
            out += model.cursor_visible() ? "\x1b[?25h" : "\x1b[?25l";
            cursor_shown_ = model.cursor_visible();
        }
        valid_ = true;
    }

    for (int r = 1; r <= visible_rows; ++r) {
        for (int c = 1; c <= visible_columns; ++c) {
            const cell& want = model.at(c, r);
            cell& have = shown_[r - 1][c - 1];
            cell norm = want;
            // Glyphs that count as blank are all compared and stored as a space, so swapping one
            // for another sends nothing.
            if (norm.blank()) norm.glyph = ' ';
            if (norm == have) continue;
            move_to(c, r, out);
            set_sgr(norm.attr, out);
            put_glyph(norm.glyph, out);
            have = norm;
            // At the terminal's last column the cursor stays put, waiting to
            // wrap; say where it is afresh before the next cell.
            if (c >= columns_)
                at_column_ = 0;
            else
                ++at_column_;
        }
    }

    bool want_cursor = model.cursor_visible();
    if (want_cursor) {
        // On a terminal smaller than the model the cursor is held at the edge: column 70 becomes
        // 60 when there are 60 columns.
        int column = model.cursor_column() <= columns_ ? model.cursor_column() : columns_;
        int row = model.cursor_row() <= rows_ ? model.cursor_row() : rows_;
        move_to(column, row, out);
    }
    if (want_cursor != cursor_shown_) {
        out += want_cursor ? "\x1b[?25h" : "\x1b[?25l";
        cursor_shown_ = want_cursor;
    }
}

}  // namespace platform
