// The reading of strace's lines that the idle lock's call counts rest on.
#include "support/system_calls.h"

#include <gtest/gtest.h>

namespace {

// A poll or ppoll waits unless the timeout passed to it is zero: 998 and -1 milliseconds wait, 0
// does not, and for ppoll a NULL timespec waits without limit.
TEST(TracedLine, AWaitIsTellingApartFromALookThatDoesNotWait) {
    struct row {
        const char* line;
        bool waits;
        bool woke_by_input;
    };
    // The ppoll that ends with left {tv_sec=0, tv_nsec=0} still counts as a wait: the timeout
    // passed in, one second, decides, not the zero remainder that strace prints after the result.
    const row rows[] = {
        {"poll([{fd=0, events=POLLIN}], 1, 998) = 0 (Timeout)", true, false},
        {"poll([{fd=0, events=POLLIN}], 1, 0) = 0 (Timeout)", false, false},
        {"poll([{fd=0, events=POLLIN}], 1, -1) = 1 ([{fd=0, revents=POLLIN}])", true, true},
        {"ppoll([{fd=0, events=POLLIN}], 1, {tv_sec=0, tv_nsec=998000000}, [], 8) = 0 (Timeout)", true, false},
        {"ppoll([{fd=0, events=POLLIN}], 1, {tv_sec=0, tv_nsec=0}, [], 8) = 0 (Timeout)", false, false},
        {"ppoll([{fd=0, events=POLLIN}], 1, {tv_sec=1, tv_nsec=0}, [], 8) = 1 ([{fd=0, revents=POLLIN}], left "
         "{tv_sec=0, tv_nsec=0})",
         true, true},
        {"ppoll([{fd=0, events=POLLIN}], 1, NULL, [], 8) = 1 ([{fd=0, revents=POLLIN}])", true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        test_support::traced_call call;
        ASSERT_TRUE(test_support::parse_traced_line(r.line, &call));
        EXPECT_TRUE(call.is_poll());
        EXPECT_EQ(call.waits, r.waits);
        EXPECT_EQ(call.woke_by_input, r.woke_by_input);
    }
    // The exit notice holds no call, so the parser has to refuse it by returning false.
    test_support::traced_call call;
    EXPECT_FALSE(test_support::parse_traced_line("+++ exited with 0 +++", &call));
}

}  // namespace
