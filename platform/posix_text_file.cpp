// DOS text-mode files on POSIX. Reading goes through a small buffer; writing
// collects the bytes and puts them on disk only at close, through a temporary
// file beside the target that is synced and then renamed over it, so the old
// file is never lost to a failed write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "common/text_file.h"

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
    std::string temporary;  // the file it is written to first
    bool failed = false;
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
        unsigned char byte = file->buffer[file->next++];
        if (byte == 13) continue;
        if (byte == 26) {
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

    std::string temporary = directory_of(target) + "/.GARVISTO.VRD.XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return nullptr;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A replacement keeps the old file's owner, where we may give it, and
    // its permissions, so that whoever could read it still can. The owner
    // goes first: changing it may clear set-id bits. A new file is 0600
    // whatever the umask, which mkstemp's mode is subject to.
    if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Not ours to give: the file stays ours, readable as before by us.
        }
    if (::fchmod(fd, exists ? st.st_mode & 07777 : S_IRUSR | S_IWUSR) != 0) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return nullptr;
    }
    text_file* file = new text_file;
    file->fd = fd;
    file->writing = true;
    file->target = target;
    file->temporary = temporary;
    return file;
}

int write_text_byte(text_file* file, unsigned char byte) {
    if (file->failed) return -1;
    if (byte == 10) file->content += '\r';
    file->content += static_cast<char>(byte);
    return 0;
}

int close_text_file(text_file* file) {
    int result = 0;
    if (file->writing) {
        bool ok = !file->failed && write_all(file->fd, file->content) && ::fsync(file->fd) == 0;
        if (::close(file->fd) != 0) ok = false;
        if (ok && ::rename(file->temporary.c_str(), file->target.c_str()) != 0) ok = false;
        if (ok) {
            sync_directory(directory_of(file->target));
        } else {
            ::unlink(file->temporary.c_str());
            result = -1;
        }
    } else if (::close(file->fd) != 0) {
        result = -1;
    }
    delete file;
    return result;
}
