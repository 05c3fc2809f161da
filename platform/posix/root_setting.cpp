/*
 * Reads a file through one open descriptor, so the type, owner and mode examined belong to the
 * very file whose bytes are read. On top of that, a setting is left absent when its file does not
 * exist, and becomes unusable, with a reason and its text emptied, when a check or the read fails.
 * errno carries the cause from the reader to the setting.
 */
#include "platform/posix/root_setting.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::posix {

namespace {

bool owned_by_root_alone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

}  // namespace

bool read_regular_file(const char* path, std::size_t limit, std::string* text, struct stat* st, bool follow) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    text->clear();
    char buffer[4096];
    // A file of exactly limit bytes still gets one more read, which finds the end; a longer one
    // leaves the loop with text.size() above limit, by at most one buffer.
    while (text->size() <= limit) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, and the caller words its reason from it.
            int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (n == 0) break;
        text->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

root_setting read_root_setting(const char* path, const char* directory, std::size_t limit) {
    root_setting setting;
    struct stat file, folder;
    if (!read_regular_file(path, limit, &setting.text, &file, false)) {
        // No file, or no directory for it, is no error: how stays ABSENT and why empty.
        if (errno == ENOENT || errno == ENOTDIR) return setting;
        setting.how = root_setting::UNUSABLE;
        setting.why = std::string(path) + " is not used: " +
                      (errno == EINVAL || errno == ELOOP ? "not a regular file" : std::strerror(errno));
        setting.text.clear();
        return setting;
    }
    if (!owned_by_root_alone(file) || ::stat(directory, &folder) != 0 || !owned_by_root_alone(folder)) {
        setting.how = root_setting::UNUSABLE;
        setting.why = std::string(path) +
                      " is not used: it and its directory must belong to root and be writable by root alone";
        setting.text.clear();
        return setting;
    }
    if (setting.text.size() > limit) {
        setting.how = root_setting::UNUSABLE;
        setting.why = std::string(path) + " is not used: it is longer than " + std::to_string(limit) + " bytes";
        setting.text.clear();
        return setting;
    }
    setting.how = root_setting::READ;
    return setting;
}

}  // namespace platform::posix
