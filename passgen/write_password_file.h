// The generator's writer of the password file.
#pragma once

// What write_password_file gives when the file cannot be opened for writing;
// nothing was written then.
constexpr int PASSWORD_FILE_NOT_OPENED = -2;

// Writes the password, each byte scrambled by substitute_byte, as the whole
// content of the file at path. Gives PASSWORD_FILE_NOT_OPENED, or the result
// of closing: 0 when the file was written and closed, -1 when writing or
// closing failed, and the old file is then kept as it was.
int write_password_file(const char* path, const char* password);
