// Waiting for keys, with the clock running, and reading a hidden entry.
#pragma once

#include <cstdint>

constexpr uint16_t IDLE_DELAY_STEPS = 32768;
// How many idle passes counted their pause out, the console not having paced them.
extern unsigned idle_pauses_counted;

// The cell the cursor rests on while the lock waits: one past "Password: ".
constexpr int RESTING_COLUMN = 13;
constexpr int RESTING_ROW = 3;

// Runs the clock until a key waits, and never reads it. With return_on_key
// false it never returns.
void wait_for_key(bool return_on_key);

// Reads one entry without echo: up to Enter, or 15 bytes. Gives the entry
// buffer, which the next call overwrites.
const char* read_hidden_entry();
