// The lock screen and its clock.
#pragma once

#include <cstdint>

// The foreground colour of the frame glyphs; the driver sets it once before
// the screen is drawn.
extern int16_t frame_colour;

extern const char* const MONTH_ABBREVIATIONS[12];

// Where the date and the time stand on row 1.
constexpr int DATE_COLUMN = 54;
constexpr int DATE_ROW = 1;
constexpr int CLOCK_COLUMN = 69;
constexpr int CLOCK_ROW = 1;

// A double-line box in the frame colour; leaves the foreground bright white.
void draw_box(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom);
// The whole screen: both boxes, the title, the maker's notice, the gaps for
// the date and the time, the clock's colons and the banner.
void draw_lock_screen();
void draw_date_line(int column, int row);
void draw_time_line(int column, int row);
// Rewrites the clock fields that can have changed, judged from the time alone.
void tick_clock(int column, int row);
