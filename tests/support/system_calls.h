// The system calls a running program makes, as strace sees them while
// attached to it for a while: for the idle lock's wake-ups and keys, in the
// tests and in the benchmark alike.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct traced_call {
    std::string name;
    bool waits = true;           // a poll or ppoll with a timeout other than 0
    bool woke_by_input = false;  // a poll that ended with input on a descriptor
    bool is_poll() const { return name == "poll" || name == "ppoll"; }
};

// One line of strace's output as a call; false where the line is none.
bool parse_traced_line(const std::string& line, traced_call* call);

// The calls process pid makes while during() runs, from the one strace's
// arrival broke off (restart_syscall) on; empty where strace is not
// installed or may not attach to it.
std::vector<traced_call> trace_calls(pid_t pid, const std::function<void()>& during);

// Between the first write of the trace and its last, for each tick (each
// write): the polls, and the calls that are neither a poll nor a write.
// False where the trace holds fewer than two writes.
bool calls_a_tick(const std::vector<traced_call>& calls, double* polls, double* others);

// For each of `keys` keys: from the poll that woke with it to the next poll
// that waits, its reads, the polls that did not wait (passes that find
// nothing new), and the other calls but writes.
struct key_calls {
    double reads = 0, busy_polls = 0, others = 0;
};
key_calls calls_a_key(const std::vector<traced_call>& calls, int keys);

// The most calls a wake-up without input makes: from a poll that ended
// without input to the next poll that waits, that poll included; -1 where
// there was no such wake-up.
int most_calls_a_quiet_wake_up(const std::vector<traced_call>& calls);

}  // namespace test_support
