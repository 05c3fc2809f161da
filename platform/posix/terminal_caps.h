// What the terminal can do beyond the common core of ECMA-48, as its terminfo
// entry says. Where TERM is unset or unknown, or its entry cannot be read
// whole, nothing beyond the core is assumed.
#pragma once

#include <cstddef>

namespace platform {

struct terminal_caps {
    bool known = false;                    // TERM names an entry that was read
    bool cursor_addressing = false;        // cup: the cursor can be placed anywhere
    bool background_colour_erase = false;  // bce: erasing fills in the current background
    bool erase_characters = false;         // ech: ESC [ n X blanks n cells in place
    bool repeat_character = false;         // rep: ESC [ n b repeats the last glyph
    bool alternate_screen = false;         // smcup/rmcup: a second screen to draw on
    bool saves_cursor = false;              // sc/rc are ESC 7 and ESC 8: the cursor and colours kept
    bool cursor_shape = false;             // Ss is ESC [ n SP q: the cursor's shape can be set
    // What gives the cursor the terminal's own shape back: the entry's Se
    // where it is ESC [ n SP q, else ESC [ 0 SP q; "" where the shape is
    // never set. Nothing else of the entry is ever sent to the terminal.
    char default_cursor_shape[16] = "";
};

// Looks up the entry for the terminal type term (nullptr or "" gives none)
// where the terminfo library looks: $TERMINFO, ~/.terminfo, each directory of
// $TERMINFO_DIRS (an empty one is /usr/share/terminfo), then /etc/terminfo,
// /lib/terminfo and /usr/share/terminfo; in each the file named term under
// its first letter, else under that letter's two hex digits. A file that
// cannot be read whole as an entry is passed over.
terminal_caps read_terminal_caps(const char* term);

// The longest entry file read; a longer one is not an entry.
constexpr std::size_t MAX_TERMINFO_ENTRY = 32768;

// The capabilities in the bytes of a compiled terminfo entry, in either
// format (16-bit numbers, magic 0432, or 32-bit ones, magic 01036), with its
// extended capabilities. Every count and offset is checked against the
// bytes: where they are not a whole, well-formed entry, none (known false).
terminal_caps parse_terminfo_entry(const unsigned char* bytes, std::size_t size);

// Whether term can name an entry's file without leaving the directories it
// is looked for in: not empty, no '/', no leading '.', at most 255 bytes.
bool terminal_name_usable(const char* term);

// What a multiplexer does not do, whatever TERM its window was given: GNU
// screen (its session named in STY, given here as screen_session) repeats no
// glyph and, unless told otherwise, erases in its default colours.
void allow_for_multiplexer(terminal_caps& caps, const char* screen_session);

// Whether the locale the environment names (LC_ALL, else LC_CTYPE, else LANG,
// as the C library takes them) has the UTF-8 codeset: "C.UTF-8", "de_DE.utf8".
// Read from the name alone, the locale's files are never loaded: they would
// cost the lock a tenth of its memory for this one answer.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang);

}  // namespace platform
