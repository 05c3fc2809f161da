// The generator's main routine. main() only hands its result to end_program;
// a test runs it in-process over the virtual console.
#pragma once

// Runs the whole dialogue and gives the exit status: 0 when the password file
// was written and closed, 255 when writing or closing it failed, 1 after
// "Cannot Write File" or when standard input ended before the directory line.
int garvpass_main();

// The directory line as typed, once "Cannot Write File" was reported for it;
// otherwise null.
const char* cannot_write_directory();
