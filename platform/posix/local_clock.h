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
        if (have_known_ && now >= known_second_ && now - known_second_ <= 58 - known_.tm_sec) {
            counted_.tm_sec = known_.tm_sec + static_cast<int>(now - known_second_);
            return counted_;
        }
        return ask(now);
    }

private:
    [[gnu::cold, gnu::noinline]] const tm& ask(time_t now);

    tm counted_{};
    time_t known_second_ = 0;
    tm known_{};
    bool have_known_ = false;
};

}  // namespace platform::posix
