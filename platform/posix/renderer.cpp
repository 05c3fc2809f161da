#include "platform/posix/renderer.h"

#include <bit>
#include <cstring>

#include "platform/cp437.h"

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

// What a cell looks like: the blank glyphs are all one blank.
cell shown_as(const cell& c) {
    cell norm = c;
    if (norm.blank()) norm.glyph = ' ';
    return norm;
}

// Two cells as one 8-byte word: a row compares as memory.
uint64_t two_cells(const cell* c) {
    uint64_t word;
    std::memcpy(&word, c, sizeof word);
    return word;
}

// The first and last columns, among the first `columns` of a row, where what
// the model holds differs byte for byte from what the terminal shows; false
// where none does. Cells outside the span hold the very bytes shown, so they
// look the same too. A tick changes a digit or two of a row of 80: the row
// is passed over as memory, four cells at a time, not looked at cell by cell.
bool changed_span(const cell* want, const cell* shown, int columns, int* first, int* last) {
    int a = 0;
    while (a + 4 <= columns && ((two_cells(want + a) ^ two_cells(shown + a)) |
                                (two_cells(want + a + 2) ^ two_cells(shown + a + 2))) == 0)
        a += 4;
    while (a + 2 <= columns && two_cells(want + a) == two_cells(shown + a)) a += 2;
    while (a < columns && cell_word(want + a) == cell_word(shown + a)) ++a;
    if (a == columns) return false;
    int b = columns - 1;
    while (b - 2 >= a && two_cells(want + b - 1) == two_cells(shown + b - 1)) b -= 2;
    while (cell_word(want + b) == cell_word(shown + b)) --b;
    *first = a + 1;
    *last = b + 1;
    return true;
}

std::size_t digits(int n) { return n >= 100 ? 3 : n >= 10 ? 2 : 1; }

// A number's digits by hand: this runs for every move of every tick.
void put_number(renderer_move& move, int n) {
    if (n >= 0 && n < 100) {  // rows and columns, nearly always
        if (n >= 10) move.bytes[move.size++] = static_cast<char>('0' + n / 10);
        move.bytes[move.size++] = static_cast<char>('0' + n % 10);
        return;
    }
    char digits[12];
    int len = 0;
    unsigned value = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
    do {
        digits[len++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (n < 0) move.bytes[move.size++] = '-';
    while (len > 0) move.bytes[move.size++] = digits[--len];
}

renderer_move move_of(const char* text) {
    renderer_move move;
    while (*text != '\0') move.bytes[move.size++] = *text++;
    return move;
}

void append_number(std::string& out, int n) {
    renderer_move number;
    put_number(number, n);
    out.append(number.bytes, number.size);
}

}  // namespace

void renderer::set_size(int columns, int rows) {
    if (columns != columns_ || rows != rows_) valid_ = false;
    columns_ = columns;
    rows_ = rows;
}

std::string renderer::given_back(const std::string& move) const {
    std::string out;
    if (move.empty()) {
        // The modes' reset takes the cursor home; it is brought back, and the
        // character set is set after that, as the cursor's return restores one.
        out += "\x1b" "7";
        out += DEFAULT_MODES;
        out += "\x1b" "8";
    } else {
        out += DEFAULT_MODES;
        out += move;
    }
    out += DEFAULT_CHARACTER_SET;
    out += "\x1b[0m\x1b[?25h";
    out += caps_.default_cursor_shape;
    return out;
}

renderer_move renderer::move_sequence(int column, int row) const {
    // Row and column 1 are the defaults, left out.
    renderer_move best = move_of("\x1b[");
    if (row != 1) put_number(best, row);
    if (column != 1) {
        best.bytes[best.size++] = ';';
        put_number(best, column);
    }
    best.bytes[best.size++] = 'H';
    if (at_row_ <= 0) return best;
    // Carriage return and line feed reach column 1 even from the wait at the
    // last column; the line feed never scrolls, as the row below is on screen.
    if (column == 1 && row == at_row_) return move_of("\r");
    if (column == 1 && row == at_row_ + 1 && best.size > 2) return move_of("\r\n");
    if (at_column_ > 0 && row == at_row_ && column > at_column_) {
        renderer_move forward = move_of("\x1b[");
        if (column - at_column_ > 1) put_number(forward, column - at_column_);
        forward.bytes[forward.size++] = 'C';
        if (forward.size < best.size) return forward;
    }
    return best;
}

void renderer::move_to(int column, int row, std::string& out) {
    if (column == at_column_ && row == at_row_) return;
    renderer_move move = move_sequence(column, row);
    out.append(move.bytes, move.size);
    at_column_ = column;
    at_row_ = row;
}

void renderer::set_sgr(const attribute& attr, std::string& out, bool afresh) {
    if (attr == sgr_ && !afresh) return;
    std::string full = "\x1b[0";
    if (attr.foreground != attribute::DEFAULT) {
        int fg = attr.foreground;
        full += ';';
        append_number(full, (fg >= 8 ? 90 : 30) + ANSI_OF_PC[fg & 7]);
    }
    if (attr.background != attribute::DEFAULT) {
        full += ';';
        append_number(full, 40 + ANSI_OF_PC[attr.background & 7]);
    }
    if (attr.blink) full += ";5";
    full += 'm';
    // Only what differs, where that is shorter than starting afresh.
    std::string change;
    auto add = [&change](int code) {
        change += change.empty() ? "\x1b[" : ";";
        append_number(change, code);
    };
    if (attr.foreground != sgr_.foreground) {
        int fg = attr.foreground;
        // Some terminals (the Linux console) show a bright colour as bold
        // and keep the boldness through a change to a plain colour.
        auto bright = [](int colour) { return colour != attribute::DEFAULT && colour >= 8; };
        if (bright(sgr_.foreground) && !bright(fg)) add(22);
        add(fg == attribute::DEFAULT ? 39 : (fg >= 8 ? 90 : 30) + ANSI_OF_PC[fg & 7]);
    }
    if (attr.background != sgr_.background)
        add(attr.background == attribute::DEFAULT ? 49 : 40 + ANSI_OF_PC[attr.background & 7]);
    if (attr.blink != sgr_.blink) add(attr.blink ? 5 : 25);
    change += 'm';
    out += change.size() < full.size() && !afresh ? change : full;
    sgr_ = attr;
}

void renderer::put_glyph(unsigned char glyph, std::string& out) {
    if (utf8_)
        out += cp437_utf8(glyph);
    else
        out += cp437_ascii(glyph);
}

std::size_t renderer::glyph_size(unsigned char glyph) const {
    return utf8_ ? std::strlen(cp437_utf8(glyph)) : 1;
}

bool renderer::shown_all_plain() const {
    const attribute plain{};
    for (const auto& row : shown_)
        for (const auto& c : row)
            if (!(c.glyph == ' ' && c.attr == plain)) return false;
    return true;
}

void renderer::clear_all(const screen_model& model, std::string& out) {
    // A terminal that erases in the current background is cleared in the
    // colours most of the screen's blanks have; others in their own colours.
    attribute fill{};
    if (caps_.background_colour_erase) {
        struct tally {
            attribute attr;
            int count;
        };
        tally seen[8] = {};
        int kinds = 0;
        int plain_count = 0;
        for (int r = 1; r <= screen_model::ROWS; ++r)
            for (int c = 1; c <= screen_model::COLUMNS; ++c) {
                const cell& x = model.at(c, r);
                if (!x.blank()) continue;
                if (x.attr == attribute{}) {
                    ++plain_count;
                    continue;
                }
                int k = 0;
                while (k < kinds && !(seen[k].attr == x.attr)) ++k;
                if (k == kinds) {
                    if (kinds == 8) continue;
                    seen[kinds++] = {x.attr, 0};
                }
                ++seen[k].count;
            }
        int best = plain_count;
        for (int k = 0; k < kinds; ++k)
            if (seen[k].count > best) {
                best = seen[k].count;
                fill = seen[k].attr;
            }
    }
    // The colours are set from scratch: what the terminal had is not known.
    set_sgr(fill, out, true);
    out += "\x1b[H\x1b[2J";
    at_column_ = 1;
    at_row_ = 1;
    for (auto& row : shown_)
        for (auto& c : row) c = cell{' ', fill};
}

void renderer::draw_row(const screen_model& model, int r, int first, int last, int visible_columns,
                        std::string& out) {
    const attribute plain{};
    for (int c = first; c <= last;) {
        cell want = shown_as(model.at(c, r));
        if (want == shown_[r - 1][c - 1]) {
            ++c;
            continue;
        }
        int run = 1;
        while (c + run <= visible_columns && shown_as(model.at(c + run, r)) == want) ++run;

        // Unchanged cells up to here, rewritten, may be shorter than a move.
        bool rewrite = at_row_ == r && at_column_ > 0 && at_column_ < c;
        std::size_t rewrite_bytes = 0;
        for (int k = at_column_; rewrite && k < c; ++k) {
            const cell& between = shown_[r - 1][k - 1];
            rewrite = between.attr == sgr_;
            rewrite_bytes += glyph_size(between.glyph);
        }
        if (rewrite && rewrite_bytes < move_sequence(c, r).size) {
            for (int k = at_column_; k < c; ++k) put_glyph(shown_[r - 1][k - 1].glyph, out);
            at_column_ = c;
        } else {
            move_to(c, r, out);
        }
        set_sgr(want.attr, out);

        // A run of blanks erased in place, where the terminal erases in these
        // colours; the cursor stays at its start.
        if (want.glyph == ' ' && caps_.erase_characters && (caps_.background_colour_erase || want.attr == plain)) {
            std::size_t erase_bytes = 3 + digits(run) + (c + run <= visible_columns ? 3 + digits(run) : 0);
            std::size_t write_bytes = caps_.repeat_character && run > 1 ? 4 + digits(run - 1) : run;
            if (erase_bytes < write_bytes) {
                out += "\x1b[";
                append_number(out, run);
                out += 'X';
                for (int k = 0; k < run; ++k) shown_[r - 1][c - 1 + k] = want;
                c += run;
                continue;
            }
        }

        put_glyph(want.glyph, out);
        shown_[r - 1][c - 1] = want;
        // At the terminal's last column the cursor stays put, waiting to
        // wrap; say where it is afresh before the next cell.
        if (c >= columns_)
            at_column_ = 0;
        else
            ++at_column_;
        ++c;

        // The same glyph again, repeated by the terminal; never as far as its
        // last column, nor up to it: some terminals then wrap the next glyph.
        // Only a glyph of one byte: tmux repeats no other, whatever TERM says.
        int more = run - 1;
        if (more > columns_ - 1 - c) more = columns_ - 1 - c;
        if (caps_.repeat_character && glyph_size(want.glyph) == 1 && more > 0 &&
            3 + digits(more) < static_cast<std::size_t>(more)) {
            out += "\x1b[";
            append_number(out, more);
            out += 'b';
            for (int k = 0; k < more; ++k) shown_[r - 1][c - 1 + k] = want;
            at_column_ += more;
            c += more;
        }
    }
}

// A clock's tick, the change a waiting lock makes every second, the short
// way: a few cells of one row, printable ASCII in the colours the terminal
// writes in now, with the cursor resting where the model has it. What the
// terminal gets is what the general way below sends for such a change (the
// cursor saved, moved, the cells, the cursor brought back; or a move back),
// short of a repeat it might run on over cells already shown as they are;
// it only takes a small part of the code to work out here, and a wake-up
// once a second costs mostly the code and data it brings back into the
// caches. Only the columns from `from` to `to` can have changed. The bytes
// around the cells are worked out once for each place and kept. nullptr,
// with nothing done, where the general way is needed.
[[gnu::hot]] const char* renderer::draw_small_change(const screen_model& model, int r, int from, int to,
                                                     std::size_t* size_out) {
    constexpr int SMALL = 4;  // fewer cells than a repeat or an erase ever stands in for
    const int column = model.cursor_column();
    const int row = model.cursor_row();
    // The cursor rests, shown, where the terminal has it, on its screen.
    if (((column ^ at_column_) | (row ^ at_row_)) != 0 || !model.cursor_visible() || !cursor_shown_ ||
        r > rows_ || column > columns_ || row > rows_)
        return nullptr;
    if (to > columns_) to = columns_;
    const cell* want = &model.at(1, r);  // want[c - 1] is column c
    cell* shown = shown_[r - 1];
    int first = from < 1 ? 1 : from, last = to;
    while (first <= last && cell_word(want + first - 1) == cell_word(shown + first - 1)) ++first;
    if (first > last) {
        *size_out = 0;
        return frames_[0].bytes;
    }
    while (cell_word(want + last - 1) == cell_word(shown + last - 1)) --last;
    if (last - first >= SMALL || last >= columns_) return nullptr;
    // Printable ASCII in the colours the terminal writes in is shown as
    // itself: the cells whose bytes differ are the ones that look different,
    // and the ones between are rewritten as they are. A cell is its glyph in
    // the low byte, the colours above: one test for both.
    const cell in_sgr{0, sgr_};
    const uint32_t colours = cell_word(&in_sgr);
    for (int c = first; c <= last; ++c)
        if (!printable_in(want + c - 1, colours)) return nullptr;

    const uint64_t key = small_change_key(first, last, r, column, row);
    small_change_frame* f = &frames_[last_frame_];
    if (f->key != key) f = frame_for(key, first, last, r);
    char* cells = f->bytes + f->cells_at;
    for (int c = first; c <= last; ++c) {
        shown[c - 1] = want[c - 1];
        cells[c - first] = static_cast<char>(want[c - 1].glyph);
    }
    *size_out = f->size;
    small_change_ready_ = true;
    small_change_colours_ = colours;
    return f->bytes;
}

[[gnu::noinline]] renderer::small_change_frame* renderer::other_kept_frame(uint64_t key, int row, int to) {
    // The key's cursor is the one of the last frame's key, where the
    // terminal's cursor is; the cells are on screen and short of its last
    // column, as a small change is drawn.
    if ((frames_[last_frame_].key ^ key) >> KEY_CURSOR_SHIFT != 0 || row > rows_ || to >= columns_) return nullptr;
    for (int i = 0; i < KEPT_FRAMES; ++i)
        if (frames_[i].key == key) {
            last_frame_ = i;
            return &frames_[i];
        }
    return nullptr;
}

// The kept frame of a small change, or the oldest one made afresh for it.
[[gnu::cold, gnu::noinline]] renderer::small_change_frame* renderer::frame_for(uint64_t key, int first, int last,
                                                                              int r) {
    small_change_frame* f = &frames_[0];
    while (f->key != key)
        if (++f == frames_ + KEPT_FRAMES) {
            f = &frames_[older_frame_];
            older_frame_ = (older_frame_ + 1) % KEPT_FRAMES;
            make_small_change_frame(*f, first, last, r);
            f->key = key;
            break;
        }
    last_frame_ = static_cast<int>(f - frames_);
    return f;
}

// The cursor saved (where that is shorter than the move back), moved to the
// first cell, the cells, the cursor back: from the cursor at rest, where
// the terminal has it.
[[gnu::cold, gnu::noinline]] void renderer::make_small_change_frame(small_change_frame& f, int first, int last,
                                                                    int r) {
    const int column = at_column_;
    const int row = at_row_;
    const renderer_move there = move_sequence(first, r);
    at_column_ = last + 1;  // where the cells leave the terminal's cursor
    at_row_ = r;
    const bool away = at_column_ != column || at_row_ != row;
    const renderer_move back = away ? move_sequence(column, row) : renderer_move{};
    at_column_ = column;
    at_row_ = row;
    const bool saved = away && caps_.saves_cursor && back.size > 4;
    std::size_t size = 0;
    auto put = [&f, &size](const char* text, std::size_t length) {
        std::memcpy(f.bytes + size, text, length);
        size += length;
    };
    static_assert(2 + sizeof renderer_move::bytes + 4 + sizeof renderer_move::bytes <= sizeof f.bytes,
                  "a small change fits");
    if (saved) put("\x1b" "7", 2);
    if (first != column || r != row) put(there.bytes, there.size);
    f.cells_at = static_cast<uint8_t>(size);
    size += static_cast<std::size_t>(last - first + 1);
    if (saved)
        put("\x1b" "8", 2);
    else
        put(back.bytes, back.size);
    f.size = static_cast<uint8_t>(size);
}

void renderer::render(const screen_model& model, std::string& out, uint32_t rows, int first_column,
                      int last_column) {
    std::size_t small_size = 0;
    if (const char* small = render_small(model, rows, first_column, last_column, &small_size)) {
        out.append(small, small_size);
        return;
    }
    render_in_full(model, out, rows, first_column, last_column);
}

void renderer::render_in_full(const screen_model& model, std::string& out, uint32_t rows, int first_column,
                              int last_column) {
    small_change_ready_ = false;
    int visible_columns = columns_ < screen_model::COLUMNS ? columns_ : screen_model::COLUMNS;
    int visible_rows = rows_ < screen_model::ROWS ? rows_ : screen_model::ROWS;
    const attribute plain{};

    if (!valid_) {
        // Whatever modes the terminal was left in, or given meanwhile by
        // whoever stopped us, a full frame is drawn in its default ones.
        out += DEFAULT_MODES;
        out += DEFAULT_CHARACTER_SET;
        if (caps_.cursor_shape) out += UNDERLINE_CURSOR;
        // Clearing is one short sequence, and it is what a first frame comes
        // down to; what the terminal did with its cursor before is not known.
        clear_all(model, out);
        out += model.cursor_visible() ? "\x1b[?25h" : "\x1b[?25l";
        cursor_shown_ = model.cursor_visible();
        valid_ = true;
        rows = screen_model::ALL_ROWS;
        first_column = 1;
        last_column = screen_model::COLUMNS;
    } else if (rows == screen_model::ALL_ROWS && all_blank_in(model, plain) && !shown_all_plain()) {
        // A cleared screen, as at the end of a run.
        clear_all(model, out);
        first_column = 1;
        last_column = screen_model::COLUMNS;
    }

    // Only the rows given that are on screen, and of each only the part
    // that differs, are looked at; rows go from the lowest bit up.
    if (visible_rows < screen_model::ROWS) rows &= (1u << visible_rows) - 1;
    if (first_column < 1) first_column = 1;
    if (last_column > visible_columns) last_column = visible_columns;
    if (first_column > last_column) rows = 0;
    int first[screen_model::ROWS], last[screen_model::ROWS];  // of the rows in the mask
    for (uint32_t left = rows; left != 0; left &= left - 1) {
        int r = std::countr_zero(left) + 1;
        if (!changed_span(&model.at(first_column, r), &shown_[r - 1][first_column - 1],
                          last_column - first_column + 1, &first[r - 1], &last[r - 1])) {
            rows &= ~(1u << (r - 1));
        } else {
            first[r - 1] += first_column - 1;
            last[r - 1] += first_column - 1;
        }
    }

    // The colours of the first change go out ahead: the same wherever they
    // stand before it, and then they are the ones a saved cursor brings back.
    bool first_found = false;
    for (uint32_t left = rows; left != 0 && !first_found; left &= left - 1) {
        int r = std::countr_zero(left) + 1;
        for (int c = first[r - 1]; c <= last[r - 1] && !first_found; ++c) {
            cell want = shown_as(model.at(c, r));
            if (want == shown_[r - 1][c - 1]) continue;
            set_sgr(want.attr, out);
            first_found = true;
        }
    }

    const int start_column = at_column_;
    const int start_row = at_row_;
    const attribute start_sgr = sgr_;
    std::string body;
    for (uint32_t left = rows; left != 0; left &= left - 1) {
        int r = std::countr_zero(left) + 1;
        draw_row(model, r, first[r - 1], last[r - 1], visible_columns, body);
    }

    bool want_cursor = model.cursor_visible();
    if (want_cursor) {
        int column = model.cursor_column() <= columns_ ? model.cursor_column() : columns_;
        int row = model.cursor_row() <= rows_ ? model.cursor_row() : rows_;
        // A change drawn away from a cursor that stays where it was: saving
        // the cursor and going back to it is shorter than a move.
        bool back = caps_.saves_cursor && !body.empty() && start_column == column && start_row == row &&
                    (at_column_ != column || at_row_ != row) && move_sequence(column, row).size > 4;
        if (back) {
            out += "\x1b" "7";
            out += body;
            out += "\x1b" "8";
            at_column_ = start_column;
            at_row_ = start_row;
            sgr_ = start_sgr;
        } else {
            out += body;
            move_to(column, row, out);
        }
    } else {
        out += body;
    }
    if (want_cursor != cursor_shown_) {
        out += want_cursor ? "\x1b[?25h" : "\x1b[?25l";
        cursor_shown_ = want_cursor;
    }
}

}  // namespace platform
