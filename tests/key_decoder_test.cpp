#include "platform/posix/key_decoder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using platform::key;
using platform::key_decoder;
namespace scan = platform::scan;

constexpr int64_t TIMEOUT = key_decoder::ESCAPE_TIMEOUT_MS;

// A key written as the two reads a program gets: "c" for a plain byte c,
// "0,scan" for an extended key.
std::string show(const key& k) {
    return k.extended() ? "0," + std::to_string(k.scan) : std::to_string(k.byte);
}

std::string show(const std::vector<key>& keys) {
    std::string s;
    for (const key& k : keys) s += (s.empty() ? "" : " ") + show(k);
    return s;
}

// Feeds the bytes in reads of the given lengths, `gap` ms apart, looking for a
// lone Escape after each read as the terminal does. `before_timeout` gets the
// keys given so far; the rest are those a timeout at the end gives.
std::vector<key> decode(const std::string& bytes, const std::vector<size_t>& reads, int64_t gap,
                        std::vector<key>* before_timeout = nullptr) {
    key_decoder d;
    std::vector<key> keys;
    int64_t now = 5000;
    size_t at = 0;
    for (size_t length : reads) {
        for (size_t i = 0; i < length; ++i) {
            key out[2];
            int n = d.feed(static_cast<unsigned char>(bytes[at++]), now, out);
            EXPECT_GE(n, 0);
            EXPECT_LE(n, 2);
            keys.insert(keys.end(), out, out + n);
        }
        key k;
        if (d.expire(now, &k)) keys.push_back(k);
        now += gap;
    }
    EXPECT_EQ(at, bytes.size());
    if (before_timeout != nullptr) *before_timeout = keys;
    key k;
    now += TIMEOUT;
    if (d.expire(now, &k)) keys.push_back(k);
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(d.deadline(), -1);
    return keys;
}

key plain(unsigned char b) { return key{b, 0}; }
key ext(unsigned char s) { return key{0, s}; }

struct sequence_case {
    const char* name;
    std::string bytes;
    std::vector<key> keys;
    bool needs_timeout = false;  // the last key comes only once the Escape's time is up
};

const std::string ESC = "\x1b";

const std::vector<sequence_case> CASES = {
    {"plain_bytes", "aZ\r\t ~", {plain('a'), plain('Z'), plain(13), plain(9), plain(' '), plain('~')}},
    // Backspace is 8 whichever of DEL and Ctrl-H the terminal sends for it.
    {"backspace_as_del_or_ctrl_h", "a\x7f\b", {plain('a'), plain(8), plain(8)}},
    {"high_bytes_pass", "\xc3\xa9", {plain(0xC3), plain(0xA9)}},
    // A NUL (Ctrl-@, Ctrl-Space) is the PC's Ctrl-2: 0, then scan code 3.
    {"nul_is_extended", std::string("a\0b", 3), {plain('a'), ext(3), plain('b')}},
    {"csi_up", ESC + "[A", {ext(scan::UP)}},
    {"csi_down", ESC + "[B", {ext(scan::DOWN)}},
    {"csi_right", ESC + "[C", {ext(scan::RIGHT)}},
    {"csi_left", ESC + "[D", {ext(scan::LEFT)}},
    {"ss3_up", ESC + "OA", {ext(scan::UP)}},
    {"ss3_down", ESC + "OB", {ext(scan::DOWN)}},
    {"ss3_right", ESC + "OC", {ext(scan::RIGHT)}},
    {"ss3_left", ESC + "OD", {ext(scan::LEFT)}},
    {"csi_home", ESC + "[H", {ext(scan::HOME)}},
    {"csi_end", ESC + "[F", {ext(scan::END)}},
    {"ss3_home", ESC + "OH", {ext(scan::HOME)}},
    {"ss3_end", ESC + "OF", {ext(scan::END)}},
    {"tilde_1_home", ESC + "[1~", {ext(scan::HOME)}},
    {"tilde_4_end", ESC + "[4~", {ext(scan::END)}},
    {"tilde_7_home", ESC + "[7~", {ext(scan::HOME)}},
    {"tilde_8_end", ESC + "[8~", {ext(scan::END)}},
    {"insert", ESC + "[2~", {ext(scan::INSERT)}},
    {"delete", ESC + "[3~", {ext(scan::DELETE)}},
    {"page_up", ESC + "[5~", {ext(scan::PAGE_UP)}},
    {"page_down", ESC + "[6~", {ext(scan::PAGE_DOWN)}},
    {"ss3_f1_to_f4", ESC + "OP" + ESC + "OQ" + ESC + "OR" + ESC + "OS",
     {ext(scan::F1), ext(scan::F2), ext(scan::F3), ext(scan::F4)}},
    {"tilde_f1_to_f5", ESC + "[11~" + ESC + "[12~" + ESC + "[13~" + ESC + "[14~" + ESC + "[15~",
     {ext(scan::F1), ext(scan::F2), ext(scan::F3), ext(scan::F4), ext(scan::F5)}},
    {"tilde_f6_to_f10", ESC + "[17~" + ESC + "[18~" + ESC + "[19~" + ESC + "[20~" + ESC + "[21~",
     {ext(scan::F6), ext(scan::F7), ext(scan::F8), ext(scan::F9), ext(scan::F10)}},
    {"tilde_f11_f12", ESC + "[23~" + ESC + "[24~", {ext(scan::F11), ext(scan::F12)}},
    {"linux_f1_to_f5", ESC + "[[A" + ESC + "[[B" + ESC + "[[C" + ESC + "[[D" + ESC + "[[E",
     {ext(scan::F1), ext(scan::F2), ext(scan::F3), ext(scan::F4), ext(scan::F5)}},
    {"ctrl_up", ESC + "[1;5A", {ext(scan::UP)}},
    {"shift_left", ESC + "[1;2D", {ext(scan::LEFT)}},
    {"alt_home", ESC + "[1;3H", {ext(scan::HOME)}},
    {"ctrl_page_up", ESC + "[5;5~", {ext(scan::PAGE_UP)}},
    {"ctrl_f1", ESC + "[1;5P", {ext(scan::F1)}},
    {"shift_f5", ESC + "[15;2~", {ext(scan::F5)}},
    {"shift_tab", ESC + "[Z", {ext(scan::SHIFT_TAB)}},
    // The keypad in application mode: its digits, Enter and the operators
    // every terminal sends alike are those characters.
    {"keypad_digits", ESC + "Op" + ESC + "Oq" + ESC + "Or" + ESC + "Os" + ESC + "Ot" + ESC + "Ou" + ESC + "Ov" + ESC +
                          "Ow" + ESC + "Ox" + ESC + "Oy",
     {plain('0'), plain('1'), plain('2'), plain('3'), plain('4'), plain('5'), plain('6'), plain('7'), plain('8'),
      plain('9')}},
    {"keypad_enter_and_operators", ESC + "OM" + ESC + "Oj" + ESC + "Ok" + ESC + "Om" + ESC + "Oo" + ESC + "OX",
     {plain(13), plain('*'), plain('+'), plain('-'), plain('/'), plain('=')}},
    // "ESC O l" and "ESC O n" mean other characters on other terminals.
    {"keypad_ambiguous_swallowed", ESC + "Ol" + ESC + "Onx", {plain('x')}},
    {"keys_between_text", "a" + ESC + "[Ab" + ESC + "OPc", {plain('a'), ext(scan::UP), plain('b'), ext(scan::F1), plain('c')}},
    // Unknown sequences vanish whole, and what follows is read as usual.
    {"paste_brackets_swallowed", ESC + "[200~hi" + ESC + "[201~", {plain('h'), plain('i')}},
    {"device_attributes_swallowed", ESC + "[?1;2cx", {plain('x')}},
    {"unknown_tilde_swallowed", ESC + "[99~" + ESC + "[;~" + ESC + "[9999999~x", {plain('x')}},
    {"unknown_final_swallowed", ESC + "[2A" + ESC + "[P" + ESC + "[Ix", {plain('x')}},
    {"overlong_csi_swallowed", ESC + "[" + std::string(40, '1') + ";" + std::string(40, '2') + "Ax" + ESC + "[B",
     {plain('x'), ext(scan::DOWN)}},
    // No mouse report is a key: X10 (three bytes after "ESC [ M", any
    // values), SGR and urxvt. Nor are focus events or answers to the
    // terminal's reports.
    {"x10_mouse_swallowed", ESC + "[M !!" + ESC + "[M`\xff\xfe" + ESC + "[M#\r\n" + "x", {plain('x')}},
    {"x10_mouse_last_byte_high", ESC + "[M !\xc3" + "x", {plain('x')}},
    // Beyond column or row 161 a coordinate looks like a UTF-8 lead byte, and
    // the next may look like its continuation: still three bytes a report.
    {"x10_mouse_far_right_and_down", ESC + "[M \xca\x84" + ESC + "[M#\xca\x84" + ESC + "[M \xc2\xa0x",
     {plain('x')}},
    {"x10_mouse_then_text", ESC + "[M \xc3\x80\xc3\xa9", {plain(0xC3), plain(0xA9)}},
    {"sgr_mouse_swallowed", ESC + "[<0;10;5M" + ESC + "[<0;10;5m" + ESC + "[<64;300;200M" + "x", {plain('x')}},
    {"urxvt_mouse_swallowed", ESC + "[32;10;5M" + ESC + "[35;300;200M" + "x", {plain('x')}},
    {"focus_events_swallowed", ESC + "[I" + ESC + "[O" + "x", {plain('x')}},
    {"reports_swallowed", ESC + "[12;40R" + ESC + "[>0;95;0c" + ESC + "[?6c" + "x", {plain('x')}},
    // The 10 or 0 of an Enter sent as CR LF or CR NUL is part of it.
    {"enter_as_cr_lf", "a\r\nb\r\n", {plain('a'), plain(13), plain('b'), plain(13)}},
    {"enter_as_cr_nul", std::string("a\r\0b", 4), {plain('a'), plain(13), plain('b')}},
    // A line feed of its own is an Enter: the keypad's Enter in numeric
    // mode, or a Return that sends LF.
    {"line_feeds_of_their_own", "\n\r\r\n\n", {plain(13), plain(13), plain(13), plain(13)}},
    {"line_feed_ends_a_sequence_as_enter", ESC + "[1\nx", {plain(13), plain('x')}},
    {"enter_after_escape_as_cr_lf", ESC + "\r\nx", {plain(27), plain(13), plain('x')}},
    // Escape and a letter or digit together is Alt with that key (see the
    // table below); with anything else the Escape is a key of its own.
    {"escape_then_punctuation", ESC + "." + ESC + "-" + ESC + " ", {plain(27), plain('.'), plain(27), plain('-'),
                                                                      plain(27), plain(' ')}},
    {"escape_then_backspace", ESC + "\x7f", {plain(27), plain(8)}},
    {"escape_then_high_byte", ESC + "\xe9", {plain(27), plain(0xE9)}},
    {"alt_between_text", "a" + ESC + "xb", {plain('a'), ext(0x2D), plain('b')}},
    {"escape_before_alt", ESC + ESC + "x", {plain(27), ext(0x2D)}},
    // "ESC O" waits for a keypad or cursor key; when none comes, it was Alt-O.
    {"alt_capital_o_then_enter", ESC + "O\r", {ext(0x18), plain(13)}},
    {"alt_capital_o_then_key", ESC + "O" + ESC + "[A", {ext(0x18), ext(scan::UP)}},
    {"alt_capital_o_alone", ESC + "O", {ext(0x18)}, true},
    {"escape_then_enter", ESC + "\r", {plain(27), plain(13)}},
    {"escape_escape", ESC + ESC, {plain(27), plain(27)}, true},
    {"escape_before_sequence", ESC + ESC + "[A", {plain(27), ext(scan::UP)}},
    {"lone_escape", ESC, {plain(27)}, true},
    {"text_then_lone_escape", "ab" + ESC, {plain('a'), plain('b'), plain(27)}, true},
    // A control byte breaks off a sequence and is a key of its own.
    {"sequence_broken_by_escape", ESC + "[1" + ESC + "[A", {ext(scan::UP)}},
    {"sequence_broken_by_enter", ESC + "[1\r", {plain(13)}},
};

void check_all_splits(const sequence_case& t, int64_t gap) {
    const std::string want = show(t.keys);
    const size_t n = t.bytes.size();
    std::vector<key> early;
    EXPECT_EQ(show(decode(t.bytes, {n}, gap, &early)), want) << "in one read";
    if (!t.needs_timeout) {
        EXPECT_EQ(show(early), want) << "keys must not wait for the timeout";
    }
    std::vector<size_t> singles(n, 1);
    EXPECT_EQ(show(decode(t.bytes, singles, gap)), want) << "byte by byte, " << gap << " ms apart";
    for (size_t split = 1; split < n; ++split)
        EXPECT_EQ(show(decode(t.bytes, {split, n - split}, gap)), want)
            << "split after " << split << ", " << gap << " ms apart";
}

class key_sequences : public testing::TestWithParam<sequence_case> {};

TEST_P(key_sequences, decode_whole_and_split) {
    check_all_splits(GetParam(), 0);
    check_all_splits(GetParam(), TIMEOUT - 1);
}

INSTANTIATE_TEST_SUITE_P(table, key_sequences, testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(key_decoder, lone_escape_waits_until_its_time_is_up) {
    key_decoder d;
    key out[2];
    key k;
    EXPECT_EQ(d.deadline(), -1);
    EXPECT_EQ(d.feed(27, 1000, out), 0);
    EXPECT_TRUE(d.pending());
    EXPECT_EQ(d.deadline(), 1000 + TIMEOUT);
    EXPECT_FALSE(d.expire(1000 + TIMEOUT - 1, &k));
    EXPECT_TRUE(d.pending());
    ASSERT_TRUE(d.expire(1000 + TIMEOUT, &k));
    EXPECT_EQ(show(k), "27");
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(d.deadline(), -1);
    EXPECT_FALSE(d.expire(1000 + 10 * TIMEOUT, &k));
}

TEST(key_decoder, each_byte_of_a_sequence_extends_its_time) {
    key_decoder d;
    key out[2];
    key k;
    d.feed(27, 1000, out);
    d.feed('[', 1000 + TIMEOUT - 1, out);
    EXPECT_EQ(d.deadline(), 1000 + 2 * TIMEOUT - 1);
    EXPECT_FALSE(d.expire(1000 + TIMEOUT, &k));
    ASSERT_EQ(d.feed('A', 1000 + TIMEOUT + 50, out), 1);
    EXPECT_EQ(show(out[0]), "0,72");
}

TEST(key_decoder, unfinished_sequence_is_dropped_at_its_time) {
    key_decoder d;
    key out[2];
    key k;
    d.feed(27, 1000, out);
    d.feed('[', 1010, out);
    d.feed('1', 1020, out);
    EXPECT_FALSE(d.expire(1020 + TIMEOUT, &k));
    EXPECT_FALSE(d.pending());
    ASSERT_EQ(d.feed('A', 1200, out), 1);
    EXPECT_EQ(show(out[0]), "65");
}

// A byte that comes after the Escape's time is up starts no sequence, even
// when nobody asked for the lone Escape in between.
TEST(key_decoder, late_byte_after_escape_is_a_key_of_its_own) {
    struct {
        std::string late;
        std::string want;
    } cases[] = {
        {"[", "27 91"},
        {"O", "27 79"},
        {"x", "27 120"},
        {"\x1b", "27"},  // and the new Escape waits in turn: with A, Alt-A
    };
    for (const auto& t : cases) {
        key_decoder d;
        key out[2];
        std::vector<key> keys;
        d.feed(27, 1000, out);
        int n = d.feed(static_cast<unsigned char>(t.late[0]), 1000 + TIMEOUT, out);
        keys.insert(keys.end(), out, out + n);
        EXPECT_EQ(show(keys), t.want) << "late byte " << int(t.late[0]);
        n = d.feed('A', 1000 + TIMEOUT + 1, out);
        keys.assign(out, out + n);
        EXPECT_EQ(show(keys), t.late == "\x1b" ? "0,30" : "65") << "after late byte " << int(t.late[0]);
    }
}

TEST(key_decoder, late_byte_ends_an_unfinished_sequence) {
    key_decoder d;
    key out[2];
    d.feed(27, 1000, out);
    d.feed('[', 1010, out);
    ASSERT_EQ(d.feed('A', 1010 + TIMEOUT, out), 1);
    EXPECT_EQ(show(out[0]), "65");
}

// Only a 10 or a 0 that comes with the Enter is part of it; one typed later
// is a key.
TEST(key_decoder, line_feed_long_after_enter_is_a_key) {
    for (unsigned char late : {10, 0}) {
        key_decoder d;
        key out[2];
        ASSERT_EQ(d.feed(13, 1000, out), 1);
        ASSERT_EQ(d.feed(late, 1000 + TIMEOUT, out), 1) << int(late);
        EXPECT_EQ(show(out[0]), late == 10 ? "13" : "0,3");
    }
}

// Alt and a letter or a digit: the terminal sends Escape and the key, the PC
// gives 0 and the key's scan code, the same for both cases of a letter.
TEST(key_decoder, alt_with_a_letter_or_digit_is_the_pcs_alt_key) {
    const struct {
        char key;
        unsigned char scan;
    } pc_keys[] = {
        {'q', 0x10}, {'w', 0x11}, {'e', 0x12}, {'r', 0x13}, {'t', 0x14}, {'y', 0x15}, {'u', 0x16},
        {'i', 0x17}, {'o', 0x18}, {'p', 0x19}, {'a', 0x1E}, {'s', 0x1F}, {'d', 0x20}, {'f', 0x21},
        {'g', 0x22}, {'h', 0x23}, {'j', 0x24}, {'k', 0x25}, {'l', 0x26}, {'z', 0x2C}, {'x', 0x2D},
        {'c', 0x2E}, {'v', 0x2F}, {'b', 0x30}, {'n', 0x31}, {'m', 0x32}, {'1', 0x78}, {'2', 0x79},
        {'3', 0x7A}, {'4', 0x7B}, {'5', 0x7C}, {'6', 0x7D}, {'7', 0x7E}, {'8', 0x7F}, {'9', 0x80},
        {'0', 0x81},
    };
    for (const auto& k : pc_keys) {
        for (char typed : {k.key, static_cast<char>(std::toupper(static_cast<unsigned char>(k.key)))}) {
            SCOPED_TRACE(std::string("Alt-") + typed);
            // Capital O starts the keypad's and cursor keys' sequences, so
            // it is known only once nothing follows.
            sequence_case c{"alt", ESC + typed + "a", {ext(k.scan), plain('a')}, false};
            if (typed == 'O') c = sequence_case{"alt", ESC + typed, {ext(k.scan)}, true};
            check_all_splits(c, 0);
            check_all_splits(c, TIMEOUT - 1);
        }
    }
}

}  // namespace

// While the terminal's answer to a cursor query is awaited, the first
// "ESC [ r ; c R" is that answer and no key, even on row 1 where it reads as
// a modified F3, and however late it comes. Once it came, such a sequence is
// a key again.
TEST(key_decoder, cursor_report_is_taken_while_awaited) {
    struct {
        const char* name;
        std::string bytes;
        int64_t at;  // when the bytes come, ms after the question
        std::string keys;
        int row, column;  // the report taken; 0 for none
    } cases[] = {
        {"row_1", ESC + "[1;5R", 10, "", 1, 5},
        {"then_keys", ESC + "[17;42Ra" + ESC + "[1;2R", 10, "97 0,61", 17, 42},
        {"keys_before_it", "x" + ESC + "[A" + ESC + "[3;1R", 10, "120 0,72", 3, 1},
        {"a_minute_late", "ab" + ESC + "[1;1Rc", 60000, "97 98 99", 1, 1},
        {"not_a_report", ESC + "[1;2;3R" + ESC + "[?3;1R" + ESC + "[;4R" + ESC + "[4;R" + ESC + "[5R", 10,
         "0,61 0,61", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        key_decoder d;
        d.expect_cursor_report();
        std::vector<key> keys;
        for (char b : c.bytes) {
            key out[2];
            int n = d.feed(static_cast<unsigned char>(b), 1000 + c.at, out);
            keys.insert(keys.end(), out, out + n);
        }
        EXPECT_EQ(show(keys), c.keys);
        int row = 0, column = 0;
        EXPECT_EQ(d.cursor_report(&row, &column), c.row != 0);
        EXPECT_EQ(row, c.row);
        EXPECT_EQ(column, c.column);
        EXPECT_EQ(d.expecting_cursor_report(), c.row == 0);
    }
    // Not asked: the same bytes are the modified F3 as ever.
    key_decoder d;
    key out[2];
    int n = 0;
    for (char b : ESC + "[1;5R") n += d.feed(static_cast<unsigned char>(b), 1000, out);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(show(out[0]), "0,61");
}
