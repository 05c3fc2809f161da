/*
 * Tests the screen model by what can be read back from it: cells, cursor, attributes, mode and
 * bell count. Positions count from 1, with the column before the row. The table of write cases
 * drives one marked screen through write() a byte at a time and edits a second one by hand into
 * the expected result, then compares the two over the full grid, so a stray change shows anywhere.
 * The tests after the table take clear, colour and attribute setting, mode changes and cursor
 * placement one by one, starting from a state that differs from the expected one.
 */
#include "platform/screen_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::attribute;
using platform::screen_model;

constexpr int COLUMNS = screen_model::COLUMNS;
constexpr int ROWS = screen_model::ROWS;

const attribute BASE = attribute::from_byte(0x07);
const attribute WRITING = attribute::from_byte(0x1E);  // yellow on blue

// Every row marked at both ends (A-Y at column 1, a-y at column 80), so a
// scroll or a stray write shows; then the attribute for writing is set.
screen_model marked_screen() {
    screen_model m(BASE);
    for (int r = 1; r <= ROWS; ++r) {
        m.at(1, r) = {static_cast<unsigned char>('A' + r - 1), BASE};
        m.at(COLUMNS, r) = {static_cast<unsigned char>('a' + r - 1), BASE};
    }
    // Set only after the marks, which stay in BASE. A mark rewritten with its own glyph would
    // still differ in its attribute.
    m.set_attribute(WRITING.to_byte());
    return m;
}

struct drawn {
    int column, row;
    unsigned char glyph;
};

struct write_case {
    const char* name;
    int column, row;  // cursor before
    // A std::string rather than a C string, so that a case can hold a zero byte; such a case has
    // to give its length, or the text would end at the zero.
    std::string bytes;
    int end_column, end_row;
    int scrolls;                // rows the marked screen moved up
    // Positions count after the scrolling: 'x' written at 80,25 scrolls the screen once and is
    // listed at 80,24.
    std::vector<drawn> cells;  // in the attribute for writing, where they end up
    int bells;
};

// Filling column 80 moves the cursor on at once, not with the next byte. In
// wrap_on_last_row_scrolls 'a' and 'b' fill 79,25 and 80,25, the scroll lifts both to row 24, 'c'
// lands at 1,25 and the cursor ends at 2,25.
const std::vector<write_case> WRITE_CASES = {
    {"carriage_return", 10, 5, "ab\r", 1, 5, 0, {{10, 5, 'a'}, {11, 5, 'b'}}, 0},
    {"line_feed_keeps_column", 10, 5, "x\n", 11, 6, 0, {{10, 5, 'x'}}, 0},
    {"line_feed_on_last_row_scrolls", 10, 25, "\n", 10, 25, 1, {}, 0},
    {"cr_lf_on_last_row", 5, 25, "\r\n", 1, 25, 1, {}, 0},
    {"backspace_erases_nothing", 10, 5, "\b\b", 8, 5, 0, {}, 0},
    {"backspace_then_overwrite", 10, 5, "ab\b\bc", 11, 5, 0, {{10, 5, 'c'}, {11, 5, 'b'}}, 0},
    {"backspace_stops_at_column_1", 2, 5, "\b\b\b", 1, 5, 0, {}, 0},
    {"bell_draws_nothing", 10, 5, "a\a\ab", 12, 5, 0, {{10, 5, 'a'}, {11, 5, 'b'}}, 2},
    {"other_control_bytes_are_drawn", 10, 5, std::string("\t\x1b\0\x7f", 4), 14, 5, 0,
     {{10, 5, 9}, {11, 5, 27}, {12, 5, 0}, {13, 5, 127}}, 0},
    {"wrap_after_column_80", 79, 5, "xyz", 2, 6, 0, {{79, 5, 'x'}, {80, 5, 'y'}, {1, 6, 'z'}}, 0},
    {"column_80_leaves_cursor_on_next_row", 80, 5, "x", 1, 6, 0, {{80, 5, 'x'}}, 0},
    {"writing_at_80_25_scrolls", 80, 25, "x", 1, 25, 1, {{80, 24, 'x'}}, 0},
    {"wrap_on_last_row_scrolls", 79, 25, "abc", 2, 25, 1, {{79, 24, 'a'}, {80, 24, 'b'}, {1, 25, 'c'}}, 0},
    {"backspace_does_not_go_back_a_row", 1, 6, "\b", 1, 6, 0, {}, 0},
};

class screen_writes : public testing::TestWithParam<write_case> {};

TEST_P(screen_writes, leave_the_cells_and_cursor) {
    const write_case& t = GetParam();
    screen_model m = marked_screen();
    screen_model want = marked_screen();
    // The scrolls come before the drawn cells, since those are given where they end up; the other
    // way round they would be moved twice.
    for (int s = 0; s < t.scrolls; ++s) {
        // Goes from the top down, so a row is copied from the one below before that one is
        // overwritten.
        for (int r = 1; r < ROWS; ++r)
            for (int c = 1; c <= COLUMNS; ++c) want.at(c, r) = want.at(c, r + 1);
        // The row scrolled in is blank in the current attribute.
        for (int c = 1; c <= COLUMNS; ++c) want.at(c, ROWS) = {' ', WRITING};
    }
    for (const drawn& d : t.cells) want.at(d.column, d.row) = {d.glyph, WRITING};

    m.place_cursor(t.column, t.row);
    for (unsigned char b : t.bytes) m.write(b);

    EXPECT_EQ(m.cursor_column(), t.end_column);
    EXPECT_EQ(m.cursor_row(), t.end_row);
    EXPECT_EQ(m.take_bells(), t.bells);
    // Taking the bells also resets the count, so a second call finds none.
    EXPECT_EQ(m.take_bells(), 0);
    for (int r = 1; r <= ROWS; ++r)
        for (int c = 1; c <= COLUMNS; ++c) {
            const auto& got = m.at(c, r);
            const auto& exp = want.at(c, r);
            // ASSERT ends the test at the first wrong cell; one missed scroll would otherwise
            // report a long run of them. The casts to int print a glyph as its number, which also
            // works for control bytes.
            ASSERT_TRUE(got == exp) << "cell " << c << "," << r << ": glyph " << int(got.glyph) << " attr "
                                    << int(got.attr.to_byte()) << ", want glyph " << int(exp.glyph) << " attr "
                                    << int(exp.attr.to_byte());
        }
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(table, screen_writes, testing::ValuesIn(WRITE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(screen_model, clear_blanks_in_current_attribute_and_homes_cursor) {
    screen_model m = marked_screen();
    // Away from the corner and in another attribute, so that homing the cursor and blanking in the
    // current attribute both show.
    m.place_cursor(40, 12);
    m.set_attribute(0x4F);
    m.clear();
    EXPECT_EQ(m.cursor_column(), 1);
    EXPECT_EQ(m.cursor_row(), 1);
    for (int r = 1; r <= ROWS; ++r)
        for (int c = 1; c <= COLUMNS; ++c) {
            ASSERT_EQ(m.at(c, r).glyph, ' ');
            ASSERT_EQ(m.at(c, r).attr.to_byte(), 0x4F);
        }
}

TEST(screen_model, made_with_its_cells_unset_a_clear_sets_them_all) {
    // A host that clears first: the model's attributes as the filled one's,
    // and after the clear every cell blank in the found attribute.
    const attribute found = attribute::from_byte(0x9E);
    // These cells have no value yet, so nothing here may read one before clear() has run; up to
    // then only attributes and mode are compared.
    screen_model m(found, 7, screen_model::unset_cells{});
    screen_model filled(found, 7);
    EXPECT_TRUE(m.startup() == filled.startup());
    EXPECT_TRUE(m.current() == filled.current());
    EXPECT_EQ(m.mode(), 7);
    m.place_cursor(9, 9);
    m.clear();
    filled.clear();
    for (int r = 1; r <= ROWS; ++r)
        for (int c = 1; c <= COLUMNS; ++c) ASSERT_TRUE(m.at(c, r) == filled.at(c, r)) << c << "," << r;
    // A fixed value, as the comparison above would also pass if both models were wrong alike: 0x9E
    // without the blink bit 0x80 is 0x1E.
    EXPECT_EQ(m.at(COLUMNS, ROWS).attr.to_byte(), 0x1E);
}

TEST(screen_model, is_control_names_the_bytes_write_does_not_draw) {
    for (int b = 0; b < 256; ++b) {
        // A fresh screen for each byte, so the last one's cursor move or scroll can't affect the
        // next.
        screen_model m = marked_screen();
        m.place_cursor(10, 5);
        m.write(static_cast<unsigned char>(b));
        // The glyph alone would not do: a space could match a cell that was blank before, so the
        // attribute and the cursor's step count too.
        bool drawn = m.at(10, 5).glyph == b && m.at(10, 5).attr == WRITING && m.cursor_column() == 11;
        // Two bools that must differ: a byte is either drawn or a control byte. Carriage return
        // leaves the cursor at column 1, so drawn is false and is_control must be true.
        EXPECT_NE(drawn, screen_model::is_control(static_cast<unsigned char>(b))) << "byte " << b;
    }
}

// The new attribute takes the foreground and blink bits of the value (0x8F) and keeps the
// background bits of the current one (0x70). For 0x74 over 0x9F that is 0x04 | 0x10 = 0x14.
TEST(screen_model, set_colour_keeps_background_and_takes_blink) {
    struct {
        int value;
        unsigned char want;
    } cases[] = {
        {0x0C, 0x1C},  // red on the blue kept
        {0x8F, 0x9F},  // blink bit taken
        {0x74, 0x14},  // background bits of the value ignored
        {0x00, 0x10},  // blink given up again
    };
    screen_model m;
    m.set_attribute(0x9E);  // blinking yellow on blue
    for (const auto& t : cases) {
        // The model is not reset between cases, so the order matters: each starts from the
        // attribute the last one left, and the blue background has to survive them all.
        m.set_colour(t.value);
        EXPECT_EQ(m.current().to_byte(), t.want) << "value " << t.value;
    }
}

// Bits 0 to 3 are the foreground, 4 to 6 the background and 7 the blink: 0xCE gives foreground 14,
// background 4 and blink on.
TEST(screen_model, set_attribute_takes_the_whole_byte) {
    screen_model m;
    for (unsigned byte : {0xCEu, 0x07u, 0x70u, 0x8Fu}) {
        m.set_attribute(static_cast<unsigned char>(byte));
        attribute a = m.current();
        EXPECT_EQ(a.foreground, byte & 0x0F);
        EXPECT_EQ(a.background, (byte >> 4) & 0x07);
        EXPECT_EQ(a.blink, (byte & 0x80) != 0);
    }
}

TEST(screen_model, set_mode_same_mode_leaves_screen_alone) {
    const attribute startup{};  // the terminal's own colours
    screen_model m(startup, 3);
    m.set_attribute(0x1F);
    m.place_cursor(30, 10);
    for (char ch : std::string("kept")) m.write(static_cast<unsigned char>(ch));
    m.set_mode(3);
    // Setting the same mode still resets the current attribute; the cells and the cursor stay,
    // with the cursor at 30 + 4 = 34.
    EXPECT_TRUE(m.current() == startup);
    EXPECT_EQ(m.cursor_column(), 34);
    EXPECT_EQ(m.cursor_row(), 10);
    EXPECT_EQ(m.at(30, 10).glyph, 'k');
    EXPECT_EQ(m.at(33, 10).glyph, 't');
    // Text already drawn keeps the attribute it was written in.
    EXPECT_EQ(m.at(33, 10).attr.to_byte(), 0x1F);
}

TEST(screen_model, set_mode_other_mode_blanks_in_startup_attribute) {
    const attribute startup = attribute::from_byte(0x17);
    screen_model m(startup, 2);
    // Attribute, cursor and one cell are all moved off their startup state first, so that each
    // reset can be seen.
    m.set_attribute(0x4E);
    m.place_cursor(30, 10);
    m.write('x');
    m.set_mode(3);
    EXPECT_EQ(m.mode(), 3);
    EXPECT_TRUE(m.current() == startup);
    EXPECT_EQ(m.cursor_column(), 1);
    EXPECT_EQ(m.cursor_row(), 1);
    for (int r = 1; r <= ROWS; ++r)
        for (int c = 1; c <= COLUMNS; ++c) ASSERT_TRUE((m.at(c, r) == platform::cell{' ', startup})) << c << "," << r;
}

TEST(screen_model, startup_attribute_is_the_found_cell_without_blink) {
    screen_model m(attribute::from_byte(0x9E), 3);
    // The cells keep the blink bit they were found with; only the startup and current attributes
    // lose it.
    EXPECT_EQ(m.at(1, 1).attr.to_byte(), 0x9E);  // the screen as found
    EXPECT_EQ(m.startup().to_byte(), 0x1E);
    EXPECT_EQ(m.current().to_byte(), 0x1E);
    // Moves the current attribute away from 0x1E, or the check after set_mode would pass without a
    // reset.
    m.set_attribute(0x70);
    m.set_mode(3);
    EXPECT_EQ(m.current().to_byte(), 0x1E);
}

TEST(screen_model, place_cursor_off_the_screen_is_ignored) {
    screen_model m;
    m.place_cursor(7, 9);
    // The first four are one step past an edge with the other coordinate valid. A bad pair is
    // dropped whole, not clamped: 81,9 must leave column 7, not 80.
    const int off[][2] = {{0, 9}, {81, 9}, {7, 0}, {7, 26}, {-1, -1}, {100, 100}};
    for (const auto& p : off) {
        m.place_cursor(p[0], p[1]);
        EXPECT_EQ(m.cursor_column(), 7) << p[0] << "," << p[1];
        EXPECT_EQ(m.cursor_row(), 9) << p[0] << "," << p[1];
    }
    // The corners themselves are valid, so the limits are inclusive.
    m.place_cursor(80, 25);
    EXPECT_EQ(m.cursor_column(), 80);
    EXPECT_EQ(m.cursor_row(), 25);
    m.place_cursor(1, 1);
    EXPECT_EQ(m.cursor_column(), 1);
    EXPECT_EQ(m.cursor_row(), 1);
}

}  // namespace
