// The record of attempts on DOS: there is none. DOS has no system log, and
// the lock writes nothing to a disk it may not own; a wrong entry shows only
// as its notice on the lock screen.
#include "common/attempt_record.h"

void record_wrong_entry(int, int) {}

void record_lock_out(int) {}

void report_wrong_entries(int) {}
