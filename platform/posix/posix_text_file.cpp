// DOS text-mode files on POSIX. Reading goes through a small buffer; writing
// collects the bytes and puts them on disk only at close, through a temporary
// file beside the target that is synced and then renamed over it, so the old
// file is never lost to a failed write. The temporary file has no name where
// the host allows (Linux O_TMPFILE) and gets one only once it is complete, so
// a run killed before that leaves no copy behind.
//
// A write happens in one directory, opened once at the start: the temporary
// file, its name, the rename, the clean-up and the new file's owner all go
// through that descriptor, so that a directory swapped for another, or for a
// link, while we work sends nothing elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/password_file.h"
#include "common/text_file.h"
#include "platform/posix/helper_process.h"
#include "platform/posix/posix_text_file.h"
#include "platform/posix/visible_text.h"
#include "platform/text_mode.h"

namespace {

const char TEMPORARY_PREFIX[] = ".GARVISTO.VRD.";
constexpr std::size_t TEMPORARY_NAME_LENGTH = sizeof TEMPORARY_PREFIX - 1 + 6;
constexpr int TEMPORARY_NAMES = 100;  // tried in turn while a name is taken
constexpr int MAX_LINKS = 40;         // as the kernel follows at the most
constexpr int GUARD_PATIENCE_MS = 2000;  // for a killed run's lock to go

}  // namespace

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
    int directory = -1;     // where the file lies; every name below is in it
    std::string name;       // the file's name there
    std::string temporary;  // the temporary file's name there; empty while it has none
    uid_t owner = 0;        // whom the new file is given to
    char names[TEMPORARY_NAMES][TEMPORARY_NAME_LENGTH + 1] = {};  // the temporary names it may take
    bool failed = false;
    bool masked = false;    // signals held back while a named temporary file exists
    sigset_t saved_mask;
    pid_t guard = -1;       // the helper that removes the temporary file if we are killed
    int guard_pipe = -1;
};

namespace {

// Why the last file opened for reading was not read whole, for the lock to
// tell once it has shown the usage screen.
constexpr int READ_WHOLE = 0;
constexpr int NOT_A_REGULAR_FILE = -1;
constexpr int NOT_READ_TO_ITS_END = -2;
std::string last_read_path;
int last_read_failure = READ_WHOLE;  // an errno value, or one of the above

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

std::string name_of(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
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

// The directory a path names, from base when the path is relative, as a
// descriptor that opens nothing (O_PATH). Root follows a symbolic link on
// the way only when root or the owner of the directory finally reached owns
// it: another user's link would let that user choose where root writes, in
// someone else's directory or in root's own. Everyone else goes the kernel's
// way, which has its own rules for links.
int open_directory(int base, const std::string& path) {
    if (::geteuid() != 0) return ::openat(base, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);

    std::string rest = path;
    std::vector<uid_t> link_owners;
    int current = ::openat(base, rest[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t at = 0;
    int links = 0;
    while (current >= 0) {
        while (at < rest.size() && rest[at] == '/') ++at;
        if (at == rest.size()) break;
        std::size_t end = rest.find('/', at);
        if (end == std::string::npos) end = rest.size();
        std::string part = rest.substr(at, end - at);
        at = end;
        if (part == ".") continue;
        // One step at a time, never through a link: what is found is what
        // the next step starts from.
        int next = ::openat(current, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (next < 0 || ::fstat(next, &st) != 0) {
            if (next >= 0) ::close(next);
            ::close(current);
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = ::readlinkat(next, "", target, sizeof target);
            ::close(next);
            if (n <= 0 || n == static_cast<ssize_t>(sizeof target) || ++links > MAX_LINKS) {
                ::close(current);
                errno = ELOOP;
                return -1;
            }
            link_owners.push_back(st.st_uid);
            rest = std::string(target, static_cast<std::size_t>(n)) + rest.substr(at);
            at = 0;
            if (rest[0] == '/') {
                ::close(current);
                current = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            }
            continue;
        }
        ::close(current);
        current = next;
        if (!S_ISDIR(st.st_mode)) {
            ::close(current);
            errno = ENOTDIR;
            return -1;
        }
    }
    struct stat reached;
    if (current < 0 || ::fstat(current, &reached) != 0) {
        if (current >= 0) ::close(current);
        return -1;
    }
    for (uid_t owner : link_owners)
        if (owner != 0 && owner != reached.st_uid) {
            ::close(current);
            errno = EACCES;
            return -1;
        }
    return current;
}

// Whether the file that the descriptor (O_PATH) holds may be written, as it
// would be for an ordinary overwrite. It is opened again through the
// descriptor, so it is that file and no other; nothing is changed by finding
// out.
bool writable(int held, int directory, const std::string& name) {
    std::string self = "/proc/self/fd/" + std::to_string(held);
    int fd = open_retrying(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // Without /proc: by its name, never through a link, and only if it is
        // still the same file.
        fd = ::openat(directory, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat now, before;
        if (fd >= 0 && (::fstat(fd, &now) != 0 || ::fstat(held, &before) != 0 || now.st_dev != before.st_dev ||
                        now.st_ino != before.st_ino)) {
            ::close(fd);
            return false;
        }
    }
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Makes the rename itself durable; a file system that cannot sync a
// directory has already done what it can.
void sync_directory(int directory) {
    int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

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

// Takes the lock, waiting up to patience_ms for whoever holds it to let go.
bool lock_within(int fd, int patience_ms) {
    for (int waited = 0;; waited += 5) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK || waited >= patience_ms) return false;
        timespec pause = {0, 5 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

// Removes our temporary file of that name (one of this user's, or of the
// user it was given to) unless a live run holds it locked. With patience, a
// lock is waited for a little: that of a run that is being killed goes only
// as its descriptors are closed, which may be after the one we noticed.
void remove_if_unheld(int directory, const char* name, uid_t given_to, int patience_ms = 0) {
    int fd = ::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        (held.st_uid == ::geteuid() || held.st_uid == given_to) && lock_within(fd, patience_ms) &&
        ::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
        ::unlinkat(directory, name, 0);
    ::close(fd);
}

// Removes the temporary files of earlier runs that were killed before they
// could: only ours (this user's, of our name), and only those no live run
// holds locked.
void remove_stale_temporaries(int directory) {
    int dir_fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strlen(name) == TEMPORARY_NAME_LENGTH &&
            std::strncmp(name, TEMPORARY_PREFIX, sizeof TEMPORARY_PREFIX - 1) == 0)
            remove_if_unheld(dir_fd, name, ::geteuid());
    }
    ::closedir(dir);
}

void choose_temporary_names(text_file* file) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long seed = static_cast<unsigned long>(ts.tv_nsec) ^ (static_cast<unsigned long>(::getpid()) << 16);
    for (int i = 0; i < TEMPORARY_NAMES; ++i) {
        char* name = file->names[i];
        std::memcpy(name, TEMPORARY_PREFIX, sizeof TEMPORARY_PREFIX - 1);
        unsigned long bits = seed + static_cast<unsigned long>(i) * 2654435761UL;
        for (std::size_t j = sizeof TEMPORARY_PREFIX - 1; j < TEMPORARY_NAME_LENGTH; ++j, bits /= 62)
            name[j] = letters[bits % 62];
        name[TEMPORARY_NAME_LENGTH] = '\0';
    }
}

// No mask holds back SIGKILL: a run killed outright between naming its
// temporary file and renaming it would leave the new password under that
// name until the next run. So before the name is given, a helper of ours is
// started that waits on a pipe. A byte on it means we are done with the
// name; the pipe's end without one means we were killed, and the helper then
// removes whichever of our names it finds, unheld. Being a process of its
// own, out of our session, only a kill aimed at it as well stops it.
void start_guard(text_file* file) {
    choose_temporary_names(file);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
        platform::posix::become_helper({fds[0], file->directory});
        char done;
        ssize_t n;
        do n = ::read(fds[0], &done, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1)
            for (const char* name : file->names)
                remove_if_unheld(file->directory, name, file->owner, GUARD_PATIENCE_MS);
        ::_exit(0);
    }
    ::close(fds[0]);
    if (pid < 0) {
        // No helper to be had: the signals held are all that guards the name.
        ::close(fds[1]);
        return;
    }
    file->guard = pid;
    file->guard_pipe = fds[1];
}

void stop_guard(text_file* file) {
    if (file->guard < 0) return;
    char done = 1;
    ssize_t ignored = ::write(file->guard_pipe, &done, 1);
    (void)ignored;
    ::close(file->guard_pipe);
    while (::waitpid(file->guard, nullptr, 0) < 0 && errno == EINTR) {
    }
    file->guard = -1;
    file->guard_pipe = -1;
}

// Gives the unnamed file a name: the target's when there is none yet, else a
// temporary one beside it (in file->temporary) that is then renamed over it.
bool name_unnamed_file(text_file* file) {
    std::string self = "/proc/self/fd/" + std::to_string(file->fd);
    auto link_as = [&](const char* name) {
        if (::linkat(AT_FDCWD, self.c_str(), file->directory, name, AT_SYMLINK_FOLLOW) == 0) return 0;
        // Without /proc, the descriptor itself, where we have the right.
        if (errno != ENOENT) return errno;
        return ::linkat(file->fd, "", file->directory, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
    };
    int error = link_as(file->name.c_str());
    if (error != EEXIST) return error == 0;
    hold_signals(file);
    start_guard(file);
    for (const char* name : file->names) {
        error = link_as(name);
        if (error == 0) {
            file->temporary = name;
            return true;
        }
        if (error != EEXIST) break;
    }
    return false;
}

// Where there are no unnamed files: a named one, created empty (what it is
// to hold is written only at close), that no ending signal may leave behind
// and that the guard removes should we be killed; locked, so that no other
// run takes it for a stale one.
int create_named_temporary(text_file* file) {
    hold_signals(file);
    start_guard(file);
    for (const char* name : file->names) {
        int fd = ::openat(file->directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            file->temporary = name;
            ::flock(fd, LOCK_EX | LOCK_NB);
            return fd;
        }
        if (errno != EEXIST) break;
    }
    stop_guard(file);
    release_signals(file);
    return -1;
}

void free_file(text_file* file) {
    if (file->directory >= 0) ::close(file->directory);
    delete file;
}

}  // namespace

char path_separator() { return '/'; }

text_file* open_text_file_for_reading(const char* path) {
    last_read_path = path;
    // Not blocking on open keeps a FIFO of that name from hanging the caller;
    // only a regular file is a password file.
    int fd = open_retrying(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        last_read_failure = errno;
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        last_read_failure = errno;
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        last_read_failure = S_ISDIR(st.st_mode) ? EISDIR : NOT_A_REGULAR_FILE;
        ::close(fd);
        return nullptr;
    }
    last_read_failure = READ_WHOLE;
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
                last_read_failure = errno;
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
    std::string name = name_of(path);
    int directory = open_directory(AT_FDCWD, directory_of(path));
    if (directory < 0 || name.empty()) {
        if (directory >= 0) ::close(directory);
        return nullptr;
    }
    // The file's own name: a link of our own is followed to the file it
    // names, which then lies in the link's target directory, and the link
    // stays; one planted by someone else (in a directory others may write
    // to) must not make us replace a file of its choosing.
    struct stat st;
    bool exists = false;
    for (int links = 0;; ++links) {
        int held = ::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (held < 0) {
            // A new file, unless a link led here: a link to nothing is refused.
            if (errno == ENOENT && links == 0) break;
            ::close(directory);
            return nullptr;
        }
        bool ok = ::fstat(held, &st) == 0;
        if (ok && S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = st.st_uid == ::geteuid() && links < MAX_LINKS
                            ? ::readlinkat(held, "", target, sizeof target)
                            : -1;
            ::close(held);
            std::string named = n > 0 && n < static_cast<ssize_t>(sizeof target)
                                    ? std::string(target, static_cast<std::size_t>(n))
                                    : "";
            int beside =
                named.empty() || name_of(named).empty() ? -1 : open_directory(directory, directory_of(named));
            ::close(directory);
            if (beside < 0) return nullptr;
            directory = beside;
            name = name_of(named);
            continue;
        }
        ok = ok && S_ISREG(st.st_mode) && writable(held, directory, name);
        ::close(held);
        if (!ok) {
            ::close(directory);
            return nullptr;
        }
        exists = true;
        break;
    }
    // A new file belongs to the directory's owner: root writing a user's
    // first password makes a file that user's lock can read.
    if (!exists && ::fstat(directory, &st) != 0) {
        ::close(directory);
        return nullptr;
    }
    remove_stale_temporaries(directory);

    text_file* file = new text_file;
    file->writing = true;
    file->directory = directory;
    file->name = name;
    file->owner = st.st_uid;
    int fd = ::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        // Locked before it ever gets a name, so that no other run takes it
        // for a stale one.
        ::flock(fd, LOCK_EX | LOCK_NB);
    } else {
        fd = create_named_temporary(file);
        if (fd < 0) {
            free_file(file);
            return nullptr;
        }
    }
    file->fd = fd;
    // A replacement keeps the old file's owner, where we may give it, and
    // its permissions, so that whoever could read it still can. The owner
    // goes first: changing it may clear set-id bits. A new file is 0600
    // whatever the umask, which the creation's mode is subject to.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Not ours to give: the file stays ours, readable as before by us.
        }
    if (::fchmod(fd, exists ? st.st_mode & 07777 : S_IRUSR | S_IWUSR) != 0) {
        ::close(fd);
        if (!file->temporary.empty()) ::unlinkat(directory, file->temporary.c_str(), 0);
        stop_guard(file);
        release_signals(file);
        free_file(file);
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
        // for a stale one. Nothing stands between the name and the rename.
        if (ok && !placed &&
            ::renameat(file->directory, file->temporary.c_str(), file->directory, file->name.c_str()) != 0)
            ok = false;
        if (::close(file->fd) != 0) ok = false;
        if (ok) {
            sync_directory(file->directory);
        } else {
            if (!file->temporary.empty()) ::unlinkat(file->directory, file->temporary.c_str(), 0);
            result = -1;
        }
        stop_guard(file);
        release_signals(file);
    } else {
        // A reader that stops before the end found more than it takes.
        if (file->state == 0) last_read_failure = NOT_READ_TO_ITS_END;
        if (::close(file->fd) != 0) result = -1;
    }
    free_file(file);
    return result;
}

namespace platform::posix {

std::string why_last_read_failed() {
    if (last_read_failure == READ_WHOLE) return "";
    std::string reason;
    if (last_read_failure == NOT_A_REGULAR_FILE)
        reason = "not a regular file";
    else if (last_read_failure == NOT_READ_TO_ITS_END)
        // The lock's loader is the one reader that stops early: at a byte
        // beyond the longest password.
        reason = "holds more than " + std::to_string(MAX_PASSWORD_LEN) + " bytes";
    else
        reason = std::strerror(last_read_failure);
    return visible_text(last_read_path.c_str()) + ": " + reason;
}

}  // namespace platform::posix
