// The parts of the DOS host that know no DOS: its formatting, the command
// tail, the BIOS key words and buffer, text memory and the model, and the
// temporary file's name. Built natively; the programs themselves are run in
// DOSBox by the tests of tests/dos.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos/bios_keyboard.h"
#include "platform/dos/command_tail.h"
#include "platform/dos/file_names.h"
#include "platform/dos/format.h"
#include "platform/dos/text_memory.h"

namespace {

using namespace platform::dos;
using platform::attribute;
using platform::screen_model;

// ---------------------------------------------------------------------------
// Formatting: what the C library's printf gives, for the conversions the
// programs use.

void append(unsigned char byte, void* context) { static_cast<std::string*>(context)->push_back(static_cast<char>(byte)); }

std::string formatted(const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    format_bytes(format, args, append, &text);
    va_end(args);
    return text;
}

std::string printed(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

TEST(DosFormat, IntegersAsPrintfGivesThem) {
    const char* formats[] = {"%d", "%02d", "%2d", "%05d", "[%d]"};
    for (const char* format : formats)
        for (int value : {0, 5, 9, 10, 59, 99, 100, 1992, 65535, -1, -7, -42, INT32_MAX, INT32_MIN}) {
            SCOPED_TRACE(std::string(format) + " " + std::to_string(value));
            EXPECT_EQ(formatted(format, value), printed(format, value));
        }
}

TEST(DosFormat, TheProgramsFormats) {
    EXPECT_EQ(formatted("%s %02d, %d", "Mar", 5, 1992), "Mar 05, 1992");
    EXPECT_EQ(formatted("%02d:%02d:%02d", 9, 5, 0), "09:05:00");
    EXPECT_EQ(formatted("Usage: GARVISTO %s [%s]", "[drive:][path]", "-mono"), "Usage: GARVISTO [drive:][path] [-mono]");
    EXPECT_EQ(formatted("\nGARVISTO Password Generator %s %s\n%s %s\n\n", "a", "b", "c", "d"),
              "\nGARVISTO Password Generator a b\nc d\n\n");
    EXPECT_EQ(formatted("Cannot Write File \"%s\".\n", "C:\\X\\GARVISTO.VRD"), "Cannot Write File \"C:\\X\\GARVISTO.VRD\".\n");
}

TEST(DosFormat, TextsAndWhatIsNoConversion) {
    EXPECT_EQ(formatted("%s", ""), "");
    EXPECT_EQ(formatted("%5s|", "ab"), printed("%5s|", "ab"));
    EXPECT_EQ(formatted("100%%"), "100%");
    // Not ours: shown as written, and the arguments are not touched.
    EXPECT_EQ(formatted("%x %d", 7), "%x 7");
    EXPECT_EQ(formatted("end %"), "end %");
    EXPECT_EQ(formatted("end %0"), "end %0");
}

// ---------------------------------------------------------------------------
// The command tail.

struct tail_case {
    const char* name;
    std::string tail;  // as DOS keeps it, its 13 included where it has one
    int length;        // DOS's count
    std::vector<std::string> words;
};

class CommandTail : public testing::TestWithParam<tail_case> {};

TEST_P(CommandTail, SplitsAtRunsOfBlanksAndTabs) {
    const tail_case& c = GetParam();
    char text[COMMAND_TAIL_SIZE];
    std::memset(text, 'x', sizeof text);
    std::memcpy(text, c.tail.data(), c.tail.size() < sizeof text ? c.tail.size() : sizeof text);
    char name[] = "C:\\UTIL\\GARVISTO.COM";
    char* argv[MAX_ARGUMENTS + 1];
    int argc = split_command_tail(text, c.length, name, argv);
    ASSERT_EQ(argc, static_cast<int>(c.words.size()) + 1);
    EXPECT_EQ(argv[0], name);
    for (std::size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(argv[i + 1], c.words[i]) << i;
    EXPECT_EQ(argv[argc], nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Tails, CommandTail,
    testing::Values(tail_case{"empty", "\r", 0, {}},
                    tail_case{"only_blanks", "  \t \r", 4, {}},
                    tail_case{"directory", " C:\\\r", 4, {"C:\\"}},
                    tail_case{"directory_and_option", " C:\\UTIL -mono\r", 14, {"C:\\UTIL", "-mono"}},
                    tail_case{"runs_of_blanks_and_tabs", "\t a \t\t b  \tc \r", 14, {"a", "b", "c"}},
                    tail_case{"no_leading_blank", "A:\r", 2, {"A:"}},
                    // A count past the 13 stops at the 13.
                    tail_case{"stops_at_the_return", " a\r b\r", 5, {"a"}},
                    // Past what the tail can hold, the count is not believed.
                    tail_case{"count_too_large", std::string(" ") + std::string(200, 'w'), 255,
                              {std::string(126, 'w')}}),
    [](const testing::TestParamInfo<tail_case>& info) { return std::string(info.param.name); });

TEST(CommandTailWords, AsManyWordsAsTheTailCanHold) {
    // 127 bytes of one-letter words: 64 of them.
    std::string tail;
    while (tail.size() + 2 <= 127) tail += "a ";
    tail += "a";
    char text[COMMAND_TAIL_SIZE];
    std::memcpy(text, tail.data(), tail.size());
    char name[] = "P";
    char* argv[MAX_ARGUMENTS + 1];
    int argc = split_command_tail(text, static_cast<int>(tail.size()), name, argv);
    EXPECT_EQ(argc, 65);
    EXPECT_LE(argc, MAX_ARGUMENTS);
    EXPECT_EQ(argv[argc], nullptr);
}

// ---------------------------------------------------------------------------
// BIOS key words.

TEST(BiosKeys, WordsAndTheKeysTheyAre) {
    struct word_case {
        uint16_t word;
        unsigned char byte, scan;
    } cases[] = {
        {0x1E61, 'a', 0},    // a
        {0x1C0D, 13, 0},     // Enter
        {0x0E08, 8, 0},      // Backspace
        {0x011B, 27, 0},     // Escape
        {0x4800, 0, 0x48},   // cursor up
        {0x48E0, 0, 0x48},   // the enhanced keyboard's own cursor up
        {0x3B00, 0, 0x3B},   // F1
        {0x8500, 0, 0x85},   // F11
        {0x00E0, 0xE0, 0},   // 224 typed on the keypad
        {0x0300, 0, 0x03},   // Ctrl-2, the NUL key
        {0x2D00, 0, 0x2D},   // Alt-X, Shift or not
        {0x7E00, 0, 0x7E},   // Alt-7
        {0x0081, 0x81, 0},   // a byte typed on the keypad
    };
    for (const word_case& c : cases) {
        SCOPED_TRACE(c.word);
        platform::key k = key_of(c.word);
        EXPECT_EQ(k.byte, c.byte);
        EXPECT_EQ(k.scan, c.scan);
        EXPECT_FALSE(is_ctrl_break(c.word));
        EXPECT_FALSE(is_ctrl_c(c.word));
    }
    EXPECT_TRUE(is_ctrl_c(0x2E03));   // Ctrl-C
    EXPECT_TRUE(is_ctrl_c(0x0003));   // 3 typed on the keypad
    EXPECT_TRUE(is_ctrl_break(0x0000));
}

// The BIOS buffer: a ring of 16 words, head and tail as word indexes.
struct ring_case {
    const char* name;
    int head;
    std::vector<uint16_t> words;  // from head on, wrapping
    std::vector<uint16_t> kept;
    int ctrl_c, ctrl_break;
};

class BreakWords : public testing::TestWithParam<ring_case> {};

TEST_P(BreakWords, TakenOutWhereverTheyWait) {
    const ring_case& c = GetParam();
    constexpr int SIZE = 16;
    uint16_t ring[SIZE];
    for (uint16_t& w : ring) w = 0xEEEE;
    int tail = c.head;
    for (uint16_t w : c.words) {
        ring[tail] = w;
        tail = (tail + 1) % SIZE;
    }
    taken_breaks taken;
    int new_tail = take_break_words(ring, SIZE, c.head, tail, &taken);
    std::vector<uint16_t> kept;
    for (int i = c.head; i != new_tail; i = (i + 1) % SIZE) kept.push_back(ring[i]);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(taken.ctrl_c, c.ctrl_c);
    EXPECT_EQ(taken.ctrl_break, c.ctrl_break);
}

constexpr uint16_t A = 0x1E61, B = 0x3062, ENTER = 0x1C0D, UP = 0x48E0, CTRL_C_WORD = 0x2E03, BREAK_WORD = 0;

INSTANTIATE_TEST_SUITE_P(
    Rings, BreakWords,
    testing::Values(ring_case{"empty", 3, {}, {}, 0, 0},
                    ring_case{"no_breaks", 3, {A, B, ENTER}, {A, B, ENTER}, 0, 0},
                    ring_case{"break_in_front", 0, {CTRL_C_WORD, A}, {A}, 1, 0},
                    ring_case{"behind_a_key_never_read", 5, {A, CTRL_C_WORD, B, BREAK_WORD}, {A, B}, 1, 1},
                    ring_case{"across_the_end_of_the_ring", 13, {A, CTRL_C_WORD, UP, CTRL_C_WORD, B, ENTER},
                              {A, UP, B, ENTER}, 2, 0},
                    ring_case{"only_breaks", 14, {BREAK_WORD, CTRL_C_WORD, CTRL_C_WORD}, {}, 2, 1},
                    ring_case{"full_ring", 7,
                              {A, B, A, B, CTRL_C_WORD, A, B, A, B, A, B, A, B, A, B},
                              {A, B, A, B, A, B, A, B, A, B, A, B, A, B}, 1, 0}),
    [](const testing::TestParamInfo<ring_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Text memory and the model.

TEST(TextMemory, TheScreenAsFoundIsTheModel) {
    // A screen left by DOS: text in 1Fh (white on blue), a blinking cell.
    std::vector<std::vector<uint16_t>> found(screen_model::ROWS, std::vector<uint16_t>(ROW_WORDS));
    for (int r = 0; r < screen_model::ROWS; ++r)
        for (int c = 0; c < ROW_WORDS; ++c)
            found[r][c] = static_cast<uint16_t>(((r * 7 + c) % 94 + 33) | 0x1F00);
    found[4][9] = 0x9F41;  // 'A', blinking
    screen_model m(word_attribute(found[4][9]), 3);
    for (int r = 1; r <= screen_model::ROWS; ++r) load_row(m, r, found[r - 1].data());
    m.take_dirty_rows();

    EXPECT_EQ(m.startup().to_byte(), 0x1F) << "the start-up attribute is the cell's, its blink removed";
    uint16_t words[ROW_WORDS];
    for (int r = 1; r <= screen_model::ROWS; ++r) {
        row_words(m, r, words);
        EXPECT_EQ(std::vector<uint16_t>(words, words + ROW_WORDS), found[r - 1]) << "row " << r;
    }
    // Already in mode 3: setting it leaves every cell as it was.
    m.set_mode(3);
    row_words(m, 5, words);
    EXPECT_EQ(words[9], 0x9F41);
    EXPECT_EQ(m.take_dirty_rows(), 0u);
}

TEST(TextMemory, WritesBecomeWordsInTheCurrentAttribute) {
    screen_model m(attribute::from_byte(0x07), 7);
    m.take_dirty_rows();
    m.set_attribute(15);
    m.place_cursor(79, 1);
    m.write(201);
    m.set_colour(128 + 15);
    m.write('U');
    uint16_t words[ROW_WORDS];
    EXPECT_EQ(m.take_dirty_rows(), 1u) << "only row 1 goes to text memory";
    row_words(m, 1, words);
    EXPECT_EQ(words[78], 0x0FC9);
    EXPECT_EQ(words[79], 0x8F55);
    EXPECT_EQ(words[0], 0x0720);
}

// ---------------------------------------------------------------------------
// The temporary file beside the password file.

TEST(TemporaryFile, InTheTargetsDirectory) {
    struct name_case {
        const char* target;
        const char* temporary;
    } cases[] = {
        {"C:\\UTIL\\GARVISTO.VRD", "C:\\UTIL\\GARVISTO.$$$"},
        {"C:\\GARVISTO.VRD", "C:\\GARVISTO.$$$"},
        {"A:GARVISTO.VRD", "A:GARVISTO.$$$"},
        {"GARVISTO.VRD", "GARVISTO.$$$"},
        {"D:/KEYS/GARVISTO.VRD", "D:/KEYS/GARVISTO.$$$"},
        {"..\\GARVISTO.VRD", "..\\GARVISTO.$$$"},
    };
    for (const name_case& c : cases) {
        char path[256];
        ASSERT_TRUE(temporary_path_for(c.target, path, sizeof path)) << c.target;
        EXPECT_STREQ(path, c.temporary);
    }
}

TEST(TemporaryFile, NeverCutShort) {
    std::string target = std::string(243, 'd') + "\\GARVISTO.VRD";  // 256 with its NUL
    char path[256];
    EXPECT_FALSE(temporary_path_for(target.c_str(), path, 256));
    target.erase(0, 1);
    ASSERT_TRUE(temporary_path_for(target.c_str(), path, 256));
    EXPECT_EQ(std::strlen(path), 255u);
}

}  // namespace
