// The screen model driven by any sequence of operations, and the renderer
// bringing a terminal of any size in line with it. The input is a list of
// operations, each an opcode byte and its operands. After every operation the
// cursor is on the screen and the attribute is one the screen can hold; every
// byte written lands where the rules say.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/posix/renderer.h"
#include "platform/screen_model.h"

namespace {

using platform::attribute;
using platform::cell;
using platform::screen_model;

constexpr int COLUMNS = screen_model::COLUMNS;
constexpr int ROWS = screen_model::ROWS;

struct reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    int16_t word() {
        uint8_t low = byte();
        return static_cast<int16_t>(low | (byte() << 8));
    }
};

void check_attribute(const attribute& a) {
    FUZZ_CHECK(a.foreground <= 15 || a.foreground == attribute::DEFAULT);
    FUZZ_CHECK(a.background <= 7 || a.background == attribute::DEFAULT);
}

void check_cursor(const screen_model& m) {
    FUZZ_CHECK(m.cursor_column() >= 1 && m.cursor_column() <= COLUMNS);
    FUZZ_CHECK(m.cursor_row() >= 1 && m.cursor_row() <= ROWS);
}

// One byte written, checked against what it must do.
void write_checked(screen_model& m, unsigned char byte) {
    int column = m.cursor_column();
    int row = m.cursor_row();
    attribute current = m.current();
    cell under_cursor = m.at(column, row);
    m.take_bells();
    m.write(byte);
    switch (byte) {
        case 13:
            FUZZ_CHECK(m.cursor_column() == 1 && m.cursor_row() == row);
            break;
        case 10:
            FUZZ_CHECK(m.cursor_column() == column && m.cursor_row() == (row < ROWS ? row + 1 : ROWS));
            // A line feed on the last row scrolls: the row moves up.
            if (row == ROWS) FUZZ_CHECK(m.at(column, ROWS - 1) == under_cursor);
            break;
        case 8:
            FUZZ_CHECK(m.cursor_column() == (column > 1 ? column - 1 : 1) && m.cursor_row() == row);
            break;
        case 7:
            FUZZ_CHECK(m.cursor_column() == column && m.cursor_row() == row);
            FUZZ_CHECK(m.take_bells() == 1);
            break;
        default: {
            const cell written{byte, current};
            if (column < COLUMNS) {
                FUZZ_CHECK(m.at(column, row) == written);
                FUZZ_CHECK(m.cursor_column() == column + 1 && m.cursor_row() == row);
            } else if (row < ROWS) {
                FUZZ_CHECK(m.at(column, row) == written);
                FUZZ_CHECK(m.cursor_column() == 1 && m.cursor_row() == row + 1);
            } else {
                // The last cell: the screen scrolls and the byte moves up a row.
                FUZZ_CHECK(m.at(COLUMNS, ROWS - 1) == written);
                FUZZ_CHECK(m.cursor_column() == 1 && m.cursor_row() == ROWS);
                for (int c = 1; c <= COLUMNS; ++c) FUZZ_CHECK(m.at(c, ROWS).blank());
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in{data, size};
    attribute found = attribute::from_byte(in.byte());
    if (in.byte() & 1) found = attribute{};  // the terminal's own colours
    screen_model m(found, in.byte());
    // One byte says UTF-8 or not and what the terminal can do.
    uint8_t kind = in.byte();
    platform::terminal_caps caps;
    caps.background_colour_erase = kind & 2;
    caps.erase_characters = kind & 4;
    caps.repeat_character = kind & 8;
    caps.saves_cursor = kind & 16;
    platform::renderer view(kind & 1, caps);
    std::string out;
    // Whole-screen checks and frames are costly; a few of them in one input
    // find what more would, and keep the fuzzer fast.
    int whole_screen_checks = 0;

    while (!in.done()) {
        switch (in.byte() % 11) {
            case 0:
                write_checked(m, in.byte());
                break;
            case 1: {
                // A run of bytes, as write_text gives them.
                int n = in.byte() % 128;
                for (int i = 0; i < n && !in.done(); ++i) write_checked(m, in.byte());
                break;
            }
            case 2: {
                int column = m.cursor_column(), row = m.cursor_row();
                int16_t c = in.word(), r = in.word();
                m.place_cursor(c, r);
                bool on_screen = c >= 1 && c <= COLUMNS && r >= 1 && r <= ROWS;
                FUZZ_CHECK(on_screen ? m.cursor_column() == c && m.cursor_row() == r
                                     : m.cursor_column() == column && m.cursor_row() == row);
                break;
            }
            case 3: {
                attribute before = m.current();
                int16_t value = in.word();
                m.set_colour(value);
                FUZZ_CHECK(m.current().foreground == (value & 0x0F));
                FUZZ_CHECK(m.current().blink == ((value & 0x80) != 0));
                FUZZ_CHECK(m.current().background == before.background);
                break;
            }
            case 4: {
                unsigned char byte = in.byte();
                m.set_attribute(byte);
                FUZZ_CHECK(m.current().to_byte() == byte);
                break;
            }
            case 5:
                m.clear();
                FUZZ_CHECK(m.cursor_column() == 1 && m.cursor_row() == 1);
                if (++whole_screen_checks > 16) break;
                for (int r = 1; r <= ROWS; ++r)
                    for (int c = 1; c <= COLUMNS; ++c) FUZZ_CHECK(m.at(c, r) == (cell{' ', m.current()}));
                break;
            case 6:
                m.set_cursor_visible(in.byte() & 1);
                break;
            case 7: {
                m.set_mode(static_cast<int8_t>(in.byte()));
                FUZZ_CHECK(m.current() == m.startup());
                break;
            }
            case 8:
                m.take_bells();
                m.take_changed();
                break;
            case 9: {
                // A terminal of any size the host can report.
                uint16_t columns = static_cast<uint16_t>(in.word()), rows = static_cast<uint16_t>(in.word());
                view.set_size(columns == 0 ? 1 : columns, rows == 0 ? 1 : rows);
                if (in.byte() & 1) view.invalidate();
                break;
            }
            case 10: {
                if (++whole_screen_checks > 16) break;
                out.clear();
                // The rows that changed, as the console renders them; then
                // every row: what is shown now needs nothing more.
                view.render(m, out, m.take_dirty_rows());
                std::string again;
                view.render(m, again);
                FUZZ_CHECK(again.empty());
                break;
            }
        }
        check_cursor(m);
        check_attribute(m.current());
        check_attribute(m.startup());
        FUZZ_CHECK(!m.startup().blink);
    }
    return 0;
}
