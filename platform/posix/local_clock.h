// The local time of the clock's seconds, for the date and the clock on the
// screen: what localtime_r gives, asked of it as seldom as that can be.
#pragma once

#include <ctime>

namespace platform::posix {

class local_clock {
public:
    // The local time at second now, exactly as localtime_r has it.
    tm at(time_t now);

private:
    time_t known_second_ = 0;
    tm known_{};
    bool have_known_ = false;
};

}  // namespace platform::posix
