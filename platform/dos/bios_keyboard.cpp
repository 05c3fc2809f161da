/*
 * Filters the breaks out of the keyboard ring in one pass, counting them and closing the gaps in
 * place.
 */
#include "platform/dos/bios_keyboard.h"

namespace platform::dos {

int take_break_words(uint16_t* ring, int size, int head, int tail, taken_breaks* taken) {
    int kept = head;
    for (int at = head; at != tail; at = (at + 1) % size) {
        uint16_t word = ring[at];
        if (is_ctrl_break(word)) {
            ++taken->ctrl_break;
        } else if (is_ctrl_c(word)) {
            ++taken->ctrl_c;
        } else {
            // kept never runs ahead of at, so no unread word is overwritten.
            ring[kept] = word;
            kept = (kept + 1) % size;
        }
    }
    return kept;
}

}  // namespace platform::dos
