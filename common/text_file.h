// Files in DOS text mode, the form the password file is kept in on every host:
// writing turns each byte 10 into 13 10; reading skips 13 and stops at 26.
#pragma once

struct text_file;

// The host's path separator.
char path_separator();

// Opens an existing regular file for reading. Gives nullptr when it cannot be
// opened, or is no regular file (a directory, a FIFO, a device).
text_file* open_text_file_for_reading(const char* path);

constexpr int TEXT_FILE_END = -1;    // end of file, or a byte 26
constexpr int TEXT_FILE_ERROR = -2;  // a read error; nothing more is delivered

// The next byte, or TEXT_FILE_END, or TEXT_FILE_ERROR.
int read_text_byte(text_file* file);

// Opens the file for writing, to replace it as a whole. Gives nullptr, with
// nothing written, when it cannot be written where it lies: no such directory,
// no right to create it, a file of that name that may not be written or is no
// regular file. The old file stays untouched until the new content is safely
// on disk; a new file is readable by its owner only.
text_file* open_text_file_for_writing(const char* path);

// Gives 0, or -1 once writing has failed.
int write_text_byte(text_file* file, unsigned char byte);

// Closes the file and frees the handle. For a file opened for writing this is
// where the new content goes to disk and takes the old one's place. Gives 0,
// or -1 when anything failed; the old file is then exactly as it was.
int close_text_file(text_file* file);
