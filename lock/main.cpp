/*
 * Lets the help and version options be answered first, then passes the arguments on unchanged to
 * garvisto_main, which never returns, so main needs no return value.
 */
#include "garvisto.h"
#include "platform/posix/command_line.h"

namespace {

// The three entries, the cyan frames and the exit status promised here are set by constants in the
// driver; a change there must be repeated in this text.
const char* const HELP =
    "Usage: garvisto DIRECTORY [-mono]\n"
    "Locks this terminal until the password kept in DIRECTORY/GARVISTO.VRD\n"
    "(written by garvpass) is typed. Nothing typed is echoed. Three wrong\n"
    "entries lock it for good; Ctrl-C only leaves a notice on the screen.\n"
    "\n"
    "  DIRECTORY  the directory of the password file, such as ~/.garvisto\n"
    "  -mono      frames in cyan rather than blue (as the second word only)\n"
    "  --help     show this text and end\n"
    "  --version  show the version and end\n"
    "\n"
    "It ends with status 0 only after the right password (and after --help or\n"
    "--version, which lock nothing). More in its manual page: man garvisto\n";

}  // namespace

int main(int argc, char** argv) {
    // Before anything takes the terminal.
    platform::posix::answer_help_or_version(argc, argv, "garvisto", HELP);
    garvisto_main(argc, argv);
}
