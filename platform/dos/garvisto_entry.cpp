// GARVISTO.COM: the lock, started by the DOS host's start-up code.
#include "lock/garvisto.h"
#include "platform/dos/dos_host.h"

extern const char DOS_PROGRAM_NAME[] = "GARVISTO";

void dos_program_main(int argc, char** argv) { garvisto_main(argc, argv); }
