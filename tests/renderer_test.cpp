#include "platform/posix/renderer.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/screen_model.h"
#include "support/vterm_screen.h"

namespace {

using platform::attribute;
using platform::renderer;
using platform::screen_model;
using test_support::vterm_screen;

constexpr int COLUMNS = screen_model::COLUMNS;
constexpr int ROWS = screen_model::ROWS;

int expected_colour(uint8_t colour) {
    return colour == attribute::DEFAULT ? vterm_screen::DEFAULT_COLOUR : colour;
}

// Everything the terminal shows agrees with the model, as far as it reaches.
void expect_shown(const screen_model& m, const vterm_screen& t, bool utf8 = true) {
    const int columns = std::min(t.columns(), COLUMNS);
    const int rows = std::min(t.rows(), ROWS);
    int wrong = 0;
    for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= columns && wrong < 5; ++c) {
            const platform::cell& want = m.at(c, r);
            std::string glyph = utf8 ? platform::cp437_utf8(want.glyph) : std::string(1, platform::cp437_ascii(want.glyph));
            bool same = t.glyph(c, r) == glyph && t.foreground(c, r) == expected_colour(want.attr.foreground) &&
                        t.background(c, r) == expected_colour(want.attr.background) && t.blink(c, r) == want.attr.blink;
            if (!same) {
                ++wrong;
                ADD_FAILURE() << "cell " << c << "," << r << ": shows '" << t.glyph(c, r) << "' fg "
                              << t.foreground(c, r) << " bg " << t.background(c, r) << " blink " << t.blink(c, r)
                              << ", model has '" << glyph << "' fg " << expected_colour(want.attr.foreground)
                              << " bg " << expected_colour(want.attr.background) << " blink " << want.attr.blink;
            }
        }
    EXPECT_EQ(t.cursor_visible(), m.cursor_visible());
    if (m.cursor_visible()) {
        EXPECT_EQ(t.cursor_column(), std::min(m.cursor_column(), t.columns()));
        EXPECT_EQ(t.cursor_row(), std::min(m.cursor_row(), t.rows()));
    }
}

// A renderer and the terminal it draws on. It is given the rows that changed,
// as the console gives them.
struct terminal {
    explicit terminal(platform::terminal_caps caps, bool utf8 = true, int columns = COLUMNS, int rows = ROWS)
        : view(utf8, caps), screen(columns, rows) {
        view.set_size(columns, rows);
    }
    std::string draw(screen_model& m) {
        std::string out;
        view.render(m, out, m.take_dirty_rows());
        screen.feed(out);
        return out;
    }
    renderer view;
    vterm_screen screen;
};

void write_at(screen_model& m, int column, int row, const std::string& text) {
    m.place_cursor(column, row);
    for (unsigned char b : text) m.write(b);
}

void draw_box(screen_model& m, int left, int top, int right, int bottom, int colour) {
    m.set_colour(colour);
    write_at(m, left, top, "\xc9" + std::string(right - left - 1, '\xcd') + "\xbb");
    for (int r = top + 1; r < bottom; ++r) {
        write_at(m, left, r, "\xba");
        write_at(m, right, r, "\xba");
    }
    write_at(m, left, bottom, "\xc8" + std::string(right - left - 1, '\xcd') + "\xbc");
    m.set_colour(15);
}

// Two boxes with text in and on them, in white on black with the frame colour.
void draw_framed_screen(screen_model& m, int frame_colour) {
    m.set_attribute(15);
    m.clear();
    draw_box(m, 1, 1, 79, 21, frame_colour);
    draw_box(m, 1, 22, 79, 24, frame_colour);
    write_at(m, 4, 1, " LOCKED ");
    write_at(m, 54, 1, " Mar 05, 1992 ");
    write_at(m, 69, 1, "09:05:00");
    write_at(m, 34, 23, "BETA VERSION");
    write_at(m, 3, 3, "Password:");
    m.place_cursor(13, 3);
}

// Every test runs with each set of the terminal's capabilities: the screen
// must come out the same whichever forms the renderer may use.
class Renderer : public ::testing::TestWithParam<platform::terminal_caps> {};

std::vector<platform::terminal_caps> every_caps() {
    std::vector<platform::terminal_caps> all;
    for (int bits = 0; bits < 16; ++bits) {
        platform::terminal_caps caps;
        caps.background_colour_erase = bits & 1;
        caps.erase_characters = bits & 2;
        caps.repeat_character = bits & 4;
        caps.saves_cursor = bits & 8;
        all.push_back(caps);
    }
    return all;
}

std::string caps_name(const ::testing::TestParamInfo<platform::terminal_caps>& info) {
    const platform::terminal_caps& c = info.param;
    std::string name = std::string(c.background_colour_erase ? "Bce" : "") + (c.erase_characters ? "Ech" : "") +
                       (c.repeat_character ? "Rep" : "") + (c.saves_cursor ? "Sc" : "");
    return name.empty() ? "Core" : name;
}

INSTANTIATE_TEST_SUITE_P(Caps, Renderer, ::testing::ValuesIn(every_caps()), caps_name);

TEST_P(Renderer, frames_match_the_model) {
    screen_model m;  // the terminal's own colours, as at start
    terminal t(GetParam());

    t.draw(m);
    expect_shown(m, t.screen);

    draw_framed_screen(m, 1);
    t.draw(m);
    expect_shown(m, t.screen);
    EXPECT_EQ(t.screen.glyph(1, 1), "\u2554");
    EXPECT_EQ(t.screen.glyph(79, 24), "\u255d");
    EXPECT_EQ(t.screen.foreground(1, 1), 1);   // blue, not ANSI's red
    EXPECT_EQ(t.screen.foreground(3, 3), 15);  // "Password:"
    EXPECT_EQ(t.screen.background(3, 3), 0);

    draw_framed_screen(m, 3);
    t.draw(m);
    expect_shown(m, t.screen);
    EXPECT_EQ(t.screen.foreground(1, 22), 3);

    // The lock-out's blinking demand, and the cursor hidden.
    m.set_cursor_visible(false);
    m.set_attribute(143);
    write_at(m, 20, 10, "SWITCH THE MACHINE OFF");
    m.set_attribute(15);
    t.draw(m);
    expect_shown(m, t.screen);
    EXPECT_TRUE(t.screen.blink(20, 10));
    EXPECT_FALSE(t.screen.blink(19, 10));
    EXPECT_FALSE(t.screen.cursor_visible());

    // Colours of every kind, the bright ones included.
    for (int a = 0; a < 256; ++a) {
        m.set_attribute(static_cast<unsigned char>(a));
        write_at(m, 1 + a % 64, 11 + a / 64, "\xdb");
    }
    t.draw(m);
    expect_shown(m, t.screen);

    // Back to the start-up colours and cleared, as at the end of a run.
    m.set_mode(3);
    m.clear();
    m.set_cursor_visible(true);
    t.draw(m);
    expect_shown(m, t.screen);
    EXPECT_EQ(t.screen.foreground(1, 1), vterm_screen::DEFAULT_COLOUR);
    EXPECT_EQ(t.screen.background(79, 24), vterm_screen::DEFAULT_COLOUR);
    EXPECT_TRUE(t.screen.cursor_visible());
    EXPECT_EQ(t.screen.cursor_column(), 1);
    EXPECT_EQ(t.screen.cursor_row(), 1);
}

TEST_P(Renderer, every_glyph_is_its_code_page_437_character) {
    screen_model m;
    for (int b = 0; b < 256; ++b) m.at(1 + b % 64, 1 + b / 64) = {static_cast<unsigned char>(b), attribute{}};
    terminal t(GetParam());
    t.draw(m);
    expect_shown(m, t.screen);

    // The upper half against the C library's own code page 437 table.
    iconv_t cd = iconv_open("UTF-8", "IBM437");
    if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no IBM437 conversion here";
    for (int b = 128; b < 255; ++b) {
        char in[1] = {static_cast<char>(b)};
        char out[8] = {};
        char* inp = in;
        char* outp = out;
        size_t in_left = 1, out_left = sizeof out;
        ASSERT_NE(iconv(cd, &inp, &in_left, &outp, &out_left), static_cast<size_t>(-1));
        EXPECT_EQ(std::string(platform::cp437_utf8(static_cast<unsigned char>(b))), std::string(out)) << "byte " << b;
    }
    iconv_close(cd);
}

TEST_P(Renderer, unchanged_frame_sends_nothing) {
    screen_model m;
    draw_framed_screen(m, 1);
    terminal t(GetParam());
    t.draw(m);
    EXPECT_EQ(t.draw(m), "");
    // A tick that writes the digit already there.
    write_at(m, 75, 1, "00");
    m.place_cursor(13, 3);
    EXPECT_EQ(t.draw(m), "");
    m.set_cursor_visible(false);
    t.draw(m);
    write_at(m, 20, 5, " ");  // hidden cursor moved, blank on blank
    EXPECT_EQ(t.draw(m), "");
}

TEST_P(Renderer, one_digit_change_sends_a_few_bytes) {
    screen_model m;
    draw_framed_screen(m, 1);
    terminal t(GetParam());
    t.draw(m);
    // The first tick may set the digits' colours; each one after is the same.
    for (const char* digit : {"1", "2"}) {
        write_at(m, 76, 1, digit);
        m.place_cursor(13, 3);
        std::string out = t.draw(m);
        expect_shown(m, t.screen);
        EXPECT_EQ(t.screen.glyph(76, 1), digit);
        if (*digit == '1') continue;
        // A move there, the digit and a move back, or the cursor saved and
        // brought back where that is shorter: nothing else.
        if (GetParam().saves_cursor)
            EXPECT_EQ(out, "\x1b" "7\x1b[;76H2\x1b" "8");
        else
            EXPECT_EQ(out, "\x1b[;76H2\x1b[3;13H");
    }
}

// What a tick and its like change, a few cells of one row, some of them just
// past what the short way for a tick takes (another colour, a box glyph, the
// last column, more cells, a hidden cursor): each frame shows what the model
// has, with the cursor back on its cell, on a full and on a narrow terminal.
TEST_P(Renderer, small_changes_match_the_model) {
    struct change {
        const char* name;
        int column, row;
        std::string text;
        unsigned char attr;  // 15: the lock screen's bright white on black
        bool cursor_shown;
    };
    const std::vector<change> changes = {
        {"both digits of the seconds", 75, 1, "59", 15, true},
        {"both digits again, the colours set", 75, 1, "10", 15, true},
        {"minutes and seconds, five cells", 72, 1, "01:00", 15, true},
        {"two cells with two unchanged between", 72, 1, "15:3", 15, true},
        {"the cell before the cursor", 12, 3, "x", 15, true},
        {"the cursor's own cell", 13, 3, "y", 15, true},
        {"the column before the last", 79, 5, "z", 15, true},
        {"the last column", 80, 5, "w", 15, true},
        {"another colour", 40, 5, "c", 0x1E, true},
        {"a box glyph", 30, 5, "\xcd", 15, true},
        {"a blank in another byte", 12, 3, std::string(1, '\0'), 15, true},
        {"with the cursor hidden", 50, 6, "h", 15, false},
        {"the cursor shown again", 51, 6, "i", 15, true},
    };
    for (int columns : {COLUMNS, 40}) {
        screen_model m;
        draw_framed_screen(m, 1);
        terminal t(GetParam(), true, columns, ROWS);
        t.draw(m);
        for (const change& c : changes) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(columns) + " columns");
            m.set_attribute(c.attr);
            write_at(m, c.column, c.row, c.text);
            m.set_attribute(15);
            m.set_cursor_visible(c.cursor_shown);
            m.place_cursor(13, 3);
            std::string out = t.draw(m);
            expect_shown(m, t.screen);
            if (columns == COLUMNS && c.text == "10" && GetParam().saves_cursor) {
                EXPECT_EQ(out, "\x1b" "7\x1b[;75H10\x1b" "8");
            }
        }
    }
}

// The console gives each frame the columns that were written as well as the
// rows, and a tick like the last one (the same cells, the same resting
// cursor) goes out from the frame kept for it. Whatever comes between two
// ticks, the bytes are the very ones a renderer sends that is given whole
// rows and finds the change itself, and both terminals show the model.
TEST_P(Renderer, a_tick_drawn_from_its_columns_sends_what_a_whole_row_does) {
    struct step {
        const char* name;
        void (*change)(screen_model&, terminal&, terminal&);
    };
    auto tick = [](screen_model& m, int seconds) {
        write_at(m, 75, 1, {static_cast<char>('0' + seconds / 10), static_cast<char>('0' + seconds % 10)});
        m.place_cursor(13, 3);
    };
    const std::vector<step> steps = {
        {"a narrow terminal", [](screen_model& m, terminal& a, terminal& b) {
             for (terminal* t : {&a, &b}) t->screen.resize(40, ROWS), t->view.set_size(40, ROWS);
             write_at(m, 76, 1, "2");
             m.place_cursor(13, 3);
         }},
        {"a tick beyond its edge", [](screen_model& m, terminal&, terminal&) { write_at(m, 76, 1, "3"), m.place_cursor(13, 3); }},
        {"a tick on it", [](screen_model& m, terminal&, terminal&) { write_at(m, 30, 1, "4"), m.place_cursor(13, 3); }},
        {"a tick beyond its edge again", [](screen_model& m, terminal&, terminal&) { write_at(m, 76, 1, "4"), m.place_cursor(13, 3); }},
        {"the width back", [](screen_model& m, terminal& a, terminal& b) {
             for (terminal* t : {&a, &b}) t->screen.resize(COLUMNS, ROWS), t->view.set_size(COLUMNS, ROWS);
             write_at(m, 76, 1, "5");
             m.place_cursor(13, 3);
         }},
        {"a tick after the width", [](screen_model& m, terminal&, terminal&) { write_at(m, 76, 1, "6"), m.place_cursor(13, 3); }},
        {"a tick", [](screen_model& m, terminal&, terminal&) { write_at(m, 76, 1, "1"), m.place_cursor(13, 3); }},
        {"the same cell again", [](screen_model& m, terminal&, terminal&) { write_at(m, 76, 1, "2"), m.place_cursor(13, 3); }},
        {"both digits", [](screen_model& m, terminal&, terminal&) { write_at(m, 75, 1, "30"), m.place_cursor(13, 3); }},
        {"the last digit after both", [](screen_model& m, terminal&, terminal&) { write_at(m, 76, 1, "1"), m.place_cursor(13, 3); }},
        {"both digits kept from before", [](screen_model& m, terminal&, terminal&) { write_at(m, 75, 1, "42"), m.place_cursor(13, 3); }},
        {"the first of two written back", [](screen_model& m, terminal&, terminal&) {
             write_at(m, 75, 1, "53");
             write_at(m, 75, 1, "4");
             m.place_cursor(13, 3);
         }},
        {"the last of two written back", [](screen_model& m, terminal&, terminal&) {
             write_at(m, 75, 1, "54");
             write_at(m, 76, 1, "3");
             m.place_cursor(13, 3);
         }},
        {"a digit in another colour", [](screen_model& m, terminal&, terminal&) {
             m.set_attribute(0x1E);
             write_at(m, 76, 1, "4");
             m.set_attribute(15);
             m.place_cursor(13, 3);
         }},
        {"a tick after the colour", [](screen_model& m, terminal&, terminal&) { write_at(m, 76, 1, "5"), m.place_cursor(13, 3); }},
        {"another row in another colour between", [](screen_model& m, terminal&, terminal&) {
             m.set_attribute(0x1E);
             write_at(m, 40, 5, "c");
             m.set_attribute(15);
             m.place_cursor(13, 3);
         }},
        {"a tick after the other row", [](screen_model& m, terminal&, terminal&) { write_at(m, 76, 1, "6"), m.place_cursor(13, 3); }},
        {"a blank in another byte", [](screen_model& m, terminal&, terminal&) {
             write_at(m, 76, 1, std::string(1, '\0'));
             m.place_cursor(13, 3);
         }},
        {"a tick after the blank", [](screen_model& m, terminal&, terminal&) { write_at(m, 76, 1, "7"), m.place_cursor(13, 3); }},
        {"with the cursor hidden", [](screen_model& m, terminal&, terminal&) {
             write_at(m, 76, 1, "8");
             m.set_cursor_visible(false);
             m.place_cursor(13, 3);
         }},
        {"the cursor shown again", [](screen_model& m, terminal&, terminal&) {
             write_at(m, 76, 1, "9");
             m.set_cursor_visible(true);
             m.place_cursor(13, 3);
         }},
        {"the cursor resting elsewhere", [](screen_model& m, terminal&, terminal&) { write_at(m, 76, 1, "0"), m.place_cursor(20, 4); }},
        {"a tick there", [](screen_model& m, terminal&, terminal&) { write_at(m, 76, 1, "1"), m.place_cursor(20, 4); }},
        {"a tick with the cursor back", [](screen_model& m, terminal&, terminal&) { write_at(m, 76, 1, "2"), m.place_cursor(13, 3); }},
        {"a full redraw", [](screen_model& m, terminal& a, terminal& b) {
             a.view.invalidate();
             b.view.invalidate();
             write_at(m, 76, 1, "7");
             m.place_cursor(13, 3);
         }},
        {"a tick after it", [](screen_model& m, terminal&, terminal&) { write_at(m, 76, 1, "8"), m.place_cursor(13, 3); }},
    };
    screen_model m;
    draw_framed_screen(m, 1);
    terminal by_columns(GetParam()), by_rows(GetParam());
    auto draw_both = [&](const std::string& name) {
        SCOPED_TRACE(name);
        int first = 0, last = 0;
        uint32_t rows = m.take_dirty_rows(&first, &last);
        std::string from_columns, from_rows;
        by_columns.view.render(m, from_columns, rows, first, last);
        by_rows.view.render(m, from_rows, rows);
        by_columns.screen.feed(from_columns);
        by_rows.screen.feed(from_rows);
        EXPECT_EQ(from_columns, from_rows);
        expect_shown(m, by_columns.screen);
        expect_shown(m, by_rows.screen);
    };
    draw_both("the first frame");
    for (int seconds = 0; seconds < 12; ++seconds) {
        tick(m, seconds);
        draw_both("second " + std::to_string(seconds));
    }
    for (const step& s : steps) {
        s.change(m, by_columns, by_rows);
        draw_both(s.name);
    }
}

TEST_P(Renderer, small_terminal_gets_only_what_fits) {
    screen_model m;
    m.set_attribute(0x1F);
    // A glyph in every cell, so any cell drawn beyond the edge would show up
    // wrapped into the rows below or as a scroll.
    for (int r = 1; r <= ROWS; ++r)
        for (int c = 1; c <= COLUMNS; ++c) m.at(c, r) = {static_cast<unsigned char>(c > 40 || r > 10 ? 'X' : 'a' + (c + r) % 26), m.current()};
    m.place_cursor(60, 20);
    terminal t(GetParam(), true, 40, 10);
    std::string out = t.draw(m);
    expect_shown(m, t.screen);
    for (int r = 1; r <= 10; ++r) EXPECT_EQ(t.screen.row_text(r).find('X'), std::string::npos) << "row " << r;
    EXPECT_EQ(t.screen.cursor_column(), 40);
    EXPECT_EQ(t.screen.cursor_row(), 10);
    EXPECT_EQ(t.draw(m), "");

    // The window grows back: everything is drawn afresh.
    t.screen.resize(COLUMNS, ROWS);
    t.view.set_size(COLUMNS, ROWS);
    t.draw(m);
    expect_shown(m, t.screen);
}

TEST_P(Renderer, ascii_fallback_draws_plain_box_glyphs) {
    screen_model m;
    draw_framed_screen(m, 1);
    terminal t(GetParam(), false);
    t.draw(m);
    expect_shown(m, t.screen, false);
    EXPECT_EQ(t.screen.row_text(22), "+" + std::string(77, '=') + "+ ");
    EXPECT_EQ(t.screen.row_text(23).substr(0, 1), "|");
    EXPECT_EQ(t.screen.row_text(23).substr(78, 1), "|");
    EXPECT_EQ(t.screen.row_text(24), "+" + std::string(77, '=') + "+ ");
}

TEST_P(Renderer, last_column_does_not_wrap_into_the_next_row) {
    screen_model m;
    terminal t(GetParam());
    t.draw(m);
    m.set_attribute(0x2F);
    // Column 80 and column 1 of the next row in one frame, then each alone.
    m.at(80, 5) = {'e', m.current()};
    m.at(1, 6) = {'s', m.current()};
    m.place_cursor(40, 12);
    t.draw(m);
    expect_shown(m, t.screen);
    m.at(80, 7) = {'f', m.current()};
    t.draw(m);
    m.at(2, 8) = {'g', m.current()};
    t.draw(m);
    expect_shown(m, t.screen);
    // The bottom right corner, the last cell of all, scrolls nothing.
    m.at(1, 1) = {'T', m.current()};
    m.at(80, 25) = {'z', m.current()};
    m.set_cursor_visible(false);
    t.draw(m);
    m.at(3, 3) = {'h', m.current()};
    t.draw(m);
    expect_shown(m, t.screen);
    EXPECT_EQ(t.screen.glyph(1, 1), "T");
    EXPECT_EQ(t.screen.glyph(80, 25), "z");
}

// Runs of one glyph or of blanks, where repeats and erases may stand in for
// them: in and out of the clearing colours, over other runs, up to the last
// column and from the first, on a full and a narrow terminal.
TEST_P(Renderer, runs_of_one_cell_match_the_model) {
    struct run {
        int column, row, length;
        unsigned char glyph, attr;
    };
    const std::vector<std::vector<run>> frames = {
        {{1, 2, 80, 'x', 0x1E}, {1, 3, 79, 0xCD, 0x0F}, {2, 4, 78, ' ', 0x4F}, {30, 5, 51, ' ', 0x07}},
        {{1, 2, 40, ' ', 0x0F}, {10, 3, 20, ' ', 0x07}, {1, 4, 80, ' ', 0x0F}, {60, 5, 21, 0xB0, 0x9A}},
        {{35, 2, 10, 'y', 0x0F}, {39, 3, 3, 0xCD, 0x1E}, {1, 4, 80, 'z', 0x0F}, {1, 5, 80, ' ', 0x0F}},
    };
    for (int columns : {COLUMNS, 40}) {
        SCOPED_TRACE(columns);
        screen_model m;
        draw_framed_screen(m, 1);
        terminal t(GetParam(), true, columns, ROWS);
        t.draw(m);
        for (const auto& frame : frames) {
            for (const run& r : frame) {
                m.set_attribute(r.attr);
                write_at(m, r.column, r.row, std::string(r.length, static_cast<char>(r.glyph)));
            }
            m.place_cursor(13, 3);
            t.draw(m);
            expect_shown(m, t.screen);
        }
        // Cleared in the colours of the lock screen, then in the terminal's own.
        m.set_attribute(15);
        m.clear();
        t.draw(m);
        expect_shown(m, t.screen);
        m.set_mode(3);
        m.clear();
        t.draw(m);
        expect_shown(m, t.screen);
    }
}

// A terminal an earlier program left in a mode that changes where or how
// glyphs land: the first frame and a tick after it still show the model.
TEST_P(Renderer, a_terminal_left_in_a_drawing_mode_shows_the_model) {
    const struct {
        const char* name;
        const char* left;
    } cases[] = {
        {"insert mode", "\x1b[4h"},
        {"origin mode in a scroll region", "\x1b[5;10r\x1b[?6h"},
        {"a scroll region", "\x1b[5;10r"},
        {"left and right margins", "\x1b[?69h\x1b[10;40s"},
        {"no line wrap", "\x1b[?7l"},
        {"line drawing in G0", "\x1b(0"},
        {"line drawing shifted in from G1", "\x1b)0\x0e"},
        {"the screen in reverse video", "\x1b[?5h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        screen_model m;
        draw_framed_screen(m, 1);
        terminal t(GetParam());
        t.screen.feed(c.left);
        t.draw(m);
        expect_shown(m, t.screen);
        write_at(m, 75, 1, "17");
        m.place_cursor(13, 3);
        t.draw(m);
        expect_shown(m, t.screen);
        EXPECT_FALSE(t.screen.reverse_screen());
    }
}

// Of the glyphs only those of one byte are repeated (ESC [ n b): tmux repeats
// no other, and GNU screen none at all (its session is told apart by STY).
TEST(RendererRepeat, only_glyphs_of_one_byte_are_repeated) {
    platform::terminal_caps caps;
    caps.repeat_character = true;
    caps.erase_characters = true;
    caps.background_colour_erase = true;
    for (bool utf8 : {true, false}) {
        SCOPED_TRACE(utf8 ? "UTF-8" : "ASCII");
        screen_model m;
        draw_framed_screen(m, 1);
        terminal t(caps, utf8);
        std::string out = t.draw(m);
        expect_shown(m, t.screen, utf8);
        int repeats = 0;
        for (std::size_t at = out.find("\x1b["); at != std::string::npos; at = out.find("\x1b[", at + 1)) {
            std::size_t end = at + 2;
            while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
            if (end == at + 2 || end >= out.size() || out[end] != 'b') continue;
            ++repeats;
            ASSERT_GT(at, 0u);
            EXPECT_LT(static_cast<unsigned char>(out[at - 1]), 0x80) << "a repeat after a glyph of several bytes";
        }
        // The ASCII frames' runs of '=' are still repeated.
        if (!utf8) {
            EXPECT_GT(repeats, 0);
        }
    }
}

}  // namespace
