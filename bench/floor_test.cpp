// The floor make bench measures the lock against must do at every tick what
// the lock's clock does, or the figures compare unlike work: the cursor
// saved, moved to the seconds on row 1, the digits written, the cursor put
// back, in one write a second.
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/lock_session.h"

namespace {

// The cursor saved and brought back around whatever was sent between, the
// first time after `from`; "" until it has all come.
std::string saved_and_back(const std::string& output, std::size_t from) {
    std::size_t start = output.find("\x1b" "7", from);
    if (start == std::string::npos) return "";
    std::size_t end = output.find("\x1b" "8", start);
    return end == std::string::npos ? "" : output.substr(start, end + 2 - start);
}

// A clock's tick: ESC 7, a move to row 1 at column `column`, `digits`
// digits, ESC 8.
bool is_tick(const std::string& bytes, const std::string& column, std::size_t digits) {
    const std::string head = "\x1b" "7\x1b[;" + column + "H";
    if (bytes.size() != head.size() + digits + 2 || bytes.compare(0, head.size(), head) != 0) return false;
    for (std::size_t i = head.size(); i < head.size() + digits; ++i)
        if (!std::isdigit(static_cast<unsigned char>(bytes[i]))) return false;
    return bytes.compare(bytes.size() - 2, 2, "\x1b" "8") == 0;
}

TEST(Floor, ticks_as_the_lock_does) {
    e2e::scratch_dir dir;
    dir.write_password("secret");
    e2e::session lock({e2e::lock_program(), dir.path()});
    ASSERT_TRUE(lock.wait_until([&] { return lock.shows(3, 3, "Password:") && lock.cursor_at(13, 3); }))
        << lock.dump();
    // A tick in the first second of a minute rewrites the minutes too: the
    // next one is taken then.
    std::size_t from = lock.output().size();
    std::string lock_tick;
    for (int ticks = 0; ticks < 2; ++ticks) {
        lock.wait_until([&] { return !saved_and_back(lock.output(), from).empty(); });
        lock_tick = saved_and_back(lock.output(), from);
        if (lock_tick.find(':') == std::string::npos) break;
        from = lock.output().find(lock_tick, from) + lock_tick.size();
    }

    e2e::session floor({FLOOR_PROGRAM});
    floor.wait_until([&] { return !saved_and_back(floor.output(), 0).empty(); });
    std::string floor_tick = saved_and_back(floor.output(), 0);

    // The lock writes the digit that changed, or both; the floor always both.
    EXPECT_TRUE(is_tick(lock_tick, "76", 1) || is_tick(lock_tick, "75", 2)) << lock_tick;
    EXPECT_TRUE(is_tick(floor_tick, "75", 2)) << floor.output();
    EXPECT_TRUE(floor.cursor_at(1, 1)) << floor.dump();
}

}  // namespace
