// The screen model as plain lines of text, for what a program leaves on its
// screen when it ends: it stays in the terminal as ordinary output.
#pragma once

#include <string>

#include "platform/screen_model.h"

namespace platform {

// The last row (1 to 25) with a glyph on it; 0 when the screen is blank.
int last_used_row(const screen_model& model);

// Rows 1 to last_used_row, each without its trailing blanks and ended by
// "\r\n" (the terminal is raw at the end), glyphs as UTF-8 or ASCII.
std::string screen_as_lines(const screen_model& model, bool utf8);

}  // namespace platform
