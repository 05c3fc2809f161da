/*
 * Checks how capabilities are read from terminfo entries, how they are adjusted inside GNU screen,
 * and how a locale name decides on UTF-8. Most entries are compiled in memory, with the offsets of
 * their parts, so a test can break one exact field and parse the bytes directly. Others are
 * written under a scratch directory and found through environment variables, which have to be set
 * before the entry is read. A whole set of capabilities is compared at once as the line of text
 * that describe makes of it.
 */
#include "platform/posix/terminal_caps.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/terminfo_entry.h"

namespace {

using platform::parse_terminfo_entry;
using platform::read_terminal_caps;
using test_support::compile_terminfo;
using test_support::describe;
using test_support::put_16;
using test_support::terminfo_layout;
using test_support::terminfo_source;
using test_support::write_terminfo;
namespace idx = test_support::terminfo_index;

// The length goes along with the pointer because an entry is binary and full of NUL bytes; none of
// them marks its end.
platform::terminal_caps parse(const std::string& bytes) {
    return parse_terminfo_entry(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Low byte first, as entries store their numbers. The casts to unsigned char keep a byte of 0x80
// or more from spreading its sign over the other one, and int16_t brings the sign of the whole
// back: FD FF gives -3, 2C 01 gives 300. The offset and the byte after it must lie inside the
// string.
int read_16(const std::string& bytes, std::size_t offset) {
    return static_cast<int16_t>(static_cast<unsigned char>(bytes[offset]) |
                                static_cast<unsigned char>(bytes[offset + 1]) << 8);
}

using scratch = test_support::scratch_directory;
using terminfo_environment = test_support::terminfo_variables;

// The entries of Debian's ncurses-base, which every machine here has.
TEST(TerminalCaps, XtermClassEntryHasEverything) {
    auto caps = read_terminal_caps("xterm-256color");
    EXPECT_TRUE(caps.known);
    EXPECT_TRUE(caps.cursor_addressing);
    EXPECT_TRUE(caps.cursor_shape);
    // This is the entry's own reset, not the "\x1b[0 q" that stands in when an entry sets shapes
    // but has no plain reset.
    EXPECT_STREQ(caps.default_cursor_shape, "\x1b[2 q");
    EXPECT_TRUE(caps.background_colour_erase);
    EXPECT_TRUE(caps.erase_characters);
    EXPECT_TRUE(caps.repeat_character);
    EXPECT_TRUE(caps.alternate_screen);
    EXPECT_TRUE(caps.saves_cursor);
}

TEST(TerminalCaps, LinuxConsoleHasNoAlternateScreen) {
    auto caps = read_terminal_caps("linux");
    EXPECT_TRUE(caps.background_colour_erase);
    EXPECT_TRUE(caps.erase_characters);
    EXPECT_FALSE(caps.alternate_screen);
    // Its cursor is an underline of its own; nothing sets a shape there.
    EXPECT_FALSE(caps.cursor_shape);
    EXPECT_STREQ(caps.default_cursor_shape, "");
}

TEST(TerminalCaps, UnknownOrMissingTermGivesTheCoreAlone) {
    for (const char* term : {"no-such-terminal-type", "", static_cast<const char*>(nullptr)}) {
        auto caps = read_terminal_caps(term);
        EXPECT_FALSE(caps.known || caps.background_colour_erase || caps.erase_characters ||
                     caps.repeat_character || caps.alternate_screen || caps.saves_cursor || caps.cursor_shape)
            << (term ? term : "(null)");
    }
    // A plain terminal without any of them, which cannot place its cursor.
    auto dumb = read_terminal_caps("dumb");
    // A known terminal is one whose entry was found and read, which says nothing of what it can
    // do.
    EXPECT_TRUE(dumb.known);
    EXPECT_FALSE(dumb.cursor_addressing);
    EXPECT_FALSE(dumb.alternate_screen || dumb.erase_characters);
}

// In a GNU screen session (STY set) whatever TERM names: no repeats, and no
// erasing in the current background, which screen does only when told to.
TEST(TerminalCaps, ScreenSessionRepeatsNothingAndErasesInItsOwnColours) {
    for (const char* sty : {"1234.pts-0.host", "", static_cast<const char*>(nullptr)}) {
        // Read afresh on each pass, since allow_for_multiplexer changes the caps it is given and
        // one pass must not carry over into the next.
        auto caps = read_terminal_caps("xterm-256color");
        platform::allow_for_multiplexer(caps, sty);
        // An empty STY counts as no session, the same as one that is not set.
        bool in_screen = sty != nullptr && *sty != '\0';
        EXPECT_EQ(caps.repeat_character, !in_screen) << (sty ? sty : "(null)");
        EXPECT_EQ(caps.background_colour_erase, !in_screen) << (sty ? sty : "(null)");
        EXPECT_TRUE(caps.erase_characters && caps.alternate_screen && caps.saves_cursor);
    }
}

// An entry in either format, with Ss and Se among its extended capabilities,
// gives everything; the same entry cut or damaged in any one part gives
// nothing at all.
TEST(TerminfoEntry, AWholeEntryInEitherFormatGivesWhatItSays) {
    for (bool wide : {false, true}) {
        terminfo_source source = test_support::xterm_like_source();
        // Numbers take two or four bytes each, and the string offsets come after them, so a reader
        // that took the wrong width would look for every string in the wrong place.
        source.wide_numbers = wide;
        EXPECT_EQ(describe(parse(compile_terminfo(source).bytes)),
                  "known cup bce ech rep smcup/rmcup sc/rc Ss reset \"\\E[2 q\"")
            << (wide ? "32-bit numbers" : "16-bit numbers");
    }
}

// A damaged entry must leave nothing behind, not even the capabilities in parts that are still
// sound, so each result is compared with the description of empty caps.
TEST(TerminfoEntry, ADamagedEntryGivesNothing) {
    struct damage {
        const char* what;
        std::function<void(std::string&, const terminfo_layout&)> make;
    };
    // The field at byte 10 is the size of the string table, so this is the offset one past the
    // table's last byte, and the byte before it is the NUL of the last string.
    auto table_end = [](const std::string& b, const terminfo_layout& l) {
        return l.string_table + static_cast<std::size_t>(read_16(b, 10));
    };
    // The header is six 16-bit fields: the magic at 0, then the size of the names at 2, the counts
    // of flags, numbers and strings at 4, 6 and 8, and the size of the string table at 10. A
    // header of 11 bytes therefore lacks half of its last field. 0433 is octal, one more than the
    // magic of the 16-bit format.
    const damage cases[] = {
        {"no bytes at all", [](std::string& b, const terminfo_layout&) { b.clear(); }},
        {"a header cut short", [](std::string& b, const terminfo_layout&) { b.resize(11); }},
        {"the magic of no format", [](std::string& b, const terminfo_layout&) { put_16(b, 0, 0433); }},
        {"the magic in the wrong byte order", [](std::string& b, const terminfo_layout&) { std::swap(b[0], b[1]); }},
        {"names that run past the end", [](std::string& b, const terminfo_layout&) { put_16(b, 2, 0x7FFF); }},
        {"a negative count of flags", [](std::string& b, const terminfo_layout&) { put_16(b, 4, -1); }},
        {"a count of numbers past the end", [](std::string& b, const terminfo_layout&) { put_16(b, 6, 0x7FFF); }},
        {"a count of strings past the end", [](std::string& b, const terminfo_layout&) { put_16(b, 8, 0x7FFF); }},
        {"a negative count of strings", [](std::string& b, const terminfo_layout&) { put_16(b, 8, -32768); }},
        {"a string table past the end", [](std::string& b, const terminfo_layout&) { put_16(b, 10, 0x7FFF); }},
        {"a cut inside the string table",
         [](std::string& b, const terminfo_layout& l) { b.resize(l.string_table + 3); }},
        {"a string's offset just past its table",
         [&](std::string& b, const terminfo_layout& l) {
             // Offsets count from the start of the string table, so the good ones run from 0 to
             // its size less one, and the size itself is the first bad one. An offset takes two
             // bytes in either format, hence the 2 * before the index.
             put_16(b, l.string_offsets + 2 * idx::CUP, read_16(b, 10));
         }},
        {"a string's offset below the two that mean none",
         [](std::string& b, const terminfo_layout& l) { put_16(b, l.string_offsets + 2 * idx::SC, -3); }},
        {"the last string without its NUL",
         [&](std::string& b, const terminfo_layout& l) { b[table_end(b, l) - 1] = 'x'; }},
        {"a negative count of extended strings",
         [](std::string& b, const terminfo_layout& l) { put_16(b, l.extended + 4, -5); }},
        {"a count of extended strings past the end",
         [](std::string& b, const terminfo_layout& l) { put_16(b, l.extended + 4, 0x7FFF); }},
        {"counts of extended flags and numbers past the end",
         [](std::string& b, const terminfo_layout& l) {
             // The extended part begins with a header of its own: counts of flags, numbers and
             // strings at 0, 2 and 4, and the size of its table at 8. With 16-bit numbers these
             // two counts claim 32767 + 2 * 32767 = 98301 bytes.
             put_16(b, l.extended, 0x7FFF);
             put_16(b, l.extended + 2, 0x7FFF);
         }},
        {"an extended table past the end",
         [](std::string& b, const terminfo_layout& l) { put_16(b, l.extended + 8, 0x7FFF); }},
        {"an extended string's offset past its table",
         [](std::string& b, const terminfo_layout& l) { put_16(b, l.extended_string_offsets + 2, 0x7000); }},
        {"an extended name's offset past its table",
         [](std::string& b, const terminfo_layout& l) { put_16(b, l.extended_name_offsets + 4, 0x7000); }},
        {"a negative extended name offset",
         [](std::string& b, const terminfo_layout& l) { put_16(b, l.extended_name_offsets + 4, -300); }},
        {"the last extended name without its NUL", [](std::string& b, const terminfo_layout&) { b.back() = 'x'; }},
        {"a cut inside the extended part",
         [](std::string& b, const terminfo_layout& l) { b.resize(l.extended_table + 2); }},
    };
    for (bool wide : {false, true}) {
        terminfo_source source = test_support::xterm_like_source();
        source.wide_numbers = wide;
        const terminfo_layout whole = compile_terminfo(source);
        // Without this, an entry that never parsed at all would pass every case below for the
        // wrong reason.
        ASSERT_TRUE(parse(whole.bytes).known);
        for (const auto& c : cases) {
            // Each case damages its own copy, so the damages do not add up, and the offsets in
            // whole stay true for the bytes as they are before the change.
            std::string bytes = whole.bytes;
            c.make(bytes, whole);
            EXPECT_EQ(describe(parse(bytes)), "unknown reset \"\"")
                << c.what << (wide ? ", 32-bit numbers" : ", 16-bit numbers");
        }
    }
}

// Cut at every length, an entry gives nothing, or, cut where its extended
// part would begin, all but that part.
TEST(TerminfoEntry, EveryCutGivesNothingOrTheEntryWithoutItsExtendedPart) {
    const terminfo_layout whole = compile_terminfo(test_support::xterm_like_source());
    // What a cut entry may still give: the whole entry's caps less the cursor shape and its reset,
    // since Ss and Se are stored in the extended part. The reset is a character array, so a NUL in
    // its first place empties it.
    platform::terminal_caps without = parse(whole.bytes);
    without.cursor_shape = false;
    without.default_cursor_shape[0] = '\0';
    // The standard part ends with its string table, so a cut before this offset loses something
    // the header promised and must be refused.
    std::size_t standard_end = whole.string_table + static_cast<std::size_t>(read_16(whole.bytes, 10));
    int accepted = 0;
    for (std::size_t n = 0; n < whole.bytes.size(); ++n) {
        platform::terminal_caps caps = parse(whole.bytes.substr(0, n));
        if (!caps.known) continue;
        ++accepted;
        EXPECT_GE(n, standard_end);
        EXPECT_EQ(describe(caps), describe(without)) << "cut at " << n;
    }
    // The loop skips refused cuts, so a reader that refused every one would otherwise pass
    // unnoticed.
    EXPECT_GT(accepted, 0);
}

// Only a plain shape reset is ever sent as the entry gives it; Ss only in its
// one form turns shapes on.
TEST(TerminfoEntry, OnlyAPlainCursorShapeResetIsTaken) {
    // A reset is ESC [, up to three digits, a space and q, with nothing after it: no digits and
    // 123 are taken as they are, while 1234, a missing space or trailing bytes give shape 0
    // instead. In the last two rows Ss has another form, so shapes stay off and the reset is
    // empty, however good Se is.
    struct {
        const char* ss;
        const char* se;  // nullptr: the entry has none
        const char* reset;
    } cases[] = {
        {"\x1b[%p1%d q", "\x1b[2 q", "\x1b[2 q"},
        {"\x1b[%p1%d q", "\x1b[0 q", "\x1b[0 q"},
        {"\x1b[%p1%d q", "\x1b[ q", "\x1b[ q"},
        {"\x1b[%p1%d q", "\x1b[123 q", "\x1b[123 q"},
        {"\x1b[%p1%d q", "\x1b[1234 q", "\x1b[0 q"},
        {"\x1b[%p1%d q", "\x1b[2q", "\x1b[0 q"},
        {"\x1b[%p1%d q", "\x1b]112\a", "\x1b[0 q"},
        {"\x1b[%p1%d q", "\x1b[2 q\x1b]2;a title\a", "\x1b[0 q"},
        {"\x1b[%p1%d q", "\x1b[2 q\r\n", "\x1b[0 q"},
        {"\x1b[%p1%d q", "", "\x1b[0 q"},
        {"\x1b[%p1%d q", nullptr, "\x1b[0 q"},
        {"\x1b[%p1%dq", "\x1b[2 q", ""},
        {"\x1b[%p1%d q\x1b[?12l", "\x1b[2 q", ""},
    };
    for (const auto& c : cases) {
        terminfo_source source = test_support::xterm_like_source();
        source.extended_strings = {{"Ss", c.ss}};
        // A null Se leaves the capability out altogether, unlike the row where it is present but
        // empty. It goes in before Ss, which keeps the names in alphabetical order.
        if (c.se != nullptr) source.extended_strings.insert(source.extended_strings.begin(), {"Se", c.se});
        platform::terminal_caps caps = parse(compile_terminfo(source).bytes);
        ASSERT_TRUE(caps.known);
        EXPECT_EQ(caps.cursor_shape, *c.reset != '\0') << describe(caps);
        EXPECT_STREQ(caps.default_cursor_shape, c.reset) << describe(caps);
    }
}

// A TERM that could name a file outside the directories looked in is no
// terminal type; the traversal below would reach a whole entry.
TEST(TerminfoEntry, ATermThatCouldLeaveTheDirectoriesNamesNoEntry) {
    // A slash anywhere or a dot in front rules a name out, while dots further in, as in a..b, do
    // no harm. The longest name taken has 255 characters.
    struct {
        std::string term;
        bool usable;
    } cases[] = {
        {"xterm-256color", true}, {"a..b", true}, {std::string(255, 'a'), true},
        {"", false}, {"x/xterm", false}, {"../x/xterm", false}, {"..", false}, {".", false},
        {".hidden", false}, {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::terminal_name_usable(c.term.c_str()), c.usable) << c.term;
    EXPECT_FALSE(platform::terminal_name_usable(nullptr));

    scratch dir;
    ASSERT_FALSE(dir.path.empty());
    std::string own = dir.path + "/own";
    // The directory must exist, because the path below passes through it before .. leads out
    // again.
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    // This lands in e/evil beside own. The name ../e/evil begins with a dot, so a lookup that took
    // it would open own/./../e/evil, which is this very file. The assertion after it proves that
    // the path opens, so only the refusal of the name can make the read fail.
    write_terminfo(dir.path, "evil", compile_terminfo(test_support::xterm_like_source()).bytes);
    ASSERT_TRUE(std::ifstream(own + "/./../e/evil").good());
    terminfo_environment env(own, dir.path, std::nullopt);
    EXPECT_FALSE(read_terminal_caps("../e/evil").known);
}

// The entry is looked for as the library looks: TERMINFO, ~/.terminfo,
// TERMINFO_DIRS, in each the letter's directory and then its hex digits; a
// file that is no whole entry is passed over.
TEST(TerminfoEntry, TheEntryIsLookedForWhereTheLibraryLooks) {
    // Builds an entry with cup and one capability more, which then tells from the caps alone which
    // of the files was read.
    auto with = [](std::size_t flag_or_string, bool is_flag) {
        terminfo_source s;
        s.strings = {{idx::CUP, "\x1b[%i%p1%d;%p2%dH"}};
        if (is_flag) s.flags = {flag_or_string};
        else s.strings.push_back({flag_or_string, "\x1b[%p1%dX"});
        return compile_terminfo(s).bytes;
    };
    const std::string bce = with(idx::BCE, true), ech = with(idx::ECH, false);
    // Twenty bytes keep the 12-byte header but not all that it announces, so the file opens and
    // begins well without being whole.
    const std::string broken = bce.substr(0, 20);
    struct placed {
        const char* where;   // own (TERMINFO), home (~/.terminfo), first, second (TERMINFO_DIRS)
        // The letter g is 0x67 in ASCII, so garv-order may lie under either name.
        const char* leaf;    // "g" or "67"
        const std::string* bytes;
    };
    struct {
        const char* what;
        std::vector<placed> files;
        const char* found;  // "bce", "ech" or "" for none
    } cases[] = {
        {"TERMINFO before all", {{"own", "g", &bce}, {"home", "g", &ech}, {"first", "g", &ech}}, "bce"},
        {"~/.terminfo before TERMINFO_DIRS", {{"home", "g", &ech}, {"first", "g", &bce}}, "ech"},
        {"TERMINFO_DIRS in order", {{"first", "g", &ech}, {"second", "g", &bce}}, "ech"},
        {"the second of TERMINFO_DIRS", {{"second", "g", &bce}}, "bce"},
        {"the hex digits' directory", {{"own", "67", &ech}}, "ech"},
        {"the letter before the hex digits", {{"own", "g", &bce}, {"own", "67", &ech}}, "bce"},
        {"a broken file passed over", {{"own", "g", &broken}, {"home", "g", &ech}}, "ech"},
        {"nowhere", {}, ""},
    };
    // Each case gets a new scratch directory, so no file of an earlier case can be found.
    for (const auto& c : cases) {
        scratch dir;
        ASSERT_FALSE(dir.path.empty());
        // Only home needs a special path, as its entries lie in .terminfo below the directory that
        // HOME names.
        auto place = [&](const std::string& where) {
            return where == "home" ? dir.path + "/home/.terminfo" : dir.path + "/" + where;
        };
        ::mkdir((dir.path + "/home").c_str(), 0755);
        for (const auto& f : c.files) {
            std::filesystem::create_directories(place(f.where) + "/" + f.leaf);
            // The stream is a temporary, closed at the end of the statement, so the file is
            // complete before anything reads it.
            std::ofstream(place(f.where) + "/" + f.leaf + "/garv-order", std::ios::binary) << *f.bytes;
        }
        // All four places are named in every case, even those without a file, so the lookup also
        // has to go on past directories that do not exist.
        terminfo_environment env(place("own"), dir.path + "/home", place("first") + ":" + place("second"));
        platform::terminal_caps caps = read_terminal_caps("garv-order");
        // The question mark stands for a known entry with neither mark; no case expects it, so it
        // always fails.
        std::string found = !caps.known ? "" : caps.background_colour_erase ? "bce" : caps.erase_characters ? "ech" : "?";
        EXPECT_EQ(found, c.found) << c.what;
    }
}

// A file longer than the longest entry is not read, however it begins.
TEST(TerminfoEntry, AFileOverTheSizeOfAnEntryIsNotRead) {
    scratch dir;
    ASSERT_FALSE(dir.path.empty());
    terminfo_environment env(dir.path, dir.path, std::nullopt);
    // Both files begin with the same bytes and differ by one zero at the end, so the size alone
    // decides: the limit itself is still read, one byte more is not.
    for (std::size_t size : {platform::MAX_TERMINFO_ENTRY, platform::MAX_TERMINFO_ENTRY + 1}) {
        // What follows the entry's own bytes: an extended part with nothing in it.
        std::string padded = compile_terminfo(terminfo_source{}).bytes;
        padded.resize(size, '\0');
        write_terminfo(dir.path, "garv-long", padded);
        EXPECT_EQ(read_terminal_caps("garv-long").known, size == platform::MAX_TERMINFO_ENTRY) << size;
    }
}

// The first of LC_ALL, LC_CTYPE and LANG that is set and not empty decides alone: POSIX in LC_ALL
// beats C.UTF-8 in LANG, but an empty LC_ALL lets LC_CTYPE speak. In that name the codeset after
// the dot counts, in either case and with or without its hyphen, and a modifier such as @euro is
// ignored.
TEST(TerminalCaps, Utf8FromTheLocaleNamed) {
    struct {
        const char *lc_all, *lc_ctype, *lang;
        bool utf8;
    } cases[] = {
        {nullptr, nullptr, "C.UTF-8", true},         {nullptr, nullptr, "de_DE.utf8@euro", true},
        {nullptr, nullptr, "en_US.ISO-8859-1", false}, {nullptr, nullptr, "C", false},
        {nullptr, nullptr, nullptr, false},          {"POSIX", nullptr, "C.UTF-8", false},
        {"", "C.UTF-8", "C", true},                  {nullptr, "", "en_GB.Utf-8", true},
        {nullptr, nullptr, "en_US.utf16", false},
    };
    // Null names are printed as a dash, since a null character pointer must not be sent to a
    // stream.
    for (const auto& c : cases)
        EXPECT_EQ(platform::locale_is_utf8(c.lc_all, c.lc_ctype, c.lang), c.utf8)
            << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " " << (c.lang ? c.lang : "-");
}

}  // namespace
