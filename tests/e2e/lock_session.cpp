/*
 * Runs a program at a terminal, feeds its output to a terminal emulator and compares what the
 * emulator shows with what a test expects. Output comes in through pump, which records it and
 * hands it to the emulator; the emulator's answers go back to the program through send, or wait
 * while answers are held. The waits are loops around pump, so the emulated screen moves on only
 * while a test calls into the session. The expected lock screen starts from a fixed picture of 25
 * rows, takes on the notices a lock_picture asks for, and is compared cell by cell. Beside this
 * stand scratch directories, lookups in /proc and a private /etc for tests that need their own
 * users.
 */
#include "lock_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/password_file.h"
#include "common/text_file.h"

namespace e2e {

using clock_type = std::chrono::steady_clock;

const char* lock_program() { return GARVISTO_PATH; }
const char* generator_program() { return GARVPASS_PATH; }
const char* holder_program() { return GARVHOLD_PATH; }
const char* login_program() { return GARVLOGIN_PATH; }

// ---------------------------------------------------------------------------
// Files

scratch_dir::scratch_dir() {
    // mkdtemp writes the name it chose over the six X's, so the pattern must be a writable string
    // and holds the finished path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "garvisto-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// The overload with an error code is used because a destructor must not throw; a directory that
// cannot be removed is left behind.
scratch_dir::~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Built by the same join_password_path as in write_password_file, so both name the same file. The
// file need not exist.
std::string scratch_dir::password_file() const {
    char path[PATH_BUFFER_SIZE];
    if (!join_password_path(path_.c_str(), path)) throw std::runtime_error("directory name too long");
    return path;
}

void scratch_dir::write_password(std::string_view password) const { write_password_file(path_, password); }

// Each byte passes through substitute_byte on its way, so the file does not hold the password as
// given. A name too long for the buffer, a failed open and a failed close all throw, which ends
// the test before a session starts on a bad file.
void write_password_file(const std::string& directory, std::string_view password) {
    char path[PATH_BUFFER_SIZE];
    if (!join_password_path(directory.c_str(), path)) throw std::runtime_error("directory name too long");
    text_file* file = open_text_file_for_writing(path);
    if (file == nullptr) throw std::runtime_error(std::string("cannot write ") + path);
    // Where char is signed, a byte above 0x7F would otherwise be passed on as a negative number.
    for (char c : password) write_text_byte(file, substitute_byte(static_cast<unsigned char>(c)));
    if (close_text_file(file) != 0) throw std::runtime_error(std::string("cannot close ") + path);
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives "", the same as an
// empty one.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A terminfo tree keeps its entries in subdirectories named by first letter, hence the "/g". When
// the directory cannot be opened the iterator starts at its end, and the list comes back empty
// instead of an exception.
std::vector<std::string> broken_terminfo_entries() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(std::string(BROKEN_TERMINFO) + "/g", error))
        names.push_back(file.path().filename().string());
    // A directory is read in no fixed order; sorting keeps the order of the cases the same from
    // run to run.
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// Processes

namespace {

// A file of /proc; what could be read of it. A process that ends while it
// is read fails the read (ESRCH), which is no error here.
std::string proc_file(const std::string& path) {
    // Files of /proc do not tell their real size, so the text is read piece by piece until read
    // gives 0 or fails.
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// The parent of pid, and the process itself; false when it is gone.
bool read_process(pid_t pid, process* p, pid_t* parent, char* state = nullptr) {
    // Fills p, parent and state only when it returns true; on false they keep what the caller put
    // there.
    std::string base = "/proc/" + std::to_string(pid);
    std::string line = proc_file(base + "/stat");
    // The name stands in parentheses and may itself hold spaces and parentheses, so it runs from
    // the first "(" to the last ")". From "42 (a (b) c) S 7" come the name "a (b) c", the state S
    // and the parent 7.
    std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    char letter;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &letter, &ppid) != 2) return false;
    if (state != nullptr) *state = letter;
    // The kernel ends each argument with a zero byte; turned into spaces they make one readable
    // line, with a space at its end. A zombie has no arguments left, so its command is empty.
    std::string command = proc_file(base + "/cmdline");
    for (char& c : command)
        if (c == '\0') c = ' ';
    *p = {pid, line.substr(open + 1, close - open - 1), command};
    *parent = ppid;
    return true;
}

}  // namespace

// A process that is gone still gives back its pid, with an empty name and command.
process process_of(pid_t pid) {
    process p{pid, "", ""};
    pid_t parent;
    if (!read_process(pid, &p, &parent)) p = {pid, "", ""};
    return p;
}

// Goes down the tree level by level: each process found joins parents and gets its own pass over
// /proc. If 100 started 101 and 101 started 102, the passes for 100, 101 and 102 find 101, then
// 102, then nothing. The root is not in the result. A process whose own parent has ended is handed
// to another parent, and is missed if that one is outside the tree.
std::vector<process> descendants(pid_t root) {
    std::vector<process> found;
    std::vector<pid_t> parents = {root};
    // An index, not an iterator: push_back in the loop may move the vector's storage.
    for (std::size_t i = 0; i < parents.size(); ++i) {
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) break;
        while (dirent* d = ::readdir(proc)) {
            // atoi gives 0 for names that are not numbers, such as "self", and the test for pid <=
            // 0 below passes over them.
            pid_t pid = std::atoi(d->d_name);
            process p{};
            pid_t parent = 0;
            if (pid <= 0 || !read_process(pid, &p, &parent) || parent != parents[i]) continue;
            found.push_back(p);
            parents.push_back(pid);
        }
        ::closedir(proc);
    }
    return found;
}

// The match nearest the root wins, as descendants lists the upper levels first. The kernel keeps
// only 15 characters of a program's name, so a longer one never matches. Check for -1 before
// sending a signal: kill takes it to mean every process it may reach.
pid_t descendant(pid_t root, const std::string& name) {
    for (const auto& p : descendants(root))
        if (p.name == name) return p.pid;
    return -1;
}

// A zombie keeps its entry in /proc until its parent waits for it, so finding the entry is not
// enough; Z and X count as ended.
bool running(pid_t pid) {
    process p{};
    pid_t parent;
    char state = 'X';
    return read_process(pid, &p, &parent, &state) && state != 'Z' && state != 'X';
}

namespace {

// The overlay on /etc, made once for the test process; "" once it is there.
std::string private_etc() {
    // A static local, so the mounts are tried once and a failure is remembered, not tried again.
    // The order of the members matters: failed runs make(), which uses dir and sets mounted, so
    // both must be initialised before it. With mounted declared last, its initialiser would put
    // false back and the overlay would never be unmounted.
    static struct overlay {
        scratch_dir dir;
        bool mounted = false;
        std::string failed = make();
        std::string make() {
            if (::geteuid() != 0) return "needs root: a private /etc takes a mount namespace";
            // The new mount namespace is passed on to programs started from here on; one that was
            // already running keeps the old /etc.
            if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
            // A new namespace still shares mount events with the old one where the mounts are
            // shared. Without this step the overlay could appear on the machine's own /etc.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("cannot make the mounts private: ") + std::strerror(errno);
            // An overlay wants both directories to exist and to lie on one file system. Writes to
            // /etc then land in up, while the real /etc below is only read.
            for (const char* sub : {"/up", "/work"}) ::mkdir((dir.path() + sub).c_str(), 0755);
            std::string options = "lowerdir=/etc,upperdir=" + dir.path() + "/up,workdir=" + dir.path() + "/work";
            if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
                return std::string("no overlay on /etc: ") + std::strerror(errno);
            mounted = true;
            return "";
        }
        // The body of a destructor runs before the members are destroyed, so /etc is unmounted
        // before dir removes the layers under it. MNT_DETACH lets this succeed even while a file
        // there is still open.
        ~overlay() {
            if (mounted) ::umount2("/etc", MNT_DETACH);
        }
    } etc;
    return etc.failed;
}

}  // namespace

std::string write_cleared_record(const std::string& directory) {
    std::string path = directory + "/wrong-entries";
    // The stream is a temporary and closes at the end of the statement, so the text is in the file
    // before its mode is set. An older record is overwritten.
    std::ofstream(path, std::ios::trunc) << "wrong passwords: 0, turn until: 0\n";
    ::chmod(path.c_str(), 0600);
    return path;
}

// Returns "" on success, else the reason, which a test can show when it skips. May be called again
// for the same user: a uid that is already known is not added twice. The uid serves as the group's
// number too, so the line reads like "u1:x:2001:2001::/h:/bin/sh".
std::string add_private_user(const std::string& name, int uid, const std::string& home, const std::string& shell) {
    std::string failed = private_etc();
    if (!failed.empty()) return failed;
    if (::getpwuid(static_cast<uid_t>(uid)) == nullptr) {
        std::ofstream(std::string("/etc/passwd"), std::ios::app)
            << name << ":x:" << uid << ":" << uid << "::" << home << ":" << shell << "\n";
        std::ofstream(std::string("/etc/group"), std::ios::app) << name << ":x:" << uid << ":\n";
    }
    // Looked up afresh, to see what programs will be told and not just what was written. This also
    // catches a uid that was there before with another home.
    const passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
    if (pw == nullptr || home != pw->pw_dir)
        return "the name service does not give " + home + " for uid " + std::to_string(uid);
    return "";
}

// ---------------------------------------------------------------------------
// Terminal modes

termios fresh_modes() {
    // With no modes passed to openpty, a new terminal has the kernel's defaults, which are what a
    // program started on one finds.
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios t{};
    ::tcgetattr(slave, &t);
    ::close(slave);
    ::close(master);
    return t;
}

// Returns "" when nothing differs. The text names the state found first, then the one wanted: with
// only ECHO lost it reads "ECHO off but was on; c_lflag 8a33 but was 8a3b; ".
std::string mode_differences(const termios& want, const termios& got) {
    std::ostringstream out;
    struct named {
        const char* name;
        tcflag_t termios::*field;
        tcflag_t bit;
    };
    const named bits[] = {
        {"ICANON", &termios::c_lflag, ICANON}, {"ECHO", &termios::c_lflag, ECHO},
        {"ISIG", &termios::c_lflag, ISIG},     {"IEXTEN", &termios::c_lflag, IEXTEN},
        {"IXON", &termios::c_iflag, IXON},     {"ICRNL", &termios::c_iflag, ICRNL},
        {"OPOST", &termios::c_oflag, OPOST},
    };
    for (const auto& b : bits)
        if ((want.*b.field & b.bit) != (got.*b.field & b.bit))
            out << b.name << (got.*b.field & b.bit ? " on" : " off") << " but was "
                << (want.*b.field & b.bit ? "on" : "off") << "; ";
    // The whole words catch the bits that have no name above; a named bit that differs is
    // therefore reported twice.
    const struct {
        const char* name;
        tcflag_t termios::*field;
    } words[] = {{"c_iflag", &termios::c_iflag},
                 {"c_oflag", &termios::c_oflag},
                 {"c_cflag", &termios::c_cflag},
                 {"c_lflag", &termios::c_lflag}};
    for (const auto& w : words)
        if (want.*w.field != got.*w.field)
            out << w.name << " " << std::hex << got.*w.field << " but was " << want.*w.field << std::dec << "; ";
    // Of the control characters only these two are compared, as they decide when a read returns
    // outside canonical mode.
    if (want.c_cc[VMIN] != got.c_cc[VMIN] || want.c_cc[VTIME] != got.c_cc[VTIME])
        out << "VMIN/VTIME " << int(got.c_cc[VMIN]) << "/" << int(got.c_cc[VTIME]) << " but was "
            << int(want.c_cc[VMIN]) << "/" << int(want.c_cc[VTIME]) << "; ";
    return out.str();
}

// ---------------------------------------------------------------------------
// Sessions

session::session(const std::vector<std::string>& argv, int columns, int rows)
    : terminal_(argv, columns, rows), screen_(columns, rows) {
    answer_queries();
}

session::session(const test_support::launch& how, int columns, int rows)
    : terminal_(how, columns, rows), screen_(columns, rows) {
    answer_queries();
}

// The callback holds this, so a session must stay at the address where it was built.
void session::answer_queries() {
    // The emulator answers the program's queries as a real terminal does.
    screen_.on_answer([this](std::string_view answer) {
        // Records each answer when it is made, whether or not it has gone out to the program yet.
        sent_ += answer;
        if (answers_held_)
            held_ += answer;
        else
            send(answer);
    });
}

// For answers only. type writes to the terminal itself, so there a failed write does reach the
// test.
void session::send(std::string_view bytes) {
    try {
        terminal_.write(bytes);
    } catch (const std::exception&) {
        // The program has ended: nobody is there to read it.
    }
}

// On release, the held answers go out in one write, in the order they were made. The flag is
// already down by then, so answers that the last pump brings about are sent directly.
void session::hold_answers(bool held) {
    answers_held_ = held;
    if (held) return;
    send(held_);
    held_.clear();
    pump(0);
}

void session::press_keypad(std::string_view keys) {
    for (char k : keys) screen_.press_keypad(k);
    pump(0);
}

void session::click(int column, int row) {
    screen_.click(column, row);
    pump(0);
}

// The one place where output is taken in. Feeding the emulator may call the answer callback, so a
// pump can also write to the program. The result is the number of bytes read, 0 when nothing came
// in time.
std::size_t session::pump(int timeout_ms) {
    std::string got = terminal_.read_some(timeout_ms);
    output_ += got;
    screen_.feed(got);
    return got.size();
}

void session::type(std::string_view keys) {
    terminal_.write(keys);
    pump(0);
}

// The condition is tested before the deadline, so a timeout of 0 still tests it once, and what the
// last pump brought is looked at before giving up.
bool session::wait_until(const std::function<bool()>& shown, int timeout_ms) {
    auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (shown()) return true;
        if (clock_type::now() >= until) return false;
        pump(10);
    }
}

// Runs for the whole time even after output has come, so that output is on the screen when the
// caller looks. Bytes that change no cell count as well.
bool session::quiet_for(int ms) {
    auto until = clock_type::now() + std::chrono::milliseconds(ms);
    bool quiet = true;
    while (clock_type::now() < until)
        if (pump(10) > 0) quiet = false;
    return quiet;
}

// Output already waiting is drawn at the old size first. Then the emulator is resized and wiped,
// with colours reset and the cursor at the top left, before the program hears of the new size.
// Without the wipe, cells left over from the old picture could pass for a redraw.
void session::resize(int columns, int rows) {
    pump(0);
    screen_.resize(columns, rows);
    screen_.feed("\x1b[0m\x1b[H\x1b[2J");
    terminal_.resize(columns, rows);
}

// With a timeout of 0 this asks once whether the program has ended, which is how tests check that
// it still runs.
bool session::wait_exit(int timeout_ms) {
    // The emulator is fed meanwhile, so that it answers what the program asks.
    auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    bool ended = false;
    while (!(ended = terminal_.wait_exit(0)) && clock_type::now() < until) pump(5);
    pump(0);  // what wait_exit kept while draining
    // The last output may arrive a little after the end is noticed; tests look at the final screen
    // next.
    if (ended) pump(50);
    return ended;
}

// The modes are read anew on each pass, as the program may change them without sending any output.
bool session::wait_modes(const std::function<bool(const termios&)>& holds, int timeout_ms) {
    return wait_until([&] { return holds(terminal_.modes()); }, timeout_ms);
}

// Columns and rows count from 1. Cells off the screen are left out, so the result can hold fewer
// than length cells.
std::string session::text(int column, int row, int length) const {
    std::string out;
    if (row < 1 || row > screen_.rows()) return out;
    for (int c = column; c < column + length && c <= screen_.columns(); ++c)
        if (c >= 1) out += screen_.glyph(c, row);
    return out;
}

bool session::shows(int column, int row, std::string_view want) const {
    // Cell by cell: a glyph of the frame takes more than one byte.
    int cells = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "═A" is four
    // bytes but two cells.
    for (std::size_t i = 0; i < want.size(); ++i)
        if ((static_cast<unsigned char>(want[i]) & 0xC0) != 0x80) ++cells;
    return text(column, row, cells) == want;
}

// A hidden cursor is at no place, so this is false for it even when the position fits.
bool session::cursor_at(int column, int row) const {
    return screen_.cursor_visible() && screen_.cursor_column() == column && screen_.cursor_row() == row;
}

std::string session::dump() const {
    std::ostringstream out;
    out << "The terminal (" << screen_.columns() << "x" << screen_.rows() << ") shows:\n";
    for (int r = 1; r <= screen_.rows(); ++r) {
        std::string line = screen_.row_text(r);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        char number[16];
        std::snprintf(number, sizeof number, "%2d|", r);
        out << number << line << "\n";
    }
    out << "cursor at " << screen_.cursor_column() << "," << screen_.cursor_row()
        << (screen_.cursor_visible() ? ", visible" : ", hidden") << "\n";
    return out.str();
}

// Draws an X with whatever colours the program left set and looks at the cell. Only the emulator
// gets the X, not the program. It overwrites a cell and moves the cursor, so check the picture and
// the cursor's place before calling this.
bool session::pen_is_plain() {
    // Read before the X is drawn, which moves the cursor on.
    int column = screen_.cursor_column();
    int row = screen_.cursor_row();
    screen_.feed("X");
    return screen_.glyph(column, row) == "X" &&
           screen_.foreground(column, row) == test_support::vterm_screen::DEFAULT_COLOUR &&
           screen_.background(column, row) == test_support::vterm_screen::DEFAULT_COLOUR &&
           !screen_.blink(column, row);
}

// ---------------------------------------------------------------------------
// The lock screen

namespace {

// The lock screen as it stands once drawn, the prompt written; date and time
// blank. Row 21 holds the lock's own maker's notice.
const char* const LOCK_ROWS[25] = {
    "╔═ GARVISTO v2.0a══ ════════════════════════════════              ═          ═╗ ",
    "║                                                                             ║ ",
    "║ Password:                                                                   ║ ",
    "║                                                                             ║ ",
    "║                                                                             ║ ",
    "║                                                                             ║ ",
    "║                                                                             ║ ",
    "║                                                                             ║ ",
    "║                                                                             ║ ",
    "║                                                                             ║ ",
    "║                                                                             ║ ",
    "║                                                                             ║ ",
    "║                                                                             ║ ",
    "║                                                                             ║ ",
    "║                                                                             ║ ",
    "║                                                                             ║ ",
    "║                                                                             ║ ",
    "║                                                                             ║ ",
    "║                                                                             ║ ",
    "║                                                                             ║ ",
    "╚═══════════════════════ (c) 1992 GARVISTO Works. All rights reserved.══════ ═╝ ",
    "╔═════════════════════════════════════════════════════════════════════════════╗ ",
    "║                                BETA VERSION                                 ║ ",
    "╚═════════════════════════════════════════════════════════════════════════════╝ ",
    "                                                                                ",
};

// Columns count from 1 and both ends belong to the field: 54 to 65 are the 12 cells of "Mar 05,
// 1992", 69 to 76 the 8 of "09:05:00".
constexpr int DATE_FIRST = 54, DATE_LAST = 65;
constexpr int TIME_FIRST = 69, TIME_LAST = 76;
// The 46 characters of the text fill columns 20 to 65.
constexpr int LOCK_OUT_COLUMN = 20;
const char* const LOCK_OUT_TEXT = "UNAUTHORIZED ATTEMPT...PLEASE SHUT-DOWN SYSTEM";

// One string for each UTF-8 character, so that entry c - 1 is the cell in column c. This holds as
// long as each character takes one cell, as those in LOCK_ROWS do.
std::vector<std::string> split_glyphs(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = 1;
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
        out.emplace_back(text.substr(i, n));
        i += n;
    }
    return out;
}

// For plain ASCII only, since each byte becomes a cell. Nothing checks the end of the row: column
// - 1 plus the text's length must not exceed the number of cells.
void put_text(std::vector<std::string>& row, int column, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) row[column - 1 + i] = std::string(1, text[i]);
}

bool is_frame_glyph(const std::string& g) {
    return g == "╔" || g == "═" || g == "╗" || g == "║" || g == "╚" || g == "╝";
}

bool in_clock(int column, int row) {
    return row == 1 && ((column >= DATE_FIRST && column <= DATE_LAST) || (column >= TIME_FIRST && column <= TIME_LAST));
}

std::string colour_name(int colour) {
    if (colour == test_support::vterm_screen::DEFAULT_COLOUR) return "default";
    if (colour == test_support::vterm_screen::OTHER_COLOUR) return "other";
    return std::to_string(colour);
}

// Stops at the right edge, so a narrow screen gives a shorter text.
std::string cells_text(const test_support::vterm_screen& screen, int row, int first, int last) {
    std::string out;
    for (int c = first; c <= last && c <= screen.columns(); ++c) out += screen.glyph(c, row);
    return out;
}

// False when the text ends too early, so callers need not check its length first.
bool digits_at(const std::string& text, std::size_t at, std::size_t count) {
    for (std::size_t i = at; i < at + count; ++i)
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    return true;
}

// "Mar 05, 1992"
bool date_shaped(const std::string& d) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    bool month = false;
    for (const char* m : months) month = month || d.compare(0, 3, m) == 0;
    // The length is tested first, which keeps the single characters looked at after it within the
    // string. Only the shape counts: "Feb 39, 1992" would pass.
    return d.size() == 12 && month && d[3] == ' ' && digits_at(d, 4, 2) && d[4] <= '3' && d[6] == ',' &&
           d[7] == ' ' && digits_at(d, 8, 4);
}

// "09:05:00"
bool time_shaped(const std::string& t) {
    // Shape only, here too: "29:59:59" passes. Whether the time is right is for clock_differences
    // to say.
    return t.size() == 8 && digits_at(t, 0, 2) && t[0] <= '2' && t[2] == ':' && digits_at(t, 3, 2) &&
           t[3] <= '5' && t[5] == ':' && digits_at(t, 6, 2) && t[6] <= '5';
}

}  // namespace

std::vector<std::string> lock_screen_row(int row, const lock_picture& picture) {
    if (row < 1 || row > 25) throw std::out_of_range("no such row of the lock screen");
    std::vector<std::string> cells = split_glyphs(LOCK_ROWS[row - 1]);
    // Guards the table above against a row edited to the wrong width, which would shift or overrun
    // the comparison.
    if (cells.size() != 80) throw std::logic_error("lock screen row " + std::to_string(row) + " is not 80 cells");
    if (row == 10 && picture.row_10 == middle_line::invalid_password) put_text(cells, 31, "INVALID PASSWORD");
    if (row == 10 && picture.row_10 == middle_line::lock_out) put_text(cells, LOCK_OUT_COLUMN, LOCK_OUT_TEXT);
    // The notice fills columns 3 to 20, so a cursor left right after it stands in column 21.
    if (row == 21 && picture.break_notice) put_text(cells, 3, "[CTRL-BRK] ATTEMPT");
    return cells;
}

// Returns "" when the picture fits. Only the part that both have is compared: on a terminal of
// 60x20, the top left 60 columns of the first 20 rows.
std::string lock_screen_differences(const test_support::vterm_screen& screen, const lock_picture& picture) {
    std::ostringstream out;
    int columns = std::min(screen.columns(), 80);
    int rows = std::min(screen.rows(), 25);
    int colour_faults = 0;
    for (int r = 1; r <= rows; ++r) {
        std::vector<std::string> want = lock_screen_row(r, picture);
        std::string want_text, got_text;
        bool same = true;
        for (int c = 1; c <= columns; ++c) {
            std::string got = screen.glyph(c, r);
            // The clock's cells show as "?" on both sides and their glyphs are not compared, but
            // their colours are still checked.
            bool masked = in_clock(c, r);
            want_text += masked ? "?" : want[c - 1];
            got_text += masked ? "?" : got;
            if (!masked && got != want[c - 1]) same = false;

            int fg = screen.foreground(c, r), bg = screen.background(c, r);
            bool blink = screen.blink(c, r);
            // The glyph wanted decides the colour wanted: the frame's pieces take the picture's
            // frame colour, everything else 15.
            int want_fg = is_frame_glyph(want[c - 1]) ? picture.frame_colour : 15;
            bool want_blink = picture.row_10 == middle_line::lock_out && r == 10 && c >= LOCK_OUT_COLUMN &&
                              c < LOCK_OUT_COLUMN + static_cast<int>(std::strlen(LOCK_OUT_TEXT));
            // A blank shows only its background: a multiplexer keeps no
            // foreground for the cells it erases.
            bool blank_shown = got == " " && want[c - 1] == " " && !want_blink;
            // The count goes up only for a wrong cell, as && reaches it last. All wrong cells are
            // counted but only eight are printed: 11 of them give eight lines and "and 3 more".
            if (((fg != want_fg && !blank_shown) || bg != 0 || blink != want_blink) && colour_faults++ < 8)
                out << "cell " << c << "," << r << " \"" << got << "\": colours " << colour_name(fg) << " on "
                    << colour_name(bg) << (blink ? " blinking" : "") << ", want " << want_fg << " on 0"
                    << (want_blink ? " blinking" : "") << "\n";
        }
        if (!same) out << "row " << r << ": want \"" << want_text << "\"\n        got  \"" << got_text << "\"\n";
    }
    if (colour_faults > 8) out << "and " << colour_faults - 8 << " more cells in wrong colours\n";

    // The clock's shapes, where the terminal shows them whole.
    if (columns >= DATE_LAST) {
        std::string d = cells_text(screen, 1, DATE_FIRST, DATE_LAST);
        if (!date_shaped(d)) out << "the date reads \"" << d << "\"\n";
    }
    // At 70 columns the date, which ends at 65, is checked and the time, which ends at 76, is not;
    // at 60 columns neither is.
    if (columns >= TIME_LAST) {
        std::string t = cells_text(screen, 1, TIME_FIRST, TIME_LAST);
        if (!time_shaped(t)) out << "the time reads \"" << t << "\"\n";
    }
    return out.str();
}

// Formats each second from now back to the tolerance and looks for an exact match of date and time
// together. If the screen shows 23:59:59 and midnight has just passed, one second back gives that
// time with yesterday's date, and it fits. A clock that runs ahead never matches.
std::string clock_differences(const test_support::vterm_screen& screen, int tolerance_seconds) {
    std::string date = cells_text(screen, 1, DATE_FIRST, DATE_LAST);
    std::string time = cells_text(screen, 1, TIME_FIRST, TIME_LAST);
    int h = 0, m = 0, s = 0;
    // Only sorts out a text that is no time at all; the numbers read are not used further.
    if (std::sscanf(time.c_str(), "%2d:%2d:%2d", &h, &m, &s) != 3) return "the time reads \"" + time + "\"";
    // The clock the lock reads; time() can lag it by a tick of the kernel's
    // just after a second begins.
    timespec precise{};
    clock_gettime(CLOCK_REALTIME, &precise);
    std::time_t now = precise.tv_sec;
    // Any moment within the tolerance before now will do, midnight included.
    for (int back = 0; back <= tolerance_seconds; ++back) {
        std::time_t then = now - back;
        std::tm local{};
        localtime_r(&then, &local);
        char want_date[32], want_time[16];
        std::strftime(want_date, sizeof want_date, "%b %d, %Y", &local);
        std::strftime(want_time, sizeof want_time, "%H:%M:%S", &local);
        if (date == want_date && time == want_time) return "";
    }
    std::tm local{};
    localtime_r(&now, &local);
    char want[48];
    std::strftime(want, sizeof want, "%b %d, %Y %H:%M:%S", &local);
    return "the clock reads \"" + date + " " + time + "\" at " + want;
}

// The base class needs the whole argument list before this constructor's body could run, so a
// lambda puts it together in place: program, directory, then extras such as "-mono".
lock_session::lock_session(const std::string& directory, const std::vector<std::string>& more, int columns,
                           int rows)
    : session(
          [&] {
              std::vector<std::string> argv = {lock_program(), directory};
              argv.insert(argv.end(), more.begin(), more.end());
              return argv;
          }(),
          columns, rows) {}

bool lock_session::wait_for_picture(const lock_picture& picture, int timeout_ms) {
    // Cursor and cells must fit in the same pass. The cursor is asked first, which spares the full
    // comparison while it is still elsewhere.
    return wait_until([&] { return cursor_at(picture.cursor_column, picture.cursor_row) && lock_screen_differences(screen(), picture).empty(); },
                      timeout_ms);
}

bool lock_session::expect_picture(const lock_picture& picture, const char* what) {
    if (wait_for_picture(picture)) return true;
    // The differences are worked out anew from the screen as it is after the wait. When only the
    // cursor is wrong they are empty, and the cursor line of the dump tells. The failure does not
    // end the test; the false returned lets the caller stop or go on to its next case.
    ADD_FAILURE() << what << ": the lock screen does not show as it should\n"
                  << lock_screen_differences(screen(), picture) << dump();
    return false;
}

// The first change may come at once, if the call falls just before a second ends. A second call
// right after it starts from the new value and so waits for a further change.
bool lock_session::wait_for_tick(int timeout_ms) {
    std::string before = seconds();
    return wait_until([&] { return seconds() != before; }, timeout_ms);
}

}  // namespace e2e
