// DOS text-mode files through DOS's handles. Reading goes through a small
// buffer. A file written is a new one under a temporary name beside the old,
// written whole, committed, closed and read back; only then is the old one
// deleted and the new one renamed to its name, since DOS cannot rename over
// a file.
#include <cstddef>
#include <cstring>

#include "common/password_file.h"
#include "common/text_file.h"
#include "platform/dos/dos_host.h"
#include "platform/dos/dos_services.h"
#include "platform/dos/file_names.h"
#include "platform/text_mode.h"

using platform::dos::dos;
using platform::dos::near_offset;
using platform::dos::registers;

struct text_file {
    bool writing;
    bool failed;
    uint16_t handle;
    unsigned char buffer[128];
    uint16_t filled;
    uint16_t next;
    int state;  // 0 while bytes may come, else TEXT_FILE_END or TEXT_FILE_ERROR
    // What went to the disk, to be found there again.
    uint32_t written;
    uint32_t written_hash;
    char target[PATH_BUFFER_SIZE];
    char temporary[PATH_BUFFER_SIZE];
};

namespace {

constexpr uint16_t FILE_NOT_FOUND = 2;
constexpr uint16_t INVALID_FUNCTION = 1;
constexpr uint16_t ATTRIBUTE_READ_ONLY = 0x01;
constexpr uint16_t ATTRIBUTE_VOLUME = 0x08;
constexpr uint16_t ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint16_t DEVICE = 0x80;

// One file at a time is all either program opens; one more to spare. Left
// out of the start-up's clearing, which would be most of it: new_file clears
// what is read before it is written, and which of them are in use is kept
// apart, cleared.
text_file files[2] __attribute__((section(".noinit")));
bool files_in_use[2];

text_file* new_file() {
    for (int i = 0; i < 2; ++i)
        if (!files_in_use[i]) {
            files_in_use[i] = true;
            // All but the paths, which are written before they are read.
            std::memset(&files[i], 0, offsetof(text_file, target));
            return &files[i];
        }
    return nullptr;
}

void release_file(text_file* file) { files_in_use[file - files] = false; }

// How a file written is closed, set where one is opened: a program that only
// reads files (the lock) is linked without what that takes.
int (*close_written)(text_file*);

bool call(uint16_t ax, registers& r) {
    r.ax = ax;
    return !dos(r);
}

bool close_handle(uint16_t handle) {
    registers r;
    r.bx = handle;
    return call(0x3E00, r);
}

bool is_device(uint16_t handle) {
    registers r;
    r.bx = handle;
    return !call(0x4400, r) || (r.dx & DEVICE) != 0;
}

bool delete_file(const char* path, uint16_t* error) {
    registers r;
    r.dx = near_offset(path);
    bool ok = call(0x4100, r);
    if (!ok && error != nullptr) *error = r.ax;
    return ok;
}

// FNV-1a over the bytes, so that bytes lost or changed on the way show.
constexpr uint32_t HASH_START = 2166136261u;
uint32_t hash_bytes(uint32_t hash, const unsigned char* bytes, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

// Reads the closed file back: it must hold what was written, no more and no
// less. A disk (or an emulator's) that took the bytes without a word and
// kept none of them is found out here, before the old file goes.
bool holds_what_was_written(const text_file* file) {
    registers r;
    r.dx = near_offset(file->temporary);
    if (!call(0x3D00, r)) return false;
    uint16_t handle = r.ax;
    unsigned char bytes[128] = {};
    uint32_t count = 0;
    uint32_t hash = HASH_START;
    bool ok = true;
    for (;;) {
        registers rd;
        rd.bx = handle;
        rd.cx = sizeof bytes;
        rd.dx = near_offset(bytes);
        if (!call(0x3F00, rd)) {
            ok = false;
            break;
        }
        if (rd.ax == 0) break;
        count += rd.ax;
        hash = hash_bytes(hash, bytes, rd.ax);
    }
    close_handle(handle);
    return ok && count == file->written && hash == file->written_hash;
}

bool write_bytes(text_file* file) {
    if (file->filled == 0) return true;
    registers r;
    r.bx = file->handle;
    r.cx = file->filled;
    r.dx = near_offset(file->buffer);
    // A full disk takes fewer bytes than asked, without an error.
    bool ok = call(0x4000, r) && r.ax == file->filled;
    file->written += file->filled;
    file->written_hash = hash_bytes(file->written_hash, file->buffer, file->filled);
    file->filled = 0;
    return ok;
}

// Closing a file written: the commit and the rename (see the top).
int close_written_file(text_file* file) {
    bool ok = !file->failed && write_bytes(file);
    if (ok) {
        // Onto the disk before the old file goes (DOS 3.3's commit; a DOS
        // without it says so, and closing writes it all the same).
        registers r;
        r.bx = file->handle;
        if (!call(0x6800, r) && r.ax != INVALID_FUNCTION) ok = false;
    }
    if (!close_handle(file->handle)) ok = false;
    if (ok && !holds_what_was_written(file)) ok = false;
    uint16_t error = 0;
    if (ok && !delete_file(file->target, &error) && error != FILE_NOT_FOUND) ok = false;
    if (!ok) {
        delete_file(file->temporary, nullptr);
        return -1;
    }
    registers r;
    r.dx = near_offset(file->temporary);
    r.di = near_offset(file->target);
    // Should this fail, the new password is whole in the temporary file, and
    // the next run starts afresh.
    return call(0x5600, r) ? 0 : -1;
}

}  // namespace

char path_separator() { return '\\'; }

text_file* open_text_file_for_reading(const char* path) {
    registers r;
    r.dx = near_offset(path);
    if (!call(0x3D00, r)) return nullptr;
    uint16_t handle = r.ax;
    // Only a file on a disk is a password file, not a device of that name.
    text_file* file = is_device(handle) ? nullptr : new_file();
    if (file == nullptr) {
        close_handle(handle);
        return nullptr;
    }
    file->handle = handle;
    return file;
}

int read_text_byte(text_file* file) {
    for (;;) {
        if (file->state != 0) return file->state;
        if (file->next == file->filled) {
            registers r;
            r.bx = file->handle;
            r.cx = sizeof file->buffer;
            r.dx = near_offset(file->buffer);
            if (!call(0x3F00, r)) {
                file->state = TEXT_FILE_ERROR;
                continue;
            }
            if (r.ax == 0) {
                file->state = TEXT_FILE_END;
                continue;
            }
            file->filled = r.ax;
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
    // What stands at the path must be a file we may replace: not a
    // directory, not read-only. A missing file is made; a missing directory,
    // drive or disk (the critical error failed) means it cannot be written.
    registers r;
    r.dx = near_offset(path);
    if (call(0x4300, r)) {
        if ((r.cx & (ATTRIBUTE_READ_ONLY | ATTRIBUTE_VOLUME | ATTRIBUTE_DIRECTORY)) != 0) return nullptr;
    } else if (r.ax != FILE_NOT_FOUND) {
        return nullptr;
    }

    text_file* file = new_file();
    if (file == nullptr) return nullptr;
    std::size_t length = 0;
    while (path[length] != '\0') ++length;
    if (length >= sizeof file->target ||
        !platform::dos::temporary_path_for(path, file->temporary, sizeof file->temporary)) {
        release_file(file);
        return nullptr;
    }
    for (std::size_t i = 0; i <= length; ++i) file->target[i] = path[i];

    // From here to the end no break that DOS meets may end the program
    // halfway through the replacement, between deleting the old file and
    // renaming the new one.
    platform::dos::turn_dos_break_checking_off();
    // What an earlier run left when it was cut short goes first.
    delete_file(file->temporary, nullptr);
    registers c;
    c.cx = 0;  // an ordinary file: not read-only, not hidden
    c.dx = near_offset(file->temporary);
    if (!call(0x3C00, c)) {
        release_file(file);
        return nullptr;
    }
    file->handle = c.ax;
    if (is_device(file->handle)) {
        close_handle(file->handle);
        release_file(file);
        return nullptr;
    }
    file->writing = true;
    file->written_hash = HASH_START;
    close_written = close_written_file;
    return file;
}

int write_text_byte(text_file* file, unsigned char byte) {
    if (file->failed) return -1;
    unsigned char disk[2];
    int n = platform::text_mode_write(byte, disk);
    for (int i = 0; i < n; ++i) {
        if (file->filled == sizeof file->buffer && !write_bytes(file)) {
            file->failed = true;
            return -1;
        }
        file->buffer[file->filled++] = disk[i];
    }
    return 0;
}

int close_text_file(text_file* file) {
    int result = file->writing ? close_written(file) : (close_handle(file->handle) ? 0 : -1);
    release_file(file);
    return result;
}
