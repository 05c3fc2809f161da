// What the parts of the DOS host tell each other: the program's end, the
// interrupt vectors it takes, and the screen, which only a program that
// draws brings in.
#pragma once

#include <cstdint>

namespace platform::dos {

// The status a break ends a program with that has no break hook: as a
// program ended by SIGINT reports it.
constexpr int STATUS_BROKEN = 128 + 2;

// Takes an interrupt vector for the program's run; every vector taken is put
// back at its end. Taking one twice keeps the first one saved.
void take_vector(unsigned char number, void (*handler)());
// DOS's own check for Ctrl-C on every request, off for the run (and put back
// at its end), so that DOS never takes a Ctrl-C out of the key buffer and
// echoes it over the screen.
void turn_dos_break_checking_off();

// Set by a program that draws, at its first screen operation: show puts what
// was drawn on the screen, finish does so for the end, the cursor visible.
extern void (*show_screen)();
extern void (*finish_screen)();

// The keyboard is the lock's: keys come from the BIOS, whatever standard
// input is, and key_waiting takes the breaks.
void take_keyboard();

// Whether standard input is the console (not a file or another device).
bool input_is_console();

}  // namespace platform::dos

// The program's own entry and its name, in its entry file; the name is the
// first argument.
[[noreturn]] void dos_program_main(int argc, char** argv);
extern const char DOS_PROGRAM_NAME[];

// Counted by the interrupt handlers of dos_vectors.S: Ctrl-Break as the BIOS
// reports it (1Bh), and breaks DOS reports (23h) while a hook is installed.
extern "C" {
extern volatile uint16_t bios_break_count;
extern volatile uint16_t dos_break_count;
extern volatile uint8_t dos_breaks_counted;
void bios_break_handler();
void dos_break_handler();
void critical_error_handler();
[[noreturn]] void dos_break_ended();
}
