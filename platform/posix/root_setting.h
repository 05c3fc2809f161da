// Settings the administrator keeps in /etc/garvisto/: a file is used only
// when no one but root can have written it, nor the directory it is in, and
// it is a regular file of its own, not a link.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace platform::posix {

// A file's contents, up to limit bytes and one more (so that a longer one
// shows), opened without waiting on a FIFO and only when it is a regular
// file; follow: whether a link is followed. errno tells why not: EINVAL for
// a file that is not regular.
bool read_regular_file(const char* path, std::size_t limit, std::string* text, struct stat* st, bool follow);

// What a setting holds.
struct root_setting {
    enum state { ABSENT, UNUSABLE, READ } how = ABSENT;
    std::string text;  // READ: the file's contents
    std::string why;   // UNUSABLE: why it is not used, naming the file
};

// Reads path, which lies in directory, as a setting of root's; one longer
// than limit bytes is not used.
root_setting read_root_setting(const char* path, const char* directory, std::size_t limit = 1 << 16);

// The lines of a setting that say something: blanks and tabs at either end
// taken off, empty lines and those beginning with # left out.
template <typename F>
void for_each_setting_line(const std::string& text, F each) {
    std::string::size_type at = 0;
    while (at < text.size()) {
        std::string::size_type end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        std::string::size_type first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        std::string::size_type last = line.find_last_not_of(" \t\r");
        if (!each(line.substr(first, last - first + 1))) return;
    }
}

}  // namespace platform::posix
