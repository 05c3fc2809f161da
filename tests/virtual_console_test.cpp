// The virtual console must behave as the terminal does, or in-process runs of
// the programs prove nothing about real ones.
#include <gtest/gtest.h>

#include "common/console.h"
#include "platform/key_queue.h"
#include "platform/virtual/virtual_console.h"

namespace {

// Drives the scripted console through the same key, clock and text calls the programs use. A test
// queues steps such as typed keys, idle moments and breaks, then polls or reads and compares what
// comes out. Loops that would never return by themselves go through vcon::run, which reports how
// they ended. The console script and the hook counter outlive a single test, so the fixture resets
// both before each one.
int hook_calls = 0;
int16_t counting_hook() {
    ++hook_calls;
    return 1;
}
// Zero makes key_waiting end the program, while the 1 from counting_hook lets it carry on.
int16_t ending_hook() { return 0; }

class VirtualConsole : public ::testing::Test {
protected:
    void SetUp() override {
        vcon::reset();
        hook_calls = 0;
    }
};

TEST_F(VirtualConsole, WaitingKeyStaysUntilRead) {
    vcon::type("a");
    EXPECT_TRUE(key_waiting());
    EXPECT_TRUE(key_waiting());
    EXPECT_EQ(read_key(), 'a');
    vcon::idle();
    EXPECT_FALSE(key_waiting());
}

TEST_F(VirtualConsole, ExtendedKeyIsTwoReads) {
    vcon::extended(72);
    vcon::type("x");
    EXPECT_EQ(read_key(), 0);
    EXPECT_TRUE(key_waiting());  // the scan code still waits
    EXPECT_EQ(read_key(), 72);
    EXPECT_EQ(read_key(), 'x');
}

TEST_F(VirtualConsole, BreaksReachTheHookOnlyInsideKeyWaiting) {
    set_break_hook(counting_hook);
    vcon::type("a\x03");
    vcon::press_break();
    vcon::idle();
    // read_key takes the key without noticing breaks.
    EXPECT_EQ(read_key(), 'a');
    EXPECT_EQ(hook_calls, 0);
    // Both breaks are consumed by the hook: neither becomes a key.
    EXPECT_FALSE(key_waiting());
    // One poll handles one break, in script order: first the typed byte 3, then press_break, so
    // the count goes to 1 and then 2.
    EXPECT_EQ(hook_calls, 1);
    EXPECT_FALSE(key_waiting());
    EXPECT_EQ(hook_calls, 2);
    EXPECT_EQ(vcon::keys_waiting(), 0);
}

TEST_F(VirtualConsole, ByteThreeWithoutHookIsAKey) {
    vcon::type("\x03");
    EXPECT_EQ(read_key(), 3);
}

TEST_F(VirtualConsole, HookGivingZeroEndsWithStatusZero) {
    set_break_hook(ending_hook);
    vcon::press_break();
    vcon::outcome o = vcon::run([] { key_waiting(); });
    EXPECT_EQ(o.how, vcon::outcome::ended);
    EXPECT_EQ(o.status, 0);
}

TEST_F(VirtualConsole, EndlessUnreadWaitEndsWhenTheScriptRunsOut) {
    set_break_hook(counting_hook);
    vcon::type("k");
    vcon::press_break();
    long answers = 0;
    vcon::outcome o = vcon::run([&] {
        for (;;)
            if (key_waiting()) ++answers;
    });
    EXPECT_EQ(o.how, vcon::outcome::exhausted);
    EXPECT_EQ(hook_calls, 1);  // the break behind the unread key still came through
    // The k is never read, so polls keep answering true; at least this many must do so before the
    // run is ended.
    EXPECT_GE(answers, platform::UNREAD_ANSWERS_BEFORE_SLEEP);
    EXPECT_EQ(vcon::keys_waiting(), 1);
}

TEST_F(VirtualConsole, QueueIsBoundedButATypistWaitsForRoom) {
    std::string many(200, 'x');
    vcon::type(many);
    EXPECT_TRUE(key_waiting());
    // Keys beyond the capacity stay in the script until reads make room, so none is lost: the loop
    // below still gets all 200, and the read after the last one ends the run.
    EXPECT_EQ(vcon::keys_waiting(), platform::key_queue::CAPACITY);
    int read = 0;
    vcon::outcome o = vcon::run([&] {
        for (;;) {
            read_key();
            ++read;
        }
    });
    EXPECT_EQ(o.how, vcon::outcome::exhausted);
    EXPECT_EQ(read, 200);
}

TEST_F(VirtualConsole, UnreadFloodIsDroppedAsTheTerminalDropsIt) {
    vcon::type(std::string(500, 'y'));
    vcon::outcome o = vcon::run([] {
        for (;;) key_waiting();
    });
    EXPECT_EQ(o.how, vcon::outcome::exhausted);
    // Nothing is read here, so no room ever appears; the keys past the capacity are dropped
    // instead of holding up the script for good.
    EXPECT_EQ(vcon::keys_waiting(), platform::key_queue::CAPACITY);
}

TEST_F(VirtualConsole, ClockStepsTakeEffectInOrder) {
    vcon::idle();
    vcon::set_time(23, 59, 59);
    vcon::set_date(2026, 12, 31);
    vcon::idle();
    int h, m, s, y, mo, d;
    EXPECT_FALSE(key_waiting());
    get_time(&h, &m, &s);
    // Hours, minutes and seconds are packed into one number: 90500 is 09:05:00, the time before
    // any clock step. The first poll stops at the first idle, so the queued steps show only after
    // the second.
    EXPECT_EQ(h * 10000 + m * 100 + s, 90500);
    EXPECT_FALSE(key_waiting());
    get_time(&h, &m, &s);
    get_date(&y, &mo, &d);
    EXPECT_EQ(h * 10000 + m * 100 + s, 235959);
    EXPECT_EQ(y * 10000 + mo * 100 + d, 20261231);
}

TEST_F(VirtualConsole, LinesAndTheEndOfInput) {
    vcon::line("C:\\UTIL");
    vcon::end_input();
    write_output("Path: ");
    const char* text = read_input_line();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "C:\\UTIL");
    EXPECT_EQ(read_input_line(), nullptr);
    EXPECT_EQ(vcon::output(), "Path: C:\\UTIL\n");
}

TEST_F(VirtualConsole, KeyReadAtTheEndOfInputEndsOnAFreshLine) {
    vcon::end_input();
    vcon::outcome o = vcon::run([] { read_key(); });
    EXPECT_EQ(o.how, vcon::outcome::ended);
    // With no key left to return, read_key ends the program with status 1, unlike the zero a
    // hook's ending gives.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(vcon::output(), "\n");
}

TEST_F(VirtualConsole, WritesAreLoggedByCell) {
    place_cursor(79, 1);
    write_text("ab\r\n");
    auto written = vcon::take_written();
    ASSERT_EQ(written.size(), 2u);
    // Cells are column then row; the carriage return and line feed move the cursor but log no
    // cell.
    EXPECT_EQ(written[0], std::make_pair(79, 1));
    EXPECT_EQ(written[1], std::make_pair(80, 1));
    EXPECT_TRUE(vcon::take_written().empty());
}

}  // namespace
