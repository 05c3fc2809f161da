// Reading the password file at start.
#pragma once

#include <cstdint>

// Gives the decoded password, zero-terminated, in the lock's password buffer.
// Does not return when there is no directory argument or no password to be
// had from the file there: the usage screen is shown and the program ends.
const char* load_password(int16_t argument_count, const char* first_argument);
