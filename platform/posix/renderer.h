// Brings a terminal in line with a screen model, sending only what changed:
// cells (as UTF-8 or ASCII glyphs, SGR colours and blink), the cursor and its
// visibility. It keeps what the terminal shows, so an unchanged frame sends
// nothing at all, and of the ways to say a change it takes the shortest the
// terminal understands: a frame goes out over slow lines too.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "platform/screen_model.h"
#include "platform/posix/terminal_caps.h"

namespace platform {

// A cursor move, formatted in place: one is worked out for every change a
// tick draws, and a string of its own each time would cost more than the move.
struct renderer_move {
    char bytes[24];
    std::size_t size = 0;
};

class renderer {
public:
    explicit renderer(bool utf8 = true, terminal_caps caps = {}) : utf8_(utf8), caps_(caps) {}

    // The terminal's size; cells beyond it are not drawn. A change of size
    // calls for a full redraw.
    void set_size(int columns, int rows);
    // Forget what the terminal shows: the next frame clears it and draws all.
    void invalidate() { valid_ = false; }
    bool needs_full_redraw() const { return !valid_; }

    // Appends to out what brings the terminal in line with the model. Only
    // the rows given are looked at, and of them only the columns from
    // first_column to last_column (the model's changes since the last frame),
    // unless the whole screen is to be drawn.
    [[gnu::noinline]] void render(const screen_model& model, std::string& out, uint32_t rows = screen_model::ALL_ROWS,
                int first_column = 1, int last_column = screen_model::COLUMNS);
    // The same in the general way alone, where render_small has just given
    // nullptr for these changes.
    [[gnu::noinline]] void render_in_full(const screen_model& model, std::string& out, uint32_t rows, int first_column,
                                          int last_column);

    // The most bytes a small change (a clock's tick) takes.
    static constexpr std::size_t SMALL_CHANGE_BYTES = 64;
    // The same as render where all that changed is a few cells of one row,
    // as at a clock's tick: gives the bytes to send (*size of them, which
    // stay valid until the next call; none where nothing changed), or
    // nullptr, with nothing done, where render must draw it.
    const char* render_small(const screen_model& model, uint32_t rows, int first_column, int last_column,
                             std::size_t* size) {
        if (!valid_ || rows == 0 || (rows & (rows - 1)) != 0) return nullptr;
        const int row = std::countr_zero(rows) + 1;
        if (const char* bytes = same_small_change(model, row, first_column, last_column, size)) return bytes;
        return draw_small_change(model, row, first_column, last_column, size);
    }

    // The modes a terminal starts in, which every frame is drawn in: glyphs
    // replace (not insert), no origin mode, the whole screen to scroll in and
    // no left and right margins, lines wrapped, line feed without carriage
    // return, control bytes acted on and not shown, no local echo, the screen
    // not reversed. An earlier program may have left any of them otherwise.
    // One mode a sequence: some terminals act on the first of several only.
    // Setting them moves the cursor to the top left corner.
    static constexpr char DEFAULT_MODES[] =
        "\x1b[r\x1b[?5l\x1b[?6l\x1b[?69l\x1b[?7h\x1b[3l\x1b[4l\x1b[20l\x1b[12h";
    // ASCII in G0, and G0 in use: the glyphs are never another character set's.
    static constexpr char DEFAULT_CHARACTER_SET[] = "\x1b(B\x0f";
    // The PC's normal cursor, a blinking underline, for terminals that can
    // show it.
    static constexpr char UNDERLINE_CURSOR[] = "\x1b[3 q";

    // What leaves the terminal as every end gives it back: its default modes
    // and colours, the cursor visible in the terminal's own shape. The cursor
    // then goes where move says; where move is "", it stays where it is.
    std::string given_back(const std::string& move) const;

private:
    struct small_change_frame;
    // The few cells of one row a tick changes, drawn at once where that is
    // all that changed; nullptr, with nothing done, where it is not.
    const char* draw_small_change(const screen_model& model, int row, int from, int to, std::size_t* size);
    // The same change as the last small one, in its place (the same cells
    // and the same resting cursor) and with nothing else drawn since: its
    // kept frame with the new cells' bytes, after a compare of the cells
    // from `from` to `to`, which must all be printable ASCII in the colours
    // the terminal writes in, their first and last ones changed. nullptr,
    // with nothing done, where it is not that.
    const char* same_small_change(const screen_model& model, int row, int from, int to, std::size_t* size) {
        if (!small_change_ready_ || !model.cursor_visible()) return nullptr;
        const uint64_t key = small_change_key(from, to, row, model.cursor_column(), model.cursor_row());
        small_change_frame* kept = &frames_[last_frame_];
        if (kept->key != key && (kept = other_kept_frame(key, row, to)) == nullptr) return nullptr;
        small_change_frame& f = *kept;
        // The key holds only small changes: from 1 to 4 cells, on screen.
        const int count = to - from + 1;
        const cell* want = &model.at(from, row);
        cell* shown = &shown_[row - 1][from - 1];
        if (cell_word(want) == cell_word(shown) || cell_word(want + count - 1) == cell_word(shown + count - 1))
            return nullptr;
        for (int i = 0; i < count; ++i)
            if (!printable_in(want + i, small_change_colours_)) return nullptr;
        char* cells = f.bytes + f.cells_at;
        for (int i = 0; i < count; ++i) {
            shown[i] = want[i];
            cells[i] = static_cast<char>(want[i].glyph);
        }
        *size = f.size;
        return f.bytes;
    }
    // Another kept frame for the cells of key, with the cursor resting where
    // the last small change had it (the terminal has it there still), made
    // as the general way would draw them on the terminal's present size.
    small_change_frame* other_kept_frame(uint64_t key, int row, int to);
    // A cell is its glyph in the low byte, the colours above: one test for
    // a glyph from 32 to 126 in those colours (colours: a cell of them with
    // glyph 0).
    static bool printable_in(const cell* c, uint32_t colours) {
        return (cell_word(c) ^ colours) - 0x20u <= 0x7Eu - 0x20u;
    }
    // The bytes around the cells of a small change, worked out afresh.
    void make_small_change_frame(small_change_frame& f, int first, int last, int row);
    small_change_frame* frame_for(uint64_t key, int first, int last, int row);
    void clear_all(const screen_model& model, std::string& out);
    // Draws the cells of a row from column first to last that differ.
    void draw_row(const screen_model& model, int row, int first, int last, int visible_columns, std::string& out);
    void write_run(const screen_model& model, int column, int row, int length, std::string& out);
    void move_to(int column, int row, std::string& out);
    renderer_move move_sequence(int column, int row) const;
    // afresh: from the terminal's defaults, whatever it had before.
    void set_sgr(const attribute& attr, std::string& out, bool afresh = false);
    void put_glyph(unsigned char glyph, std::string& out);
    std::size_t glyph_size(unsigned char glyph) const;
    bool shown_all_plain() const;

    bool utf8_;
    terminal_caps caps_;
    bool valid_ = false;
    int columns_ = screen_model::COLUMNS;
    int rows_ = screen_model::ROWS;
    // Ahead of the cells, beside the rest of this small state: each tick
    // reads it all, and it comes back into the caches in one piece.
    attribute sgr_;          // the colours the terminal writes in now
    int at_column_ = 0;      // where the terminal's cursor is; 0 when unknown
    int at_row_ = 0;
    bool cursor_shown_ = true;
    // What the last few small changes sent, for the cells of that row and
    // that resting cursor: a tick is most often the same change as one
    // before it, with other digits (the seconds' last digit, or both of
    // them, or the minutes' last with them), and only its cells' bytes are
    // put in anew. Looked for by one word: the cells, the row and the cursor.
    static constexpr int KEPT_FRAMES = 4;
    struct small_change_frame {
        uint64_t key = 0;  // 0: none kept
        uint8_t cells_at = 0;  // where the cells' bytes begin
        uint8_t size = 0;      // of all of it, with the cells
        char bytes[SMALL_CHANGE_BYTES - 2 - sizeof(uint64_t)];
    };
    static constexpr int KEY_CURSOR_SHIFT = 24;  // the key's bits from here on: the resting cursor
    static constexpr uint64_t small_change_key(int first, int last, int row, int column, int cursor_row) {
        return static_cast<uint64_t>(first) | static_cast<uint64_t>(last) << 8 | static_cast<uint64_t>(row) << 16 |
               static_cast<uint64_t>(column) << KEY_CURSOR_SHIFT | static_cast<uint64_t>(cursor_row) << (KEY_CURSOR_SHIFT + 8);
    }
    small_change_frame frames_[KEPT_FRAMES];
    int last_frame_ = 0;  // the one the last small change used
    // Whether the last frame drawn was a small change, and nothing that a
    // small change depends on (where the cursor is, its visibility, the
    // colours, the size) has changed since: anything else is drawn the
    // general way, a new size or a redraw asked for too, which clears it.
    // And those colours, as a cell.
    bool small_change_ready_ = false;
    uint32_t small_change_colours_ = 0;
    int older_frame_ = 0;
    cell shown_[screen_model::ROWS][screen_model::COLUMNS];
};

}  // namespace platform
