#include "platform/posix/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix_tty.h"

#ifndef GARV_VERSION
#error "GARV_VERSION is given by the build, from the project's version"
#endif

namespace platform::posix {

namespace {

bool say(int fd, const char* text) { return write_all(fd, text, std::strlen(text)); }

// A text that never reached its reader is not a success: a shell that tests
// the status must not take it for one.
[[noreturn]] void end_after(bool written, const char* name) {
    if (!written) {
        const char* why = std::strerror(errno);
        bool ignored = say(STDERR_FILENO, name) && say(STDERR_FILENO, ": cannot write to standard output: ") &&
                       say(STDERR_FILENO, why) && say(STDERR_FILENO, "\n");
        (void)ignored;
        std::_Exit(1);
    }
    std::_Exit(0);
}

}  // namespace

void answer_help_or_version(int argc, char** argv, const char* name, const char* help) {
    if (argc < 2 || argv[1] == nullptr) return;
    if (std::strcmp(argv[1], "--help") == 0) end_after(say(STDOUT_FILENO, help), name);
    if (std::strcmp(argv[1], "--version") == 0)
        end_after(say(STDOUT_FILENO, name) && say(STDOUT_FILENO, " " GARV_VERSION "\n"), name);
}

}  // namespace platform::posix
