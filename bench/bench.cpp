// The benchmark: runs the real lock program on pseudo-terminals of 80x25
// beside a floor program (bench/floor.c: it sleeps in poll() until the next
// second and writes two clock digits the way the lock's clock does) and
// prints a table of figures for both, with their ratio and the target, ready
// to be copied into docs/performance.md.
//
// The whole measurement is repeated (--runs); each figure is the median of
// the runs, with the lowest and the highest where they differ. Within a run
// the lock and the floor run in the same stretch of time, so that the load
// of the machine weighs on both alike, and the idle figures are medians of
// several copies of each program (--copies), run side by side: what one
// wake-up a second costs varies from process to process by more than the
// lock adds to it.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/password_file.h"
#include "common/text_file.h"
#include "tests/support/pty_process.h"
#include "tests/support/system_calls.h"
#include "tests/support/vterm_screen.h"

#ifndef GARV_BUILD_DESCRIPTION
#define GARV_BUILD_DESCRIPTION "unknown build"
#endif

namespace {

using clock_type = std::chrono::steady_clock;
using test_support::pty_process;
using test_support::vterm_screen;

struct options {
    int runs = 5;
    int idle_seconds = 30;
    int copies = 12;
    int many = 100;  // copies of each for "many locks at once"
};
options opt;

constexpr int STARTUP_RUNS = 30;
constexpr int LATENCY_SAMPLES = 200;
constexpr int FLOOD_BYTES = 1 << 20;
const char* const PASSWORD = "bench-secret";

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Shell commands that end what a measurement started outside our own
// process group (a multiplexer's server), run when the benchmark fails.
std::vector<std::string> undo_on_failure;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    for (const std::string& undo : undo_on_failure)
        if (std::system(undo.c_str()) != 0) std::fprintf(stderr, "bench: could not run: %s\n", undo.c_str());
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

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What a shell command prints, without the line's end.
std::string line_of(const std::string& command) {
    std::string out = test_support::output_of(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

struct session {
    pty_process terminal;
    vterm_screen screen{80, 25};
    long long bytes = 0;
    long long ticks = 0;  // cursor saves seen, each a clock's tick once the screen is up

    explicit session(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
        : terminal(argv, 80, 25, env) {
        // As a real terminal, it answers what the program asks of it.
        screen.on_answer([this](std::string_view answer) { terminal.write(answer); });
    }

    pid_t pid() const { return terminal.pid(); }
    void pump(int timeout_ms) {
        std::string got = terminal.read_some(timeout_ms);
        bytes += static_cast<long long>(got.size());
        for (std::size_t at = got.find("\x1b" "7"); at != std::string::npos; at = got.find("\x1b" "7", at + 2)) ++ticks;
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

// Takes in what every session sends, for a while, waking only when one of
// them has sent something: the benchmark itself stays as quiet as it can.
void run_all(const std::vector<session*>& sessions, double seconds) {
    auto start = clock_type::now();
    std::vector<pollfd> fds(sessions.size());
    for (;;) {
        double left = seconds - seconds_since(start);
        if (left <= 0) break;
        for (std::size_t i = 0; i < sessions.size(); ++i) fds[i] = {sessions[i]->terminal.master(), POLLIN, 0};
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min(left * 1000, 100.0)) + 1);
        if (n <= 0) continue;
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            if (fds[i].revents & POLLIN)
                sessions[i]->pump(0);
            else if (fds[i].revents & (POLLHUP | POLLERR))
                fail("a program under measurement ended");
        }
    }
}

// ---------------------------------------------------------------------------
// Figures: one value of the lock's (and the floor's, where it has a like one)
// from each run.

enum class target_kind { none, ratio_at_most, lock_at_most };

struct figure {
    std::string label;
    int decimals;
    std::string target;
    target_kind kind;
    double limit;
    std::vector<double> lock, floor;  // floor empty where the floor has none
};
std::vector<figure> figures;

constexpr double NO_FLOOR = -1;

void report(const std::string& label, int decimals, double lock, double floor, const std::string& target = "",
            target_kind kind = target_kind::none, double limit = 0) {
    auto found = std::find_if(figures.begin(), figures.end(), [&](const figure& f) { return f.label == label; });
    if (found == figures.end()) {
        figures.push_back({label, decimals, target, kind, limit, {}, {}});
        found = figures.end() - 1;
    }
    found->lock.push_back(lock);
    if (floor != NO_FLOOR) found->floor.push_back(floor);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t half = v.size() / 2;
    return v.size() % 2 == 1 ? v[half] : (v[half - 1] + v[half]) / 2;
}

std::string number(double x, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, x);
    return text;
}

// The median, and the lowest to the highest of the runs where they differ.
std::string spread(const std::vector<double>& v, int decimals) {
    if (v.empty()) return "";
    std::string mid = number(median(v), decimals);
    std::string low = number(*std::min_element(v.begin(), v.end()), decimals);
    std::string high = number(*std::max_element(v.begin(), v.end()), decimals);
    if (low == high) return mid;
    return mid + " (" + low + " to " + high + ")";
}

void print_table() {
    std::printf("| Figure | Lock | Floor | Ratio | Target | Met |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const figure& f : figures) {
        std::vector<double> ratios;
        if (f.floor.size() == f.lock.size())
            for (std::size_t i = 0; i < f.lock.size(); ++i)
                if (f.floor[i] > 0) ratios.push_back(f.lock[i] / f.floor[i]);
        std::string met;
        if (f.kind != target_kind::none) {
            const std::vector<double>& seen = f.kind == target_kind::ratio_at_most ? ratios : f.lock;
            // A little slack for the printed digits: 1.2 printed is 1.2.
            auto meets = [&](double x) { return x <= f.limit + 1e-9; };
            int runs_met = static_cast<int>(std::count_if(seen.begin(), seen.end(), meets));
            met = std::string(meets(median(seen)) ? "yes" : "no") + " (" + std::to_string(runs_met) + " of " +
                  std::to_string(seen.size()) + " runs)";
        }
        std::printf("| %s | %s | %s | %s | %s | %s |\n", f.label.c_str(), spread(f.lock, f.decimals).c_str(),
                    spread(f.floor, f.decimals).c_str(), spread(ratios, 2).c_str(), f.target.c_str(), met.c_str());
    }
}

// ---------------------------------------------------------------------------
// The password the lock is run with.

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

// ---------------------------------------------------------------------------
// The measurements of one run.

// Idle processor, bytes and writes over the same stretch of time: the lock
// at the prompt, the lock in the lock-out before any key (its clock runs),
// the lock in the lock-out after a key (its clock stands still, it wakes
// once a second only to look at the terminal's modes) and the floor.
void measure_idle(const std::string& lock, const std::string& floor, const std::string& dir) {
    enum { PROMPT, BEFORE_KEY, AFTER_KEY, FLOOR, FLOOR_MODES, KINDS };
    std::vector<std::unique_ptr<session>> group[KINDS];
    for (int i = 0; i < opt.copies; ++i)
        for (int k = 0; k < KINDS; ++k)
            group[k].push_back(std::make_unique<session>(
                k == FLOOR         ? std::vector<std::string>{floor}
                : k == FLOOR_MODES ? std::vector<std::string>{floor, "--modes"}
                                   : std::vector<std::string>{lock, dir}));
    for (int k = 0; k < FLOOR; ++k)
        for (auto& s : group[k]) s->wait_for([&] { return s->lock_screen_shown(); }, "the lock screen");
    for (int k : {BEFORE_KEY, AFTER_KEY})
        for (auto& s : group[k]) s->enter_lock_out();
    for (auto& s : group[AFTER_KEY]) s->terminal.write("k");
    std::vector<session*> all;
    for (auto& g : group)
        for (auto& s : g) all.push_back(s.get());
    run_all(all, 1.5);

    std::vector<long long> cpu, bytes, writes;
    for (session* s : all) {
        cpu.push_back(test_support::cpu_ns(s->pid()));
        bytes.push_back(s->bytes);
        writes.push_back(s->writes());
    }
    auto start = clock_type::now();
    run_all(all, opt.idle_seconds);
    double wall = seconds_since(start);
    std::vector<double> us[KINDS], bytes_per_s[KINDS], writes_per_s[KINDS];
    for (std::size_t i = 0; i < all.size(); ++i) {
        int k = static_cast<int>(i) / opt.copies;
        us[k].push_back(static_cast<double>(test_support::cpu_ns(all[i]->pid()) - cpu[i]) / 1e3 / wall);
        bytes_per_s[k].push_back(static_cast<double>(all[i]->bytes - bytes[i]) / wall);
        writes_per_s[k].push_back(static_cast<double>(all[i]->writes() - writes[i]) / wall);
    }
    for (int k : {BEFORE_KEY, AFTER_KEY})
        for (auto& s : group[k])
            if (!s->lock_out_shown()) fail("the lock-out is gone");

    std::string how = " (schedstat over " + std::to_string(opt.idle_seconds) + " s, median of " +
                      std::to_string(opt.copies) + " copies)";
    double floor_us = median(us[FLOOR]);
    report("processor at the prompt, µs a second" + how, 1, median(us[PROMPT]), floor_us,
           "at most 1.1x the floor", target_kind::ratio_at_most, 1.1);
    report("processor in the lock-out before a key, µs a second", 1, median(us[BEFORE_KEY]), floor_us,
           "at most 1.1x the floor", target_kind::ratio_at_most, 1.1);
    report("processor in the lock-out after a key, µs a second", 1, median(us[AFTER_KEY]), floor_us,
           "at most 1.1x the floor", target_kind::ratio_at_most, 1.1);
    report("processor of the floor that also looks at the modes each wake-up, as the lock does (one TCGETS), "
           "µs a second",
           1, median(us[FLOOR_MODES]), floor_us);
    report("bytes a second at the prompt", 1, median(bytes_per_s[PROMPT]), median(bytes_per_s[FLOOR]),
           "at most 12", target_kind::lock_at_most, 12);
    report("write calls a second at the prompt", 2, median(writes_per_s[PROMPT]), median(writes_per_s[FLOOR]),
           "one a tick");
    report("write calls a second in the lock-out after a key", 2, median(writes_per_s[AFTER_KEY]), NO_FLOOR);
}

// Many locks at the prompt at once beside as many floors, as on a machine
// that many people have locked their terminals on: each wake-up then finds
// less of the program in the caches.
void measure_many_idle(const std::string& lock, const std::string& floor, const std::string& dir) {
    std::vector<std::unique_ptr<session>> locks, floors;
    for (int i = 0; i < opt.many; ++i) {
        locks.push_back(std::make_unique<session>(std::vector<std::string>{lock, dir}));
        floors.push_back(std::make_unique<session>(std::vector<std::string>{floor}));
    }
    for (auto& s : locks) s->wait_for([&] { return s->lock_screen_shown(); }, "the lock screen");
    std::vector<session*> all;
    for (auto* g : {&locks, &floors})
        for (auto& s : *g) all.push_back(s.get());
    run_all(all, 1.5);
    std::vector<long long> cpu;
    for (session* s : all) cpu.push_back(test_support::cpu_ns(s->pid()));
    auto start = clock_type::now();
    run_all(all, opt.idle_seconds);
    double wall = seconds_since(start);
    std::vector<double> us[2];
    for (std::size_t i = 0; i < all.size(); ++i)
        us[i < locks.size() ? 0 : 1].push_back(static_cast<double>(test_support::cpu_ns(all[i]->pid()) - cpu[i]) /
                                                1e3 / wall);
    report("processor at the prompt with " + std::to_string(opt.many) + " locks at once beside " +
               std::to_string(opt.many) + " floors, µs a second (median of the copies)",
           1, median(us[0]), median(us[1]), "at most 1.1x the floor", target_kind::ratio_at_most, 1.1);
}

// What a tick costs in system calls at the prompt and in the lock-out before
// a key, and what a key costs in the lock-out after the first; the floor's
// tick and key beside them.
using test_support::calls_a_key;
using test_support::calls_a_tick;
using test_support::key_calls;
using test_support::trace_calls;
using test_support::traced_call;

void measure_system_calls(const std::string& lock, const std::string& floor, const std::string& dir) {
    constexpr double SECONDS = 4.5;
    constexpr int KEYS = 8;
    session prompt({lock, dir}), before({lock, dir}), after({lock, dir}), f({floor});
    for (session* s : {&prompt, &before, &after}) s->wait_for([&] { return s->lock_screen_shown(); }, "the lock screen");
    before.enter_lock_out();
    after.enter_lock_out();
    after.terminal.write("k");
    std::vector<session*> all = {&prompt, &before, &after, &f};
    run_all(all, 1.2);
    auto idle = [&] { run_all(all, SECONDS); };
    std::vector<traced_call> at_prompt = trace_calls(prompt.pid(), idle);
    if (at_prompt.empty()) {
        std::fprintf(stderr, "bench: strace is not at hand or may not attach; system calls are not counted\n");
        return;
    }
    std::vector<traced_call> in_lock_out = trace_calls(before.pid(), idle);
    std::vector<traced_call> floor_ticks = trace_calls(f.pid(), idle);
    // The first key once the lock waits in a poll strace saw begin: the one
    // its arrival broke off does not say what ended it.
    auto type_keys = [&](session& s) {
        return [&all, typed = &s] {
            run_all(all, 1.1);
            for (int i = 0; i < KEYS; ++i) {
                typed->terminal.write("k");
                run_all(all, 0.15);
            }
            run_all(all, 0.3);
        };
    };
    std::vector<traced_call> lock_keys = trace_calls(after.pid(), type_keys(after));
    std::vector<traced_call> floor_keys = trace_calls(f.pid(), type_keys(f));
    for (session* s : {&before, &after})
        if (!s->lock_out_shown()) fail("the lock-out is gone");

    double floor_polls = 0, floor_others = 0, polls = 0, others = 0;
    if (!calls_a_tick(floor_ticks, &floor_polls, &floor_others)) fail("the floor did not tick under strace");
    if (!calls_a_tick(at_prompt, &polls, &others)) fail("the lock did not tick under strace");
    report("poll calls a tick at the prompt (strace)", 2, polls, floor_polls, "1", target_kind::lock_at_most, 1);
    report("other system calls a tick at the prompt, besides its poll and its write", 2, others, floor_others,
           "at most 1", target_kind::lock_at_most, 1);
    if (!calls_a_tick(in_lock_out, &polls, &others)) fail("the lock-out did not tick under strace");
    report("poll calls a tick in the lock-out before a key", 2, polls, floor_polls, "1", target_kind::lock_at_most, 1);
    report("other system calls a tick in the lock-out before a key, besides its poll and its write", 2, others,
           floor_others, "at most 1", target_kind::lock_at_most, 1);
    key_calls lk = calls_a_key(lock_keys, KEYS), fk = calls_a_key(floor_keys, KEYS);
    report("reads for each key in the lock-out after a key (the floor: for each key)", 2, lk.reads, fk.reads, "1",
           target_kind::lock_at_most, 1);
    report("polls that do not wait (busy passes) for each key in the lock-out after a key", 2, lk.busy_polls,
           fk.busy_polls, "0", target_kind::lock_at_most, 0);
    report("other system calls for each key there, besides the poll it ends, its read and a write", 2, lk.others,
           fk.others, "at most 1: the look at the modes", target_kind::lock_at_most, 1);
}

// The lock's program file without its symbols, as a package installs it.
void measure_size(const std::string& lock) {
    std::string strip = line_of("command -v strip");
    if (strip.empty()) {
        std::fprintf(stderr, "bench: strip is not at hand; the program's size is not measured\n");
        return;
    }
    char out_template[] = "/tmp/garvisto-bench-stripped-XXXXXX";
    int fd = ::mkstemp(out_template);
    if (fd < 0) fail("cannot make a temporary file");
    ::close(fd);
    if (line_of("'" + strip + "' -o '" + out_template + "' '" + lock + "' 2>&1; echo $?") != "0")
        fail("strip failed on " + lock);
    struct stat st {};
    const bool measured = ::stat(out_template, &st) == 0;
    ::unlink(out_template);
    if (!measured) fail("cannot read the size of the stripped " + lock);
    report("garvisto stripped, bytes", 0, static_cast<double>(st.st_size), NO_FLOOR, "at most 100 kB (102400)",
           target_kind::lock_at_most, 102400);
}

// A process's peak memory (VmHWM), kB; a figure that cannot be read ends the
// bench rather than passing as 0.
long peak_memory_kb(pid_t pid) {
    long kb = test_support::peak_rss_kb(pid);
    if (kb < 0) fail("cannot read the peak memory of process " + std::to_string(pid));
    return kb;
}

// Every process whose parent chain reaches root.
std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, ppid)
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* d = ::readdir(proc)) {
            pid_t pid = std::atoi(d->d_name);
            if (pid <= 0) continue;
            std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            std::size_t close = stat.rfind(')');
            int ppid = 0;
            char state;
            if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
                parent_of.emplace_back(pid, ppid);
        }
        ::closedir(proc);
    }
    std::vector<pid_t> found = {root};
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, ppid] : parent_of)
            if (ppid == found[i]) found.push_back(pid);
    found.erase(found.begin());
    return found;
}

// Whether the process runs the lock's program file (once the shell before it exec'd it).
bool runs_program(pid_t pid, const std::string& program) {
    char exe[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    char* real = ::realpath(program.c_str(), nullptr);
    bool same = real != nullptr && std::strcmp(real, exe) == 0;
    std::free(real);
    return same;
}

std::string environment_value(pid_t pid, const std::string& name) {
    std::string env = read_file("/proc/" + std::to_string(pid) + "/environ");
    std::string key = name + "=";
    for (std::size_t at = 0; at < env.size();) {
        std::size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, key.size(), key) == 0) return env.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return "";
}

// The first frame inside a real multiplexer, as it sets up its windows (its
// own TERM): what the lock wrote, as the kernel counted it, once the client
// shows the whole lock screen and before the lock's first tick.
void measure_multiplexer_frame(const std::string& which, const std::string& lock, const std::string& dir) {
    std::string program = line_of("command -v " + which);
    if (program.empty()) {
        std::fprintf(stderr, "bench: %s is not installed; its first frame is not measured\n", which.c_str());
        return;
    }
    // "tmux 3.3a"; "Screen version 4.09.00 (GNU) 30-Jan-22".
    std::string version = which == "tmux" ? line_of("tmux -V") : "screen " + line_of("screen -v | cut -d' ' -f3");
    char home_template[] = "/tmp/garvisto-bench-mux-XXXXXX";
    if (::mkdtemp(home_template) == nullptr) fail("cannot make a temporary directory");
    const std::string home = home_template;
    const std::string socket = home + "/tmux.sock";
    const std::string screens = home + "/screens";
    const std::string name = "garv-bench-" + std::to_string(::getpid());
    std::vector<std::string> argv;
    if (which == "tmux") {
        // No status line: the window is the client's 80x25.
        std::ofstream(home + "/tmux.conf") << "set -g status off\n";
        argv = {"/usr/bin/env", "SHELL=/bin/sh", program, "-S", socket, "-f", home + "/tmux.conf",
                "new-session", "exec '" + lock + "' '" + dir + "'"};
    } else {
        ::mkdir(screens.c_str(), 0700);
        argv = {"/usr/bin/env", "SHELL=/bin/sh", "SCREENDIR=" + screens, program, "-c", "/dev/null", "-S", name,
                lock, dir};
    }
    const std::string quit_command = which == "tmux"
                                         ? "tmux -S '" + socket + "' kill-server >/dev/null 2>&1; true"
                                         : "SCREENDIR='" + screens + "' screen -S " + name + " -X quit >/dev/null 2>&1; true";
    auto quit = [&] { line_of(quit_command); };
    undo_on_failure.push_back(quit_command);

    long long frame = -1;
    std::string term;
    for (int attempt = 0; attempt < 5 && frame < 0; ++attempt) {
        time_t second = second_clear_of_tick();
        {
            session client(argv, {"TERM=xterm-256color"});
            pid_t pid = -1;
            auto until = clock_type::now() + std::chrono::seconds(20);
            while (pid < 0) {
                if (clock_type::now() > until) fail("timed out waiting for the lock inside " + which);
                client.pump(5);
                if (which == "tmux") {
                    std::string pane = line_of("tmux -S '" + socket + "' list-panes -F '#{pane_pid}' 2>/dev/null");
                    pid_t p = std::atoi(pane.c_str());
                    if (p > 0 && runs_program(p, lock)) pid = p;
                } else {
                    for (pid_t p : descendants(client.pid()))
                        if (runs_program(p, lock)) pid = p;
                }
            }
            client.wait_for([&] { return client.lock_screen_shown(); }, "the lock screen inside a multiplexer");
            long long written = test_support::written_bytes(pid);
            term = environment_value(pid, "TERM");
            if (wall_second() == second) frame = written;
            for (pid_t p : descendants(client.pid())) ::kill(p, SIGKILL);
            ::kill(pid, SIGKILL);
            quit();
        }
    }
    undo_on_failure.pop_back();
    ::unlink((home + "/tmux.conf").c_str());
    ::rmdir(screens.c_str());
    ::rmdir(home.c_str());
    if (frame < 0) fail("the lock inside " + which + " never drew its first frame clear of a tick");
    report("first frame, bytes, inside " + version + " (TERM=" + term + "), UTF-8", 0,
           static_cast<double>(frame), NO_FLOOR, "none: not an xterm-class terminal");
}

void measure_first_frames(const std::string& lock, const std::string& dir) {
    for (const char* term : {"xterm-256color", "linux"}) {
        session s({lock, dir}, {std::string("TERM=") + term});
        s.wait_for([&] { return s.lock_screen_shown(); }, "the lock screen");
        // The frame is one write, read as soon as it is there.
        bool xterm = std::string(term) == "xterm-256color";
        report(std::string("first frame, bytes, `TERM=") + term + "`, UTF-8", 0, static_cast<double>(s.bytes),
               NO_FLOOR, xterm ? "at most 1750" : "none: not an xterm-class terminal",
               xterm ? target_kind::lock_at_most : target_kind::none, 1750);
    }
    measure_multiplexer_frame("tmux", lock, dir);
    measure_multiplexer_frame("screen", lock, dir);
}

// The instructions one wake-up at the prompt executes, counted by valgrind's
// callgrind (the same count run after run, unlike time), for the lock and
// the floor side by side: the counters are zeroed once the programs wait,
// read back a whole minute later (so that both ask localtime_r for the same
// turns of the minute), and divided by the ticks seen meanwhile.
void measure_instructions(const std::string& lock, const std::string& floor, const std::string& dir) {
    std::string valgrind = line_of("command -v valgrind");
    std::string control = line_of("command -v callgrind_control");
    if (valgrind.empty() || control.empty()) {
        std::fprintf(stderr, "bench: valgrind's callgrind is not at hand; instructions are not counted\n");
        return;
    }
    const std::string out[2] = {dir + "/callgrind-lock.out", dir + "/callgrind-floor.out"};
    session l({valgrind, "--tool=callgrind", "--callgrind-out-file=" + out[0], lock, dir});
    session f({valgrind, "--tool=callgrind", "--callgrind-out-file=" + out[1], floor});
    l.wait_for([&] { return l.lock_screen_shown(); }, "the lock screen under callgrind");
    f.wait_for([&] { return f.bytes >= 12; }, "the floor's digits under callgrind");
    session* both[2] = {&l, &f};
    run_all({&l, &f}, 1.5);
    // Just after a tick, so that the minute's ticks fall in whole.
    second_clear_of_tick();
    long long ticks[2];
    for (int i = 0; i < 2; ++i) {
        if (line_of(control + " -z " + std::to_string(both[i]->pid()) + " >/dev/null 2>&1; echo $?") != "0")
            fail("callgrind_control could not zero the counters");
        ticks[i] = both[i]->ticks;
    }
    run_all({&l, &f}, 60);
    double per_tick[2];
    for (int i = 0; i < 2; ++i) {
        if (line_of(control + " -d " + std::to_string(both[i]->pid()) + " >/dev/null 2>&1; echo $?") != "0")
            fail("callgrind_control could not read the counters");
        ticks[i] = both[i]->ticks - ticks[i];
    }
    run_all({&l, &f}, 0.3);
    for (int i = 0; i < 2; ++i) {
        // The dump's totals line: "totals: N" (instructions, the only event).
        std::string dump = read_file(out[i] + ".1");
        std::size_t at = dump.find("\ntotals: ");
        ::unlink((out[i] + ".1").c_str());
        both[i]->terminal.send_signal(SIGKILL);
        both[i]->terminal.wait_exit(5000);
        ::unlink(out[i].c_str());
        if (at == std::string::npos || ticks[i] <= 0) fail("callgrind counted nothing");
        per_tick[i] = std::strtod(dump.c_str() + at + 9, nullptr) / static_cast<double>(ticks[i]);
    }
    report("instructions a wake-up at the prompt (callgrind, over a minute, once)", 0, per_tick[0], per_tick[1],
           "at most 2x the floor", target_kind::ratio_at_most, 2);
}

void measure_startup(const std::string& lock, const std::string& floor, const std::string& dir) {
    std::vector<double> lock_ms, floor_ms;
    long lock_peak = 0, floor_peak = 0;
    for (int run = 0; run < STARTUP_RUNS; ++run) {
        auto start = clock_type::now();
        session s({lock, dir});
        s.wait_for([&] { return s.lock_screen_shown(); }, "the lock screen");
        lock_ms.push_back(seconds_since(start) * 1000);
        start = clock_type::now();
        session f({floor});
        f.wait_for([&] { return f.bytes >= 2; }, "the floor's digits");
        floor_ms.push_back(seconds_since(start) * 1000);
        // Once the lock screen is up, the lock has set up all it keeps.
        lock_peak = std::max(lock_peak, peak_memory_kb(s.pid()));
        floor_peak = std::max(floor_peak, peak_memory_kb(f.pid()));
    }
    report("start-up to the whole lock screen shown, ms (median of " + std::to_string(STARTUP_RUNS) + ")", 2,
           percentile(lock_ms, 0.5), percentile(floor_ms, 0.5));
    report("peak memory (VmHWM) at the lock screen, kB, the most of " + std::to_string(STARTUP_RUNS) + " starts", 0,
           static_cast<double>(lock_peak), static_cast<double>(floor_peak), "at most 2048 in every start",
           target_kind::lock_at_most, 2048);
}

// Latency of keys: a wrong entry's Enter to its notice, and the key that
// dismisses it to the notice gone; the writes each took, where no tick fell
// within. The floor: a key to its answer.
void measure_keys(const std::string& lock, const std::string& floor, const std::string& dir) {
    std::vector<double> lock_ms;
    long long most_writes = 0;
    auto timed = [&](session& s, const char* key, const std::function<bool()>& shown, const char* what) {
        time_t second = second_clear_of_tick();
        long long before = s.writes();
        auto start = clock_type::now();
        s.terminal.write(key);
        s.wait_for(shown, what);
        lock_ms.push_back(seconds_since(start) * 1000);
        long long after = s.writes();
        if (wall_second() == second) most_writes = std::max(most_writes, after - before);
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
    report("write calls for one event (a wrong entry's Enter, or the key that dismisses its notice; the floor: a "
           "key), the most in a run",
           0, static_cast<double>(most_writes), static_cast<double>(floor_most_writes), "1",
           target_kind::lock_at_most, 1);
    report("key to its effect on screen, ms, median of " + std::to_string(LATENCY_SAMPLES), 3,
           percentile(lock_ms, 0.5), percentile(floor_ms, 0.5));
    report("the same, p99", 3, percentile(lock_ms, 0.99), percentile(floor_ms, 0.99));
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
        peak[i] = peak_memory_kb(x.pid());
    }
    if (!s.lock_out_shown()) fail("the lock-out is gone after the flood");
    report("processor for a flood of keys in the lock-out, ms per MiB", 2, cpu_ms[0], cpu_ms[1]);
    report("memory growth over the flood, kB", 0, static_cast<double>(growth[0]), static_cast<double>(growth[1]),
           "flat", target_kind::lock_at_most, 0);
    report("peak memory (VmHWM), kB", 0, static_cast<double>(peak[0]), static_cast<double>(peak[1]), "at most 2048",
           target_kind::lock_at_most, 2048);
}

// ---------------------------------------------------------------------------
// What the figures were measured on, for the line above the table.

std::string first_line_with(const std::string& text, const std::string& key) {
    std::size_t at = text.find(key);
    if (at == std::string::npos) return "";
    std::size_t end = text.find('\n', at);
    return text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

std::string machine_description() {
    std::string cpu = first_line_with(read_file("/proc/cpuinfo"), "model name\t: ");
    std::string os = first_line_with(read_file("/etc/os-release"), "PRETTY_NAME=");
    os.erase(std::remove(os.begin(), os.end(), '"'), os.end());
    utsname u{};
    ::uname(&u);
    return (cpu.empty() ? std::string("unknown processor") : cpu) + ", " +
           std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " processors online, " + os + ", Linux " + u.release;
}

std::string load_average() {
    std::string load = read_file("/proc/loadavg");
    return load.substr(0, load.find(' '));
}

bool parse_count(const char* text, int* out) {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < 1 || n > 1000) return false;
    *out = static_cast<int>(n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        int* value = a == "--runs"           ? &opt.runs
                     : a == "--idle-seconds" ? &opt.idle_seconds
                     : a == "--copies"       ? &opt.copies
                     : a == "--many"         ? &opt.many
                                             : nullptr;
        if (value != nullptr) {
            if (i + 1 >= argc || !parse_count(argv[i + 1], value)) {
                std::fprintf(stderr, "bench: %s wants a whole number from 1 to 1000\n", a.c_str());
                return 2;
            }
            ++i;
        } else {
            paths.push_back(a);
        }
    }
    if (paths.size() != 2) {
        std::fprintf(stderr, "usage: %s [--runs N] [--idle-seconds S] [--copies C] [--many M] PATH-TO-GARVISTO PATH-TO-FLOOR\n",
                     argv[0]);
        return 2;
    }
    const std::string lock = paths[0];
    const std::string floor = paths[1];
    std::string path;
    const std::string dir = make_password_dir(path);

    auto start = clock_type::now();
    std::string load_before = load_average();
    measure_instructions(lock, floor, dir);
    for (int run = 1; run <= opt.runs; ++run) {
        std::fprintf(stderr, "bench: run %d of %d, at %.0f s\n", run, opt.runs, seconds_since(start));
        measure_size(lock);
        measure_system_calls(lock, floor, dir);
        measure_idle(lock, floor, dir);
        measure_many_idle(lock, floor, dir);
        measure_first_frames(lock, dir);
        measure_startup(lock, floor, dir);
        measure_keys(lock, floor, dir);
        measure_flood(lock, floor, dir);
    }

    std::printf("Machine: %s; load average %s at the start, %s at the end.\n", machine_description().c_str(),
                load_before.c_str(), load_average().c_str());
    std::printf("Build: %s. Every measurement run %d time%s, %.0f s in all; each figure is the median of the "
                "runs, with the lowest and the highest in brackets where they differ.\n\n",
                GARV_BUILD_DESCRIPTION, opt.runs, opt.runs == 1 ? "" : "s", seconds_since(start));
    print_table();

    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    return 0;
}
