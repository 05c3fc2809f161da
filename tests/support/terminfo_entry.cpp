/*
 * Builds compiled terminfo entries in memory from a plain description, stores them in the layout
 * of a terminfo directory and sets the variables that steer the lookup. compile_terminfo appends
 * part after part and notes where each starts, so a test can overwrite chosen bytes with put_16
 * before write_terminfo stores the entry. The scratch directory and the variables are undone by
 * their destructors. describe turns capabilities into one line of text to compare.
 */
#include "tests/support/terminfo_entry.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace test_support {

namespace {

// Low byte first, higher bits dropped: 80 becomes 50 00 in hex, and -1 becomes FF FF, the format's
// mark for an absent capability.
void add_16(std::string& out, int value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

// A wide number is its low half and then its high half, so 80 becomes 50 00 00 00.
void add_number(std::string& out, int value, bool wide) {
    add_16(out, value);
    if (wide) add_16(out, value >> 16);
}

// The format wants its 16-bit values at even offsets, so a zero byte fills the gap after parts of
// odd length.
void to_even(std::string& out) {
    if (out.size() % 2 != 0) out += '\0';
}

// The destructor of terminfo_variables pairs saved_[i] with VARIABLES[i], so both follow this
// order.
constexpr const char* VARIABLES[] = {"TERMINFO", "HOME", "TERMINFO_DIRS"};

// nullopt removes the variable, which is not the same as setting it to an empty value.
void set_variable(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

}  // namespace

terminfo_source xterm_like_source() {
    using namespace terminfo_index;
    terminfo_source s;
    s.names = "garv-xterm|an xterm-like entry made up by a test";
    s.flags = {1, BCE};
    // "\x1b" and "7" are separate literals because a hex escape takes in all the hex digits that
    // follow it; written together, the 7 would become part of the escape.
    s.strings = {{CUP, "\x1b[%i%p1%d;%p2%dH"}, {ECH, "\x1b[%p1%dX"},  {REP, "%p1%c\x1b[%p2%{1}%-%db"},
                 {SMCUP, "\x1b[?1049h"},        {RMCUP, "\x1b[?1049l"}, {SC, "\x1b" "7"},
                 {RC, "\x1b" "8"}};
    s.extended_flags = {"AX", "XT"};
    s.extended_strings = {{"E3", "\x1b[3J"}, {"Se", "\x1b[2 q"}, {"Ss", "\x1b[%p1%d q"}};
    return s;
}

terminfo_layout compile_terminfo(const terminfo_source& source) {
    terminfo_layout layout;
    std::string& out = layout.bytes;
    std::size_t flag_count = 0;
    // Capabilities are found by place, so the entry must hold all places up to the highest one
    // used. With BCE at 28 that is 29 flag bytes; with SC at 128, 129 string offsets.
    for (std::size_t f : source.flags) flag_count = std::max(flag_count, f + 1);
    std::size_t string_count = 0;
    for (const auto& s : source.strings) string_count = std::max(string_count, s.first + 1);
    std::string table;
    // Places that no string fills keep -1, meaning absent.
    std::vector<int> offsets(string_count, -1);
    // An offset counts from the start of the table. In the xterm-like entry CUP is 16 bytes and a
    // NUL, so ECH starts at 17. If a place is given twice, the later string's offset wins.
    for (const auto& s : source.strings) {
        offsets[s.first] = static_cast<int>(table.size());
        table += s.second;
        table += '\0';
    }

    // The header is six 16-bit values: magic, size of the names with their NUL, counts of flags,
    // numbers and string offsets, and size of the string table. Readers find the parts by these
    // alone, so they must match what is appended below.
    add_16(out, source.wide_numbers ? 01036 : 0432);
    add_16(out, static_cast<int>(source.names.size() + 1));
    add_16(out, static_cast<int>(flag_count));
    add_16(out, static_cast<int>(source.numbers.size()));
    add_16(out, static_cast<int>(string_count));
    add_16(out, static_cast<int>(table.size()));
    out += source.names;
    out += '\0';
    std::string flags(flag_count, '\0');
    for (std::size_t f : source.flags) flags[f] = 1;
    out += flags;
    to_even(out);
    for (int n : source.numbers) add_number(out, n, source.wide_numbers);
    // Numbers take 2 or 4 bytes, so the offsets start even without more padding.
    layout.string_offsets = out.size();
    for (int o : offsets) add_16(out, o);
    layout.string_table = out.size();
    out += table;
    layout.extended = out.size();
    // Here extended equals bytes.size(), and the other extended offsets stay 0.
    if (source.extended_flags.empty() && source.extended_strings.empty()) return layout;

    // The string table may end on an odd offset; the start is noted again after the padding.
    to_even(out);
    layout.extended = out.size();
    std::string values, names;
    std::vector<int> value_offsets, name_offsets;
    // Value offsets count from the start of the values, but name offsets from the start of the
    // names, not of the shared table. In the xterm-like entry the names start at 0, 3, 6, 9 and
    // 12.
    for (const auto& s : source.extended_strings) {
        value_offsets.push_back(static_cast<int>(values.size()));
        values += s.second;
        values += '\0';
    }
    // Names are matched to capabilities by position: flags first, then strings, in the order in
    // which their values are written.
    for (const auto& f : source.extended_flags) {
        name_offsets.push_back(static_cast<int>(names.size()));
        names += f;
        names += '\0';
    }
    for (const auto& s : source.extended_strings) {
        name_offsets.push_back(static_cast<int>(names.size()));
        names += s.first;
        names += '\0';
    }
    // The extended header holds the counts of flags, numbers (none here), strings and offsets,
    // then the table's size. Two flags and three strings make 3 value offsets and 5 name offsets,
    // so 8.
    add_16(out, static_cast<int>(source.extended_flags.size()));
    add_16(out, 0);
    add_16(out, static_cast<int>(source.extended_strings.size()));
    add_16(out, static_cast<int>(value_offsets.size() + name_offsets.size()));
    add_16(out, static_cast<int>(values.size() + names.size()));
    out += std::string(source.extended_flags.size(), '\1');
    to_even(out);
    layout.extended_string_offsets = out.size();
    for (int o : value_offsets) add_16(out, o);
    layout.extended_name_offsets = out.size();
    for (int o : name_offsets) add_16(out, o);
    layout.extended_table = out.size();
    out += values;
    out += names;
    return layout;
}

// Overwrites two bytes in place and does not grow the string, so offset + 1 must lie inside it.
void put_16(std::string& bytes, std::size_t offset, int value) {
    bytes[offset] = static_cast<char>(value & 0xFF);
    bytes[offset + 1] = static_cast<char>((value >> 8) & 0xFF);
}

// Only dir and its one-letter subdirectory are made, so dir's parent must exist. Either may be
// there already, and an older entry of that name is replaced.
void write_terminfo(const std::string& dir, const std::string& name, const std::string& bytes) {
    std::string leaf = dir + "/" + name.substr(0, 1);
    ::mkdir(dir.c_str(), 0755);
    ::mkdir(leaf.c_str(), 0755);
    std::ofstream(leaf + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
}

// mkdtemp writes the final name into pattern's own buffer, so path is taken from it only on
// success.
scratch_directory::scratch_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "garvisto-terminfo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
}

scratch_directory::~scratch_directory() {
    // With an error_code, a failed removal is not thrown out of the destructor.
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

terminfo_variables::terminfo_variables(const std::optional<std::string>& own, const std::optional<std::string>& home,
                                       const std::optional<std::string>& dirs) {
    // All the old values are copied before the first change, because setenv may invalidate the
    // pointers that getenv returned.
    for (const char* name : VARIABLES) {
        const char* value = std::getenv(name);
        saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    set_variable("TERMINFO", own);
    set_variable("HOME", home);
    set_variable("TERMINFO_DIRS", dirs);
}

terminfo_variables::~terminfo_variables() {
    for (std::size_t i = 0; i < saved_.size(); ++i) set_variable(VARIABLES[i], saved_[i]);
}

// Gives for example: known cup bce reset "\E[2 q". ESC is spelled \E so that a failure message
// does not send the sequence to the terminal showing it.
std::string describe(const platform::terminal_caps& caps) {
    std::string out = caps.known ? "known" : "unknown";
    const std::pair<bool, const char*> words[] = {
        {caps.cursor_addressing, "cup"},       {caps.background_colour_erase, "bce"},
        {caps.erase_characters, "ech"},        {caps.repeat_character, "rep"},
        {caps.alternate_screen, "smcup/rmcup"}, {caps.saves_cursor, "sc/rc"},
        {caps.cursor_shape, "Ss"},
    };
    for (const auto& w : words)
        if (w.first) out += std::string(" ") + w.second;
    out += " reset \"";
    for (const char* p = caps.default_cursor_shape; *p != '\0'; ++p) out += *p == '\x1b' ? std::string("\\E") : std::string(1, *p);
    return out + "\"";
}

}  // namespace test_support
