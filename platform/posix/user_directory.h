// The user's ~/.garvisto, for the programs that pick it themselves (garvlogin,
// garvhold, garvconsole): it is used only when no one but its owner and root
// can have put or changed what it holds, as ssh takes a user's own files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace platform::posix {

// Whether path, and every directory above it up to the root, belongs to uid
// or to root and can be written by no one else. A directory that others can
// write but only with the sticky bit (/tmp) may lie above: no one else can
// take away or rename what is in it, and what is in it is checked. Parts
// of path that do not exist are not looked at; what exists of it is. Gives
// "" when it may be used, else why not, naming the path that fails
// ("/home/ann/.garvisto can be written by others than its owner (mode 0777)").
std::string unsafe_because(const std::string& path, uid_t uid);

// The same for the password directory a user's files are in (home/.garvisto)
// and its password file; the directory itself is never one that others may
// write, not even with the sticky bit.
std::string password_directory_unsafe_because(const std::string& directory, uid_t uid);

// The same for a file the program has open (opened: its fstat), by the
// path it was opened by: the open file itself must belong to uid or root and
// be writable by no one else, whatever the path now leads to, and the path
// as unsafe_because says.
std::string opened_file_unsafe_because(const std::string& path, const struct stat& opened, uid_t uid);

}  // namespace platform::posix
