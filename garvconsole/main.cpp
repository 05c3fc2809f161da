// garvconsole USER: locks the whole machine with USER's password, from
// anywhere, as root. garvconsole --serve: the service that does so before
// every sleep and on logind's lock requests.
#include <cstdio>
#include <cstring>
#include <string>

#include "garvconsole/machine_lock.h"
#include "garvconsole/service.h"
#include "platform/posix/command_line.h"

namespace {

// The statuses in this text are typed by hand, while the code returns constants such as USAGE, so
// a change to either has to be made in both.
const char HELP[] =
    "Usage: garvconsole USER\n"
    "       garvconsole --serve\n"
    "Locks the whole machine, as root: takes a free virtual console, brings it\n"
    "to the front and runs garvisto there as USER, on USER's ~/.garvisto. No\n"
    "console can be switched to until USER's password is typed; then the\n"
    "console that was in front comes back. Three wrong entries lock it for good.\n"
    "\n"
    "  --serve    the service: locks the machine before every sleep and when\n"
    "             logind asks a text session to lock (loginctl lock-sessions)\n"
    "  --help     show this text and end\n"
    "  --version  show the version and end\n"
    "\n"
    "Status: 0 unlocked, 1 refused (nothing changed), 2 a wrong command line,\n"
    "3 the machine is already locked. More in its manual page: man garvconsole\n";

}  // namespace

// The service starts its own locks by running this program again with the user's name as the only
// argument, so that form has to go on working for it too.
int main(int argc, char** argv) {
    platform::posix::answer_help_or_version(argc, argv, "garvconsole", HELP);
    if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return garvconsole::serve();
    // A leading dash is refused so that a mistyped --serv is not taken for a user's name; argc is
    // tested first because argv[1] may be null.
    if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
        std::fprintf(stderr, "Usage: garvconsole USER | --serve (garvconsole --help tells more)\n");
        return garvconsole::USAGE;
    }
    garvconsole::lock_machine(argv[1]);
}
