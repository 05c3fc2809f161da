#include "platform/posix/local_clock.h"

namespace platform::posix {

// localtime_r is the dearest part of a clock's tick, and within the minute
// it last gave the seconds only count on: it is asked again once that minute
// has reached its 58th second, or the clock went back. Every zone's offset
// has been whole minutes since 1975 and changes at the turn of a minute; a
// leap second (in the zones that count them) comes as the 60th second of a
// minute and a skipped one would take away the 59th: all of those fall to
// localtime_r itself.
const tm& local_clock::ask(time_t now) {
    localtime_r(&now, &known_);
    known_second_ = now;
    seconds_counted_on_ = known_.tm_sec <= 58 ? static_cast<unsigned long long>(59 - known_.tm_sec) : 0;
    counted_ = known_;
    return counted_;
}

}  // namespace platform::posix
