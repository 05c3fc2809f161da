/*
 * Cuts the raw tail into argv without copying, so the word pointers last only as long as text
 * does.
 */
#include "platform/dos/command_tail.h"

namespace platform::dos {

int split_command_tail(char* text, int length, char* program_name, char** argv) {
    if (length < 0) length = 0;
    // Keeps index 127 free for the closing NUL.
    if (length > COMMAND_TAIL_SIZE - 1) length = COMMAND_TAIL_SIZE - 1;
    for (int i = 0; i < length; ++i)
        if (text[i] == '\r') length = i;
    text[length] = '\0';

    int argc = 0;
    argv[argc++] = program_name;
    bool in_word = false;
    for (int i = 0; i < length; ++i) {
        if (text[i] == ' ' || text[i] == '\t') {
            text[i] = '\0';
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            // At most 64 words fit in 127 bytes; with the name that makes 65, exactly
            // MAX_ARGUMENTS.
            if (argc < MAX_ARGUMENTS) argv[argc++] = text + i;
        }
    }
    argv[argc] = nullptr;
    return argc;
}

}  // namespace platform::dos
