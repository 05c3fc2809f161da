/*
 * Answers a lone --help or --version and exits, so a return means the program goes on with its own
 * work.
 */
#include "platform/posix/program_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef GARV_VERSION
#error "GARV_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace platform::posix {

void answer_help_or_version(int argc, char** argv, const char* name, const char* help) {
    // Past this test argv[1] exists; "--help x" makes argc 3 and gets no answer here.
    if (argc != 2) return;
    if (std::strcmp(argv[1], "--help") == 0)
        std::fputs(help, stdout);
    else if (std::strcmp(argv[1], "--version") == 0)
        std::printf("%s (GARVISTO) %s\n", name, GARV_VERSION);
    else
        return;
    // A failed write (a closed standard output) is no success.
    std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
}

}  // namespace platform::posix
