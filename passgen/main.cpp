#include "common/console.h"
#include "garvpass.h"
#include "platform/posix/command_line.h"

namespace {

const char* const HELP =
    "Usage: garvpass\n"
    "Asks for a password twice, without echo, then for a directory, and\n"
    "writes the password, scrambled, into GARVISTO.VRD there: the file that\n"
    "garvisto reads. Any other argument is ignored.\n"
    "\n"
    "  --help     show this text and end\n"
    "  --version  show the version and end\n"
    "\n"
    "More in its manual page: man garvpass\n";

}  // namespace

int main(int argc, char** argv) {
    platform::posix::answer_help_or_version(argc, argv, "garvpass", HELP);
    // Through end_program, so that the terminal is given back on this way out too.
    end_program(garvpass_main());
}
