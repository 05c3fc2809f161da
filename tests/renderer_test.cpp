#include "platform/renderer.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <string>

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

// A renderer and the terminal it draws on.
struct terminal {
    explicit terminal(bool utf8 = true, int columns = COLUMNS, int rows = ROWS) : view(utf8), screen(columns, rows) {
        view.set_size(columns, rows);
    }
    std::string draw(const screen_model& m) {
        std::string out;
        view.render(m, out);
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

TEST(renderer, frames_match_the_model) {
    screen_model m;  // the terminal's own colours, as at start
    terminal t;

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

TEST(renderer, every_glyph_is_its_code_page_437_character) {
    screen_model m;
    for (int b = 0; b < 256; ++b) m.at(1 + b % 64, 1 + b / 64) = {static_cast<unsigned char>(b), attribute{}};
    terminal t;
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

TEST(renderer, unchanged_frame_sends_nothing) {
    screen_model m;
    draw_framed_screen(m, 1);
    terminal t;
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

TEST(renderer, one_digit_change_sends_a_few_bytes) {
    screen_model m;
    draw_framed_screen(m, 1);
    terminal t;
    t.draw(m);
    write_at(m, 76, 1, "1");
    m.place_cursor(13, 3);
    std::string out = t.draw(m);
    expect_shown(m, t.screen);
    // A move there, the digit and a move back: no colours, nothing else.
    EXPECT_LE(out.size(), 16u) << out;
    EXPECT_EQ(t.screen.glyph(76, 1), "1");
}

TEST(renderer, small_terminal_gets_only_what_fits) {
    screen_model m;
    m.set_attribute(0x1F);
    // A glyph in every cell, so any cell drawn beyond the edge would show up
    // wrapped into the rows below or as a scroll.
    for (int r = 1; r <= ROWS; ++r)
        for (int c = 1; c <= COLUMNS; ++c) m.at(c, r) = {static_cast<unsigned char>(c > 40 || r > 10 ? 'X' : 'a' + (c + r) % 26), m.current()};
    m.place_cursor(60, 20);
    terminal t(true, 40, 10);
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

TEST(renderer, ascii_fallback_draws_plain_box_glyphs) {
    screen_model m;
    draw_framed_screen(m, 1);
    terminal t(false);
    t.draw(m);
    expect_shown(m, t.screen, false);
    EXPECT_EQ(t.screen.row_text(22), "+" + std::string(77, '=') + "+ ");
    EXPECT_EQ(t.screen.row_text(23).substr(0, 1), "|");
    EXPECT_EQ(t.screen.row_text(23).substr(78, 1), "|");
    EXPECT_EQ(t.screen.row_text(24), "+" + std::string(77, '=') + "+ ");
}

TEST(renderer, last_column_does_not_wrap_into_the_next_row) {
    screen_model m;
    terminal t;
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

}  // namespace
