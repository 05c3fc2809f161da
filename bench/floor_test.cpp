// The floor make bench measures the lock against must do at every tick what
// the lock's clock does, or the figures compare unlike work: the cursor
// saved, moved to the seconds on row 1, the digits written, the cursor put
// back, in one write a second.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/lock_session.h"

namespace {

// What a program sent after `from`, up to the end of its next tick.
std::string next_tick(e2e::session& s, std::size_t from) {
    static const std::regex tick("\x1b" "7\x1b\\[;7[56]H[0-9]{1,2}\x1b" "8");
    std::smatch found;
    s.wait_until([&] {
        std::string after = s.output().substr(from);
        return std::regex_search(after, found, tick);
    });
    std::string after = s.output().substr(from);
    return std::regex_search(after, found, tick) ? found.str() : "no tick in: " + after;
}

TEST(Floor, ticks_as_the_lock_does) {
    e2e::scratch_dir dir;
    dir.write_password("secret");
    e2e::session lock({e2e::lock_program(), dir.path()});
    ASSERT_TRUE(lock.wait_until([&] { return lock.shows(3, 3, "Password:") && lock.cursor_at(13, 3); }))
        << lock.dump();
    std::string lock_tick = next_tick(lock, lock.output().size());

    e2e::session floor({FLOOR_PROGRAM});
    std::string floor_tick = next_tick(floor, 0);
    // Both seconds' digits, always: the lock's 12 bytes when its tens change.
    EXPECT_TRUE(std::regex_match(floor_tick, std::regex("\x1b" "7\x1b\\[;75H[0-9]{2}\x1b" "8"))) << floor_tick;
    EXPECT_TRUE(std::regex_match(lock_tick, std::regex("\x1b" "7\x1b\\[;7[56]H[0-9]{1,2}\x1b" "8"))) << lock_tick;
    EXPECT_LE(floor_tick.size(), lock_tick.size() + 1);
    EXPECT_TRUE(floor.cursor_at(1, 1)) << floor.dump();
}

}  // namespace
