// What the generator's tests share: a scratch directory, a look at what lies
// in it, and a whole run of the generator over the virtual console.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/virtual/virtual_console.h"

namespace passgen_test {

// A fresh directory under /tmp, removed with everything in it.
class scratch_directory {
public:
    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

    const std::string& path() const { return path_; }
    std::string at(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Each entry under a directory, with its kind, mode and content, so that
// "nothing changed" and "no temporary file left" are one comparison.
std::map<std::string, std::string> snapshot(const std::string& directory);

std::optional<std::string> read_raw(const std::string& path);
void write_raw(const std::string& path, const std::string& content);

// A fresh console; keys typed for the hidden entries, then the directory line,
// or the end of standard input when there is none; then the whole dialogue.
// A run that returns gives its status too.
vcon::outcome run_garvpass(std::string_view keys, std::optional<std::string> directory_line);

// Everything the dialogue shows before the first prompt.
extern const std::string BANNER_AND_NOTES;
// The directory question and prompt, as they follow the agreed entries.
extern const std::string DIRECTORY_QUESTION;

}  // namespace passgen_test
