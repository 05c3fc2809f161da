#include "garvlogin/turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using garvlogin::ask_for_turn;
using garvlogin::read_record_text;
using garvlogin::record_text;
using garvlogin::wrong_entries;

// The schedule: the record and the time in; the wait, or the turn and the
// record it leaves.
TEST(LoginTurns, TheScheduleGivesOneTurnAtATimeGrowingWithTheWrongPasswords) {
    const long long now = 1800000000;
    struct row {
        const char* what;
        long count;
        long long until;  // the record's end of the last turn
        long long wait;   // what the login gets: a wait, or
        int turn;         // (wait 0) a turn this long
        long long until_after;
    };
    const row rows[] = {
        {"no record of a turn", 0, 0, 0, 30, now + 30},
        {"a turn just over", 2, now, 0, 30, now + 30},
        {"a turn long over", 5, now - 9999, 0, 30, now + 30},
        {"another login's turn", 0, now + 12, 12, 0, now + 12},
        {"six wrong passwords", 6, now - 1, 0, 60, now + 60},
        {"eleven", 11, 0, 0, 60, now + 60},
        {"twelve", 12, 0, 0, 120, now + 120},
        {"eighteen", 18, 0, 0, 240, now + 240},
        {"twenty-four: the longest turn", 24, 0, 0, 300, now + 300},
        {"a great many", garvlogin::MOST_COUNTED, 0, 0, 300, now + 300},
        {"waiting out a long turn", 30, now + 299, 299, 0, now + 299},
        {"a clock set back a day", 3, now + 86400, 300, 0, now + 300},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        wrong_entries record;
        record.count = r.count;
        record.turn_until = r.until;
        garvlogin::turn_answer answer = ask_for_turn(record, now);
        EXPECT_EQ(answer.wait, r.wait);
        EXPECT_EQ(answer.turn, r.turn);
        EXPECT_EQ(answer.record.count, r.count);
        EXPECT_EQ(answer.record.turn_until, r.until_after);
    }
    // In doubt: as though a turn had just begun.
    garvlogin::turn_answer answer = ask_for_turn(garvlogin::record_in_doubt(now), now);
    EXPECT_EQ(answer.wait, 30);
}

// Logins one after another, each making its three wrong entries as soon as
// its turn comes: never more than two turns (six entries) begin in a
// minute, and after 24 wrong entries one turn in five minutes.
TEST(LoginTurns, BackToBackTurnsMakeAtMostSixWrongEntriesAMinute) {
    long long now = 1800000000;
    wrong_entries record;
    std::vector<long long> turns_began;
    for (int login = 0; login < 40; ++login) {
        garvlogin::turn_answer answer = ask_for_turn(record, now);
        now += answer.wait;
        if (answer.wait > 0) answer = ask_for_turn(answer.record, now);
        ASSERT_EQ(answer.wait, 0);
        turns_began.push_back(now);
        record = answer.record;
        record.count += 3;
    }
    for (std::size_t i = 0; i < turns_began.size(); ++i) {
        std::size_t in_a_minute = 0;
        for (std::size_t j = i; j < turns_began.size() && turns_began[j] < turns_began[i] + 60; ++j) ++in_a_minute;
        EXPECT_LE(in_a_minute, 2u) << "from turn " << i;
    }
    EXPECT_EQ(turns_began[39] - turns_began[38], garvlogin::LONGEST_TURN);
}

TEST(LoginTurns, TheRecordIsReadOnlyAsWritten) {
    wrong_entries record;
    record.count = 17;
    record.turn_until = 1800000123;
    std::string text = record_text(record);
    EXPECT_EQ(text, "wrong passwords: 17, turn until: 1800000123\n");
    wrong_entries read;
    ASSERT_TRUE(read_record_text(text, &read));
    EXPECT_EQ(read.count, 17);
    EXPECT_EQ(read.turn_until, 1800000123);

    const char* broken[] = {
        "",
        "wrong passwords: 17\n",
        "wrong passwords: -1, turn until: 0\n",
        "wrong passwords: +3, turn until: 0\n",
        "wrong passwords:  3, turn until: 0\n",
        "wrong passwords: 03, turn until: 0\n",
        "wrong passwords: 3, turn until: 0",
        "wrong passwords: 3, turn until: 0\nmore\n",
        "wrong passwords: 99999999999999999999, turn until: 0\n",
        "wrong passwords: 3, turn until: 99999999999999\n",
    };
    for (const char* b : broken) {
        SCOPED_TRACE(b);
        EXPECT_FALSE(read_record_text(b, &read));
    }
    EXPECT_FALSE(read_record_text(std::string("wrong passwords: 3, turn until: 0\n\0", 36), &read));
}

}  // namespace
