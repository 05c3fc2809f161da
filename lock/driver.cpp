#include "driver.h"

#include <cstring>

#include "alerts.h"
#include "common/attempt_record.h"
#include "common/console.h"
#include "common/password_file.h"
#include "garvisto.h"
#include "key_wait.h"
#include "load_password.h"
#include "lock_screen.h"

int16_t attempts = 0;

namespace {

constexpr unsigned char LOCK_SCREEN_ATTRIBUTE = 15;  // bright white on black
constexpr int END_TEXT_MODE = 3;

// Only the correct password ends with success, so that a login script that
// runs the lock fails closed on anything else.
constexpr int STATUS_UNLOCKED = 0;
constexpr int STATUS_USAGE = 1;

}  // namespace

int16_t choose_frame_colour(int16_t argument_count, const char* second_argument) {
    if (argument_count != 3) return FRAME_COLOUR_DEFAULT;
    if (std::strcmp(second_argument, "-mono") == 0) return FRAME_COLOUR_MONO;
    return FRAME_COLOUR_DEFAULT;
}

void show_usage() {
    clear_screen();
    write_formatted("Usage: GARVISTO %s [%s]", "[drive:][path]", "-mono");
    place_cursor(7, 3);
    write_formatted("%s drive and path for %s\n", "[drive:][path]", PASSWORD_FILE_NAME);
    place_cursor(7, 4);
    write_formatted("[%s] for monochrome display", "-mono");
}

void restore_and_exit(bool clear_at_exit) {
    set_text_mode(END_TEXT_MODE);
    if (clear_at_exit) clear_screen();
    set_break_hook(nullptr);
    // The screen is cleared only after the correct password; the usage screen
    // is left standing.
    end_program(clear_at_exit ? STATUS_UNLOCKED : STATUS_USAGE);
}

void garvisto_main(int argc, char** argv) {
    // First of all: from here on a break only leaves its notice, and at a
    // terminal the keys typed during start-up are no longer echoed.
    set_break_hook(on_break);

    // A count too large for 16 bits stays large rather than wrapping round.
    int16_t argument_count = argc > INT16_MAX ? INT16_MAX : static_cast<int16_t>(argc);
    const char* password = load_password(argument_count, argument_count >= 2 ? argv[1] : nullptr);

    set_text_attribute(LOCK_SCREEN_ATTRIBUTE);
    frame_colour = choose_frame_colour(argument_count, argument_count >= 3 ? argv[2] : nullptr);
    draw_lock_screen();
    draw_date_line(DATE_COLUMN, DATE_ROW);
    draw_time_line(CLOCK_COLUMN, CLOCK_ROW);
    place_cursor(3, 3);
    write_text("Password:");

    attempts = 0;
    for (;;) {
        wait_for_key(true);
        const char* entry = read_hidden_entry();
        attempts = static_cast<int16_t>(attempts + 1);
        if (std::strcmp(entry, password) == 0) break;
        record_wrong_entry(attempts, MAX_ATTEMPTS);
        // Never returns after the last attempt.
        show_invalid_password(attempts);
    }
    if (attempts > 1) report_wrong_entries(attempts - 1);
    restore_and_exit(true);
}
