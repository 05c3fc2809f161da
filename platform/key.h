// One key of a PC keyboard, as the programs read it.
#pragma once

namespace platform {

struct key {
    unsigned char byte = 0;  // the character code; 0 for an extended key
    unsigned char scan = 0;  // the scan code of an extended key
    bool extended() const { return byte == 0 && scan != 0; }
};

}  // namespace platform
