/*
 * Keeps a count of wrong passwords and the end of the last turn as one line of text in a file, and
 * works out from them whether a login may try now or must wait. The free functions only calculate
 * and convert text; record_file does the file work. A caller opens the file once, then for each
 * change locks, reads, alters the values, writes and unlocks. The file lock covers just that short
 * exchange: a turn lasts through the stored turn_until, not through a held lock.
 */
#include "garvlogin/turns.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/posix/user_directory.h"

namespace garvlogin {

namespace {

constexpr long long LATEST = 1LL << 40;  // far beyond any clock's seconds
constexpr int LOCK_TRIES = 250;          // 20 ms apart: five seconds
constexpr std::size_t LONGEST_TEXT = 128;

}  // namespace

int turn_seconds(long count) {
    long seconds = SHORTEST_TURN;
    // A count of 13 gives two doublings, 30 to 60 to 120 s; 24 gives four, and the 480 s are cut
    // to 300. Stopping at LONGEST_TURN also keeps a huge count from overflowing seconds.
    for (long doubled = count / 6; doubled > 0 && seconds < LONGEST_TURN; --doubled) seconds *= 2;
    return seconds < LONGEST_TURN ? static_cast<int>(seconds) : LONGEST_TURN;
}

turn_answer ask_for_turn(const wrong_entries& record, long long now) {
    turn_answer answer;
    answer.record = record;
    // With now 1000 and turn_until 5000, the end becomes 1300 and the wait 300 s. The caller has
    // to store the lowered end, or it would move along with now at each new ask.
    if (answer.record.turn_until > now + LONGEST_TURN) answer.record.turn_until = now + LONGEST_TURN;
    if (answer.record.turn_until > now) {
        answer.wait = answer.record.turn_until - now;
        return answer;
    }
    answer.turn = turn_seconds(record.count);
    answer.record.turn_until = now + answer.turn;
    return answer;
}

wrong_entries record_in_doubt(long long now) {
    wrong_entries record;
    record.turn_until = now + SHORTEST_TURN;
    return record;
}

std::string record_text(const wrong_entries& record) {
    char text[LONGEST_TEXT];
    std::snprintf(text, sizeof text, "wrong passwords: %ld, turn until: %lld\n", record.count, record.turn_until);
    return text;
}

bool read_record_text(const std::string& text, wrong_entries* record) {
    // record_file::read fetches at most LONGEST_TEXT bytes, so a longer file arrives at exactly
    // that size and is refused here instead of being judged by its beginning.
    if (text.size() >= LONGEST_TEXT || text.find('\0') != std::string::npos) return false;
    wrong_entries read;
    if (std::sscanf(text.c_str(), "wrong passwords: %ld, turn until: %lld\n", &read.count, &read.turn_until) != 2)
        return false;
    // Exactly as written, or not at all: no sign, no blanks, nothing more.
    if (read.count < 0 || read.count > MOST_COUNTED || read.turn_until < 0 || read.turn_until > LATEST ||
        record_text(read) != text)
        return false;
    *record = read;
    return true;
}

record_file::~record_file() {
    if (fd_ >= 0) ::close(fd_);
}

std::string record_file::open(const std::string& path, uid_t uid) {
    path_ = path;
    // Made here, it is this user's first: only the user and root can take
    // the record away from the directory, which no one else can write.
    constexpr int FLAGS = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(path.c_str(), FLAGS | O_CREAT | O_EXCL, 0600);
    made_ = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), FLAGS);
    if (fd < 0) {
        if (errno == ELOOP) return path + " is a symbolic link, not the record of wrong passwords";
        if (errno == EISDIR) return path + " is a directory, not the record of wrong passwords";
        return "cannot open the record of wrong passwords " + path + ": " + std::strerror(errno);
    }
    struct stat st;
    // The checks look at the opened descriptor, not the path, so the file checked is the one used
    // later. O_NONBLOCK keeps the open from hanging on a FIFO before this point.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return path + " is not a regular file, not the record of wrong passwords";
    }
    std::string unsafe = platform::posix::opened_file_unsafe_because(path, st, uid);
    if (!unsafe.empty()) {
        ::close(fd);
        return unsafe;
    }
    fd_ = fd;
    return "";
}

std::string record_file::lock() {
    for (int tries = 0; tries < LOCK_TRIES; ++tries) {
        // Trying without blocking is what bounds the wait; a plain LOCK_EX could hold a login up
        // for as long as another process keeps the lock.
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return "";
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        ::poll(nullptr, 0, 20);
    }
    if (errno == EWOULDBLOCK) return "another process keeps the record of wrong passwords " + path_ + " locked";
    return "cannot lock the record of wrong passwords " + path_ + ": " + std::strerror(errno);
}

void record_file::unlock() { ::flock(fd_, LOCK_UN); }

bool record_file::read(wrong_entries* record, std::string* why) const {
    char buffer[LONGEST_TEXT];
    ssize_t n;
    while ((n = ::pread(fd_, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
        *why = "the record of wrong passwords " + path_ + " cannot be read: " + std::strerror(errno);
        return false;
    }
    if (n == 0) {
        *why = "the record of wrong passwords " + path_ + " is empty";
        return false;
    }
    if (!read_record_text(std::string(buffer, static_cast<std::size_t>(n)), record)) {
        *why = path_ + " is not a record of wrong passwords as garvlogin writes it";
        return false;
    }
    return true;
}

std::string record_file::write(const wrong_entries& record) const {
    std::string text = record_text(record);
    ssize_t n;
    while ((n = ::pwrite(fd_, text.data(), text.size(), 0)) < 0 && errno == EINTR) {
    }
    // Cutting comes after writing because a shorter text, as when the count falls from 12 to 0,
    // leaves old bytes behind that read_record_text would refuse. A short write sets no errno, so
    // it is reported as ENOSPC.
    if (n != static_cast<ssize_t>(text.size()) || ::ftruncate(fd_, static_cast<off_t>(text.size())) != 0)
        return "cannot write the record of wrong passwords " + path_ + ": " +
               std::strerror(n < 0 || n == static_cast<ssize_t>(text.size()) ? errno : ENOSPC);
    return "";
}

}  // namespace garvlogin
