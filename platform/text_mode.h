// DOS text mode, which is part of the password file's format on every host:
// writing turns each byte 10 into 13 10, reading skips 13 and ends at 26.
// Each host's file access applies these rules, so the file is the same byte
// for byte wherever it was written.
#pragma once

namespace platform {

constexpr int TEXT_MODE_SKIP = -1;  // the disk byte is dropped
constexpr int TEXT_MODE_END = -2;   // the data ends here, this byte included

// What reading delivers for one byte found on the disk.
constexpr int text_mode_read(unsigned char disk_byte) {
    if (disk_byte == 13) return TEXT_MODE_SKIP;
    if (disk_byte == 26) return TEXT_MODE_END;
    return disk_byte;
}

// The bytes that go to the disk for one byte written: puts them in out and
// gives their count, 1 or 2.
constexpr int text_mode_write(unsigned char byte, unsigned char out[2]) {
    if (byte == 10) {
        out[0] = 13;
        out[1] = 10;
        return 2;
    }
    out[0] = byte;
    return 1;
}

}  // namespace platform
