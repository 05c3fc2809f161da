// The terminal's clock asks localtime_r only now and then and counts the
// seconds on by itself in between: what it gives must be localtime_r's,
// field by field, across the changes of a zone's offset, a leap second, a
// new year and a clock set back or forward.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/local_clock.h"

namespace {

using platform::posix::local_clock;

struct stretch {
    const char* name;
    const char* zone;
    time_t from;
    int seconds;  // looked at second by second from `from`
};

void PrintTo(const stretch& s, std::ostream* os) { *os << s.name; }

// The zone for the whole test, and the one before it back afterwards.
class in_zone {
public:
    explicit in_zone(const char* zone) {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        had_ = std::getenv("TZ") != nullptr;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~in_zone() {
        if (had_)
            ::setenv("TZ", saved_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

bool have_zone(const char* zone) {
    return ::access((std::string("/usr/share/zoneinfo/") + zone).c_str(), R_OK) == 0;
}

void expect_as_localtime(local_clock& clock, time_t t) {
    tm want;
    ::localtime_r(&t, &want);
    tm got = clock.at(t);
    SCOPED_TRACE("at " + std::to_string(static_cast<long long>(t)));
    EXPECT_EQ(got.tm_sec, want.tm_sec);
    EXPECT_EQ(got.tm_min, want.tm_min);
    EXPECT_EQ(got.tm_hour, want.tm_hour);
    EXPECT_EQ(got.tm_mday, want.tm_mday);
    EXPECT_EQ(got.tm_mon, want.tm_mon);
    EXPECT_EQ(got.tm_year, want.tm_year);
    EXPECT_EQ(got.tm_wday, want.tm_wday);
    EXPECT_EQ(got.tm_yday, want.tm_yday);
    EXPECT_EQ(got.tm_isdst, want.tm_isdst);
    EXPECT_EQ(got.tm_gmtoff, want.tm_gmtoff);
}

class LocalClock : public ::testing::TestWithParam<stretch> {};

// Second by second, as the clock ticks, from a few minutes before the change
// to a few minutes after it.
TEST_P(LocalClock, every_second_is_as_localtime_gives_it) {
    const stretch& s = GetParam();
    if (!have_zone(s.zone)) GTEST_SKIP() << "no time zone data for " << s.zone << " (tzdata)";
    in_zone zone(s.zone);
    local_clock clock;
    for (int i = 0; i < s.seconds && !HasFailure(); ++i) expect_as_localtime(clock, s.from + i);
}

// Ticks that miss seconds (a busy lock, a suspended machine), and a clock set
// back or forward while the lock runs.
TEST_P(LocalClock, jumps_either_way_are_as_localtime_gives_them) {
    const stretch& s = GetParam();
    if (!have_zone(s.zone)) GTEST_SKIP() << "no time zone data for " << s.zone << " (tzdata)";
    in_zone zone(s.zone);
    local_clock clock;
    const int jumps[] = {1, 7, 59, 61, -1, 30, 3600, -3600, 2, -59, 120, 0, 1, 1, 29, -7};
    time_t t = s.from;
    uint32_t seed = 12345;
    for (int i = 0; i < 2000 && !HasFailure(); ++i) {
        seed = seed * 1103515245u + 12345u;
        t += jumps[(seed >> 16) % (sizeof jumps / sizeof jumps[0])];
        // Kept around the change, whichever way the jumps went.
        if (t < s.from - 4000 || t > s.from + s.seconds + 4000) t = s.from;
        expect_as_localtime(clock, t);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LocalClock,
    ::testing::Values(
        // Summer time begins and ends: an hour forward, an hour back.
        stretch{"BerlinSpring", "Europe/Berlin", 1774746000 - 300, 600},
        stretch{"BerlinAutumn", "Europe/Berlin", 1792890000 - 300, 600},
        // Half an hour back, in a zone whose summer time is half an hour.
        stretch{"LordHoweAutumn", "Australia/Lord_Howe", 1775314800 - 300, 600},
        // A zone half an hour off the hours, as its summer time ends.
        stretch{"StJohnsAutumn", "America/St_Johns", 1793507400 - 300, 600},
        // A zone 45 minutes off the hours into a new year: day, weekday, year.
        stretch{"KathmanduNewYear", "Asia/Kathmandu", 1798740900 - 300, 600},
        // A zone that counts leap seconds: 23:59:60 at the end of 2016.
        stretch{"LeapSecond", "right/UTC", 1483228826 - 300, 600}),
    [](const ::testing::TestParamInfo<stretch>& info) { return std::string(info.param.name); });

}  // namespace
