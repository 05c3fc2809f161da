// Running the lock in-process over the virtual console, against a password
// file in a temporary directory, and reading its screen back.
#pragma once

#include <string>
#include <vector>

#include "platform/virtual/virtual_console.h"

namespace lock_test {

// A fresh temporary directory, removed with everything in it at the end.
class password_dir {
public:
    password_dir();
    ~password_dir();
    password_dir(const password_dir&) = delete;
    password_dir& operator=(const password_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string file() const { return path_ + "/GARVISTO.VRD"; }
    // The password as the generator stores it: each byte substituted.
    void write_password(const std::string& password) const;
    // Exactly these bytes on disk.
    void write_raw(const std::string& bytes) const { write_raw_to(file(), bytes); }
    static void write_raw_to(const std::string& path, const std::string& bytes);

private:
    std::string path_;
};

// The password's bytes as they lie in the file.
std::string scrambled(const std::string& password);

// Runs garvisto_main with these words after the program's name.
vcon::outcome run_lock(const std::vector<std::string>& arguments);

// The screen's rows, 1 to 25 at index 0 to 24, blanks at the end trimmed.
std::vector<std::string> screen_rows();
// The glyphs of columns from to to of a row, as UTF-8.
std::string glyphs(int row, int from, int to);
// Compares the whole screen with a picture, reporting each row that differs.
void expect_screen(const std::vector<std::string>& picture);
// The cells whose attribute differs from what expected(column, row, glyph)
// gives, as "column,row=attribute" words; empty when all agree.
template <class F>
std::string attribute_mismatches(F expected);

// The lock screen as drawn at 09:05:00 on 5 March 1992 with the prompt shown.
std::vector<std::string> lock_screen_picture();

// How many times a glyph was put on the cell since the last take_written.
int writes_at(const std::vector<std::pair<int, int>>& written, int column, int row);

bool is_frame_glyph(unsigned char glyph);

template <class F>
std::string attribute_mismatches(F expected) {
    std::string mismatches;
    for (int r = 1; r <= 25; ++r)
        for (int c = 1; c <= 80; ++c) {
            unsigned char want = expected(c, r, vcon::screen().at(c, r).glyph);
            unsigned char got = vcon::attribute_at(c, r);
            if (got != want)
                mismatches += std::to_string(c) + "," + std::to_string(r) + "=" + std::to_string(got) + " ";
        }
    return mismatches;
}

}  // namespace lock_test
