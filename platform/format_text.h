// printf-style formatting into a string, for the console's formatted writes.
#pragma once

#include <cstdarg>
#include <string>

namespace platform {

std::string format_text(const char* format, va_list args);

}  // namespace platform
