// Runs an installed garvisto on a terminal of its own and reads back, through
// a terminal emulator, what a user would see.
//
//   installed_lock_check usage GARVISTO
//       no argument: the usage screen, and status 1
//   installed_lock_check unlock GARVISTO DIRECTORY PASSWORD
//       the lock screen, the password typed, then a cleared screen and status 0
//
// Says what went wrong on standard error and gives 1; gives 0 when all held.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/pty_process.h"
#include "tests/support/vterm_screen.h"

namespace {

constexpr int WAIT_MS = 10000;

int failures = 0;

void expect(bool holds, const std::string& what) {
    if (holds) return;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
}

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

void show(const test_support::vterm_screen& screen) {
    std::fprintf(stderr, "The terminal shows:\n");
    for (int row = 1; row <= screen.rows(); ++row)
        std::fprintf(stderr, "%2d|%s\n", row, trimmed(screen.row_text(row)).c_str());
}

// Feeds the program's output to the screen until it ends; false when it does
// not end in time.
bool run_to_end(test_support::pty_process& program, test_support::vterm_screen& screen) {
    bool ended = program.wait_exit(WAIT_MS);
    screen.feed(program.read_some(50));
    return ended;
}

// Feeds output until the row holds the text at the column, or time runs out.
bool wait_for_text(test_support::pty_process& program, test_support::vterm_screen& screen, int column,
                   int row, const std::string& text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    for (;;) {
        // Cell by cell: a frame glyph takes more than one byte.
        std::string shown;
        for (int c = column; c < column + static_cast<int>(text.size()) && c <= screen.columns(); ++c)
            shown += screen.glyph(c, row);
        if (shown == text) return true;
        if (std::chrono::steady_clock::now() >= until || program.ended()) return false;
        screen.feed(program.read_some(50));
    }
}

int check_usage(const std::string& garvisto) {
    test_support::pty_process program({garvisto});
    test_support::vterm_screen screen(80, 25);
    bool ended = run_to_end(program, screen);
    expect(ended, "garvisto with no argument ends");
    if (!ended) {
        show(screen);
        return 1;
    }
    expect(program.exit_status() == 1,
           "exit status 1 after the usage screen, got " + std::to_string(program.exit_status()));
    const std::vector<std::string> lines = {
        "Usage: GARVISTO [drive:][path] [-mono]",
        "",
        "      [drive:][path] drive and path for GARVISTO.VRD",
        "      [-mono] for monochrome display",
    };
    for (int row = 1; row <= 25; ++row) {
        std::string want = row <= static_cast<int>(lines.size()) ? lines[row - 1] : "";
        expect(trimmed(screen.row_text(row)) == want, "row " + std::to_string(row) + " reads \"" + want + "\"");
    }
    expect(screen.cursor_visible(), "the cursor is visible again");
    if (failures > 0) show(screen);
    return failures > 0 ? 1 : 0;
}

int check_unlock(const std::string& garvisto, const std::string& directory, const std::string& password) {
    test_support::pty_process program({garvisto, directory});
    test_support::vterm_screen screen(80, 25);
    // The prompt is written after the rest of the lock screen.
    bool prompted = wait_for_text(program, screen, 3, 3, "Password:");
    expect(prompted, "the lock screen shows its prompt");
    if (!prompted) {
        show(screen);
        return 1;
    }
    expect(wait_for_text(program, screen, 34, 23, "BETA VERSION"), "the lock screen shows its banner");
    program.write(password + "\r");
    bool ended = run_to_end(program, screen);
    expect(ended, "garvisto ends after the right password");
    if (!ended) {
        show(screen);
        return 1;
    }
    expect(program.exit_status() == 0,
           "exit status 0 after the right password, got " + std::to_string(program.exit_status()));
    for (int row = 1; row <= 25; ++row)
        expect(trimmed(screen.row_text(row)).empty(), "row " + std::to_string(row) + " is cleared");
    if (failures > 0) show(screen);
    return failures > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "usage") return check_usage(args[1]);
    if (args.size() == 4 && args[0] == "unlock") return check_unlock(args[1], args[2], args[3]);
    std::fprintf(stderr, "usage: installed_lock_check usage GARVISTO\n"
                         "       installed_lock_check unlock GARVISTO DIRECTORY PASSWORD\n");
    return 2;
}
