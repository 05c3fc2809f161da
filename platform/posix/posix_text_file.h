// What the POSIX text files tell the host beyond the common contract.
#pragma once

#include <string>

namespace platform::posix {

// Why the file last opened for reading gave no whole content, as
// "PATH: REASON" (the path's control characters made visible): it could not
// be opened, was no regular file, failed to read, or held more than its
// reader took. "" when it was read whole, or when none was opened.
std::string why_last_read_failed();

}  // namespace platform::posix
