/*
 * Attaches strace to a running process while a callback runs, parses the lines it wrote and boils
 * the list of calls down to averages and a maximum. trace_calls does the tracing and hands the
 * lines to parse_traced_line, which keeps a call's name and, for polls, whether it could sleep and
 * whether input ended it. The three counting functions read that list alone, so a hand-made one
 * serves them too. They depend on its order: a write, or a poll that sleeps or wakes, is what
 * separates one stretch of calls from the next.
 */
#include "tests/support/system_calls.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace test_support {

namespace {

// A file that cannot be opened gives an empty string, the same as one with nothing in it yet.
std::string file_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Looks in fixed directories rather than in PATH; an empty result is what trace_calls takes as
// "not installed".
std::string strace_path() {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        std::string path = std::string(dir) + "strace";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

}  // namespace

// One line of strace's: "poll([{fd=0, events=POLLIN}], 1, 998) = 1 ([{fd=0, revents=POLLIN}])".
bool parse_traced_line(const std::string& line, traced_call* call) {
    std::size_t paren = line.find('(');
    // strace marks signals with "---" and the end of the process with "+++". Such lines may hold a
    // parenthesis too, so its presence alone does not make a call.
    if (paren == std::string::npos || line.compare(0, 3, "---") == 0 || line.compare(0, 3, "+++") == 0)
        return false;
    call->name = line.substr(0, paren);
    if (call->is_poll()) {
        // The arguments' ")", then spaces as strace lines the results up,
        // then "= " and the result.
        std::size_t result = line.rfind(" = ");
        // A poll cut off before its result is still counted as a call, with the defaults kept: it
        // waits and was not woken by input.
        if (result == std::string::npos) return true;
        // close ends up just past the arguments' ")". In "poll([...], 1, 998) = 1" the last ", "
        // before it starts ", 998)", which differs from ", 0)", so the poll waits.
        std::size_t close = result;
        while (close > 0 && line[close - 1] == ' ') --close;
        if (close == 0 || line[close - 1] != ')') return true;
        if (call->name == "ppoll") {
            // Its time-out is the third argument, a timespec (or NULL); the
            // result may tell what was left of it, so only the arguments
            // are looked at.
            std::size_t zero = line.find("{tv_sec=0, tv_nsec=0}", paren);
            // A zero time found beyond the result is what was left of the time-out, not the
            // time-out asked for, so the call still counts as waiting.
            call->waits = zero == std::string::npos || zero > result;
        } else {
            std::size_t comma = line.rfind(", ", close);
            call->waits = comma == std::string::npos || line.compare(comma, close - comma, ", 0)") != 0;
        }
        // The search starts at the result, where strace lists the descriptors that became ready.
        call->woke_by_input = line.find("revents=POLLIN", result) != std::string::npos;
    }
    return true;
}

// during() is not run at all when strace is not found, the output file or the process cannot be
// made, or strace ends before its first line. If five seconds pass with no line written, it runs
// all the same.
std::vector<traced_call> trace_calls(pid_t pid, const std::function<void()>& during) {
    std::string strace = strace_path();
    if (strace.empty()) return {};
    char out_template[] = "/tmp/garvisto-strace-XXXXXX";
    // mkstemp fills in the name and leaves an empty file, which strace then opens by that name;
    // our descriptor is not needed.
    int fd = ::mkstemp(out_template);
    if (fd < 0) return {};
    ::close(fd);
    pid_t tracer = ::fork();
    if (tracer < 0) return {};
    if (tracer == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        // strace's complaints are hidden unless GARV_STRACE_ERRORS is set, to whatever value.
        if (null >= 0 && std::getenv("GARV_STRACE_ERRORS") == nullptr) ::dup2(null, 2);
        std::string target = std::to_string(pid);
        ::execl(strace.c_str(), "strace", "-qq", "-o", out_template, "-p", target.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // strace says nothing once attached: the first call it writes down
    // tells, at the latest the next wake-up, a second on.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    bool tracer_ended = false;
    while (file_text(out_template).empty() && std::chrono::steady_clock::now() < until) {
        // This call also reaps the tracer, so its pid must not be signalled or waited for
        // afterwards; tracer_ended guards that.
        if (::waitpid(tracer, &status, WNOHANG) == tracer) {
            tracer_ended = true;  // it could not attach
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGINT makes strace let go of the process and end. Waiting for it before the file is read
    // ensures that its last lines are there.
    if (!tracer_ended) {
        during();
        ::kill(tracer, SIGINT);
        ::waitpid(tracer, &status, 0);
    }
    std::string text = file_text(out_template);
    ::unlink(out_template);
    std::vector<traced_call> calls;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        traced_call call;
        if (parse_traced_line(text.substr(at, end - at), &call)) calls.push_back(call);
        at = end + 1;
    }
    return calls;
}

// Calls before the first write and after the last belong to incomplete ticks and are left out. For
// write, poll, read, write, poll, write there are two ticks: *polls is 1.0 and *others 0.5. On
// false neither is set.
bool calls_a_tick(const std::vector<traced_call>& calls, double* polls, double* others) {
    std::vector<std::size_t> writes;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name == "write") writes.push_back(i);
    if (writes.size() < 2) return false;
    long long p = 0, o = 0;
    for (std::size_t i = writes.front() + 1; i <= writes.back(); ++i) {
        if (calls[i].is_poll())
            ++p;
        else if (calls[i].name != "write")
            ++o;
    }
    double ticks = static_cast<double>(writes.size() - 1);
    *polls = static_cast<double>(p) / ticks;
    *others = static_cast<double>(o) / ticks;
    return true;
}

// keys is the number of keys sent, not one found in the trace, and must be above 0. With one key,
// poll (input), read, poll (time-out 0), write, poll (waiting) gives one read, one busy poll and
// no others.
key_calls calls_a_key(const std::vector<traced_call>& calls, int keys) {
    key_calls k;
    bool after_key = false;
    for (const traced_call& c : calls) {
        // Tested before the time-out, so a poll that did not wait but found input opens a key's
        // stretch and is not counted as busy.
        if (c.is_poll() && c.woke_by_input) {
            after_key = true;
            continue;
        }
        if (c.is_poll() && c.waits) {
            after_key = false;
            continue;
        }
        if (!after_key || c.name == "write") continue;
        if (c.name == "read")
            k.reads += 1;
        else if (c.is_poll())
            k.busy_polls += 1;
        else
            k.others += 1;
    }
    k.reads /= keys;
    k.busy_polls /= keys;
    k.others /= keys;
    return k;
}

// After a poll that timed out, two calls and then a waiting poll make 3. A wake-up that the trace
// ends in, with no such poll to close it, is not counted.
int most_calls_a_quiet_wake_up(const std::vector<traced_call>& calls) {
    int most = -1;
    int counting = -1;  // calls since a poll that ended without input; -1 when not in one
    for (const traced_call& c : calls) {
        if (c.is_poll() && !c.waits && counting >= 0) {
            ++counting;  // a look that does not sleep belongs to the wake-up
        } else if (c.is_poll()) {
            if (counting >= 0 && counting + 1 > most) most = counting + 1;
            counting = c.woke_by_input ? -1 : 0;
        } else if (counting >= 0) {
            ++counting;
        }
    }
    return most;
}

}  // namespace test_support
