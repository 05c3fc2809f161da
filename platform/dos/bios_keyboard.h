// The PC's keyboard buffer as the BIOS keeps it: a ring of words, each the
// character in its low byte and the scan code in its high byte.
#pragma once

#include <cstdint>

#include "platform/key.h"

namespace platform::dos {

constexpr unsigned char CTRL_C = 3;

// Ctrl-Break leaves the word 0 in the buffer; Ctrl-C is the character 3.
constexpr bool is_ctrl_break(uint16_t word) { return word == 0; }
constexpr bool is_ctrl_c(uint16_t word) { return (word & 0xFF) == CTRL_C; }

// The key a word stands for. A cursor or function key has the character 0,
// or 0E0h on the enhanced keyboard's own keys: both are an extended key, its
// scan code the high byte. 0E0h with the scan code 0 is the character 224
// typed on the numeric keypad.
constexpr key key_of(uint16_t word) {
    auto character = static_cast<unsigned char>(word & 0xFF);
    auto scan = static_cast<unsigned char>(word >> 8);
    if ((character == 0 || character == 0xE0) && scan != 0) return key{0, scan};
    return key{character, 0};
}

struct taken_breaks {
    int ctrl_c = 0;
    int ctrl_break = 0;
};

// Takes every break word out of the ring's words from head up to tail (word
// indexes; size words in all), keeps the order of the rest, and gives the new
// tail. What was taken is added to taken.
int take_break_words(uint16_t* ring, int size, int head, int tail, taken_breaks* taken);

}  // namespace platform::dos
