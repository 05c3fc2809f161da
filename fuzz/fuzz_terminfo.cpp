// The terminfo entry reader fed any file. The input is the entry file's
// bytes; the reader must never read past them (the sanitizers watch), and
// what it gives must be what the programs can use as it stands: nothing at
// all for an entry it does not take, and only a plain cursor-shape reset,
// ESC [ at most three digits SP q, for the terminal.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "platform/posix/terminal_caps.h"

namespace {

bool plain_shape_reset(const char* s) {
    if (s[0] != '\x1b' || s[1] != '[') return false;
    const char* p = s + 2;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    return p - s <= 5 && std::strcmp(p, " q") == 0;
}

bool same(const platform::terminal_caps& a, const platform::terminal_caps& b) {
    return a.known == b.known && a.cursor_addressing == b.cursor_addressing &&
           a.background_colour_erase == b.background_colour_erase && a.erase_characters == b.erase_characters &&
           a.repeat_character == b.repeat_character && a.alternate_screen == b.alternate_screen &&
           a.saves_cursor == b.saves_cursor && a.cursor_shape == b.cursor_shape &&
           std::strcmp(a.default_cursor_shape, b.default_cursor_shape) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::terminal_caps caps = platform::parse_terminfo_entry(data, size);
    const char* reset = caps.default_cursor_shape;
    FUZZ_CHECK(std::memchr(reset, '\0', sizeof caps.default_cursor_shape) != nullptr);
    if (!caps.known)
        FUZZ_CHECK(same(caps, platform::terminal_caps{}));
    if (caps.cursor_shape)
        FUZZ_CHECK(plain_shape_reset(reset));
    else
        FUZZ_CHECK(*reset == '\0');
    // The bytes alone decide: read again, the same.
    FUZZ_CHECK(same(caps, platform::parse_terminfo_entry(data, size)));
    return 0;
}
