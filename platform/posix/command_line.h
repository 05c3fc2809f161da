// The two options every program on the system answers, whatever else its
// command line means: --help and --version.
#pragma once

namespace platform::posix {

// When the first argument is exactly --help or --version, writes the help
// text, or "NAME VERSION", on standard output and ends the program with
// status 0 (1 when standard output cannot take it). Otherwise returns at
// once, having touched nothing: the command line is the program's own.
void answer_help_or_version(int argc, char** argv, const char* name, const char* help);

}  // namespace platform::posix
