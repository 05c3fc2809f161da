// Runs a program on a pseudo-terminal of its own, as a user's terminal would
// run it, for tests that drive the real binaries.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A program started as a login or another user starts it: the file run
// apart from argv[0] ("-garvlogin"), the whole environment given.
struct launch {
    launch() = default;  // filled in by name: no brace list is taken for one
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    int uid = -1;            // >= 0: that uid, the same number as gid, no supplementary groups
    int max_processes = -1;  // >= 0: the uid's RLIMIT_NPROC, set before it is taken
};

class pty_process {
public:
    // Starts argv[0] (a path) with LANG=C.UTF-8 and TERM=xterm on a new
    // terminal of the given size; extra_env entries ("NAME=value") are added.
    // With as_user >= 0 the child drops to that uid and gid before exec.
    explicit pty_process(const std::vector<std::string>& argv, int columns = 80, int rows = 25,
                         const std::vector<std::string>& extra_env = {}, int as_user = -1);
    explicit pty_process(const launch& how, int columns = 80, int rows = 25);
    ~pty_process();
    pty_process(const pty_process&) = delete;
    pty_process& operator=(const pty_process&) = delete;

    // Sends bytes as if typed; the whole of it, however long.
    void write(std::string_view bytes);
    // What the program has sent, waiting up to timeout_ms for the first byte
    // and then taking whatever else is there. Empty when nothing came.
    std::string read_some(int timeout_ms);
    void resize(int columns, int rows);
    void send_signal(int sig);
    // Closes our side of the terminal: the program's terminal is gone.
    void close_terminal();

    // Waits up to timeout_ms for the program to end; true once it has.
    bool wait_exit(int timeout_ms);
    bool ended() const { return ended_; }
    // Only once ended: the exit status, or -1 when a signal ended it.
    int exit_status() const;
    int end_signal() const;

    // The terminal's modes as the program left them.
    termios modes() const;
    pid_t pid() const { return pid_; }
    int master() const { return master_; }

private:
    void start(const launch& how, bool test_environment, int columns, int rows);

    pid_t pid_ = -1;
    int master_ = -1;
    bool ended_ = false;
    int wait_status_ = 0;
    std::string kept_;  // output taken in while waiting, not yet read
};

// What a shell command prints on its standard output, all of it.
std::string output_of(const std::string& command);

// Processor time (user + system) a process has used, in milliseconds, and
// the scheduler's finer count of it in nanoseconds (-1 where not kept).
long cpu_ms(pid_t pid);
long long cpu_ns(pid_t pid);
// Resident memory of a process now and at its peak, in kB.
long rss_kb(pid_t pid);
long peak_rss_kb(pid_t pid);
// The write calls the process has made so far (syscw in /proc/PID/io); -1
// when it cannot be read.
long long write_calls(pid_t pid);
// The bytes it has handed to write calls so far (wchar), whatever they went
// to; -1 when it cannot be read.
long long written_bytes(pid_t pid);
// The bytes the process has read so far, from anything (rchar); -1 when it
// cannot be read.
long long bytes_read(pid_t pid);

}  // namespace test_support
