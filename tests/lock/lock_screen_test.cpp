// The lock screen's clock and boxes, driven directly.
#include <gtest/gtest.h>

#include "common/console.h"
#include "lock/lock_screen.h"
#include "lock_run.h"

namespace {

struct moment {
    int year, month, day, hours, minutes, seconds;
};

// Moves the virtual clock on, as the console does between two key tests.
void set_clock(const moment& m) {
    vcon::set_date(m.year, m.month, m.day);
    vcon::set_time(m.hours, m.minutes, m.seconds);
    vcon::idle();
    ASSERT_FALSE(key_waiting());
}

void draw_screen_at(const moment& m) {
    vcon::options o;
    o.year = m.year;
    o.month = m.month;
    o.day = m.day;
    o.hours = m.hours;
    o.minutes = m.minutes;
    o.seconds = m.seconds;
    vcon::reset(o);
    set_text_attribute(15);
    frame_colour = 1;
    draw_lock_screen();
    draw_date_line(DATE_COLUMN, DATE_ROW);
    draw_time_line(CLOCK_COLUMN, CLOCK_ROW);
}

struct tick_case {
    const char* name;
    moment shown;  // what the screen shows before the tick
    moment now;    // the time of the tick
    const char* row_one_from_53;
    std::vector<int> columns_written;  // on row 1, in order
};

void PrintTo(const tick_case& c, std::ostream* os) { *os << c.name; }

class Tick : public ::testing::TestWithParam<tick_case> {};

TEST_P(Tick, RewritesOnlyWhatCanHaveChanged) {
    const tick_case& t = GetParam();
    draw_screen_at(t.shown);
    set_clock(t.now);
    vcon::take_written();

    tick_clock(CLOCK_COLUMN, CLOCK_ROW);

    std::string tail = lock_test::glyphs(1, 53, 80);
    while (!tail.empty() && tail.back() == ' ') tail.pop_back();
    EXPECT_EQ(tail, t.row_one_from_53);
    std::vector<int> columns;
    for (const auto& cell : vcon::take_written()) {
        EXPECT_EQ(cell.second, 1);
        columns.push_back(cell.first);
    }
    EXPECT_EQ(columns, t.columns_written);
    EXPECT_TRUE(vcon::screen().cursor_visible());
}

std::vector<int> seconds_only{75, 76};
std::vector<int> with_minutes{75, 76, 72, 73};
std::vector<int> with_hours_and_date{75, 76, 72, 73, 69, 70, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65};

INSTANTIATE_TEST_SUITE_P(
    Clock, Tick,
    ::testing::Values(
        tick_case{"SecondsOnly", {1992, 3, 5, 9, 5, 16}, {1992, 3, 5, 9, 5, 17}, " Mar 05, 1992 ═ 09:05:17 ═╗",
                  seconds_only},
        // No tick fell in second 0: the minutes keep showing the old minute.
        tick_case{"MissedSecondZero", {1992, 3, 5, 9, 4, 59}, {1992, 3, 5, 9, 5, 1}, " Mar 05, 1992 ═ 09:04:01 ═╗",
                  seconds_only},
        tick_case{"SecondZeroRewritesMinutes", {1992, 3, 5, 9, 4, 59}, {1992, 3, 5, 9, 5, 0},
                  " Mar 05, 1992 ═ 09:05:00 ═╗", with_minutes},
        tick_case{"FullHourRewritesHoursAndDate", {1992, 3, 5, 13, 59, 59}, {1992, 3, 5, 14, 0, 0},
                  " Mar 05, 1992 ═ 14:00:00 ═╗", with_hours_and_date},
        tick_case{"MidnightShowsTheNewDay", {1992, 12, 31, 23, 59, 59}, {1993, 1, 1, 0, 0, 0},
                  " Jan 01, 1993 ═ 00:00:00 ═╗", with_hours_and_date},
        // The date follows the hour only: a new day seen first at 00:01 waits.
        tick_case{"DateWaitsForTheFullHour", {1992, 12, 31, 23, 59, 59}, {1993, 1, 1, 0, 1, 0},
                  " Dec 31, 1992 ═ 23:01:00 ═╗", with_minutes}),
    [](const ::testing::TestParamInfo<tick_case>& info) { return std::string(info.param.name); });

TEST(DrawBox, NarrowestBoxesHaveCornersOnly) {
    vcon::reset();
    set_text_attribute(15);
    frame_colour = 3;
    draw_box(5, 2, 6, 3);
    draw_box(10, 2, 14, 5);
    std::vector<std::string> rows = lock_test::screen_rows();
    EXPECT_EQ(rows[0], "");
    EXPECT_EQ(rows[1], "    ╔╗   ╔═══╗");
    EXPECT_EQ(rows[2], "    ╚╝   ║   ║");
    EXPECT_EQ(rows[3], "         ║   ║");
    EXPECT_EQ(rows[4], "         ╚═══╝");
    EXPECT_EQ(vcon::attribute_at(5, 2), 3);
    EXPECT_EQ(vcon::attribute_at(12, 5), 3);
    // The box leaves bright white on black for what is written next.
    EXPECT_EQ(vcon::screen().current().to_byte(), 15);
}

}  // namespace
