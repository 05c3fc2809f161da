// The benchmark: runs the real lock program on pseudo-terminals of 80x25
// beside a floor program (bench/floor.c: it sleeps in poll() until the next
// second and writes two clock digits) and prints each figure for both, with
// their ratio, one figure a line:
//   prompt_cpu_us_per_s    processor time a second at the prompt (schedstat)
//   lockout_cpu_us_per_s   the same in the lock-out, after a key was pressed there
//   idle_bytes_per_s       bytes sent to the terminal a second at the prompt
//   idle_writes_per_s      write calls a second at the prompt
//   writes_per_event       write calls for a wrong entry's Enter, or for a
//                          key dismissing its notice (the floor: for a key)
//   first_frame_bytes_*    bytes up to the whole lock screen, for each TERM
//   startup_ms             start to the whole lock screen shown (median)
//   key_latency_ms_*       a key to what it shows on screen (median, p99)
//   peak_rss_kb            VmHWM at the end
//   flood_cpu_ms_per_mb    processor time for each MiB of keys in the lock-out
//   flood_rss_growth_kb    resident memory growth over that flood
// The lock and the floor run in the same stretch of time, so that the load of
// the machine weighs on both alike.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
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

constexpr int IDLE_SECONDS = 30;
constexpr int IDLE_COPIES = 12;
constexpr int STARTUP_RUNS = 30;
constexpr int LATENCY_SAMPLES = 200;
constexpr int FLOOD_BYTES = 1 << 20;
const char* const PASSWORD = "bench-secret";

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(1);
}

time_t wall_second() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

// The programs write their tick a little after the second begins (they sleep
// a couple of milliseconds past it): an event is started only once that is
// over, so that the same second holds no tick besides the event's writes.
constexpr long TICK_SETTLES_NS = 20 * 1000 * 1000;
time_t second_clear_of_tick() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_nsec < TICK_SETTLES_NS) {
        timespec rest = {0, TICK_SETTLES_NS - ts.tv_nsec};
        nanosleep(&rest, nullptr);
    }
    return wall_second();
}

struct session {
    pty_process terminal;
    vterm_screen screen{80, 25};
    long long bytes = 0;

    explicit session(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
        : terminal(argv, 80, 25, env) {}

    pid_t pid() const { return terminal.pid(); }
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
            pump(1);
        }
    }
    bool at_rest() { return screen.cursor_visible() && screen.cursor_column() == 13 && screen.cursor_row() == 3; }
    // The whole lock screen: its corners, the prompt and the cursor on its cell.
    bool lock_screen_shown() {
        return text(3, 3, 11) == "Password:" && screen.glyph(1, 1) == "\u2554" && screen.glyph(79, 24) == "\u255d" &&
               text(23, 34, 45) == "BETA VERSION" && at_rest();
    }
    bool notice_shown() { return text(10, 31, 46) == "INVALID PASSWORD"; }
    bool lock_out_shown() { return text(10, 20, 39) == "UNAUTHORIZED ATTEMPT"; }
    long long writes() const { return test_support::write_calls(terminal.pid()); }
    // Three wrong entries, each notice dismissed by a Backspace but the last.
    void enter_lock_out() {
        for (int i = 0; i < 3; ++i) {
            terminal.write("wrong\r");
            if (i == 2) break;
            wait_for([&] { return notice_shown(); }, "INVALID PASSWORD");
            terminal.write("\b");
            wait_for([&] { return !notice_shown(); }, "the notice to go");
        }
        wait_for([&] { return lock_out_shown(); }, "the lock-out");
    }
};

// Drains every session for a while, each looked at in turn.
void run_all(const std::vector<session*>& sessions, double seconds) {
    auto start = clock_type::now();
    while (seconds_since(start) < seconds)
        for (session* s : sessions) s->pump(2);
}

struct figure {
    std::string name;
    double lock, floor;
    int decimals;
    std::string target;
};
std::vector<figure> figures;

void report(const std::string& name, double lock, double floor, int decimals, const std::string& target) {
    figures.push_back({name, lock, floor, decimals, target});
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

std::string make_password_dir(std::string& path_out) {
    char dir_template[] = "/tmp/garvisto-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) fail("cannot make a temporary directory");
    std::string dir = dir_template;
    char path[PATH_BUFFER_SIZE];
    join_password_path(dir.c_str(), path);
    text_file* file = open_text_file_for_writing(path);
    if (file == nullptr) fail("cannot write the password file");
    for (const char* p = PASSWORD; *p; ++p) write_text_byte(file, substitute_byte(static_cast<unsigned char>(*p)));
    if (close_text_file(file) != 0) fail("cannot write the password file");
    path_out = path;
    return dir;
}

// Idle processor, bytes and writes of the lock at the prompt, the lock in the
// lock-out and the floor, over the same IDLE_SECONDS. A wake-up a second costs
// each of them about the same, and what one wake-up costs varies from process
// to process on a busy machine: the figures are medians of a few of each.
void measure_idle(const std::string& lock, const std::string& floor, const std::string& dir) {
    std::vector<std::unique_ptr<session>> prompts, floors;
    for (int i = 0; i < IDLE_COPIES; ++i) {
        prompts.push_back(std::make_unique<session>(std::vector<std::string>{lock, dir}));
        floors.push_back(std::make_unique<session>(std::vector<std::string>{floor}));
    }
    session locked({lock, dir});
    for (auto& p : prompts) p->wait_for([&] { return p->lock_screen_shown(); }, "the lock screen");
    locked.wait_for([&] { return locked.lock_screen_shown(); }, "the lock screen");
    locked.enter_lock_out();
    locked.terminal.write("k");
    std::vector<session*> all{&locked};
    for (auto& p : prompts) all.push_back(p.get());
    for (auto& f : floors) all.push_back(f.get());
    run_all(all, 1.5);

    std::vector<long long> cpu, bytes, writes;
    for (session* s : all) {
        cpu.push_back(test_support::cpu_ns(s->pid()));
        bytes.push_back(s->bytes);
        writes.push_back(s->writes());
    }
    auto start = clock_type::now();
    run_all(all, IDLE_SECONDS);
    double wall = seconds_since(start);
    std::vector<double> us, bytes_per_s, writes_per_s;
    for (std::size_t i = 0; i < all.size(); ++i) {
        us.push_back(static_cast<double>(test_support::cpu_ns(all[i]->pid()) - cpu[i]) / 1e3 / wall);
        bytes_per_s.push_back(static_cast<double>(all[i]->bytes - bytes[i]) / wall);
        writes_per_s.push_back(static_cast<double>(all[i]->writes() - writes[i]) / wall);
    }
    if (!locked.lock_out_shown()) fail("the lock-out is gone");
    auto median_of = [](const std::vector<double>& v, std::size_t from) {
        return percentile(std::vector<double>(v.begin() + static_cast<long>(from),
                                              v.begin() + static_cast<long>(from) + IDLE_COPIES),
                          0.5);
    };
    const std::size_t first_prompt = 1, first_floor = 1 + IDLE_COPIES;
    double floor_us = median_of(us, first_floor);
    report("prompt_cpu_us_per_s", median_of(us, first_prompt), floor_us, 1, "at most 1.2x the floor");
    report("lockout_cpu_us_per_s", us[0], floor_us, 1, "at most 1.2x the floor");
    report("idle_bytes_per_s", median_of(bytes_per_s, first_prompt), median_of(bytes_per_s, first_floor), 1,
           "at most 12");
    report("idle_writes_per_s", median_of(writes_per_s, first_prompt), median_of(writes_per_s, first_floor), 2,
           "1 (one a tick)");
}

void measure_first_frames(const std::string& lock, const std::string& floor, const std::string& dir) {
    for (const char* term : {"xterm-256color", "linux"}) {
        session s({lock, dir}, {std::string("TERM=") + term});
        s.wait_for([&] { return s.lock_screen_shown(); }, "the lock screen");
        // The frame is one write, read as soon as it is there.
        long long frame = s.bytes;
        session f({floor}, {std::string("TERM=") + term});
        f.wait_for([&] { return f.bytes >= 2; }, "the floor's digits");
        report(std::string("first_frame_bytes_") + term, static_cast<double>(frame), static_cast<double>(f.bytes),
               0, std::string("at most 1750") + (std::string(term) == "linux" ? " (xterm class)" : ""));
    }
}

void measure_startup(const std::string& lock, const std::string& floor, const std::string& dir) {
    std::vector<double> lock_ms, floor_ms;
    for (int run = 0; run < STARTUP_RUNS; ++run) {
        auto start = clock_type::now();
        session s({lock, dir});
        s.wait_for([&] { return s.lock_screen_shown(); }, "the lock screen");
        lock_ms.push_back(seconds_since(start) * 1000);
        start = clock_type::now();
        session f({floor});
        f.wait_for([&] { return f.bytes >= 2; }, "the floor's digits");
        floor_ms.push_back(seconds_since(start) * 1000);
    }
    report("startup_ms", percentile(lock_ms, 0.5), percentile(floor_ms, 0.5), 2, "");
}

// Latency of keys: a wrong entry's Enter to its notice, and the key that
// dismisses it to the notice gone; the writes each took, where no tick fell
// within. The floor: a key to its answer.
void measure_keys(const std::string& lock, const std::string& floor, const std::string& dir) {
    std::vector<double> lock_ms;
    long long most_writes = 0;
    int events_counted = 0;
    auto timed = [&](session& s, const char* key, const std::function<bool()>& shown, const char* what) {
        time_t second = second_clear_of_tick();
        long long before = s.writes();
        auto start = clock_type::now();
        s.terminal.write(key);
        s.wait_for(shown, what);
        lock_ms.push_back(seconds_since(start) * 1000);
        long long after = s.writes();
        if (wall_second() == second) {
            most_writes = std::max(most_writes, after - before);
            ++events_counted;
        }
    };
    while (static_cast<int>(lock_ms.size()) < LATENCY_SAMPLES) {
        session s({lock, dir});
        s.wait_for([&] { return s.lock_screen_shown(); }, "the lock screen");
        for (int i = 0; i < 2; ++i) {
            s.terminal.write("wrong");
            s.wait_for([&] { return s.at_rest(); }, "the cursor at rest");
            s.pump(20);
            timed(s, "\r", [&] { return s.notice_shown() && s.at_rest(); }, "INVALID PASSWORD");
            // Backspace dismisses the notice and is dropped by the empty entry.
            timed(s, "\b", [&] { return !s.notice_shown() && s.at_rest(); }, "the notice to go");
        }
    }
    std::vector<double> floor_ms;
    session f({floor});
    f.wait_for([&] { return f.bytes >= 2; }, "the floor's digits");
    long long floor_most_writes = 0;
    while (static_cast<int>(floor_ms.size()) < LATENCY_SAMPLES) {
        time_t second = second_clear_of_tick();
        long long before = f.bytes;
        long long writes_before = f.writes();
        auto start = clock_type::now();
        f.terminal.write("x");
        f.wait_for([&] { return f.bytes > before; }, "the floor's answer");
        double ms = seconds_since(start) * 1000;
        // A tick in between would be no answer to the key.
        if (wall_second() == second) {
            floor_ms.push_back(ms);
            floor_most_writes = std::max(floor_most_writes, f.writes() - writes_before);
        }
    }
    report("writes_per_event", static_cast<double>(most_writes), static_cast<double>(floor_most_writes), 0,
           "1 (most of " + std::to_string(events_counted) + " events)");
    report("key_latency_ms_median", percentile(lock_ms, 0.5), percentile(floor_ms, 0.5), 3, "");
    report("key_latency_ms_p99", percentile(lock_ms, 0.99), percentile(floor_ms, 0.99), 3, "");
}

// A flood of keys in the lock-out, and the peak memory after all of it.
void measure_flood(const std::string& lock, const std::string& floor, const std::string& dir) {
    session s({lock, dir});
    s.wait_for([&] { return s.lock_screen_shown(); }, "the lock screen");
    s.enter_lock_out();
    session f({floor});
    f.wait_for([&] { return f.bytes >= 2; }, "the floor's digits");

    std::string keys(FLOOD_BYTES, 'a');
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<char>('a' + i % 26);
    double cpu_ms[2];
    long growth[2];
    long peak[2];
    session* both[2] = {&s, &f};
    for (int i = 0; i < 2; ++i) {
        session& x = *both[i];
        x.pump(50);
        long rss_before = test_support::rss_kb(x.pid());
        long long before = test_support::cpu_ns(x.pid());
        x.terminal.write(keys);
        x.terminal.write(keys);
        auto until = clock_type::now() + std::chrono::milliseconds(500);
        while (clock_type::now() < until) x.pump(5);
        cpu_ms[i] = static_cast<double>(test_support::cpu_ns(x.pid()) - before) / 1e6 / 2;
        growth[i] = std::max(0L, test_support::rss_kb(x.pid()) - rss_before);
        peak[i] = test_support::peak_rss_kb(x.pid());
    }
    if (!s.lock_out_shown()) fail("the lock-out is gone after the flood");
    report("flood_cpu_ms_per_mb", cpu_ms[0], cpu_ms[1], 2, "");
    report("flood_rss_growth_kb", static_cast<double>(growth[0]), static_cast<double>(growth[1]), 0, "0 (flat)");
    report("peak_rss_kb", static_cast<double>(peak[0]), static_cast<double>(peak[1]), 0, "at most 2048");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PATH-TO-GARVISTO PATH-TO-FLOOR\n", argv[0]);
        return 2;
    }
    const std::string lock = argv[1];
    const std::string floor = argv[2];
    std::string path;
    const std::string dir = make_password_dir(path);

    auto start = clock_type::now();
    measure_idle(lock, floor, dir);
    measure_first_frames(lock, floor, dir);
    measure_startup(lock, floor, dir);
    measure_keys(lock, floor, dir);
    measure_flood(lock, floor, dir);

    std::printf("%-28s %12s %12s %8s  %s\n", "figure", "lock", "floor", "ratio", "target");
    for (const figure& f : figures) {
        char ratio[32] = "-";
        if (f.floor > 0) std::snprintf(ratio, sizeof ratio, "%.2f", f.lock / f.floor);
        std::printf("%-28s %12.*f %12.*f %8s  %s\n", f.name.c_str(), f.decimals, f.lock, f.decimals, f.floor, ratio,
                    f.target.c_str());
    }
    std::printf("(%.0f s)\n", seconds_since(start));

    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    return 0;
}
