// A real terminal emulator (libvterm) for tests: feed it what a program sends
// to its terminal and read back what a user would see, cell by cell. Used for
// the renderer's output in-process and for a whole program's output read from
// a pseudo-terminal.
//
// Positions are 1-based (column 1, row 1 at the top left), like the screen
// model. Colours are given as PC colour numbers (1 blue, 4 red, 8-15 bright),
// so they compare directly with an attribute; the terminal's own default
// colour is DEFAULT_COLOUR. Reading outside the screen throws.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace test_support {

class vterm_screen {
public:
    static constexpr int DEFAULT_COLOUR = -1;  // the terminal's own default
    static constexpr int OTHER_COLOUR = -2;    // one of the 256 or an RGB colour

    // A screen of the given size, cleared, cursor visible at 1, 1, UTF-8 on.
    vterm_screen(int columns, int rows);
    ~vterm_screen();
    vterm_screen(const vterm_screen&) = delete;
    vterm_screen& operator=(const vterm_screen&) = delete;

    // Takes bytes as the terminal would receive them; a sequence may be split
    // across calls.
    void feed(std::string_view bytes);
    // Where the terminal's answers to queries (a cursor position report) go,
    // as a real terminal sends them back to the program; dropped unless set.
    void on_answer(std::function<void(std::string_view)> send) { answer_ = std::move(send); }
    // A key of the keypad ('0' to '9', '\r' its Enter) pressed, and a click
    // of the left button on a cell: what the terminal sends for them, as its
    // modes say, goes where its answers go. A click sends nothing while no
    // mouse reporting mode is on.
    void press_keypad(char key);
    void click(int column, int row);
    // Changes the size as a terminal window does; what fits stays.
    void resize(int columns, int rows);
    int columns() const { return columns_; }
    int rows() const { return rows_; }

    // The cell's character as UTF-8; a cell never written, or blanked, is " ".
    std::string glyph(int column, int row) const;
    // PC colour 0-15, DEFAULT_COLOUR or OTHER_COLOUR. Bright backgrounds
    // (SGR 100-107) come back as 8-15.
    int foreground(int column, int row) const;
    int background(int column, int row) const;
    bool blink(int column, int row) const;

    int cursor_column() const;
    int cursor_row() const;
    bool cursor_visible() const { return cursor_visible_; }
    // The cursor's shape as the program last set it (a block at start).
    enum class shape { block, underline, bar };
    shape cursor_shape() const { return cursor_shape_; }
    // The whole screen shown in reverse video (DECSCNM).
    bool reverse_screen() const { return reverse_screen_; }
    // Bells received so far.
    int bells() const { return bells_; }

    // The glyphs of a whole row, one per column, blanks included.
    std::string row_text(int row) const;
    // The rows scrolled off the top into the terminal's history, oldest
    // first, each without its trailing blanks. The alternate screen (on, as
    // in xterm) has no history.
    const std::vector<std::string>& history() const { return history_; }

private:
    struct callbacks;  // libvterm's, in the .cpp
    friend struct callbacks;
    void check(int column, int row) const;

    VTerm* vt_;
    VTermScreen* screen_;
    int columns_;
    int rows_;
    bool cursor_visible_ = true;
    shape cursor_shape_ = shape::block;
    bool reverse_screen_ = false;
    int mouse_mode_ = 0;  // libvterm's VTERM_PROP_MOUSE: 0 when no reporting is on
    int bells_ = 0;
    std::vector<std::string> history_;
    std::function<void(std::string_view)> answer_;
};

}  // namespace test_support
