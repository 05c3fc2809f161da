#include <unistd.h>

#include <cstdlib>
#include <string>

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

// The path is taken as typed, and nothing expands a "~" at "Path:" as a
// shell would. A line that begins with one gets a hint on standard error,
// after "Cannot Write File", which stays the last line of the dialogue.
void hint_at_tilde(const char* directory) {
    if (directory == nullptr || directory[0] != '~') return;
    std::string hint = "garvpass: nothing expands \"~\" at \"Path:\": give the full path";
    const char* home = std::getenv("HOME");
    if ((directory[1] == '\0' || directory[1] == '/') && home != nullptr && home[0] == '/') {
        hint += std::string(", such as ") + home;
        // Control bytes shown as the dialogue shows them, ^ and a letter.
        for (const char* p = directory + 1; *p != '\0'; ++p) {
            unsigned char byte = static_cast<unsigned char>(*p);
            if (byte < 32 || byte == 127)
                hint += {'^', static_cast<char>(byte == 127 ? '?' : byte + 64)};
            else
                hint += static_cast<char>(byte);
        }
    }
    hint += "\n";
    if (::write(STDERR_FILENO, hint.data(), hint.size()) < 0) {
        // Nothing more can be told.
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::posix::answer_help_or_version(argc, argv, "garvpass", HELP);
    // Through end_program, so that the terminal is given back on this way out too.
    int status = garvpass_main();
    hint_at_tilde(cannot_write_directory());
    end_program(status);
}
