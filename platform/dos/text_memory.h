// The adapter's text memory and the screen model: a row of 80 words, each the
// glyph in its low byte and the attribute in its high byte.
#pragma once

#include <cstdint>

#include "platform/screen_model.h"

namespace platform::dos {

constexpr int ROW_WORDS = screen_model::COLUMNS;

// The attribute of a word; the model's start-up attribute is the one under
// the cursor, its blink removed by the model.
inline attribute word_attribute(uint16_t word) { return attribute::from_byte(static_cast<unsigned char>(word >> 8)); }

// Puts a row of text memory into the model, as it was found there.
void load_row(screen_model& model, int row, const uint16_t* words);
// The words of one of the model's rows, for text memory.
void row_words(const screen_model& model, int row, uint16_t* words);

}  // namespace platform::dos
