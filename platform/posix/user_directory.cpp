#include "platform/posix/user_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/lock_runner.h"

namespace platform::posix {

namespace {

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string parent_of(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// One part of a path, as lstat or fstat found it. above: a directory above
// the one asked about, where root's sticky directories (/tmp) may be.
std::string check_stat(const std::string& path, const struct stat& st, uid_t uid, bool above) {
    if (st.st_uid != uid && st.st_uid != 0)
        return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    // A link's own mode says nothing; where it leads is looked at too.
    if (S_ISLNK(st.st_mode)) return "";
    bool sticky_above = above && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_above)
        return path + " can be written by others than its owner (mode " + octal(st.st_mode) + ")";
    return "";
}

// One part of a path, as it is (a link not followed).
std::string check_one(const std::string& path, uid_t uid, bool above) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    return check_stat(path, st, uid, above);
}

// path (which exists) and every directory above it.
std::string check_chain(std::string path, uid_t uid) {
    bool above = false;
    for (;;) {
        std::string why = check_one(path, uid, above);
        if (!why.empty() || path == "/") return why;
        path = parent_of(path);
        above = true;
    }
}

}  // namespace

std::string unsafe_because(const std::string& path, uid_t uid) {
    if (path.empty() || path[0] != '/') return "\"" + path + "\" is not an absolute path";
    // What of it does not exist holds nothing yet: from where it begins to.
    std::string at = path;
    struct stat st;
    while (::lstat(at.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return at + ": " + std::strerror(errno);
        if (at == "/") return "/: " + std::string(std::strerror(errno));
        at = parent_of(at);
    }
    // Both the path as written, with its links as they are, and where its
    // links lead.
    std::string why = check_chain(at, uid);
    if (!why.empty()) return why;
    char resolved[PATH_MAX];
    if (::realpath(at.c_str(), resolved) == nullptr) return at + ": " + std::strerror(errno);
    return at == resolved ? "" : check_chain(resolved, uid);
}

std::string password_directory_unsafe_because(const std::string& directory, uid_t uid) {
    // The directory itself holds more than the password (the login's shell
    // file): it is never one that others may write, sticky or not.
    // The file as the directory holds it and, when it is a link, where the
    // link leads and every directory above that.
    std::string file = join_path(directory, "GARVISTO.VRD");
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0) {
        std::string why = unsafe_because(file, uid);
        if (!why.empty()) return why;
    }
    return unsafe_because(directory, uid);
}

std::string opened_file_unsafe_because(const std::string& path, const struct stat& opened, uid_t uid) {
    std::string why = check_stat(path, opened, uid, false);
    return why.empty() ? unsafe_because(path, uid) : why;
}

}  // namespace platform::posix
