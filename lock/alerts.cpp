#include "alerts.h"

#include "common/attempt_record.h"
#include "common/console.h"
#include "driver.h"
#include "key_wait.h"

namespace {

constexpr const char* BREAK_NOTICE = "[CTRL-BRK] ATTEMPT";
constexpr const char* INVALID_NOTICE = "INVALID PASSWORD";
constexpr const char* INVALID_BLANKS = "                ";
constexpr const char* LOCK_OUT_TEXT = "UNAUTHORIZED ATTEMPT...PLEASE SHUT-DOWN SYSTEM";
constexpr int LOCK_OUT_COLOUR = 128 + 15;  // bright white, blinking
constexpr int TEXT_COLOUR = 15;

}  // namespace

int16_t on_break() {
    // The cursor is left after the text: the next idle pass puts it back.
    place_cursor(3, 21);
    write_text(BREAK_NOTICE);
    return 1;
}

void show_invalid_password(int16_t attempt) {
    if (attempt == MAX_ATTEMPTS) lock_out();
    place_cursor(31, 10);
    write_text(INVALID_NOTICE);
    // The key that ends this wait stays waiting: it is the next entry's first.
    wait_for_key(true);
    place_cursor(31, 10);
    write_text(INVALID_BLANKS);
}

void lock_out() {
    record_lock_out(MAX_ATTEMPTS);
    set_text_colour(LOCK_OUT_COLOUR);
    place_cursor(20, 10);
    write_text(LOCK_OUT_TEXT);
    set_text_colour(TEXT_COLOUR);
    // The endless wait never comes back; the loop only says so to the compiler.
    for (;;) wait_for_key(false);
}
