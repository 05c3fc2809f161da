// The record of attempts at the lock, kept by the host: on POSIX the system
// log. It is told what happened, never what was typed. Like the console, its
// implementation is chosen at link time.
#pragma once

// A wrong entry, the attempt'th of max_attempts.
void record_wrong_entry(int attempt, int max_attempts);
// The lock-out, after attempts wrong entries.
void record_lock_out(int attempts);
// After the right password: wrong_entries came before it. The user is told
// once the terminal is given back.
void report_wrong_entries(int wrong_entries);
