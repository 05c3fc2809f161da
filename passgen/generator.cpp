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
// The full path comes in two parts: when it cannot be formed, it is named as
// the directory line and what joining would put behind it.
const char* const CANNOT_WRITE_START = "Cannot Write File \"";
const char* const CANNOT_WRITE_END = "%s\".\n";

constexpr unsigned char KEY_ENTER = 13;
constexpr unsigned char KEY_BACKSPACE = 8;

constexpr int STATUS_WRITTEN = 0;
constexpr int STATUS_NOT_WRITTEN = 1;
constexpr int STATUS_WRITE_FAILED = 255;

char first_entry[MAX_PASSWORD_LEN + 1];
char second_entry[MAX_PASSWORD_LEN + 1];

// The directory line that "Cannot Write File" was reported for.
const char* unwritable_directory = nullptr;

// Writes the text with each control byte in a visible form, ^ and a letter
// (^[ for Escape, ^G for the bell, ^@ for NUL, ^? for 127), so that a line
// typed with them cannot drive the terminal when it is shown back.
void write_visibly(const char* text, std::size_t length) {
    char chunk[64];
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (used + 3 > sizeof chunk) {
            chunk[used] = '\0';
            write_output("%s", chunk);
            used = 0;
        }
        unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 32 || byte == 127) {
            chunk[used++] = '^';
            chunk[used++] = static_cast<char>(byte == 127 ? '?' : byte + 64);
        } else {
            chunk[used++] = static_cast<char>(byte);
        }
    }
    chunk[used] = '\0';
    write_output("%s", chunk);
}

// "Cannot Write File" for the directory line of the given length, NUL bytes
// and all; what joining puts behind it follows its last part.
void report_cannot_write(const char* directory, std::size_t length) {
    unwritable_directory = directory;
    const char* last_part = directory;
    for (std::size_t i = 0; i < length; ++i)
        if (directory[i] == '\0') last_part = directory + i + 1;
    write_output("%s", CANNOT_WRITE_START);
    write_visibly(directory, length);
    write_output(CANNOT_WRITE_END, password_path_tail(last_part));
}

}  // namespace

const char* cannot_write_directory() { return unwritable_directory; }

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
    // cannot be opened. Nor is a line holding a NUL: cut there, it would name
    // another directory.
    std::size_t length = input_line_length();
    if (std::strlen(directory) != length || !join_password_path(directory, path)) {
        report_cannot_write(directory, length);
        return STATUS_NOT_WRITTEN;
    }
    int result = write_password_file(path, first_entry);
    if (result == PASSWORD_FILE_NOT_OPENED) {
        report_cannot_write(directory, length);
        return STATUS_NOT_WRITTEN;
    }
    return result == 0 ? STATUS_WRITTEN : STATUS_WRITE_FAILED;
}
