// The generator's dialogue, routine by routine.
#pragma once

// The banner: name, version, date and the maker's notice, in one output.
void print_banner();
// The two notes on the password's length, echo and letter case.
void print_notes();

// Reads one hidden entry into buffer (MAX_PASSWORD_LEN + 1 bytes) and gives
// the buffer. Nothing is echoed. Enter ends it; Backspace takes back the last
// byte; every other key is stored as read, an extended key as 0 and its scan
// code. A full entry ends with the next key, which is dropped.
char* read_generator_entry(char* buffer);
