#include "terminal_caps.h"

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
    // The entry is read once; what it took is given back at once.
    del_curterm(cur_term);
    return caps;
}
#else
terminal_caps read_terminal_caps(const char*) { return terminal_caps{}; }
#endif

}  // namespace platform
