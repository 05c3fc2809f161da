// The benchmark: runs the real lock program on a pseudo-terminal of 80x25 and
// prints one figure a line (name, blanks, value):
//   prompt_cpu_percent     processor time / wall time at the prompt, % of one core
//   lockout_cpu_percent    the same in the lock-out, after a key was pressed there
//   idle_bytes_per_second  bytes sent to the terminal per second at the prompt
//   key_latency_ms         median time from Enter of a wrong entry to the notice on screen
//   peak_rss_kb            peak resident memory of the lock program
//   flood_rss_growth_kb    growth of resident memory after 1 MiB of keys in the lock-out
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/password_file.h"
#include "common/text_file.h"
#include "tests/support/pty_process.h"
#include "tests/support/vterm_screen.h"

namespace {

using clock_type = std::chrono::steady_clock;
using test_support::pty_process;
using test_support::vterm_screen;

constexpr int MEASURE_SECONDS = 10;
constexpr int LATENCY_RUNS = 10;  // two wrong entries each before the lock-out
const char* const PASSWORD = "bench-secret";

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(1);
}

struct session {
    pty_process terminal;
    vterm_screen screen{80, 25};
    long long bytes = 0;

    explicit session(const std::vector<std::string>& argv) : terminal(argv) {}

    void pump(int timeout_ms) {
        std::string got = terminal.read_some(timeout_ms);
        bytes += static_cast<long long>(got.size());
        screen.feed(got);
    }
    std::string text(int row, int from, int to) {
        std::string t;
        for (int c = from; c <= to; ++c) t += screen.glyph(c, row);
        return t;
    }
    void wait_for(const std::function<bool()>& shown, const char* what) {
        auto until = clock_type::now() + std::chrono::seconds(20);
        while (!shown()) {
            if (clock_type::now() > until) fail(std::string("timed out waiting for ") + what);
            pump(5);
        }
    }
    // Lets the program run for a while, the terminal drained all along.
    void run_for(double seconds) {
        auto start = clock_type::now();
        while (seconds_since(start) < seconds) pump(50);
    }
    bool prompt_shown() { return text(3, 3, 11) == "Password:"; }
    bool notice_shown() { return text(10, 31, 46) == "INVALID PASSWORD"; }
    bool lock_out_shown() { return text(10, 20, 39) == "UNAUTHORIZED ATTEMPT"; }
};

// Processor use over a stretch of MEASURE_SECONDS, in percent of one core.
double cpu_percent(session& s) {
    pid_t pid = s.terminal.pid();
    long long before = test_support::cpu_ns(pid);
    auto start = clock_type::now();
    s.run_for(MEASURE_SECONDS);
    long long used = test_support::cpu_ns(pid) - before;
    return 100.0 * static_cast<double>(used) / 1e9 / seconds_since(start);
}

// One wrong entry: the time from its Enter to the notice on the screen, in ms.
double wrong_entry_latency(session& s) {
    s.terminal.write("wrong");
    s.run_for(0.05);
    auto start = clock_type::now();
    s.terminal.write("\r");
    s.wait_for([&] { return s.notice_shown(); }, "INVALID PASSWORD");
    double ms = seconds_since(start) * 1000.0;
    // Backspace dismisses the notice and is dropped by the empty entry.
    s.terminal.write("\b");
    s.wait_for([&] { return !s.notice_shown(); }, "the notice to go");
    return ms;
}

void print(const char* name, double value, int decimals) {
    std::printf("%-24s%.*f\n", name, decimals, value);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATH-TO-GARVISTO\n", argv[0]);
        return 2;
    }
    const std::string lock = argv[1];

    char dir_template[] = "/tmp/garvisto-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) fail("cannot make a temporary directory");
    const std::string dir = dir_template;
    char path[PATH_BUFFER_SIZE];
    join_password_path(dir.c_str(), path);
    text_file* file = open_text_file_for_writing(path);
    if (file == nullptr) fail("cannot write the password file");
    for (const char* p = PASSWORD; *p; ++p) write_text_byte(file, substitute_byte(static_cast<unsigned char>(*p)));
    if (close_text_file(file) != 0) fail("cannot write the password file");

    std::vector<double> latencies;
    double prompt_cpu = 0, idle_bytes = 0, lockout_cpu = 0;
    long peak_rss = 0, flood_growth = 0;

    for (int run = 0; run < LATENCY_RUNS; ++run) {
        session s({lock, dir});
        s.wait_for([&] { return s.prompt_shown(); }, "the lock screen");
        if (run == 0) {
            s.run_for(1.0);  // past the first frame
            long long bytes_before = s.bytes;
            auto start = clock_type::now();
            prompt_cpu = cpu_percent(s);
            idle_bytes = static_cast<double>(s.bytes - bytes_before) / seconds_since(start);
        }
        latencies.push_back(wrong_entry_latency(s));
        latencies.push_back(wrong_entry_latency(s));
        if (run + 1 < LATENCY_RUNS) continue;

        // The third wrong entry, then a key pressed in the lock-out.
        s.terminal.write("wrong\r");
        s.wait_for([&] { return s.lock_out_shown(); }, "the lock-out");
        s.terminal.write("k");
        s.run_for(0.5);
        lockout_cpu = cpu_percent(s);

        long rss_before = test_support::rss_kb(s.terminal.pid());
        std::string keys(1 << 20, 'a');
        for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<char>('a' + i % 26);
        s.terminal.write(keys);
        s.run_for(1.0);
        long rss_after = test_support::rss_kb(s.terminal.pid());
        flood_growth = std::max(0L, rss_after - rss_before);
        peak_rss = test_support::peak_rss_kb(s.terminal.pid());
        if (!s.lock_out_shown()) fail("the lock-out is gone after the flood");
    }

    std::sort(latencies.begin(), latencies.end());
    double median = latencies.size() % 2 ? latencies[latencies.size() / 2]
                                         : (latencies[latencies.size() / 2 - 1] + latencies[latencies.size() / 2]) / 2;

    print("prompt_cpu_percent", prompt_cpu, 3);
    print("lockout_cpu_percent", lockout_cpu, 3);
    print("idle_bytes_per_second", idle_bytes, 1);
    print("key_latency_ms", median, 2);
    print("peak_rss_kb", static_cast<double>(peak_rss), 0);
    print("flood_rss_growth_kb", static_cast<double>(flood_growth), 0);

    ::unlink(path);
    ::rmdir(dir.c_str());
    return 0;
}
