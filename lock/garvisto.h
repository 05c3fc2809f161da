// The lock program's entry routine. main() only calls it; a test or another
// program may run it in-process over the virtual console.
#pragma once

// Never returns: every run ends through restore_and_exit, or stays in the
// lock-out for as long as the machine runs.
[[noreturn]] void garvisto_main(int argc, char** argv);
