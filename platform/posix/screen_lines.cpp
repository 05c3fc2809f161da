/*
 * Turns the screen's cells into text, row by row down to the last one in use. Blank rows above
 * that one stay as empty lines, and a blank screen gives an empty string.
 */
#include "platform/posix/screen_lines.h"

#include "platform/cp437.h"

namespace platform {

int last_used_row(const screen_model& model) {
    for (int r = screen_model::ROWS; r >= 1; --r)
        for (int c = 1; c <= screen_model::COLUMNS; ++c)
            if (!model.at(c, r).blank()) return r;
    return 0;
}

std::string screen_as_lines(const screen_model& model, bool utf8) {
    std::string out;
    int last_row = last_used_row(model);
    for (int r = 1; r <= last_row; ++r) {
        int end = screen_model::COLUMNS;
        while (end >= 1 && model.at(end, r).blank()) --end;
        for (int c = 1; c <= end; ++c) {
            const cell& x = model.at(c, r);
            // A blank inside the row still takes a space, so the glyphs after it keep their
            // columns.
            unsigned char glyph = x.blank() ? ' ' : x.glyph;
            if (utf8)
                out += cp437_utf8(glyph);
            else
                out += cp437_ascii(glyph);
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace platform
