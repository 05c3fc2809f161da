#include "platform/posix/terminal_caps.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

namespace {

// The entry is read by this program itself, every count and offset checked
// against the file's bytes: a damaged or hostile entry (TERMINFO is the
// user's to name, and survives su) then costs the lock its capabilities,
// never its memory. The terminfo library trusts its files further than that.

// The two formats of a compiled entry, told apart by their first two bytes:
// numbers of 16 bits, or of 32 bits.
constexpr int MAGIC_16_BIT_NUMBERS = 0432;
constexpr int MAGIC_32_BIT_NUMBERS = 01036;

// Where the capabilities read here stand in the standard order of flags and
// of strings.
constexpr std::size_t GENERIC_TYPE = 6;       // gn
constexpr std::size_t HARD_COPY = 7;          // hc
constexpr std::size_t BACK_COLOR_ERASE = 28;  // bce
constexpr std::size_t CURSOR_ADDRESS = 10;    // cup
constexpr std::size_t ENTER_CA_MODE = 28;     // smcup
constexpr std::size_t ERASE_CHARS = 37;       // ech
constexpr std::size_t EXIT_CA_MODE = 40;      // rmcup
constexpr std::size_t REPEAT_CHAR = 121;      // rep
constexpr std::size_t RESTORE_CURSOR = 126;   // rc
constexpr std::size_t SAVE_CURSOR = 128;      // sc

// The offsets of a string the entry has not: absent, or cancelled.
constexpr int ABSENT = -1;
constexpr int CANCELLED = -2;

constexpr std::size_t MAX_TERM_NAME = 255;  // the longest name of a file
constexpr const char* SYSTEM_DIRECTORY = "/usr/share/terminfo";

int little_endian_16(const unsigned char* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }

// Walks an entry's bytes front to back. Once a part is found missing, the
// walk has failed, and every later step fails too.
class entry_walk {
public:
    entry_walk(const unsigned char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
    bool ok() const { return ok_; }
    std::size_t left() const { return size_ - at_; }

    // The next count bytes; nullptr where the entry has fewer.
    const unsigned char* take(std::size_t count) {
        if (!ok_ || count > size_ - at_) {
            ok_ = false;
            return nullptr;
        }
        const unsigned char* p = bytes_ + at_;
        at_ += count;
        return p;
    }
    // A count of a header, which is never negative.
    std::size_t count() {
        const unsigned char* p = take(2);
        int value = p != nullptr ? little_endian_16(p) : -1;
        if (value < 0) ok_ = false;
        return ok_ ? static_cast<std::size_t>(value) : 0;
    }
    // What follows the names and the flags starts at an even byte.
    void to_even() {
        if (at_ % 2 != 0) take(1);
    }

private:
    const unsigned char* bytes_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// Strings of an entry: 16-bit offsets into a table of NUL-ended strings.
struct string_table {
    const unsigned char* offsets = nullptr;
    std::size_t count = 0;
    const unsigned char* table = nullptr;
    std::size_t table_size = 0;

    int offset(std::size_t i) const { return little_endian_16(offsets + 2 * i); }

    // Each offset says the string is absent or cancelled, or starts a string
    // that ends inside the table.
    bool well_formed() const {
        for (std::size_t i = 0; i < count; ++i) {
            int from = offset(i);
            if (from == ABSENT || from == CANCELLED) continue;
            if (from < 0 || static_cast<std::size_t>(from) >= table_size ||
                std::memchr(table + from, '\0', table_size - static_cast<std::size_t>(from)) == nullptr)
                return false;
        }
        return true;
    }
    // The string i, nullptr where the entry has none; only once well formed.
    const char* at(std::size_t i) const {
        if (i >= count) return nullptr;
        int from = offset(i);
        return from < 0 ? nullptr : reinterpret_cast<const char*>(table + from);
    }
};

bool has_string(const string_table& strings, std::size_t i) {
    const char* value = strings.at(i);
    return value != nullptr && *value != '\0';
}

bool string_is(const char* value, const char* want) { return value != nullptr && std::strcmp(value, want) == 0; }

// A cursor-shape reset fit to send: ESC [, at most three digits, SP q. The
// entry's Se is sent as it stands, so nothing else of it is taken.
bool plain_shape_reset(const char* value) {
    if (value == nullptr || value[0] != '\x1b' || value[1] != '[') return false;
    const char* p = value + 2;
    for (int digits = 0; digits < 3 && std::isdigit(static_cast<unsigned char>(*p)); ++digits) ++p;
    return std::strcmp(p, " q") == 0;
}

// Takes an entry apart: false where its bytes are not a whole, well-formed
// entry; otherwise caps holds what it says.
bool parse_entry(const unsigned char* bytes, std::size_t size, terminal_caps& caps) {
    if (bytes == nullptr) return false;
    entry_walk in(bytes, size);
    const unsigned char* magic = in.take(2);
    if (magic == nullptr) return false;
    std::size_t number_size = 0;
    if (little_endian_16(magic) == MAGIC_16_BIT_NUMBERS)
        number_size = 2;
    else if (little_endian_16(magic) == MAGIC_32_BIT_NUMBERS)
        number_size = 4;
    else
        return false;
    std::size_t name_size = in.count();
    std::size_t flag_count = in.count();
    std::size_t number_count = in.count();
    string_table standard;
    standard.count = in.count();
    standard.table_size = in.count();
    in.take(name_size);
    const unsigned char* flags = in.take(flag_count);
    in.to_even();
    in.take(number_count * number_size);
    standard.offsets = in.take(standard.count * 2);
    standard.table = in.take(standard.table_size);
    if (!in.ok() || !standard.well_formed()) return false;

    // The extended capabilities, where the entry goes on past its table
    // (a few stray bytes there are no section): their flags, numbers and
    // strings, then the names of all three, then one table of the strings'
    // values followed by the names.
    const char* shape = nullptr;
    const char* shape_reset = nullptr;
    if (in.left() > 0) in.to_even();
    if (in.ok() && in.left() >= 10) {
        std::size_t extended_flags = in.count();
        std::size_t extended_numbers = in.count();
        string_table extended;
        extended.count = in.count();
        in.count();  // how many strings the table holds, values and names
        extended.table_size = in.count();
        in.take(extended_flags);
        in.to_even();
        in.take(extended_numbers * number_size);
        extended.offsets = in.take(extended.count * 2);
        string_table names;
        names.count = extended_flags + extended_numbers + extended.count;
        names.offsets = in.take(names.count * 2);
        extended.table = in.take(extended.table_size);
        if (!in.ok() || !extended.well_formed()) return false;
        // The names' offsets count from the end of the values.
        std::size_t values_size = 0;
        for (std::size_t i = 0; i < extended.count; ++i)
            if (const char* value = extended.at(i)) values_size += std::strlen(value) + 1;
        if (values_size > extended.table_size) return false;
        names.table = extended.table + values_size;
        names.table_size = extended.table_size - values_size;
        if (!names.well_formed()) return false;
        // The first of each name counts, as the library takes them.
        bool shape_named = false, reset_named = false;
        for (std::size_t i = 0; i < extended.count; ++i) {
            const char* name = names.at(extended_flags + extended_numbers + i);
            if (!shape_named && string_is(name, "Ss")) {
                shape_named = true;
                shape = extended.at(i);
            } else if (!reset_named && string_is(name, "Se")) {
                reset_named = true;
                shape_reset = extended.at(i);
            }
        }
    }
    if (!in.ok()) return false;

    auto flag = [&](std::size_t i) { return i < flag_count && flags[i] == 1; };
    caps = terminal_caps{};
    // The library refuses a generic type and a printing terminal.
    if (flag(GENERIC_TYPE) || flag(HARD_COPY)) return true;
    caps.known = true;
    caps.cursor_addressing = has_string(standard, CURSOR_ADDRESS);
    caps.background_colour_erase = flag(BACK_COLOR_ERASE);
    caps.erase_characters = has_string(standard, ERASE_CHARS);
    caps.repeat_character = has_string(standard, REPEAT_CHAR);
    caps.alternate_screen = has_string(standard, ENTER_CA_MODE) && has_string(standard, EXIT_CA_MODE);
    caps.saves_cursor =
        string_is(standard.at(SAVE_CURSOR), "\x1b" "7") && string_is(standard.at(RESTORE_CURSOR), "\x1b" "8");
    // The shape is set only in the one form every terminal that takes it
    // knows; its reset is the entry's own where that is of the same form,
    // else shape 0, which terminals take as their default.
    caps.cursor_shape = string_is(shape, "\x1b[%p1%d q");
    if (caps.cursor_shape) {
        if (!plain_shape_reset(shape_reset)) shape_reset = "\x1b[0 q";
        std::memcpy(caps.default_cursor_shape, shape_reset, std::strlen(shape_reset) + 1);
    }
    return true;
}

// The bytes of the regular file at path, MAX_TERMINFO_ENTRY at most, into
// buffer (one byte more than that); -1 where there is no such file, it
// cannot be read, or it is longer.
long read_entry_file(const char* path, unsigned char* buffer) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    long total = -1;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::size_t got = 0;
        for (;;) {
            ssize_t n = ::read(fd, buffer + got, MAX_TERMINFO_ENTRY + 1 - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            got += static_cast<std::size_t>(n);
            if (n == 0 || got > MAX_TERMINFO_ENTRY) {
                if (got <= MAX_TERMINFO_ENTRY) total = static_cast<long>(got);
                break;
            }
        }
    }
    ::close(fd);
    return total;
}

// The entry for term in the directory named by the length bytes at dir,
// under its first letter or that letter's hex digits: true where one was
// found whole, and caps then holds what it says.
bool caps_from_directory(const char* dir, std::size_t length, const char* term, unsigned char* buffer,
                         terminal_caps& caps) {
    if (length == 0 || length >= PATH_MAX) return false;
    unsigned char first = static_cast<unsigned char>(term[0]);
    int dir_length = static_cast<int>(length);
    for (bool hex : {false, true}) {
        char path[PATH_MAX];
        int n = hex ? std::snprintf(path, sizeof path, "%.*s/%02x/%s", dir_length, dir, unsigned{first}, term)
                    : std::snprintf(path, sizeof path, "%.*s/%c/%s", dir_length, dir, first, term);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return false;
        long size = read_entry_file(path, buffer);
        if (size >= 0 && parse_entry(buffer, static_cast<std::size_t>(size), caps)) return true;
    }
    return false;
}

}  // namespace

bool terminal_name_usable(const char* term) {
    if (term == nullptr || term[0] == '\0' || term[0] == '.') return false;
    return ::strnlen(term, MAX_TERM_NAME + 1) <= MAX_TERM_NAME && std::strchr(term, '/') == nullptr;
}

terminal_caps parse_terminfo_entry(const unsigned char* bytes, std::size_t size) {
    terminal_caps caps;
    if (!parse_entry(bytes, size, caps)) return terminal_caps{};
    return caps;
}

terminal_caps read_terminal_caps(const char* term) {
    terminal_caps caps;
    if (!terminal_name_usable(term)) return caps;
    unsigned char buffer[MAX_TERMINFO_ENTRY + 1];
    auto found_in = [&](const char* dir, std::size_t length) {
        return caps_from_directory(dir, length, term, buffer, caps);
    };
    // The variables are taken as the library takes them: not in a program
    // run with more rights than its user's.
    const char* own = ::secure_getenv("TERMINFO");
    if (own != nullptr && found_in(own, std::strlen(own))) return caps;
    const char* home = ::secure_getenv("HOME");
    if (home != nullptr && *home != '\0') {
        char dir[PATH_MAX];
        int n = std::snprintf(dir, sizeof dir, "%s/.terminfo", home);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof dir && found_in(dir, static_cast<std::size_t>(n)))
            return caps;
    }
    if (const char* list = ::secure_getenv("TERMINFO_DIRS")) {
        for (const char* p = list;; ) {
            const char* end = ::strchrnul(p, ':');
            bool found = end == p ? found_in(SYSTEM_DIRECTORY, std::strlen(SYSTEM_DIRECTORY))
                                  : found_in(p, static_cast<std::size_t>(end - p));
            if (found) return caps;
            if (*end == '\0') break;
            p = end + 1;
        }
    }
    for (const char* dir : {"/etc/terminfo", "/lib/terminfo", SYSTEM_DIRECTORY})
        if (found_in(dir, std::strlen(dir))) return caps;
    return terminal_caps{};
}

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
