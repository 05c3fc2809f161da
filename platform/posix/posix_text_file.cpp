// DOS text-mode files on POSIX. Reading goes through a small buffer; writing
// collects the bytes and puts them on disk only at close, through a temporary
// file beside the target that is synced and then renamed over it, so the old
// file is never lost to a failed write. The temporary file has no name where
// the host allows (Linux O_TMPFILE) and gets one only once it is complete, so
// a run killed before that leaves no copy behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/text_file.h"
#include "platform/text_mode.h"

struct text_file {
    int fd = -1;
    bool writing = false;
    // Reading
    unsigned char buffer[512];
    int filled = 0;
    int next = 0;
    int state = 0;  // 0 while bytes may come, else TEXT_FILE_END or TEXT_FILE_ERROR
    // Writing
    std::string content;
    std::string target;     // where the content goes at close
    std::string temporary;  // the file it is written to first; empty while it has no name
    bool failed = false;
    bool masked = false;    // signals held back while a named temporary file exists
    sigset_t saved_mask;
};

namespace {

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

std::string directory_of(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void sync_directory(const std::string& directory) {
    // Makes the rename itself durable; a file system that cannot sync a
    // directory has already done what it can.
    int fd = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

const char TEMPORARY_PREFIX[] = ".GARVISTO.VRD.";
constexpr std::size_t TEMPORARY_NAME_LENGTH = sizeof TEMPORARY_PREFIX - 1 + 6;

// While a temporary file has a name, the signals that end a program wait, so
// that it is renamed or removed before any of them can end the run.
void hold_signals(text_file* file) {
    sigset_t all;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, sig);
    file->masked = ::sigprocmask(SIG_BLOCK, &all, &file->saved_mask) == 0;
}

void release_signals(text_file* file) {
    if (file->masked) ::sigprocmask(SIG_SETMASK, &file->saved_mask, nullptr);
    file->masked = false;
}

// Removes the temporary files of earlier runs that were killed before they
// could: only ours (this user's, of our name), and only those no live run
// holds locked.
void remove_stale_temporaries(const std::string& directory) {
    int dir_fd = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strlen(name) != TEMPORARY_NAME_LENGTH ||
            std::strncmp(name, TEMPORARY_PREFIX, sizeof TEMPORARY_PREFIX - 1) != 0)
            continue;
        int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlinkat(dir_fd, name, 0);
        ::close(fd);
    }
    ::closedir(dir);
}

// Gives the unnamed file a name: the target's when there is none yet, else a
// temporary one beside it (in file->temporary) that is then renamed over it.
bool name_unnamed_file(text_file* file) {
    std::string self = "/proc/self/fd/" + std::to_string(file->fd);
    auto link_as = [&](const std::string& name) {
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        // Without /proc, the descriptor itself, where we have the right.
        if (errno != ENOENT) return errno;
        return ::linkat(file->fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
    };
    int error = link_as(file->target);
    if (error != EEXIST) return error == 0;
    hold_signals(file);
    std::string base = directory_of(file->target) + "/" + TEMPORARY_PREFIX;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long seed = static_cast<unsigned long>(ts.tv_nsec) ^ (static_cast<unsigned long>(::getpid()) << 16);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = base;
        unsigned long bits = seed + static_cast<unsigned long>(attempt) * 2654435761UL;
        for (int i = 0; i < 6; ++i, bits /= 62) name += letters[bits % 62];
        error = link_as(name);
        if (error == 0) {
            file->temporary = name;
            return true;
        }
        if (error != EEXIST) break;
    }
    return false;
}

}  // namespace

char path_separator() { return '/'; }

text_file* open_text_file_for_reading(const char* path) {
    // Not blocking on open keeps a FIFO of that name from hanging the caller;
    // only a regular file is a password file.
    int fd = open_retrying(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    text_file* file = new text_file;
    file->fd = fd;
    return file;
}

int read_text_byte(text_file* file) {
    for (;;) {
        if (file->state != 0) return file->state;
        if (file->next == file->filled) {
            ssize_t n = ::read(file->fd, file->buffer, sizeof file->buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                file->state = TEXT_FILE_ERROR;
                continue;
            }
            if (n == 0) {
                file->state = TEXT_FILE_END;
                continue;
            }
            file->filled = static_cast<int>(n);
            file->next = 0;
        }
        int byte = platform::text_mode_read(file->buffer[file->next++]);
        if (byte == platform::TEXT_MODE_SKIP) continue;
        if (byte == platform::TEXT_MODE_END) {
            file->state = TEXT_FILE_END;
            continue;
        }
        return byte;
    }
}

text_file* open_text_file_for_writing(const char* path) {
    std::string target = path;
    struct stat st;
    bool exists = ::lstat(path, &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        // Replace the file the link names, and keep the link; but only a link
        // of our own. One planted by someone else (in a directory others may
        // write to) must not make us replace a file of its choosing.
        if (st.st_uid != ::geteuid()) return nullptr;
        char resolved[PATH_MAX];
        if (::realpath(path, resolved) == nullptr) return nullptr;
        target = resolved;
        exists = ::stat(resolved, &st) == 0;
    }
    if (exists) {
        if (!S_ISREG(st.st_mode)) return nullptr;
        // It must be writable where it lies, as it would be for an ordinary
        // overwrite; nothing is changed by finding out.
        int fd = open_retrying(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        ::close(fd);
    } else if (errno != ENOENT) {
        return nullptr;
    }

    std::string directory = directory_of(target);
    // A new file belongs to the directory's owner: root writing a user's
    // first password makes a file that user's lock can read.
    if (!exists && ::stat(directory.c_str(), &st) != 0) return nullptr;
    remove_stale_temporaries(directory);

    text_file* file = new text_file;
    file->writing = true;
    file->target = target;
    int fd = open_retrying(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        // No unnamed files here: a named one, that no ending signal may leave
        // behind, locked so that no other run takes it for a stale one.
        hold_signals(file);
        file->temporary = directory + "/" + TEMPORARY_PREFIX + "XXXXXX";
        fd = ::mkstemp(file->temporary.data());
        if (fd < 0) {
            release_signals(file);
            delete file;
            return nullptr;
        }
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::flock(fd, LOCK_EX | LOCK_NB);
    } else {
        // Locked before it ever gets a name, for the same reason.
        ::flock(fd, LOCK_EX | LOCK_NB);
    }
    file->fd = fd;
    // A replacement keeps the old file's owner, where we may give it, and
    // its permissions, so that whoever could read it still can. The owner
    // goes first: changing it may clear set-id bits. A new file is 0600
    // whatever the umask, which mkstemp's mode is subject to.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Not ours to give: the file stays ours, readable as before by us.
        }
    if (::fchmod(fd, exists ? st.st_mode & 07777 : S_IRUSR | S_IWUSR) != 0) {
        ::close(fd);
        if (!file->temporary.empty()) ::unlink(file->temporary.c_str());
        release_signals(file);
        delete file;
        return nullptr;
    }
    return file;
}

int write_text_byte(text_file* file, unsigned char byte) {
    if (file->failed) return -1;
    unsigned char disk[2];
    int n = platform::text_mode_write(byte, disk);
    file->content.append(reinterpret_cast<const char*>(disk), static_cast<std::size_t>(n));
    return 0;
}

int close_text_file(text_file* file) {
    int result = 0;
    if (file->writing) {
        bool ok = !file->failed && write_all(file->fd, file->content) && ::fsync(file->fd) == 0;
        bool named = !file->temporary.empty();
        bool placed = false;
        if (ok && !named) {
            ok = name_unnamed_file(file);
            // Linked straight in as the target: nothing to rename.
            placed = ok && file->temporary.empty();
        }
        // Renamed while still open, so still locked: no other run takes it
        // for a stale one.
        if (ok && !placed && ::rename(file->temporary.c_str(), file->target.c_str()) != 0) ok = false;
        if (::close(file->fd) != 0) ok = false;
        if (ok) {
            sync_directory(directory_of(file->target));
        } else {
            if (!file->temporary.empty()) ::unlink(file->temporary.c_str());
            result = -1;
        }
        release_signals(file);
    } else if (::close(file->fd) != 0) {
        result = -1;
    }
    delete file;
    return result;
}
