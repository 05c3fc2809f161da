// The console's formatting on DOS, where there is no C library: the
// conversions the programs use ("%s", "%d", and a width with or without a
// leading 0, as in "%02d"), and "%%". Each byte goes to a sink as it is made,
// so nothing is held in a buffer of a fixed size.
#pragma once

#include <cstdarg>

namespace platform::dos {

using byte_sink = void (*)(unsigned char byte, void* context);

void format_bytes(const char* format, va_list args, byte_sink put, void* context);

}  // namespace platform::dos
