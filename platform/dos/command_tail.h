// The command line of a DOS program: the tail DOS keeps at PSP:80h, a
// length byte and up to 127 bytes ended by a 13, split into words at runs of
// blanks and tabs.
#pragma once

namespace platform::dos {

constexpr int COMMAND_TAIL_SIZE = 128;
constexpr int MAX_ARGUMENTS = COMMAND_TAIL_SIZE / 2 + 1;

// Splits the tail in place: its blanks and tabs become NULs, and argv gets
// the program's name first, then a pointer to each word, then nullptr (argv
// has room for MAX_ARGUMENTS + 1). length is what DOS said, and the tail ends
// at a 13 all the same; text holds COMMAND_TAIL_SIZE bytes. Gives argc.
int split_command_tail(char* text, int length, char* program_name, char** argv);

}  // namespace platform::dos
