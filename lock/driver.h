// The driver: the order in which the lock sets itself up, the attempts, the
// usage screen and the one way out.
#pragma once

#include <cstdint>

constexpr int16_t MAX_ATTEMPTS = 3;
constexpr int16_t FRAME_COLOUR_DEFAULT = 1;  // blue
constexpr int16_t FRAME_COLOUR_MONO = 3;     // cyan

// Entries read so far in this run.
extern int16_t attempts;

// FRAME_COLOUR_MONO only for exactly a directory and "-mono"; the second
// argument is looked at only when the count is 3.
int16_t choose_frame_colour(int16_t argument_count, const char* second_argument);

// The usage screen, in the current attribute (still the start-up one).
void show_usage();

// Back to text mode 3 and the start-up attribute, the screen cleared if asked,
// the break hook removed, and the program ended.
[[noreturn]] void restore_and_exit(bool clear_at_exit);
