// --help and --version of the real programs: a short text on standard
// output and status 0, at a terminal and without one, the terminal left
// untouched; every other command line means what it always meant.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lock_session.h"

namespace {

using e2e::scratch_dir;
using e2e::session;

std::string version_line(const std::string& name) { return name + " " GARV_PROJECT_VERSION "\n"; }

struct answer_case {
    const char* name;
    const char* (*path)();  // the program under test
    const char* argument;   // --help or --version
};

void PrintTo(const answer_case& c, std::ostream* os) { *os << c.name; }

const char* program(const answer_case& c) { return c.path(); }
std::string program_name(const answer_case& c) {
    std::string path = c.path();
    return path.substr(path.rfind('/') + 1);
}

// What the text must be: the version line exactly, or a help text that
// names the command line and the manual page.
void expect_answer(const answer_case& c, const std::string& out) {
    std::string name = program_name(c);
    if (std::string(c.argument) == "--version") {
        EXPECT_EQ(out, version_line(name));
        return;
    }
    EXPECT_EQ(out.rfind("Usage: " + name, 0), 0u) << out;
    EXPECT_NE(out.find("--help"), std::string::npos) << out;
    EXPECT_NE(out.find("--version"), std::string::npos) << out;
    EXPECT_NE(out.find("man " + name + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "an escape sequence in the help text";
}

// A program run with no terminal: a session of its own, standard input
// from /dev/null, standard output into a pipe or onto stdout_path.
struct piped_run {
    int status = -1;
    std::string out;
    std::string err;
};

std::string drain(int fd) {
    std::string all;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return all;
}

piped_run run_without_terminal(const std::vector<std::string>& argv, const char* stdout_path = nullptr) {
    int out_pipe[2];
    int err_pipe[2];
    piped_run run;
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) {
        ADD_FAILURE() << "no pipe";
        return run;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        int in = ::open("/dev/null", O_RDONLY);
        int out = stdout_path != nullptr ? ::open(stdout_path, O_WRONLY) : out_pipe[1];
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err_pipe[1], 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Both are short: one pipe cannot fill while the other is read.
    run.out = drain(out_pipe[0]);
    run.err = drain(err_pipe[0]);
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return run;
}

class Answers : public ::testing::TestWithParam<answer_case> {};

TEST_P(Answers, AtATerminalTheTextAloneAndTheTerminalUntouched) {
    const answer_case& c = GetParam();
    termios before = e2e::fresh_modes();
    session s({program(c), c.argument});
    ASSERT_TRUE(s.wait_exit()) << s.dump();
    EXPECT_EQ(s.exit_status(), 0);
    // The terminal turns each line end into CR LF; nothing else may come.
    std::string out = s.output();
    for (std::size_t at; (at = out.find("\r\n")) != std::string::npos;) out.replace(at, 2, "\n");
    expect_answer(c, out);
    EXPECT_EQ(e2e::mode_differences(before, s.modes()), "");
}

TEST_P(Answers, WithoutATerminalTheSameAndAFullDiskIsAFailure) {
    const answer_case& c = GetParam();
    piped_run run = run_without_terminal({program(c), c.argument});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    expect_answer(c, run.out);

    // The text never reached its reader: that is no success.
    piped_run full = run_without_terminal({program(c), c.argument}, "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, program_name(c) + ": cannot write to standard output: No space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(
    Options, Answers,
    ::testing::Values(answer_case{"garvisto_help", e2e::lock_program, "--help"},
                      answer_case{"garvisto_version", e2e::lock_program, "--version"},
                      answer_case{"garvpass_help", e2e::generator_program, "--help"},
                      answer_case{"garvpass_version", e2e::generator_program, "--version"},
                      answer_case{"garvhold_help", e2e::holder_program, "--help"},
                      answer_case{"garvhold_version", e2e::holder_program, "--version"},
                      answer_case{"garvlogin_help", e2e::login_program, "--help"},
                      answer_case{"garvlogin_version", e2e::login_program, "--version"}),
    [](const ::testing::TestParamInfo<answer_case>& info) { return std::string(info.param.name); });

// Only the first word, exactly so, is one of the two options: everything
// else is the command line it always was.
TEST(CommandLine, AnythingElseIsWhatItWas) {
    scratch_dir dir;
    dir.write_password("pw");

    // Not the option: a directory, so the usage screen and status 1.
    for (const char* word : {"--HELP", "-help", "--help=1", "--versions"}) {
        SCOPED_TRACE(word);
        e2e::lock_session s(e2e::command{{e2e::lock_program(), word}});
        ASSERT_TRUE(s.wait_exit()) << s.dump();
        EXPECT_EQ(s.exit_status(), 1);
        EXPECT_TRUE(s.shows(1, 1, "Usage: GARVISTO [drive:][path] [-mono]")) << s.dump();
    }

    // As the second word, --help is just a word the lock ignores: it locks.
    {
        e2e::lock_session s(dir.path(), {"--help"});
        ASSERT_TRUE(s.expect_picture({}, "with --help after the directory"));
        s.type("pw\r");
        ASSERT_TRUE(s.wait_exit()) << s.dump();
        EXPECT_EQ(s.exit_status(), 0);
    }

    // The generator ignores every argument but the two: its dialogue starts.
    {
        session g({e2e::generator_program(), "-h", "--help"});
        EXPECT_TRUE(g.wait_until([&] { return g.shows(1, 8, "Password: "); })) << g.dump();
        g.send_signal(SIGTERM);
        EXPECT_TRUE(g.wait_exit());
    }
}

}  // namespace
