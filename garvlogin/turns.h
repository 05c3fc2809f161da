// The record of wrong passwords that all of a user's logins share, in
// ~/.garvisto, and the turns at the password it gives them. One login has the
// turn at a time, for a time that grows with the wrong passwords since the
// last right one; the next login waits until that turn is over, however it
// went. A turn gives the lock at most its three entries, so the turns bound
// the wrong entries a minute for the user, however many logins run at once.
#pragma once

#include <sys/types.h>

#include <string>

namespace garvlogin {

// What the record holds: the wrong passwords since the last right one, and
// when the last turn given ends (seconds since 1970; 0: no turn).
struct wrong_entries {
    long count = 0;
    long long turn_until = 0;
};

// The first turns, and the longest: three entries a turn at the most make
// at most six wrong entries a minute.
constexpr int SHORTEST_TURN = 30;
constexpr int LONGEST_TURN = 300;
constexpr long MOST_COUNTED = 1000000000;  // a count goes no higher

// How long a turn lasts after count wrong passwords: 30 s, doubled after
// every six, up to 300 s.
int turn_seconds(long count);

// What a login that asks for the turn at now gets: wait seconds before it
// may ask again, or (wait 0) its turn of turn seconds; and the record as it
// must stand afterwards. A turn_until further ahead than the longest turn
// (a clock set back) is taken as the longest turn from now.
struct turn_answer {
    long long wait = 0;
    int turn = 0;
    wrong_entries record;
};
turn_answer ask_for_turn(const wrong_entries& record, long long now);

// A record that cannot be trusted (emptied, unreadable, not a record) opens
// nothing: it is taken as one whose last turn began at now.
wrong_entries record_in_doubt(long long now);

// The record's text, one line; false for any text that is not exactly what
// record_text writes.
std::string record_text(const wrong_entries& record);
bool read_record_text(const std::string& text, wrong_entries* record);

// The record's file, kept open and locked (flock) while it is read and
// written, so that parallel logins take turns one after another.
class record_file {
public:
    record_file() = default;
    ~record_file();
    record_file(const record_file&) = delete;
    record_file& operator=(const record_file&) = delete;

    // Opens path for reading and writing, made (mode 0600) when it is not
    // there; only a regular file that belongs to uid or root and that no one
    // else can write, nor any directory above it. "" or why not, naming the
    // path.
    std::string open(const std::string& path, uid_t uid);
    // Waits a few seconds at the most for the lock; "" or why not.
    std::string lock();
    void unlock();
    // Under the lock: true with the record, or false with why it cannot be
    // trusted (missing, unreadable, not a record).
    bool read(wrong_entries* record, std::string* why) const;
    // Under the lock: "" or why it could not be written.
    std::string write(const wrong_entries& record) const;

    const std::string& path() const { return path_; }
    // Whether open made the file: the user's first login with the record,
    // which has nothing to doubt yet.
    bool made() const { return made_; }

private:
    int fd_ = -1;
    bool made_ = false;
    std::string path_;
};

}  // namespace garvlogin
