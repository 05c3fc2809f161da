#include "common/console.h"
#include "garvpass.h"

// Through end_program, so that the terminal is given back on this way out too.
int main() { end_program(garvpass_main()); }
