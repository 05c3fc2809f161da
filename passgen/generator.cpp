// The password generator: banner and notes, the password typed twice without
// echo until both entries agree, the directory, and the password file.
#include "generator.h"

#include <cstring>

#include "common/console.h"
#include "common/password_file.h"
#include "garvpass.h"
#include "write_password_file.h"

namespace {

const char* const BANNER = "\nGARVISTO Password Generator %s %s\n%s %s\n\n";
const char* const VERSION_TEXT = "Version 2.0 alfa.";
const char* const COMPILED_TEXT = "Compiled on January 11, 1992.";
const char* const MAKER_TEXT = "(c) 1992 GARVISTO Works.";
const char* const RIGHTS_TEXT = "All rights reserved.";
const char* const LENGTH_NOTE = "Please enter a password up to 15 characters long.";
const char* const ECHO_NOTE = "NOTE: Password is not echoed. Password is case-sensitive.";
const char* const FIRST_PROMPT = "\nPassword: ";
const char* const SECOND_PROMPT = "\nRe-enter: ";
const char* const MISMATCH_TEXT = "\nPassword mis-match. Please Retry.";
const char* const DIRECTORY_QUESTION = "\n\nEnter DRIVE & PATH ONLY, of '%s'.\n";
const char* const DIRECTORY_PROMPT = "Path: ";
// The full path comes in two parts: when it is too long to be formed, it is
// named as the directory line and what joining would put behind it.
const char* const CANNOT_WRITE = "Cannot Write File \"%s%s\".\n";

constexpr unsigned char KEY_ENTER = 13;
constexpr unsigned char KEY_BACKSPACE = 8;

constexpr int STATUS_WRITTEN = 0;
constexpr int STATUS_NOT_WRITTEN = 1;
constexpr int STATUS_WRITE_FAILED = 255;

char first_entry[MAX_PASSWORD_LEN + 1];
char second_entry[MAX_PASSWORD_LEN + 1];

}  // namespace

void print_banner() { write_output(BANNER, VERSION_TEXT, COMPILED_TEXT, MAKER_TEXT, RIGHTS_TEXT); }

void print_notes() {
    write_output_line(LENGTH_NOTE);
    write_output_line(ECHO_NOTE);
}

char* read_generator_entry(char* buffer) {
    std::memset(buffer, 0, MAX_PASSWORD_LEN);
    std::size_t stored_count = 0;
    for (;;) {
        unsigned char key = read_key();
        if (key == KEY_ENTER) break;
        // The count is looked at only after a key is read, so a full entry
        // ends with one more key, and that key is dropped.
        if (stored_count == MAX_PASSWORD_LEN) break;
        if (key == KEY_BACKSPACE) {
            // The byte stays where it was; the terminating zero cuts it off.
            if (stored_count > 0) --stored_count;
        } else {
            buffer[stored_count++] = static_cast<char>(key);
        }
    }
    buffer[stored_count] = '\0';
    return buffer;
}

int garvpass_main() {
    char path[PATH_BUFFER_SIZE];

    print_banner();
    print_notes();
    for (;;) {
        write_output("%s", FIRST_PROMPT);
        read_generator_entry(first_entry);
        write_output("%s", SECOND_PROMPT);
        read_generator_entry(second_entry);
        if (std::strcmp(first_entry, second_entry) == 0) break;
        write_output_line(MISMATCH_TEXT);
    }

    write_output(DIRECTORY_QUESTION, PASSWORD_FILE_NAME);
    write_output("%s", DIRECTORY_PROMPT);
    const char* directory = read_input_line();
    if (directory == nullptr) {
        // No answer will come: end on a fresh line, with nothing written.
        write_output_line("");
        return STATUS_NOT_WRITTEN;
    }

    // A path too long for the buffer is never cut short: it is a file that
    // cannot be opened.
    if (!join_password_path(directory, path)) {
        write_output(CANNOT_WRITE, directory, password_path_tail(directory));
        return STATUS_NOT_WRITTEN;
    }
    int result = write_password_file(path, first_entry);
    if (result == PASSWORD_FILE_NOT_OPENED) {
        write_output(CANNOT_WRITE, path, "");
        return STATUS_NOT_WRITTEN;
    }
    return result == 0 ? STATUS_WRITTEN : STATUS_WRITE_FAILED;
}
