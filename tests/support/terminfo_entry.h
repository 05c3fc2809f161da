// Compiled terminfo entries made up by the tests, laid out as the terminfo
// compiler lays them out, so that a test can damage one part of a whole entry.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/terminal_caps.h"

namespace test_support {

// Places in the standard order of the capabilities (checked against the
// terminfo library's own lists where the tests have it).
namespace terminfo_index {
constexpr std::size_t GN = 6, HC = 7, BCE = 28;
constexpr std::size_t CUP = 10, SMCUP = 28, ECH = 37, RMCUP = 40, REP = 121, RC = 126, SC = 128;
}  // namespace terminfo_index

struct terminfo_source {
    bool wide_numbers = false;  // numbers of 32 bits (magic 01036), else of 16 (0432)
    std::string names = "garv-test|an entry made up by a test";
    std::vector<std::size_t> flags;                             // standard flags set, by place
    std::vector<int> numbers = {80, 8, 25};                     // cols, it, lines
    std::vector<std::pair<std::size_t, std::string>> strings;  // standard strings, by place
    std::vector<std::string> extended_flags;                    // extended flags set, by name
    std::vector<std::pair<std::string, std::string>> extended_strings;  // name, value
};

// An xterm-like entry: every capability the programs read, Ss and Se among
// the extended ones.
terminfo_source xterm_like_source();

// The bytes of a compiled entry and where each part starts.
struct terminfo_layout {
    std::string bytes;
    std::size_t string_offsets = 0;           // the standard strings' offsets
    std::size_t string_table = 0;             // their table
    std::size_t extended = 0;                 // the extended part's header; bytes.size() where none
    std::size_t extended_string_offsets = 0;  // the extended strings' offsets
    std::size_t extended_name_offsets = 0;    // the offsets of all extended names
    std::size_t extended_table = 0;           // values, then names
};

terminfo_layout compile_terminfo(const terminfo_source& source);

// A little-endian 16-bit value put at offset.
void put_16(std::string& bytes, std::size_t offset, int value);

// Writes bytes as dir/<first letter of name>/name.
void write_terminfo(const std::string& dir, const std::string& name, const std::string& bytes);

// A directory of the test's own, removed with all it holds at the end
// (path empty where none could be made).
struct scratch_directory {
    std::string path;
    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
};

// TERMINFO, HOME and TERMINFO_DIRS as a test sets them (nullopt: unset),
// put back as they were at its end.
class terminfo_variables {
public:
    terminfo_variables(const std::optional<std::string>& own, const std::optional<std::string>& home,
                       const std::optional<std::string>& dirs);
    ~terminfo_variables();
    terminfo_variables(const terminfo_variables&) = delete;
    terminfo_variables& operator=(const terminfo_variables&) = delete;

private:
    std::vector<std::optional<std::string>> saved_;
};

// The capabilities, one word each, for comparisons and failure messages.
std::string describe(const platform::terminal_caps& caps);

}  // namespace test_support
