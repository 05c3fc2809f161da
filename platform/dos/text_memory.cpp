/*
 * Converts a row between text memory words and model cells; columns count from 1, words from 0.
 */
#include "platform/dos/text_memory.h"

namespace platform::dos {

void load_row(screen_model& model, int row, const uint16_t* words) {
    for (int column = 1; column <= ROW_WORDS; ++column) {
        uint16_t word = words[column - 1];
        model.at(column, row) = cell{static_cast<unsigned char>(word & 0xFF), word_attribute(word)};
    }
}

void row_words(const screen_model& model, int row, uint16_t* words) {
    for (int column = 1; column <= ROW_WORDS; ++column) {
        const cell& c = model.at(column, row);
        // Glyph 0x41 with attribute byte 0x07 makes 0x0741, the layout load_row takes apart.
        words[column - 1] = static_cast<uint16_t>(c.glyph | (c.attr.to_byte() << 8));
    }
}

}  // namespace platform::dos
