// Text from outside (a path, a terminal's name, a user's name) put where a
// terminal or a log will show it: each control character in a visible form,
// ^ and a letter (^J for a newline, ^[ for Escape, ^? for 127), as the
// generator shows them, so that it can neither drive a terminal nor start a
// line of its own.
#pragma once

#include <string>

namespace platform::posix {

std::string visible_text(const char* text);

}  // namespace platform::posix
