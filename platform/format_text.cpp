/*
 * Formats into a stack buffer first, and a second time into the string only when the result is
 * longer.
 */
#include "format_text.h"

#include <cstdio>

namespace platform {

std::string format_text(const char* format, va_list args) {
    char small[256];
    va_list again;
    // The first pass uses up args.
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (n < 0) {
        va_end(again);
        return text;
    }
    // n leaves out the closing zero, so 255 fits and 256 does not.
    if (static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    return text;
}

}  // namespace platform
