#include "key_wait.h"

#include <cstring>

#include "common/console.h"
#include "common/password_file.h"
#include "lock_screen.h"

unsigned idle_pauses_counted = 0;

namespace {

char entry_buffer[MAX_PASSWORD_LEN + 1];

WAKE_UP_PASS void idle_pass() {
    tick_clock(CLOCK_COLUMN, CLOCK_ROW);
    place_cursor(RESTING_COLUMN, RESTING_ROW);
    // Where the console already slept to the next second, another pause
    // only burns the processor.
    if (wait_was_paced()) return;
    // The pause between passes is a count, not a timer; volatile keeps it
    // from being folded away.
    volatile uint16_t count = 0;
    while (count < IDLE_DELAY_STEPS) count = static_cast<uint16_t>(count + 1);
    ++idle_pauses_counted;
}

}  // namespace

WAKE_UP_PATH void wait_for_key(bool return_on_key) {
    for (;;) {
        while (!key_waiting()) idle_pass();
        // The key stays waiting for whoever reads next; in the endless mode
        // nobody does, so the screen stands still from here on.
        if (return_on_key) return;
    }
}

const char* read_hidden_entry() {
    std::memset(entry_buffer, 0, MAX_PASSWORD_LEN);
    std::size_t stored = 0;
    unsigned char last_key = ' ';
    // The count is tested first: a full entry ends without reading on.
    while (last_key != 13 && stored < MAX_PASSWORD_LEN) {
        wait_for_key(true);
        last_key = read_key();
        if (last_key == 13) {
            // Enter ends the entry.
        } else if (last_key == 8) {
            if (stored > 0) --stored;
        } else {
            entry_buffer[stored++] = static_cast<char>(last_key);
        }
    }
    entry_buffer[stored] = '\0';
    return entry_buffer;
}
