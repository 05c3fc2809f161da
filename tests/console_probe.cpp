// A tiny program over the terminal console, for tests of the console itself.
// It logs what it sees to the file named by its second argument.
//   screen LOG   takes the terminal; logs each key read and each break; 'q' ends with 0
//   unread LOG   takes the terminal and asks for keys without ever reading them
//   plain LOG    reads three keys unechoed, then one line, as the generator does
#include <cstdio>
#include <cstring>

#include "common/console.h"

namespace {

FILE* log_file = nullptr;

void note(const char* what, int value) {
    std::fprintf(log_file, "%s %d\n", what, value);
    std::fflush(log_file);
}

int breaks = 0;
int16_t on_break_seen() {
    note("break", ++breaks);
    place_cursor(3, 21);
    write_text("BREAK");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    log_file = std::fopen(argv[2], "w");
    if (log_file == nullptr) return 2;
    if (std::strcmp(argv[1], "plain") == 0) {
        for (int i = 0; i < 3; ++i) note("key", read_key());
        write_output("Path: ");
        const char* line = read_input_line();
        std::fprintf(log_file, "line %s\n", line ? line : "(none)");
        std::fflush(log_file);
        end_program(0);
    }
    set_break_hook(on_break_seen);
    set_text_attribute(15);
    clear_screen();
    place_cursor(3, 3);
    write_text("Ready:");
    note("ready", 0);
    bool reading = std::strcmp(argv[1], "screen") == 0;
    for (;;) {
        while (!key_waiting()) place_cursor(10, 3);
        if (!reading) continue;
        unsigned char k = read_key();
        note("key", k);
        if (k == 'q') {
            set_text_mode(3);
            clear_screen();
            set_break_hook(nullptr);
            end_program(0);
        }
    }
}
