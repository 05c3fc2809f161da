// GARVPASS.COM: the generator, started by the DOS host's start-up code. It
// takes no arguments.
#include "common/console.h"
#include "passgen/garvpass.h"
#include "platform/dos/dos_host.h"

extern const char DOS_PROGRAM_NAME[] = "GARVPASS";

void dos_program_main(int, char**) { end_program(garvpass_main()); }
