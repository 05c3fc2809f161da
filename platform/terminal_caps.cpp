#include "terminal_caps.h"

#include <cctype>
#include <cstring>
#include <string>

#ifdef GARV_HAVE_TINFO
#include <curses.h>
#include <term.h>
#endif

namespace platform {

#ifdef GARV_HAVE_TINFO
namespace {

bool has_string(const char* name) {
    const char* value = tigetstr(name);
    return value != nullptr && value != reinterpret_cast<const char*>(-1) && *value != '\0';
}

bool string_is(const char* name, const char* want) {
    const char* value = tigetstr(name);
    return value != nullptr && value != reinterpret_cast<const char*>(-1) && std::strcmp(value, want) == 0;
}

}  // namespace

terminal_caps read_terminal_caps(const char* term) {
    terminal_caps caps;
    if (term == nullptr || *term == '\0') return caps;
    int error = 0;
    // The file descriptor only serves the library's size query; -1 leaves the
    // terminal alone.
    if (setupterm(term, -1, &error) != OK) return caps;
    caps.background_colour_erase = tigetflag("bce") > 0;
    caps.erase_characters = has_string("ech");
    caps.repeat_character = has_string("rep");
    caps.alternate_screen = has_string("smcup") && has_string("rmcup");
    caps.saves_cursor = string_is("sc", "\x1b" "7") && string_is("rc", "\x1b" "8");
    // The entry is read once; what it took is given back at once.
    del_curterm(cur_term);
    return caps;
}
#else
terminal_caps read_terminal_caps(const char*) { return terminal_caps{}; }
#endif

bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang) {
    const char* name = nullptr;
    for (const char* candidate : {lc_all, lc_ctype, lang})
        if (candidate != nullptr && *candidate != '\0') {
            name = candidate;
            break;
        }
    if (name == nullptr) return false;
    const char* codeset = std::strchr(name, '.');
    if (codeset == nullptr) return false;
    // The codeset's letters and digits alone, as the C library compares them.
    std::string letters;
    for (const char* p = codeset + 1; *p != '\0' && *p != '@'; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) letters += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return letters == "utf8";
}

}  // namespace platform
