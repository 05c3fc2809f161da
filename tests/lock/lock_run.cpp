/*
 * The lock tests write a password file through password_dir, queue keys on the virtual console,
 * call run_lock and then compare what was drawn with a picture. The console is shared state: rows,
 * glyphs and attributes are read from it as the run left them, so they must be looked at before
 * the next reset. Pictures are plain rows of text, which a test patches by index, row 10 being
 * picture[9].
 */
#include "lock_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/password_file.h"
#include "lock/garvisto.h"
#include "platform/cp437.h"

namespace lock_test {

password_dir::password_dir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, or the directory would be made in the root.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/garv-lock-XXXXXX";
    // mkdtemp fills in the X's in the string's own buffer, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

password_dir::~password_dir() {
    std::error_code ignored;
    // The error_code overload does not throw on a failed removal; an exception leaving a
    // destructor would end the whole test program.
    std::filesystem::remove_all(path_, ignored);
}

std::string scrambled(const std::string& password) {
    std::string bytes;
    for (char ch : password) bytes += static_cast<char>(substitute_byte(static_cast<unsigned char>(ch)));
    return bytes;
}

void password_dir::write_password(const std::string& password) const { write_raw(scrambled(password)); }

void password_dir::write_raw_to(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write the password file");
}

vcon::outcome run_lock(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{"garvisto"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers lead into words, which must not grow or change until the run is over.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    // The closing null is not counted in argc, as in a real main.
    argv.push_back(nullptr);
    return vcon::run([&] { garvisto_main(static_cast<int>(words.size()), argv.data()); });
}

std::vector<std::string> screen_rows() {
    std::vector<std::string> rows;
    for (int r = 1; r <= 25; ++r) {
        std::string text = vcon::row(r);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        rows.push_back(text);
    }
    return rows;
}

std::string glyphs(int row, int from, int to) {
    std::string text;
    for (int c = from; c <= to; ++c) text += platform::cp437_utf8(vcon::screen().at(c, row).glyph);
    return text;
}

void expect_screen(const std::vector<std::string>& picture) {
    // Stops before a short picture is indexed past its end; only this function returns, the
    // calling test goes on.
    ASSERT_EQ(picture.size(), 25u);
    std::vector<std::string> rows = screen_rows();
    for (int r = 0; r < 25; ++r) EXPECT_EQ(rows[r], picture[r]) << "row " << r + 1;
}

std::vector<std::string> lock_screen_picture() {
    std::vector<std::string> picture = {
        "╔═ GARVISTO v2.0a══ ════════════════════════════════ Mar 05, 1992 ═ 09:05:00 ═╗",
        "║                                                                             ║",
        "║ Password:                                                                   ║",
    };
    // Seventeen empty rows: with 3 above and 5 below they make 25.
    for (int r = 4; r <= 20; ++r)
        picture.push_back("║                                                                             ║");
    picture.push_back("╚═══════════════════════ (c) 1992 GARVISTO Works. All rights reserved.══════ ═╝");
    picture.push_back("╔═════════════════════════════════════════════════════════════════════════════╗");
    picture.push_back("║                                BETA VERSION                                 ║");
    picture.push_back("╚═════════════════════════════════════════════════════════════════════════════╝");
    picture.push_back("");
    return picture;
}

// Repeats count: a notice written and then blanked gives 2 for its first cell.
int writes_at(const std::vector<std::pair<int, int>>& written, int column, int row) {
    int n = 0;
    for (const auto& cell : written)
        if (cell.first == column && cell.second == row) ++n;
    return n;
}

bool is_frame_glyph(unsigned char glyph) {
    return glyph == 201 || glyph == 205 || glyph == 187 || glyph == 200 || glyph == 188 || glyph == 186;
}

}  // namespace lock_test
