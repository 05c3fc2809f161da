#include "password_file.h"

#include <cstring>

#include "text_file.h"

namespace {

bool needs_separator(const char* directory, char separator) {
    std::size_t length = std::strlen(directory);
    return length > 0 && directory[length - 1] != separator;
}

}  // namespace

const char* password_path_tail_with(const char* directory, char separator) {
    if (!needs_separator(directory, separator)) return PASSWORD_FILE_NAME;
    // One static text per separator, so a tail already given out stays as it
    // was when another separator is asked for; the name is fixed.
    static char with_separator[256][1 + 12 + 1];
    char* text = with_separator[static_cast<unsigned char>(separator)];
    text[0] = separator;
    std::memcpy(text + 1, PASSWORD_FILE_NAME, std::strlen(PASSWORD_FILE_NAME) + 1);
    return text;
}

const char* password_path_tail(const char* directory) {
    return password_path_tail_with(directory, path_separator());
}

bool join_password_path_with(const char* directory, char separator, char* path) {
    std::size_t length = std::strlen(directory);
    std::size_t joined = length + (needs_separator(directory, separator) ? 1 : 0) +
                         std::strlen(PASSWORD_FILE_NAME);
    if (joined > PATH_BUFFER_SIZE - 1) {
        path[0] = '\0';
        return false;
    }
    std::memcpy(path, directory, length);
    if (needs_separator(directory, separator)) path[length++] = separator;
    std::memcpy(path + length, PASSWORD_FILE_NAME, std::strlen(PASSWORD_FILE_NAME) + 1);
    return true;
}

bool join_password_path(const char* directory, char* path) {
    return join_password_path_with(directory, path_separator(), path);
}

unsigned char substitute_byte(unsigned char byte) {
    // A mask for most bytes. The four pairs it would make with 0, 8, 13 and 26
    // are paired afresh, so that 13 and 26 are only ever the image of 8 and 0,
    // which no password holds.
    switch (byte) {
        case 8: return 13;
        case 13: return 8;
        case 0: return 26;
        case 26: return 0;
        case 82: return 90;
        case 90: return 82;
        case 64: return 87;
        case 87: return 64;
        default: return static_cast<unsigned char>(byte ^ 0x5A);
    }
}
