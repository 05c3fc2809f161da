// What every command of ours answers, as commands on POSIX systems do:
// --help and --version.
#pragma once

namespace platform::posix {

// When the only argument is --help or --version: writes help (for --help)
// or the line "NAME (GARVISTO) VERSION" (for --version) on standard output
// and ends the program with status 0. Otherwise it does nothing, so that
// every other command line means what it always meant.
void answer_help_or_version(int argc, char** argv, const char* name, const char* help);

}  // namespace platform::posix
