// The password file: its one name, how its path is formed, and the byte
// substitution that scrambles the password on disk.
#pragma once

#include <cstddef>

constexpr const char* PASSWORD_FILE_NAME = "GARVISTO.VRD";
// Room for a joined path of at most 255 characters and its terminating zero.
constexpr std::size_t PATH_BUFFER_SIZE = 256;
constexpr std::size_t MAX_PASSWORD_LEN = 15;

// Joins the directory text, used unchanged, and the file name into path (a
// buffer of PATH_BUFFER_SIZE bytes). A separator goes in between unless the
// directory already ends in one; an empty directory gives the file name alone,
// in the current directory. Gives false, with path empty, when the joined path
// would pass 255 characters: it is never cut short.
bool join_password_path(const char* directory, char* path);

// The same rule with the separator given, so that it holds for '\' as for '/'.
bool join_password_path_with(const char* directory, char separator, char* path);

// What joining puts behind the directory text: a separator when one is needed,
// then the file name. For telling the user which path was meant when it was
// too long to form.
const char* password_path_tail(const char* directory);
const char* password_path_tail_with(const char* directory, char separator);

// The fixed substitution of one byte for another that scrambles the password
// on disk. It is its own inverse, and no byte that a password can hold (1 to
// 255 but 8 and 13) becomes 13 or 26, which text-mode reading would drop.
unsigned char substitute_byte(unsigned char byte);
