// What the lock draws, for the pictures in docs/images and their test.
//
//   screen_cells SCENARIO   runs the lock in-process over the virtual console
//                           with the keys of SCENARIO (lock, invalid, lockout)
//                           and writes its screen: a line "cursor COLUMN ROW",
//                           a line "varies COLUMN ROW WIDTH" for each field
//                           that shows the date or the time, then 25 rows of
//                           80 cells, each four hex digits: glyph, attribute
//   screen_cells probe      draws the font screen through the terminal
//                           renderer on standard output and waits until its
//                           standard input ends or it is killed: every glyph
//                           in attribute 0x0F at cells 0 to 255, each
//                           attribute 0 to 127 as a full block at cells 400 on
//                           and as a blank at cells 640 on, and a signature on
//                           rows 12 and 13, the layout PROBE.COM draws in DOS
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/password_file.h"
#include "lock/garvisto.h"
#include "lock/lock_screen.h"
#include "platform/posix/renderer.h"
#include "platform/screen_model.h"
#include "platform/virtual/virtual_console.h"

namespace {

// The password of the pictures, and what is typed in each.
constexpr const char PASSWORD[] = "secret";

const char* keys_of(const std::string& scenario) {
    if (scenario == "lock") return "";
    if (scenario == "invalid") return "wrong\r";
    if (scenario == "lockout") return "wrong\rwrong\rwrong\r";
    return nullptr;
}

int cells(const std::string& scenario) {
    const char* keys = keys_of(scenario);
    if (keys == nullptr) {
        std::fprintf(stderr, "screen_cells: no scenario %s\n", scenario.c_str());
        return 2;
    }
    std::string dir = std::filesystem::temp_directory_path() / "garv-cells-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    {
        std::string scrambled;
        for (const char* p = PASSWORD; *p != '\0'; ++p)
            scrambled += static_cast<char>(substitute_byte(static_cast<unsigned char>(*p)));
        FILE* file = std::fopen((dir + "/" + PASSWORD_FILE_NAME).c_str(), "wb");
        if (file == nullptr || std::fwrite(scrambled.data(), 1, scrambled.size(), file) != scrambled.size() ||
            std::fclose(file) != 0) {
            std::perror("the password file");
            return 1;
        }
    }
    vcon::reset();
    vcon::type(keys);
    std::string program = "garvisto";
    std::vector<char*> argv{program.data(), dir.data(), nullptr};
    vcon::outcome how = vcon::run([&] { garvisto_main(2, argv.data()); });
    std::filesystem::remove_all(dir);
    if (how.how != vcon::outcome::exhausted) {
        std::fprintf(stderr, "screen_cells: the lock ended before it waited for a key\n");
        return 1;
    }
    const platform::screen_model& screen = vcon::screen();
    std::printf("cursor %d %d\n", screen.cursor_column(), screen.cursor_row());
    std::printf("varies %d %d 12\n", DATE_COLUMN, DATE_ROW);
    std::printf("varies %d %d 8\n", CLOCK_COLUMN, CLOCK_ROW);
    for (int row = 1; row <= platform::screen_model::ROWS; ++row) {
        for (int column = 1; column <= platform::screen_model::COLUMNS; ++column)
            std::printf("%s%02X%02X", column == 1 ? "" : " ", screen.at(column, row).glyph,
                        vcon::attribute_at(column, row));
        std::printf("\n");
    }
    return 0;
}

int probe() {
    platform::screen_model model(platform::attribute::from_byte(0x07));
    auto put = [&model](int index, unsigned char glyph, unsigned char attribute) {
        platform::cell& cell = model.at(index % 80 + 1, index / 80 + 1);
        cell.glyph = glyph;
        cell.attr = platform::attribute::from_byte(attribute);
    };
    for (int glyph = 0; glyph < 256; ++glyph) put(glyph, static_cast<unsigned char>(glyph), 0x0F);
    for (int attribute = 0; attribute < 128; ++attribute) {
        put(400 + attribute, 0xDB, static_cast<unsigned char>(attribute));
        put(640 + attribute, ' ', static_cast<unsigned char>(attribute));
    }
    for (int column = 0; column < 80; ++column) {
        bool lit = (0xB5 >> (column % 8)) & 1;
        put(880 + column, lit ? 0xDB : ' ', lit ? 0x0F : 0x07);
        put(960 + column, lit ? ' ' : 0xDB, lit ? 0x07 : 0x0F);
    }
    model.set_cursor_visible(false);
    platform::renderer renderer(true);
    std::string out = "\x1b[?25l";
    renderer.render(model, out);
    if (::write(1, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 1;
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "probe") return probe();
    if (argc == 2) return cells(argv[1]);
    std::fprintf(stderr, "usage: screen_cells lock|invalid|lockout|probe\n");
    return 2;
}
