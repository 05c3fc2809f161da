// End-to-end sessions: a real garvisto or garvpass on a pseudo-terminal, its
// output read back through a terminal emulator, and what a user must see on
// it. Every wait polls the emulated screen up to a generous deadline, so the
// tests hold on a slow or loaded machine and under the sanitizers; only the
// checks that nothing changes wait a short quiet time.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/pty_process.h"
#include "tests/support/vterm_screen.h"

namespace e2e {

// How long a session waits for something to show before the test fails.
constexpr int WAIT_MS = 20000;
// How long nothing must arrive for "nothing changes": well over the clock's
// second, so a running clock would have sent its digits.
constexpr int QUIET_MS = 2500;

// The programs under test.
const char* lock_program();       // garvisto
const char* generator_program();  // garvpass
const char* holder_program();     // garvhold
const char* login_program();      // garvlogin

// A fresh directory of its own, removed with all it holds at the end.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& path() const { return path_; }
    // The password file in it.
    std::string password_file() const;
    // Writes the password file for password, as the generator does.
    void write_password(std::string_view password) const;

private:
    std::string path_;
};

// Writes the password file for password into directory, as the generator does.
void write_password_file(const std::string& directory, std::string_view password);

// garvlogin's record of wrong passwords in directory (~/.garvisto) as the
// right password leaves it: no wrong passwords and no turn, so that the next
// login has the turn at once. Gives the file's path.
std::string write_cleared_record(const std::string& directory);

// The file's bytes; empty when it cannot be read.
std::string file_bytes(const std::string& path);

// The terminfo entries of tests/terminfo that made the terminfo library
// fault: the directory to name in TERMINFO, and the entries' names, sorted.
constexpr const char* BROKEN_TERMINFO = GARV_TERMINFO_FIXTURES;
std::vector<std::string> broken_terminfo_entries();

// A process as the kernel lists it.
struct process {
    pid_t pid;
    std::string name;     // as the kernel has it: the file run, not argv[0]
    std::string command;  // the arguments, argv[0] included, each followed by a space
};
// The process pid, if it is there (name "" otherwise).
process process_of(pid_t pid);
// Every process below root: its children, theirs, and so on.
std::vector<process> descendants(pid_t root);
// The first of them named name; -1 when none is.
pid_t descendant(pid_t root, const std::string& name);
// True while the process pid runs: there, and not ended. One that has ended
// but is not yet waited for (a zombie) has ended.
bool running(pid_t pid);

// A user of the test's own in the password database: a line for uid, with
// home and the shell, in a private /etc (an overlay in a mount namespace of
// the test process's own, so nothing of it reaches the machine or outlives
// the process). Needs root. "" once the name service gives home for uid;
// otherwise why not.
std::string add_private_user(const std::string& name, int uid, const std::string& home, const std::string& shell);

// The modes a new terminal starts with, which is how every session's
// terminal is found by the program.
termios fresh_modes();
// "" when got has the modes of want (flags, VMIN, VTIME); otherwise what
// differs, named.
std::string mode_differences(const termios& want, const termios& got);

// One program on a terminal of its own, an emulator of the same size fed
// with everything it sends.
class session {
public:
    explicit session(const std::vector<std::string>& argv, int columns = 80, int rows = 25);
    explicit session(const test_support::launch& how, int columns = 80, int rows = 25);

    test_support::pty_process& terminal() { return terminal_; }
    const test_support::vterm_screen& screen() const { return screen_; }
    // Every byte the program has sent so far.
    const std::string& output() const { return output_; }

    // Keys as typed at the terminal; the output keeps being taken in.
    void type(std::string_view keys);
    // What an earlier program left the terminal with (its modes), fed to the
    // emulator before anything of this program's.
    void earlier_output(std::string_view bytes) { screen_.feed(bytes); }
    // Keypad keys pressed and a click made at the emulator, which sends for
    // them what its modes say.
    void press_keypad(std::string_view keys);
    void click(int column, int row);
    // Everything the emulator has sent of its own: answers, keypad, mouse.
    const std::string& sent_by_terminal() const { return sent_; }
    // While held, the emulator's answers wait, to go in order once released:
    // a slow link.
    void hold_answers(bool held);
    // Takes in what arrives within timeout_ms; gives the number of bytes.
    std::size_t pump(int timeout_ms);
    // Polls until shown() holds; false when the deadline passes first.
    bool wait_until(const std::function<bool()>& shown, int timeout_ms = WAIT_MS);
    // True when not a byte arrives for ms.
    bool quiet_for(int ms = QUIET_MS);
    // Resizes the terminal and the emulator. The emulator is blanked first,
    // as a terminal may be that reflows its lines: only what the program
    // draws afresh shows afterwards.
    void resize(int columns, int rows);
    void send_signal(int sig) { terminal_.send_signal(sig); }
    // Waits for the program to end and takes in its last output.
    bool wait_exit(int timeout_ms = WAIT_MS);
    bool ended() const { return terminal_.ended(); }
    int exit_status() const { return terminal_.exit_status(); }
    termios modes() const { return terminal_.modes(); }
    // Polls the terminal's modes until holds() is true of them.
    bool wait_modes(const std::function<bool(const termios&)>& holds, int timeout_ms = WAIT_MS);

    // The glyphs of length cells from column, row; cells beyond the screen
    // are left out.
    std::string text(int column, int row, int length) const;
    // True when the row shows text from column.
    bool shows(int column, int row, std::string_view text) const;
    bool cursor_at(int column, int row) const;
    // The screen, row by row, and the cursor: for failure messages.
    std::string dump() const;
    // True when a character written now at the cursor takes the terminal's
    // own colours and no blink: the program left the terminal's pen as it
    // found it. It writes into the emulator, so it comes last in a test.
    bool pen_is_plain();
    // Feeds the emulator what a program run after this one writes, for
    // checks of the state the program left; it too comes last in a test.
    void write_after(std::string_view bytes) { screen_.feed(bytes); }

private:
    void answer_queries();
    void send(std::string_view bytes);

    test_support::pty_process terminal_;
    test_support::vterm_screen screen_;
    std::string output_;
    std::string sent_;
    bool answers_held_ = false;
    std::string held_;
};

// ---------------------------------------------------------------------------
// The lock screen.

enum class middle_line { blank, invalid_password, lock_out };

struct lock_picture {
    int frame_colour = 1;
    middle_line row_10 = middle_line::blank;
    bool break_notice = false;  // "[CTRL-BRK] ATTEMPT" from column 3 of row 21
    // Where the cursor shows, visible: its resting cell unless told.
    int cursor_column = 13;
    int cursor_row = 3;
};

// The glyphs of the lock screen's row (1 to 25), one UTF-8 glyph a cell; the
// date and the time are left as blanks.
std::vector<std::string> lock_screen_row(int row, const lock_picture& picture);

// "" when the screen shows the lock screen of the picture: every glyph, and
// the colours (frame glyphs in the frame colour, all else bright white on
// black, the lock-out text blinking), as far as the terminal reaches. The
// date and time must have their shapes ("Mar 05, 1992", "09:05:00"), not a
// particular value. Otherwise the differences, a line each.
std::string lock_screen_differences(const test_support::vterm_screen& screen, const lock_picture& picture);

// "" when the clock on the screen shows the local date and time of now,
// within tolerance_seconds; otherwise what it shows and what it should.
std::string clock_differences(const test_support::vterm_screen& screen, int tolerance_seconds = 10);

// A whole command line, for a lock session started otherwise than on a
// directory (no argument, or through a shell).
struct command {
    std::vector<std::string> argv;
};

// A lock session: garvisto on directory, with the further arguments.
class lock_session : public session {
public:
    explicit lock_session(const std::string& directory, const std::vector<std::string>& more = {},
                          int columns = 80, int rows = 25);
    explicit lock_session(const command& line, int columns = 80, int rows = 25)
        : session(line.argv, columns, rows) {}
    explicit lock_session(const test_support::launch& how, int columns = 80, int rows = 25)
        : session(how, columns, rows) {}

    // Waits until the lock screen of the picture shows, the cursor visible
    // where the picture has it.
    bool wait_for_picture(const lock_picture& picture, int timeout_ms = WAIT_MS);
    // The same, failing the running test with the screen shown when it does
    // not come; gives whether it came.
    bool expect_picture(const lock_picture& picture, const char* what);
    // The clock's seconds (row 1, columns 75 and 76).
    std::string seconds() const { return text(75, 1, 2); }
    // Waits for the clock's seconds to change from what they show now.
    bool wait_for_tick(int timeout_ms = WAIT_MS);
};

}  // namespace e2e
