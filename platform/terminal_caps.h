// What the terminal can do beyond the common core of ECMA-48, as its terminfo
// entry says. Where TERM is unset or unknown, or the program was built without
// the terminfo library, nothing beyond the core is assumed.
#pragma once

namespace platform {

struct terminal_caps {
    bool background_colour_erase = false;  // bce: erasing fills in the current background
    bool erase_characters = false;         // ech: ESC [ n X blanks n cells in place
    bool repeat_character = false;         // rep: ESC [ n b repeats the last glyph
    bool alternate_screen = false;         // smcup/rmcup: a second screen to draw on
};

// Looks up the entry for the terminal type term (nullptr or "" gives none).
terminal_caps read_terminal_caps(const char* term);

}  // namespace platform
