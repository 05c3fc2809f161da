// The local time of the clock's seconds, for the date and the clock on the
// screen: what localtime_r gives, asked of it as seldom as that can be.
#pragma once

#include <ctime>

namespace platform::posix {

class local_clock {
public:
    // The local time at second now, exactly as localtime_r has it. Within
    // the minute it last asked about, the seconds are counted on.
    const tm& at(time_t now) {
        // One test for both ends: a clock gone back gives a huge count.
        const unsigned long long since =
            static_cast<unsigned long long>(now) - static_cast<unsigned long long>(known_second_);
        if (since < seconds_counted_on_) {
            counted_.tm_sec = known_.tm_sec + static_cast<int>(since);
            return counted_;
        }
        return ask(now);
    }

private:
    [[gnu::cold, gnu::noinline]] const tm& ask(time_t now);

    tm counted_{};
    time_t known_second_ = 0;
    tm known_{};
    // How many seconds from known_second_ on are counted on, up to its
    // minute's 58th second; none before localtime_r was first asked.
    unsigned long long seconds_counted_on_ = 0;
};

}  // namespace platform::posix
