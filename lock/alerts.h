// The break notice, the invalid-password notice and the lock-out.
#pragma once

#include <cstdint>

// The break hook: writes the break notice and lets the program go on.
int16_t on_break();
// After the wrong entry number attempt: a notice until a key waits, or the
// lock-out after the last attempt.
void show_invalid_password(int16_t attempt);
// The blinking demand to switch off, and a wait that never ends.
[[noreturn]] void lock_out();
