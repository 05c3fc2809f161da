// Bad files, arguments and input for the real programs: garvisto on a
// terminal of its own, garvpass on a terminal or with its standard input from
// a pipe. Each run must end as the rules say, in time, with nothing written
// that should not be; a run that hangs fails at its deadline.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_process.h"
#include "support/vterm_screen.h"
#include "tests/support/reference_substitution.h"

namespace {

namespace fs = std::filesystem;
using test_support::pty_process;
using test_support::vterm_screen;

constexpr int WAIT_MS = 10000;
constexpr int NOBODY = 65534;
const std::string USAGE_FIRST_ROW = "Usage: GARVISTO [drive:][path] [-mono]";

unsigned char scramble(unsigned char b) { return test_support::reference_substitution(b); }

std::string scrambled(const std::string& password) {
    std::string bytes;
    for (char ch : password) bytes += static_cast<char>(scramble(static_cast<unsigned char>(ch)));
    return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// A directory under /tmp that every user may search, removed at the end.
class scratch {
public:
    scratch() {
        char pattern[] = "/tmp/garv_hard_XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        ::chmod(path_.c_str(), 0755);
    }
    ~scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    const std::string& path() const { return path_; }
    std::string at(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Each entry under a directory with its kind, mode and content.
std::map<std::string, std::string> snapshot(const std::string& directory) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(directory)) {
        struct stat st;
        std::string path = e.path().string();
        std::string state = ::lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_mode) : "?";
        if (S_ISREG(st.st_mode)) state += " " + read_file(path);
        entries[path.substr(directory.size())] = state;
    }
    return entries;
}

bool cooked(const termios& t) {
    return (t.c_lflag & (ICANON | ECHO | ISIG)) == (ICANON | ECHO | ISIG) && (t.c_iflag & ICRNL);
}

// ---------------------------------------------------------------------------
// The lock on a terminal

struct lock_at_terminal {
    pty_process program;
    vterm_screen screen{80, 25};

    explicit lock_at_terminal(const std::vector<std::string>& argv, int as_user = -1)
        : program(argv, 80, 25, {}, as_user) {}

    std::string row(int r) const {
        std::string text = screen.row_text(r);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }
    std::string shown() const {
        std::string all;
        for (int r = 1; r <= 25; ++r) all += std::to_string(r) + "|" + row(r) + "\n";
        return all;
    }
    bool wait_for(const std::function<bool()>& holds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        for (;;) {
            if (holds()) return true;
            if (std::chrono::steady_clock::now() >= until || program.ended()) return holds();
            screen.feed(program.read_some(20));
        }
    }
    bool run_to_end() {
        bool ended = program.wait_exit(WAIT_MS);
        screen.feed(program.read_some(50));
        return ended;
    }
    bool shows_lock_screen() const { return row(3).find("Password:") != std::string::npos; }
    bool shows_usage() const { return row(1) == USAGE_FIRST_ROW; }
    // What shows below the usage screen's lines, wrapped lines joined.
    std::string below_usage() const {
        std::string all;
        for (int r = 5; r <= 25; ++r) all += screen.row_text(r);
        while (!all.empty() && all.back() == ' ') all.pop_back();
        return all;
    }
};

// The line that follows the usage screen when the password file named by
// the directory argument could not be read.
std::string reason_line(const std::string& directory, const std::string& reason) {
    return "garvisto: " + directory + (directory.back() == '/' ? "" : "/") + "GARVISTO.VRD: " + reason;
}

// Copied where any user may run it: the build tree need not be searchable.
std::string runnable_copy(const std::string& binary, const scratch& where) {
    std::string copy = where.at("garvisto");
    fs::copy_file(binary, copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    return copy;
}

struct lock_case {
    const char* name;
    // Lays out the scratch directory and gives the words after the
    // program's name.
    std::function<std::vector<std::string>(const scratch&)> arrange;
    bool usage;            // else the lock screen, opened by password
    std::string password;  // typed, Enter added when shorter than 15
    // After the usage screen: why no password was read, said on standard
    // error below it ("" when nothing may be said, nullptr when not looked at).
    const char* reason = "";
};

void PrintTo(const lock_case& c, std::ostream* os) { *os << c.name; }

std::vector<lock_case> lock_cases() {
    auto with_file = [](const std::string& bytes) {
        return [bytes](const scratch& s) {
            write_file(s.at("GARVISTO.VRD"), bytes);
            return std::vector<std::string>{s.path()};
        };
    };
    std::string letters = "abcdefghijklmnopqrstuvwxyz";
    std::string big;
    while (big.size() < 100 * 1024) big += scrambled(letters);
    return {
        {"EmptyFile", with_file(""), false, ""},
        {"FifteenBytesWithALineFeed", with_file(scrambled("abcdefg") + "\n" + scrambled("hijklmn")), false,
         "abcdefgPhijklmn"},
        {"SixteenBytes", with_file(scrambled("abcdefghijklmnop")), true, "", "holds more than 15 bytes"},
        {"SixteenBytesOneACarriageReturn", with_file(scrambled("abcdefg") + "\r" + scrambled("hijklmno")), false,
         "abcdefghijklmno"},
        {"SeventeenBytesOneACarriageReturn", with_file(scrambled("abcdefg") + "\r" + scrambled("hijklmnop")), true,
         "", "holds more than 15 bytes"},
        {"HundredKilobytesEndingEarly", with_file(scrambled("abcdefghij") + "\x1a" + big), false, "abcdefghij"},
        {"HundredKilobytes", with_file(big), true, "", "holds more than 15 bytes"},
        {"HundredKilobytesOfCarriageReturns", with_file(std::string(100 * 1024, '\r')), false, ""},
        {"DirectoryOfTenThousandCharacters",
         [](const scratch& s) {
             write_file(s.at("GARVISTO.VRD"), scrambled("pw"));
             return std::vector<std::string>{s.path() + std::string(10000 - s.path().size(), '/')};
         },
         true, "", nullptr},
        {"DirectoryIsAPlainFile",
         [](const scratch& s) {
             write_file(s.at("GARVISTO.VRD"), scrambled("pw"));
             return std::vector<std::string>{s.at("GARVISTO.VRD")};
         },
         true, "", "Not a directory"},
        {"PasswordFileIsADirectory",
         [](const scratch& s) {
             fs::create_directory(s.at("GARVISTO.VRD"));
             write_file(s.at("GARVISTO.VRD/GARVISTO.VRD"), scrambled("pw"));
             return std::vector<std::string>{s.path()};
         },
         true, "", "Is a directory"},
        // Nobody writes to it: opening it must not wait for a writer.
        {"PasswordFileIsAFifo",
         [](const scratch& s) {
             if (::mkfifo(s.at("GARVISTO.VRD").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
             return std::vector<std::string>{s.path()};
         },
         true, "", "not a regular file"},
        {"NoPasswordFile", [](const scratch& s) { return std::vector<std::string>{s.path()}; }, true, "",
         "No such file or directory"},
        // No directory given: there is no file to speak of.
        {"NoArgument", [](const scratch&) { return std::vector<std::string>{}; }, true, "", ""},
    };
}

class LockAtTerminal : public ::testing::TestWithParam<lock_case> {};

TEST_P(LockAtTerminal, ShowsItsLockScreenOrTheUsageScreen) {
    scratch s;
    std::vector<std::string> argv{GARVISTO};
    std::vector<std::string> words = GetParam().arrange(s);
    for (const std::string& word : words) argv.push_back(word);
    lock_at_terminal lock(argv);

    if (GetParam().usage) {
        ASSERT_TRUE(lock.run_to_end()) << "still running:\n" << lock.shown();
        EXPECT_EQ(lock.program.exit_status(), 1);
        EXPECT_TRUE(lock.shows_usage()) << lock.shown();
        if (GetParam().reason != nullptr) {
            lock.wait_for([&] { return !lock.below_usage().empty(); });
            std::string want = *GetParam().reason ? reason_line(words.at(0), GetParam().reason) : "";
            EXPECT_EQ(lock.below_usage(), want) << lock.shown();
        }
    } else {
        ASSERT_TRUE(lock.wait_for([&] { return lock.shows_lock_screen(); })) << lock.shown();
        ASSERT_FALSE(lock.program.ended());
        const std::string& password = GetParam().password;
        lock.program.write(password + (password.size() < 15 ? "\r" : ""));
        ASSERT_TRUE(lock.run_to_end()) << "the password did not open it:\n" << lock.shown();
        EXPECT_EQ(lock.program.exit_status(), 0);
        EXPECT_EQ(lock.row(3), "");
    }
    EXPECT_TRUE(cooked(lock.program.modes()));
}

INSTANTIATE_TEST_SUITE_P(BadFiles, LockAtTerminal, ::testing::ValuesIn(lock_cases()),
                         [](const ::testing::TestParamInfo<lock_case>& info) { return std::string(info.param.name); });

// A FIFO that does hold a password, its writer still there, gives the usage
// screen too, and the lock does not wait on it.
TEST(LockAtTerminalFifo, AFifoWithAWriterIsNoPasswordFile) {
    scratch s;
    ASSERT_EQ(::mkfifo(s.at("GARVISTO.VRD").c_str(), 0600), 0);
    int writer = ::open(s.at("GARVISTO.VRD").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    std::string bytes = scrambled("pw");
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    lock_at_terminal lock({GARVISTO, s.path()});
    ASSERT_TRUE(lock.run_to_end()) << lock.shown();
    ::close(writer);
    EXPECT_EQ(lock.program.exit_status(), 1);
    EXPECT_TRUE(lock.shows_usage()) << lock.shown();
    lock.wait_for([&] { return !lock.below_usage().empty(); });
    EXPECT_EQ(lock.below_usage(), reason_line(s.path(), "not a regular file")) << lock.shown();
}

// A password file the user may not read gives the usage screen; the same
// file made readable gives the lock screen, so it is the right that counts.
// Root reads anything, so the lock then runs as user 65534.
TEST(LockAtTerminalRights, AnUnreadableFileGivesTheUsageScreen) {
    scratch s;
    std::string binary = runnable_copy(GARVISTO, s);
    fs::create_directory(s.at("dir"));
    ::chmod(s.at("dir").c_str(), 0755);
    std::string file = s.at("dir/GARVISTO.VRD");
    write_file(file, scrambled("pw"));
    bool root = ::geteuid() == 0;
    int as_user = root ? NOBODY : -1;

    ASSERT_EQ(::chmod(file.c_str(), root ? 0600 : 0000), 0);
    {
        lock_at_terminal lock({binary, s.at("dir")}, as_user);
        ASSERT_TRUE(lock.run_to_end()) << lock.shown();
        ASSERT_NE(lock.program.exit_status(), 126) << "could not become user 65534";
        EXPECT_EQ(lock.program.exit_status(), 1);
        EXPECT_TRUE(lock.shows_usage()) << lock.shown();
        lock.wait_for([&] { return !lock.below_usage().empty(); });
        EXPECT_EQ(lock.below_usage(), reason_line(s.at("dir"), "Permission denied")) << lock.shown();
    }
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    {
        lock_at_terminal lock({binary, s.at("dir")}, as_user);
        ASSERT_TRUE(lock.wait_for([&] { return lock.shows_lock_screen(); })) << lock.shown();
        lock.program.write("pw\r");
        ASSERT_TRUE(lock.run_to_end()) << lock.shown();
        EXPECT_EQ(lock.program.exit_status(), 0);
    }
}

// ---------------------------------------------------------------------------
// The generator with its standard input from a pipe

struct piped_run {
    bool ended = false;
    int status = -1;  // exit status, or 128 + signal
    std::string output;
    std::string errors;  // standard error, where it was kept apart
};

// Runs garvpass in dir with input on its standard input (or with no standard
// input open at all), output to a file; standard error there too, or with
// errors_apart to a file of its own. Before exec the child may set itself
// up further.
// With kill_signal, that signal is sent kill_after_us after the input.
piped_run run_garvpass(const std::string& dir, const std::string* input,
                       const std::function<void()>& before_exec = [] {}, int kill_signal = 0,
                       int kill_after_us = 0, bool errors_apart = false) {
    std::string out_path = dir + ".out";
    std::string error_path = dir + ".err";
    int in_pipe[2];
    if (::pipe(in_pipe) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || ::chdir(dir.c_str()) != 0) ::_exit(120);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::close(out);
        if (errors_apart) {
            int err = ::open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err < 0) ::_exit(120);
            ::dup2(err, STDERR_FILENO);
            ::close(err);
        }
        if (input != nullptr)
            ::dup2(in_pipe[0], STDIN_FILENO);
        else
            ::close(STDIN_FILENO);
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        for (int sig : {SIGINT, SIGPIPE, SIGHUP, SIGTERM}) ::signal(sig, SIG_DFL);
        ::setsid();  // no terminal of the test's
        before_exec();
        ::execl(GARVPASS, GARVPASS, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    if (input != nullptr) {
        ::signal(SIGPIPE, SIG_IGN);
        std::size_t done = 0;
        while (done < input->size()) {
            ssize_t n = ::write(in_pipe[1], input->data() + done, input->size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(in_pipe[1]);  // the end of its input
    if (kill_signal != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us));
        ::kill(pid, kill_signal);
    }
    piped_run run;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            run.ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.output = read_file(out_path);
    ::unlink(out_path.c_str());
    if (errors_apart) {
        run.errors = read_file(error_path);
        ::unlink(error_path.c_str());
    }
    return run;
}

const std::string DIRECTORY_PROMPT = "Enter DRIVE & PATH ONLY, of 'GARVISTO.VRD'.\nPath: ";

// Standard input that ends at each point of the dialogue: status 1, the
// output ended on a fresh line, nothing written, in time.
TEST(GeneratorInputEnds, AtEachPromptNothingIsWritten) {
    struct input_case {
        const char* name;
        std::string input;
        std::string output_ends;
    };
    const std::vector<input_case> cases = {
        {"at the first entry", "", "Password: \n"},
        {"inside the first entry", "pw", "Password: \n"},
        {"at the second entry", "pw\r", "Re-enter: \n"},
        {"inside the second entry", "pw\rp", "Re-enter: \n"},
        {"at the first entry after a mismatch", "pw\rwp\r", "Password: \n"},
        {"at the directory line", "pw\rpw\r", DIRECTORY_PROMPT + "\n"},
    };
    for (const input_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        piped_run run = run_garvpass(s.path(), &c.input);
        ASSERT_TRUE(run.ended) << "still running at its deadline";
        EXPECT_EQ(run.status, 1);
        ASSERT_GE(run.output.size(), c.output_ends.size());
        EXPECT_EQ(run.output.substr(run.output.size() - c.output_ends.size()), c.output_ends) << run.output;
        EXPECT_TRUE(snapshot(s.path()).empty());
    }
}

// From a pipe a line feed ends a hidden entry as a carriage return does, as
// at a terminal: answers written a line each make the same file. Each byte
// is a key, so CR LF is two Enters: the entries differ, until the input
// ends, and nothing is written.
TEST(GeneratorFromAPipe, AnEntryEndsAtACarriageReturnOrALineFeed) {
    for (const std::string input : {"secret\rsecret\r.\n", "secret\nsecret\n.\n", "secret\rsecret\n.\n",
                                    "secret\r\nsecret\r\n.\r\n"}) {
        SCOPED_TRACE(input);
        bool two_enters = input.find("\r\n") != std::string::npos;
        scratch s;
        piped_run run = run_garvpass(s.path(), &input);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.status, two_enters ? 1 : 0) << run.output;
        EXPECT_EQ(run.output.find("mis-match") != std::string::npos, two_enters) << run.output;
        EXPECT_EQ(read_file(s.at("GARVISTO.VRD")), two_enters ? "" : scrambled("secret"));
    }
}

// No standard input open at all is input that has ended.
TEST(GeneratorInputEnds, NoStandardInputAtAll) {
    scratch s;
    piped_run run = run_garvpass(s.path(), nullptr);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("Password: \n"), std::string::npos) << run.output;
    EXPECT_TRUE(snapshot(s.path()).empty());
}

TEST(GeneratorDirectoryLine, FiveThousandCharactersFromAPipe) {
    scratch s;
    std::string line = s.path() + "/" + std::string(5000 - s.path().size() - 1, 'x');
    std::string input = "pw\rpw\r" + line + "\n";
    piped_run run = run_garvpass(s.path(), &input);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("Cannot Write File \"" + line + "/GARVISTO.VRD\".\n"), std::string::npos);
    EXPECT_TRUE(snapshot(s.path()).empty());
}

// A line holding a NUL names no directory, though cut at the NUL it would;
// control bytes in the line are shown as ^ and a letter, never sent as they are.
TEST(GeneratorDirectoryLine, NulAndControlBytesFromAPipe) {
    const struct {
        const char* name;
        std::string line_end;
        std::string shown_end;
    } cases[] = {
        {"a NUL", std::string("/sub\0/etc", 9), "/sub^@/etc/GARVISTO.VRD"},
        {"a title sequence", "/\x1b]0;title\x07", "/^[]0;title^G/GARVISTO.VRD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        fs::create_directory(s.at("sub"));
        const auto before = snapshot(s.path());
        std::string input = "pw\rpw\r" + s.path() + c.line_end + "\n";
        piped_run run = run_garvpass(s.path(), &input);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.output.find("Cannot Write File \"" + s.path() + c.shown_end + "\".\n"), std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find_first_of(std::string("\x1b\x07\0", 3)), std::string::npos) << run.output;
        EXPECT_EQ(snapshot(s.path()), before);
    }
}

// Nothing expands a "~" at "Path:": "Cannot Write File" names the path as
// typed and stays the last of the dialogue on standard output; standard
// error says to give the full path, with HOME put in for the "~" where that
// is what was meant. A directory that is missing for another reason gets no
// such hint.
TEST(GeneratorDirectoryLine, ATildeGetsAHintOnStandardError) {
    const struct {
        std::string line;
        std::string hint;  // empty: none
    } cases[] = {
        {"~/.garvisto", "garvpass: nothing expands \"~\" at \"Path:\": give the full path, such as /home/me/.garvisto\n"},
        {"~", "garvpass: nothing expands \"~\" at \"Path:\": give the full path, such as /home/me\n"},
        {"~me/.garvisto", "garvpass: nothing expands \"~\" at \"Path:\": give the full path\n"},
        {"~/\x1b]0;t\x07", "garvpass: nothing expands \"~\" at \"Path:\": give the full path, such as /home/me/^[]0;t^G\n"},
        {"missing/.garvisto", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        scratch s;
        std::string input = "pw\rpw\r" + c.line + "\n";
        piped_run run = run_garvpass(s.path(), &input, [] { ::setenv("HOME", "/home/me", 1); }, 0, 0, true);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.status, 1);
        const std::string last = "Path: Cannot Write File \"";
        ASSERT_NE(run.output.rfind(last), std::string::npos) << run.output;
        std::string shown = run.output.substr(run.output.rfind(last) + last.size());
        EXPECT_EQ(shown.find('\n'), shown.size() - 1) << "more after the line: " << run.output;
        EXPECT_EQ(run.errors, c.hint);
        EXPECT_TRUE(snapshot(s.path()).empty());
    }
}

// Polls until the directory holds nothing but the password file, if that, or
// the deadline passes; gives what it holds then. A killed run's helper may
// still be at its work for a moment after the run itself has gone.
std::map<std::string, std::string> settled(const std::string& directory, int deadline_ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    for (;;) {
        std::map<std::string, std::string> now = snapshot(directory);
        bool only_the_file = now.empty() || (now.size() == 1 && now.count("/GARVISTO.VRD") == 1);
        if (only_the_file || std::chrono::steady_clock::now() >= until) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs killed at any moment, creating a first password or replacing one,
// with SIGKILL or SIGTERM: the password file is absent or whole, the old
// password or the new, and no copy of either is left beside it.
TEST(GeneratorKilled, NoCopyOutlivesAKilledRun) {
    unsigned random = static_cast<unsigned>(::getpid());
    for (int i = 0; i < 200; ++i) {
        bool replacing = i % 2 == 1;
        int sig = i % 4 < 2 ? SIGKILL : SIGTERM;
        SCOPED_TRACE(std::to_string(i) + (replacing ? ": replacing" : ": creating") + ", " + strsignal(sig));
        scratch s;
        if (replacing) {
            std::string first = "old\rold\r" + s.path() + "\n";
            ASSERT_EQ(run_garvpass(s.path(), &first).status, 0);
        }
        random = random * 1103515245u + 12345u;
        std::string input = "new\rnew\r" + s.path() + "\n";
        piped_run run = run_garvpass(s.path(), &input, [] {}, sig, static_cast<int>((random >> 8) % 4000));
        ASSERT_TRUE(run.ended);
        for (const auto& [name, state] : settled(s.path())) {
            ASSERT_EQ(name, "/GARVISTO.VRD") << "left behind";
            std::string bytes = read_file(s.at("GARVISTO.VRD"));
            EXPECT_TRUE(bytes == scrambled("new") || (replacing && bytes == scrambled("old"))) << bytes;
        }
    }
}

#if defined(__x86_64__)
constexpr unsigned THIS_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned THIS_ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned THIS_ARCH = 0;
#endif
constexpr int NO_FILTER = 122;

// For the child before exec: the system kills the program outright at the
// first of the given calls, before it is made, as a SIGKILL at that moment
// would; with no_tmpfile, asking for an unnamed file fails as it does on a
// file system that has none. A child that cannot have the filter ends with
// NO_FILTER.
void kill_at_calls(const std::vector<long>& calls, bool no_tmpfile) {
    std::vector<sock_filter> f;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (long call : calls) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    }
    if (no_tmpfile) {
        // The flags are the third argument; their low half comes first.
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3));
        f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program = {static_cast<unsigned short>(f.size()), f.data()};
    if (THIS_ARCH == 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        ::_exit(NO_FILTER);
}

std::vector<long> rename_calls() {
    return {
#ifdef SYS_rename
        SYS_rename,
#endif
#ifdef SYS_renameat
        SYS_renameat,
#endif
        SYS_renameat2,
    };
}

// The moments a replacement's new content has a name: from the temporary
// file's name (given at once where there are no unnamed files, else once the
// content is synced) to its rename over the old file. A run killed there,
// at the sync or at the rename, leaves the old password and no copy of the
// new one, on file systems with unnamed files and without, and when root
// writes into a user's directory (the copy is then the user's).
TEST(GeneratorKilled, AtTheSyncOrTheRenameNoCopyIsLeft) {
    const struct {
        bool no_tmpfile;
        bool at_rename;
        bool users_directory;
    } cases[] = {
        {false, true, false}, {false, false, false}, {true, true, false}, {true, false, false}, {true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.no_tmpfile ? "no unnamed files" : "unnamed files") +
                     (c.at_rename ? ", killed at the rename" : ", killed at the sync") +
                     (c.users_directory ? ", root in a user's directory" : ""));
        if (c.users_directory && ::geteuid() != 0) continue;
        scratch s;
        std::string first = "old\rold\r" + s.path() + "\n";
        ASSERT_EQ(run_garvpass(s.path(), &first).status, 0);
        if (c.users_directory) {
            ASSERT_EQ(::chown(s.path().c_str(), NOBODY, NOBODY), 0);
            ASSERT_EQ(::chown(s.at("GARVISTO.VRD").c_str(), NOBODY, NOBODY), 0);
        }
        std::string input = "new\rnew\r" + s.path() + "\n";
        std::vector<long> calls = c.at_rename ? rename_calls() : std::vector<long>{SYS_fsync, SYS_fdatasync};
        piped_run run = run_garvpass(s.path(), &input, [&] { kill_at_calls(calls, c.no_tmpfile); });
        ASSERT_TRUE(run.ended);
        if (run.status == NO_FILTER) GTEST_SKIP() << "no seccomp filter can be set here";
        EXPECT_EQ(run.status, 128 + SIGSYS) << run.output;
        std::map<std::string, std::string> left = settled(s.path());
        left.erase("/GARVISTO.VRD");
        EXPECT_TRUE(left.empty()) << "left behind: " << left.begin()->first;
        EXPECT_EQ(read_file(s.at("GARVISTO.VRD")), scrambled("old"));
    }
}

// Root's generator writing into a user's directory while that user, again
// and again, exchanges the directory with a link of theirs to a directory of
// root's, and the password file in it with a link to a file of root's.
// Whatever it meets, the generator writes into the user's directory, a file
// of the user's, or nowhere: nothing appears in root's directory, root's
// file there is never opened for writing, and nothing is left behind.
TEST(GeneratorAsRoot, ADirectorySwappedForALinkWritesNothingElsewhere) {
    if (::geteuid() != 0) GTEST_SKIP() << "root's generator in another user's directory needs root";
    scratch s;
    std::string roots = s.at("roots");
    ASSERT_EQ(::mkdir(roots.c_str(), 0755), 0);
    write_file(roots + "/victim", "root's own");
    std::string home = s.at("home"), dir = home + "/d", link = home + "/l";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    write_file(dir + "/GARVISTO.VRD", scrambled("user's"));
    ASSERT_EQ(::symlink((roots + "/victim").c_str(), (dir + "/x").c_str()), 0);
    ASSERT_EQ(::symlink(roots.c_str(), link.c_str()), 0);
    for (const std::string& path : {home, dir, dir + "/GARVISTO.VRD", dir + "/x", link})
        ASSERT_EQ(::lchown(path.c_str(), NOBODY, NOBODY), 0) << path;
    const auto before = snapshot(roots);
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, roots.c_str(),
                                  IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE),
              0);

    pid_t attacker = ::fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
            ::setresuid(NOBODY, NOBODY, NOBODY) != 0)
            ::_exit(1);
        int inside = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (;;) {
            ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
            ::renameat2(inside, "GARVISTO.VRD", inside, "x", RENAME_EXCHANGE);
        }
    }
    int written = 0, refused = 0;
    for (int i = 0; i < 150; ++i) {
        std::string input = "pw\rpw\r" + dir + "\n";
        piped_run run = run_garvpass(s.path(), &input);
        ASSERT_TRUE(run.ended);
        if (run.status == 0)
            ++written;
        else if (run.status == 1)
            ++refused;
        else
            ADD_FAILURE() << "status " << run.status << ": " << run.output;
    }
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);

    EXPECT_EQ(snapshot(roots), before);
    char events[4096];
    EXPECT_LE(::read(watch, events, sizeof events), 0) << "root's directory was written to";
    ::close(watch);
    // The user's directory, wherever the swaps left it, holds the password
    // file and the link, in some order, and nothing else.
    std::string inside = fs::is_symlink(dir) ? link : dir;
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(inside)) {
        names.push_back(e.path().filename());
        struct stat st;
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(NOBODY)) << e.path();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"GARVISTO.VRD", "x"}));
    // Both ways went: the race was run.
    EXPECT_GT(written, 0);
    EXPECT_GT(refused, 0);
}

// A disk that fills while the file is written: status 255, the old file kept
// byte for byte, no temporary file left. The file size limit stands for it
// (root cannot pass it either), its signal ignored so the write just fails.
TEST(GeneratorFullDisk, FileSizeLimitKeepsTheOldFile) {
    for (bool old_file : {true, false}) {
        SCOPED_TRACE(old_file ? "replacing a file" : "creating a file");
        scratch s;
        std::string first = "old\rold\r" + s.path() + "\n";
        if (old_file) {
            ASSERT_EQ(run_garvpass(s.path(), &first).status, 0);
        }
        const auto before = snapshot(s.path());
        std::string input = "a longer one\ra longer one\r" + s.path() + "\n";
        piped_run run = run_garvpass(s.path(), &input, [] {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {4, 4};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(121);
        });
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.status, 255) << run.output;
        EXPECT_EQ(snapshot(s.path()), before);
    }
}

// The same on a real file system that is full: a small tmpfs, mounted in a
// mount namespace of a child's own, filled up before the password is
// replaced. Skipped where no tmpfs can be mounted.
TEST(GeneratorFullDisk, FullTmpfsKeepsTheOldFile) {
    scratch s;
    std::string mount_point = s.at("small");
    fs::create_directory(mount_point);
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(channel[0]);
        ::alarm(30);
        auto report = [&](const std::string& message) {
            ssize_t ignored = ::write(channel[1], message.data(), message.size());
            (void)ignored;
            ::_exit(0);
        };
        if (::unshare(CLONE_NEWNS) != 0) report(std::string("skip: unshare: ") + std::strerror(errno));
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            report(std::string("skip: private mounts: ") + std::strerror(errno));
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
            report(std::string("skip: mount tmpfs: ") + std::strerror(errno));
        std::string first = "old\rold\r" + mount_point + "\n";
        piped_run made = run_garvpass(mount_point, &first);
        if (made.status != 0) report("the first password was not written: " + made.output);
        // Fill what is left.
        int fill = ::open((mount_point + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
        char block[4096] = {};
        while (::write(fill, block, sizeof block) > 0) {
        }
        bool full = errno == ENOSPC;
        while (::write(fill, block, 1) > 0) {
        }
        ::close(fill);
        if (!full) report(std::string("could not fill the tmpfs: ") + std::strerror(errno));
        const auto before = snapshot(mount_point);
        std::string input = "a longer one\ra longer one\r" + mount_point + "\n";
        piped_run run = run_garvpass(mount_point, &input);
        std::string failure;
        if (!run.ended) failure += "still running; ";
        if (run.status != 255) failure += "status " + std::to_string(run.status) + "; ";
        if (snapshot(mount_point) != before) failure += "the directory changed; ";
        ::umount(mount_point.c_str());
        report(failure);
    }
    ::close(channel[1]);
    std::string message;
    char chunk[256];
    ssize_t n;
    while ((n = ::read(channel[0], chunk, sizeof chunk)) > 0) message.append(chunk, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (message.rfind("skip: ", 0) == 0) GTEST_SKIP() << message.substr(6);
    EXPECT_EQ(message, "");
}

// ---------------------------------------------------------------------------
// The generator on a terminal

struct generator_at_terminal {
    pty_process program;
    std::string shown;
    explicit generator_at_terminal(const std::string& dir)
        : program({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\"", dir, GARVPASS}) {}
    bool wait_for(const std::string& text) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (shown.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until || program.ended()) return false;
            shown += program.read_some(20);
        }
        return true;
    }
    // Waits for the first prompt and for the hidden entry to have taken the
    // terminal: keys typed before that are dropped, as they should be.
    bool wait_for_first_entry() {
        if (!wait_for("Password: ")) return false;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (program.modes().c_lflag & ECHO) {
            if (std::chrono::steady_clock::now() >= until || program.ended()) return false;
            shown += program.read_some(5);
        }
        return true;
    }
    // Waits for the text to stand at the end of what was shown.
    bool wait_for_end(const std::string& text) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        for (;;) {
            if (shown.size() >= text.size() && shown.compare(shown.size() - text.size(), text.size(), text) == 0)
                return true;
            if (std::chrono::steady_clock::now() >= until || program.ended()) return false;
            shown += program.read_some(20);
        }
    }
};

// The terminal hung up at each prompt: the generator ends, in time, not as
// a success, its terminal given back, and nothing written.
TEST(GeneratorAtTerminal, HangUpAtEachPromptWritesNothing) {
    struct hang_up_case {
        const char* name;
        std::string typed;
        std::string prompt;
    };
    const std::vector<hang_up_case> cases = {
        {"at the first entry", "", "Password: "},
        {"at the second entry", "pw\r", "Re-enter: "},
        {"at the directory line", "pw\rpw\r", "Path: "},
        {"inside the directory line", "pw\rpw\r/tmp", "Path: /tmp"},
    };
    for (const hang_up_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        generator_at_terminal gen(s.path());
        ASSERT_TRUE(gen.wait_for_first_entry()) << gen.shown;
        gen.program.write(c.typed);
        ASSERT_TRUE(gen.wait_for_end(c.prompt)) << gen.shown;
        gen.program.close_terminal();
        ASSERT_TRUE(gen.program.wait_exit(WAIT_MS)) << "still running without a terminal";
        int status = gen.program.exit_status() >= 0 ? gen.program.exit_status() : 128 + gen.program.end_signal();
        EXPECT_NE(status, 0);
        EXPECT_TRUE(snapshot(s.path()).empty());
    }
}

// At the terminal the directory line ends with Ctrl-D (end of input) or with
// a line far too long for the path buffer; either writes nothing.
TEST(GeneratorAtTerminal, DirectoryLineEndingOrFarTooLong) {
    {
        SCOPED_TRACE("Ctrl-D at the directory line");
        scratch s;
        generator_at_terminal gen(s.path());
        ASSERT_TRUE(gen.wait_for_first_entry()) << gen.shown;
        gen.program.write("pw\rpw\r");
        ASSERT_TRUE(gen.wait_for_end("Path: ")) << gen.shown;
        gen.program.write("\x04");
        ASSERT_TRUE(gen.program.wait_exit(WAIT_MS)) << gen.shown;
        EXPECT_EQ(gen.program.exit_status(), 1);
        EXPECT_TRUE(cooked(gen.program.modes()));
        EXPECT_TRUE(snapshot(s.path()).empty());
    }
    {
        SCOPED_TRACE("5000 characters typed at the directory line");
        scratch s;
        generator_at_terminal gen(s.path());
        ASSERT_TRUE(gen.wait_for_first_entry()) << gen.shown;
        gen.program.write("pw\rpw\r");
        ASSERT_TRUE(gen.wait_for_end("Path: ")) << gen.shown;
        std::string line = s.path() + "/" + std::string(5000 - s.path().size() - 1, 'x');
        gen.program.write(line + "\r");
        ASSERT_TRUE(gen.wait_for("Cannot Write File \"" + s.path() + "/xxxx")) << gen.shown.substr(0, 2000);
        ASSERT_TRUE(gen.program.wait_exit(WAIT_MS));
        EXPECT_EQ(gen.program.exit_status(), 1);
        EXPECT_TRUE(cooked(gen.program.modes()));
        EXPECT_TRUE(snapshot(s.path()).empty());
    }
}

// Ctrl-C typed ahead of the directory line, while the hidden entries still
// held the terminal, ends the program as it does in the terminal's line mode.
TEST(GeneratorAtTerminal, CtrlCTypedAheadOfTheDirectoryLineEndsIt) {
    scratch s;
    generator_at_terminal gen(s.path());
    ASSERT_TRUE(gen.wait_for_first_entry()) << gen.shown;
    gen.program.write("pw\rpw\r\x03" + s.path() + "\r");
    ASSERT_TRUE(gen.program.wait_exit(WAIT_MS)) << gen.shown;
    EXPECT_EQ(gen.program.end_signal(), SIGINT) << "status " << gen.program.exit_status() << "\n" << gen.shown;
    EXPECT_TRUE(cooked(gen.program.modes()));
    EXPECT_TRUE(snapshot(s.path()).empty());
}

// Ctrl-D typed ahead of the directory line ends input there, as it does in
// line mode, however soon after the second entry it came.
TEST(GeneratorAtTerminal, CtrlDTypedAheadOfTheDirectoryLineEndsInput) {
    scratch s;
    generator_at_terminal gen(s.path());
    ASSERT_TRUE(gen.wait_for_first_entry()) << gen.shown;
    gen.program.write("pw\rpw\r\x04");
    ASSERT_TRUE(gen.program.wait_exit(WAIT_MS)) << "still waiting for the line\n" << gen.shown;
    EXPECT_EQ(gen.program.exit_status(), 1);
    EXPECT_TRUE(cooked(gen.program.modes()));
    EXPECT_TRUE(snapshot(s.path()).empty());
}

// A terminal that sends Enter as CR LF: each entry and the directory line end
// once, the line feed no part of what follows.
TEST(GeneratorAtTerminal, EnterAsCrLfEndsEachEntryOnce) {
    scratch s;
    fs::create_directory(s.at("sub"));
    generator_at_terminal gen(s.path());
    ASSERT_TRUE(gen.wait_for_first_entry()) << gen.shown;
    gen.program.write("pw\r\npw\r\n" + s.at("sub") + "\r\n");
    ASSERT_TRUE(gen.program.wait_exit(WAIT_MS)) << gen.shown;
    EXPECT_EQ(gen.program.exit_status(), 0) << gen.shown;
    EXPECT_EQ(read_file(s.at("sub/GARVISTO.VRD")), scrambled("pw"));
    EXPECT_FALSE(fs::exists(s.at("GARVISTO.VRD")));
}

}  // namespace
