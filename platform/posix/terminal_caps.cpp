#include "platform/posix/terminal_caps.h"

#include <cctype>
#include <cstring>
#include <string>

#ifdef GARV_TINFO_SONAME
#include <dlfcn.h>
#endif

namespace platform {

#ifdef GARV_TINFO_SONAME
namespace {

// The terminfo library is loaded only for the moment it takes to read one
// entry, then unloaded: kept mapped, it would hold about 200 kB of the
// lock's memory for as long as the lock runs, for nothing.
struct terminfo_library {
    void* handle = nullptr;
    int (*setupterm)(const char*, int, int*) = nullptr;
    int (*tigetflag)(const char*) = nullptr;
    char* (*tigetstr)(const char*) = nullptr;
    int (*del_curterm)(void*) = nullptr;
    void** cur_term = nullptr;

    terminfo_library() {
        handle = ::dlopen(GARV_TINFO_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        setupterm = reinterpret_cast<int (*)(const char*, int, int*)>(::dlsym(handle, "setupterm"));
        tigetflag = reinterpret_cast<int (*)(const char*)>(::dlsym(handle, "tigetflag"));
        tigetstr = reinterpret_cast<char* (*)(const char*)>(::dlsym(handle, "tigetstr"));
        del_curterm = reinterpret_cast<int (*)(void*)>(::dlsym(handle, "del_curterm"));
        cur_term = static_cast<void**>(::dlsym(handle, "cur_term"));
    }
    ~terminfo_library() {
#ifndef __SANITIZE_ADDRESS__
        if (handle != nullptr) ::dlclose(handle);
#endif
        // Under the leak checker the library stays: its caches, which only its
        // own data points to, are then seen as its own and not as leaks.
    }
    bool usable() const {
        return setupterm != nullptr && tigetflag != nullptr && tigetstr != nullptr && del_curterm != nullptr &&
               cur_term != nullptr;
    }

    // The value of a string capability, or nullptr where the entry has none.
    const char* string(const char* name) const {
        const char* value = tigetstr(name);
        if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return nullptr;
        return value;
    }
    bool has_string(const char* name) const {
        const char* value = string(name);
        return value != nullptr && *value != '\0';
    }
    bool string_is(const char* name, const char* want) const {
        const char* value = string(name);
        return value != nullptr && std::strcmp(value, want) == 0;
    }
};

}  // namespace

terminal_caps read_terminal_caps(const char* term) {
    terminal_caps caps;
    if (term == nullptr || *term == '\0') return caps;
    terminfo_library tinfo;
    if (!tinfo.usable()) return caps;
    int error = 0;
    // The file descriptor only serves the library's size query; -1 leaves the
    // terminal alone. 0 is the library's OK.
    if (tinfo.setupterm(term, -1, &error) != 0) return caps;
    caps.known = true;
    caps.cursor_addressing = tinfo.has_string("cup");
    caps.background_colour_erase = tinfo.tigetflag("bce") > 0;
    caps.erase_characters = tinfo.has_string("ech");
    caps.repeat_character = tinfo.has_string("rep");
    caps.alternate_screen = tinfo.has_string("smcup") && tinfo.has_string("rmcup");
    caps.saves_cursor = tinfo.string_is("sc", "\x1b" "7") && tinfo.string_is("rc", "\x1b" "8");
    // The shape is set only in the one form every terminal that takes it
    // knows; its reset is the entry's own where that fits, else shape 0, which
    // terminals take as their default.
    caps.cursor_shape = tinfo.string_is("Ss", "\x1b[%p1%d q");
    if (caps.cursor_shape) {
        const char* reset = tinfo.string("Se");
        if (reset == nullptr || *reset == '\0' || std::strlen(reset) >= sizeof caps.default_cursor_shape)
            reset = "\x1b[0 q";
        std::memcpy(caps.default_cursor_shape, reset, std::strlen(reset) + 1);
    }
    // What the entry took is given back before the library goes.
    tinfo.del_curterm(*tinfo.cur_term);
    return caps;
}
#else
terminal_caps read_terminal_caps(const char*) { return terminal_caps{}; }
#endif

void allow_for_multiplexer(terminal_caps& caps, const char* screen_session) {
    if (screen_session == nullptr || *screen_session == '\0') return;
    caps.repeat_character = false;
    caps.background_colour_erase = false;
}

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
