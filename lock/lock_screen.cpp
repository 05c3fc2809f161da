#include "lock_screen.h"

#include "common/console.h"

int16_t frame_colour = 1;

const char* const MONTH_ABBREVIATIONS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

constexpr unsigned char TOP_LEFT = 201;
constexpr unsigned char TOP_RIGHT = 187;
constexpr unsigned char BOTTOM_LEFT = 200;
constexpr unsigned char BOTTOM_RIGHT = 188;
constexpr unsigned char HORIZONTAL = 205;
constexpr unsigned char VERTICAL = 186;

constexpr int TEXT_COLOUR = 15;

constexpr const char* TITLE = "GARVISTO v2.0a";
// Our own line; it has the 51 cells from column 26 to 76.
constexpr const char* MAKERS_NOTICE = "(c) 1992 GARVISTO Works. All rights reserved.";
constexpr const char* BANNER = "BETA VERSION";

void draw_horizontal(uint16_t left, uint16_t right, uint16_t row, unsigned char first,
                     unsigned char last) {
    place_cursor(left, row);
    write_char(first);
    for (uint16_t count = 2; count <= right - left; ++count) write_char(HORIZONTAL);
    write_char(last);
}

// What "%02d" gives, without the formatter: a tick runs every second. A
// clock's fields are never negative: unsigned, a division by ten is a
// multiply and a shift, and the tens of a value below 100 need no more.
WAKE_UP_PATH void write_two_digits(int value) {
    const unsigned whole = static_cast<unsigned>(value);
    const unsigned tens = whole / 10u;
    write_char(static_cast<unsigned char>('0' + (tens < 10u ? tens : tens % 10u)));
    write_char(static_cast<unsigned char>('0' + (whole - tens * 10u)));
}

void put_char(int column, int row, unsigned char byte) {
    place_cursor(column, row);
    write_char(byte);
}

}  // namespace

void draw_box(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom) {
    set_text_colour(frame_colour);
    draw_horizontal(left, right, top, TOP_LEFT, TOP_RIGHT);
    draw_horizontal(left, right, bottom, BOTTOM_LEFT, BOTTOM_RIGHT);
    for (uint16_t row = top + 1; row <= bottom - 1; ++row) {
        place_cursor(left, row);
        write_char(VERTICAL);
        place_cursor(right, row);
        write_char(VERTICAL);
    }
    set_text_colour(TEXT_COLOUR);
}

void draw_lock_screen() {
    clear_screen();
    draw_box(1, 1, 79, 21);
    place_cursor(4, 1);
    write_text(TITLE);
    place_cursor(26, 21);
    write_text(MAKERS_NOTICE);
    // The gaps around the title, the notice, the date and the time, and the
    // clock's colons, which no tick writes again.
    put_char(3, 1, ' ');
    put_char(20, 1, ' ');
    put_char(25, 21, ' ');
    put_char(77, 21, ' ');
    put_char(53, 1, ' ');
    put_char(66, 1, ' ');
    put_char(68, 1, ' ');
    put_char(71, 1, ':');
    put_char(74, 1, ':');
    put_char(77, 1, ' ');
    draw_box(1, 22, 79, 24);
    place_cursor(34, 23);
    write_text(BANNER);
}

NOT_ON_WAKE_UP_PATH void draw_date_line(int column, int row) {
    int year, month, day;
    get_date(&year, &month, &day);
    place_cursor(column, row);
    write_formatted("%s %02d, %d", MONTH_ABBREVIATIONS[month - 1], day, year);
}

void draw_time_line(int column, int row) {
    int hours, minutes, seconds;
    get_time(&hours, &minutes, &seconds);
    place_cursor(column, row);
    write_formatted("%02d:%02d:%02d", hours, minutes, seconds);
}

WAKE_UP_PATH void tick_clock(int column, int row) {
    int hours, minutes, seconds;
    get_time(&hours, &minutes, &seconds);
    set_cursor_shape(CURSOR_HIDDEN);
    place_cursor(column + 6, row);
    write_two_digits(seconds);
    if (seconds == 0) {
        place_cursor(column + 3, row);
        write_two_digits(minutes);
        if (minutes == 0) {
            // Once an hour, so a new day shows from midnight on.
            place_cursor(column, row);
            write_two_digits(hours);
            draw_date_line(DATE_COLUMN, DATE_ROW);
        }
    }
    set_cursor_shape(CURSOR_NORMAL);
}
