#include "load_password.h"

#include <cstring>

#include "common/password_file.h"
#include "common/text_file.h"
#include "driver.h"

namespace {

char password_buffer[MAX_PASSWORD_LEN + 1];

[[noreturn]] void no_password() {
    std::memset(password_buffer, 0, sizeof password_buffer);
    show_usage();
    restore_and_exit(false);
}

}  // namespace

const char* load_password(int16_t argument_count, const char* first_argument) {
    std::memset(password_buffer, 0, MAX_PASSWORD_LEN);
    if (argument_count < 2) no_password();

    // A path too long for the buffer is never cut short to some other file.
    char path[PATH_BUFFER_SIZE];
    if (!join_password_path(first_argument, path)) no_password();
    text_file* file = open_text_file_for_reading(path);
    if (file == nullptr) no_password();

    std::size_t stored = 0;
    for (;;) {
        int byte = read_text_byte(file);
        if (byte == TEXT_FILE_END) break;
        // A failed read must not leave a shorter password that opens the lock,
        // and a longer file than the generator writes is no password file.
        if (byte == TEXT_FILE_ERROR || stored == MAX_PASSWORD_LEN) {
            close_text_file(file);
            no_password();
        }
        password_buffer[stored++] = static_cast<char>(substitute_byte(static_cast<unsigned char>(byte)));
    }
    password_buffer[stored] = '\0';
    close_text_file(file);
    return password_buffer;
}
