// Whole runs of the lock, from its command line to its end (or to the end of
// the script, for a wait that never ends), over the virtual console.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/console.h"
#include "common/text_file.h"
#include "lock_run.h"

namespace {

using lock_test::expect_screen;
using lock_test::lock_screen_picture;
using lock_test::password_dir;
using lock_test::run_lock;
using lock_test::screen_rows;
using lock_test::writes_at;

const char* const NOTICE_ROW = "║                             INVALID PASSWORD                                ║";
const char* const LOCK_OUT_ROW = "║                  UNAUTHORIZED ATTEMPT...PLEASE SHUT-DOWN SYSTEM             ║";
const char* const BREAK_ROW = "╚═[CTRL-BRK] ATTEMPT════ (c) 1992 GARVISTO Works. All rights reserved.══════ ═╝";

constexpr unsigned char STARTUP = 0x1E;  // yellow on blue: not what the lock uses

vcon::options startup_options() {
    vcon::options o;
    o.startup = platform::attribute::from_byte(STARTUP);
    return o;
}

class Lock : public ::testing::Test {
protected:
    void SetUp() override { vcon::reset(startup_options()); }

    void expect_cursor(int column, int row) {
        EXPECT_EQ(vcon::screen().cursor_column(), column);
        EXPECT_EQ(vcon::screen().cursor_row(), row);
    }

    // Ended after the correct password: nothing left but blanks in the
    // start-up attribute, the hook gone.
    void expect_unlocked(const vcon::outcome& o) {
        EXPECT_EQ(o.how, vcon::outcome::ended);
        EXPECT_EQ(o.status, 0);
        expect_screen(std::vector<std::string>(25, ""));
        EXPECT_EQ(lock_test::attribute_mismatches([](int, int, unsigned char) { return STARTUP; }), "");
        expect_cursor(1, 1);
        EXPECT_TRUE(vcon::screen().cursor_visible());
        EXPECT_FALSE(vcon::hook_installed());
    }

    password_dir dir;
};

// ---------------------------------------------------------------------------
// The usage screen

struct usage_case {
    const char* name;
    // Sets up the directory and gives the words after the program's name.
    std::vector<std::string> (*arguments)(const password_dir&);
};

void PrintTo(const usage_case& c, std::ostream* os) { *os << c.name; }

class Usage : public Lock, public ::testing::WithParamInterface<usage_case> {};

TEST_P(Usage, ShownInTheStartupAttributeAndLeftStanding) {
    std::vector<std::string> arguments = GetParam().arguments(dir);
    // Whatever the screen held before is cleared by the usage screen.
    place_cursor(10, 12);
    write_text("left over");

    vcon::outcome o = run_lock(arguments);

    EXPECT_EQ(o.how, vcon::outcome::ended);
    EXPECT_EQ(o.status, 1);
    std::vector<std::string> picture(25, "");
    picture[0] = "Usage: GARVISTO [drive:][path] [-mono]";
    picture[2] = "      [drive:][path] drive and path for GARVISTO.VRD";
    picture[3] = "      [-mono] for monochrome display";
    expect_screen(picture);
    EXPECT_EQ(lock_test::attribute_mismatches([](int, int, unsigned char) { return STARTUP; }), "");
    expect_cursor(37, 4);
    EXPECT_FALSE(vcon::hook_installed());
}

// A directory text of this length gives a joined path of 256 characters, one
// more than the path buffer holds.
std::string directory_one_too_long(const password_dir& dir) {
    std::string text = dir.path() + "/";
    text += std::string(243 - text.size(), 'd');
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    NoPassword, Usage,
    ::testing::Values(
        usage_case{"NoArgument", [](const password_dir&) { return std::vector<std::string>{}; }},
        usage_case{"NoPasswordFile", [](const password_dir& d) { return std::vector<std::string>{d.path()}; }},
        usage_case{"NoPasswordFileWithMono",
                   [](const password_dir& d) { return std::vector<std::string>{d.path(), "-mono"}; }},
        usage_case{"MonoTakenAsTheDirectory", [](const password_dir&) { return std::vector<std::string>{"-mono"}; }},
        usage_case{"NoSuchDirectory",
                   [](const password_dir& d) { return std::vector<std::string>{d.path() + "/missing"}; }},
        usage_case{"PasswordFileIsADirectory",
                   [](const password_dir& d) {
                       std::filesystem::create_directory(d.file());
                       return std::vector<std::string>{d.path()};
                   }},
        usage_case{"FileLongerThanAPassword",
                   [](const password_dir& d) {
                       d.write_password("0123456789ABCDEF");
                       return std::vector<std::string>{d.path()};
                   }},
        // Cut to 255 characters the path would name this file: it must not
        // be opened in its place.
        usage_case{"PathTooLongIsNeverCutShort", [](const password_dir& d) {
                       std::string directory = directory_one_too_long(d);
                       std::filesystem::create_directory(directory);
                       d.write_raw("");
                       std::string cut = (directory + "/GARVISTO.VRD").substr(0, 255);
                       if (::symlink(d.file().c_str(), cut.c_str()) != 0) throw std::runtime_error("symlink");
                       return std::vector<std::string>{directory};
                   }}),
    [](const ::testing::TestParamInfo<usage_case>& info) { return std::string(info.param.name); });

TEST_F(Lock, LongestDirectoryThatFitsIsUsed) {
    std::string directory = directory_one_too_long(dir);
    directory.pop_back();  // the joined path is now exactly 255 characters
    std::filesystem::create_directory(directory);
    password_dir::write_raw_to(directory + "/GARVISTO.VRD", lock_test::scrambled("long way"));
    vcon::type("long way\r");
    expect_unlocked(run_lock({directory}));
}

// A read that fails must not leave the bytes before it (here none: the empty
// password, which Enter alone would match) as the password.
TEST_F(Lock, ReadErrorIsAFileThatCannotBeOpened) {
    // Our own memory image reads as a regular file that fails at offset 0.
    text_file* probe = open_text_file_for_reading("/proc/self/mem");
    if (probe == nullptr) GTEST_SKIP() << "no /proc/self/mem to give a read error";
    int first = read_text_byte(probe);
    close_text_file(probe);
    if (first != TEXT_FILE_ERROR) GTEST_SKIP() << "/proc/self/mem gives no read error here";
    ASSERT_EQ(::symlink("/proc/self/mem", dir.file().c_str()), 0);

    vcon::type("\r");
    vcon::outcome o = run_lock({dir.path()});

    EXPECT_EQ(o.how, vcon::outcome::ended);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(screen_rows()[0], "Usage: GARVISTO [drive:][path] [-mono]");
}

// ---------------------------------------------------------------------------
// What the password file holds

struct file_case {
    const char* name;
    std::string on_disk;
    std::string typed;
};

void PrintTo(const file_case& c, std::ostream* os) { *os << c.name; }

class PasswordFile : public Lock, public ::testing::WithParamInterface<file_case> {};

TEST_P(PasswordFile, LoadsTheBytesTextModeDelivers) {
    dir.write_raw(GetParam().on_disk);
    vcon::type(GetParam().typed);
    expect_unlocked(run_lock({dir.path()}));
}

using lock_test::scrambled;

INSTANTIATE_TEST_SUITE_P(
    Contents, PasswordFile,
    ::testing::Values(
        file_case{"Plain", scrambled("Open Sesame"), "Open Sesame\r"},
        file_case{"Empty", "", "\r"},
        // 'P' is stored as byte 10, which must come back as it went.
        file_case{"StoredLineFeed", scrambled("Pass"), "Pass\r"},
        file_case{"CarriageReturnsSkipped", "\r" + scrambled("ab") + "\r\r" + scrambled("c"), "abc\r"},
        file_case{"EndOfFileByteEndsIt", scrambled("ab") + "\x1a" + scrambled("cdefghijklmnopqrstu"), "ab\r"},
        // Fifteen bytes fill the entry: it ends without Enter.
        file_case{"FifteenBytes", scrambled("ABCDEFGHIJKLMNO"), "ABCDEFGHIJKLMNO"},
        file_case{"FifteenDeliveredOfMore", scrambled("ABCDEFGHIJKLMNO") + "\r\r\x1a" + scrambled("PQ"),
                  "ABCDEFGHIJKLMNO"},
        file_case{"ControlBytes", scrambled("\x1b\t\x1a\x7f\xff"), "\x1b\t\x1a\x7f\xff\r"}),
    [](const ::testing::TestParamInfo<file_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The lock screen

struct frame_case {
    const char* name;
    std::vector<std::string> after_directory;
    unsigned char frame;
};

void PrintTo(const frame_case& c, std::ostream* os) { *os << c.name; }

class LockScreen : public Lock, public ::testing::WithParamInterface<frame_case> {};

TEST_P(LockScreen, DrawnCellForCellWithTheCursorAtRest) {
    dir.write_password("pw");
    std::vector<std::string> arguments{dir.path()};
    for (const std::string& word : GetParam().after_directory) arguments.push_back(word);
    vcon::idle();

    vcon::outcome o = run_lock(arguments);

    EXPECT_EQ(o.how, vcon::outcome::exhausted);
    expect_screen(lock_screen_picture());
    unsigned char frame = GetParam().frame;
    EXPECT_EQ(lock_test::attribute_mismatches([frame](int, int, unsigned char glyph) {
                  return lock_test::is_frame_glyph(glyph) ? frame : 15;
              }),
              "");
    expect_cursor(13, 3);
    EXPECT_TRUE(vcon::screen().cursor_visible());
    EXPECT_TRUE(vcon::hook_installed());
}

INSTANTIATE_TEST_SUITE_P(
    FrameColour, LockScreen,
    ::testing::Values(frame_case{"Default", {}, 1}, frame_case{"Mono", {"-mono"}, 3},
                      frame_case{"MonoInCapitals", {"-MONO"}, 1}, frame_case{"MonoWithoutDash", {"mono"}, 1},
                      frame_case{"MonoAndOneMoreWord", {"-mono", "more"}, 1},
                      frame_case{"AnotherWordFirst", {"more", "-mono"}, 1}),
    [](const ::testing::TestParamInfo<frame_case>& info) { return std::string(info.param.name); });

// More words than a 16-bit count holds are still many words, not a count
// that wrapped round to "no directory" (40000) or to "directory and -mono"
// (65539).
TEST_F(Lock, HugeCommandLineStillLocks) {
    dir.write_password("pw");
    for (std::size_t words : {40000u, 65539u}) {
        vcon::reset(startup_options());
        std::vector<std::string> arguments{dir.path(), "-mono"};
        arguments.resize(words - 1, "x");
        vcon::idle();
        EXPECT_EQ(run_lock(arguments).how, vcon::outcome::exhausted) << words;
        EXPECT_EQ(screen_rows()[2], lock_screen_picture()[2]) << words;
        EXPECT_EQ(vcon::attribute_at(1, 1), 1) << words;
    }
}

// ---------------------------------------------------------------------------
// Entries

struct entry_case {
    const char* name;
    std::string password;
    std::vector<std::string> keys;  // "\x01" + scan: an extended key
    bool opens;
    int keys_left;
};

void PrintTo(const entry_case& c, std::ostream* os) { *os << c.name; }

class Entry : public Lock, public ::testing::WithParamInterface<entry_case> {};

TEST_P(Entry, EditedAndCutAsTyped) {
    const entry_case& e = GetParam();
    dir.write_password(e.password);
    for (const std::string& k : e.keys) {
        if (k.size() == 2 && k[0] == '\x01')
            vcon::extended(static_cast<unsigned char>(k[1]));
        else
            vcon::type(k);
    }

    vcon::outcome o = run_lock({dir.path()});

    if (e.opens) {
        expect_unlocked(o);
        EXPECT_EQ(writes_at(vcon::take_written(), 31, 10), 0);  // at the first attempt
        EXPECT_TRUE(vcon::records().empty()) << vcon::records().front();
    } else {
        // Wrong: the notice waits, and nothing of the entry was echoed.
        EXPECT_EQ(o.how, vcon::outcome::exhausted);
        std::vector<std::string> picture = lock_screen_picture();
        picture[9] = NOTICE_ROW;
        expect_screen(picture);
    }
    EXPECT_EQ(vcon::keys_waiting(), e.keys_left);
}

const std::string UP = "\x01\x48";

INSTANTIATE_TEST_SUITE_P(
    Editing, Entry,
    ::testing::Values(
        entry_case{"Backspace", "124", {"123\b4\r"}, true, 0},
        entry_case{"BackspaceOnEmptyDoesNothing", "124", {"\b\b124\r"}, true, 0},
        entry_case{"BackspaceShortensTheEntry", "12", {"123\b\r"}, true, 0},
        entry_case{"EnterAloneIsEmpty", "x", {"\r"}, false, 0},
        entry_case{"EmptyPasswordTakesEnterAlone", "", {"\r"}, true, 0},
        entry_case{"LetterCaseCounts", "Secret", {"secret\r"}, false, 0},
        entry_case{"NothingTrimmed", "Secret", {"Secret \r"}, false, 0},
        // Fifteen bytes end the entry; the rest waits for the next reader.
        entry_case{"CutAtFifteen", "ABCDEFGHIJKLMNO", {"ABCDEFGHIJKLMNOXY\r"}, true, 3},
        entry_case{"BackspaceAfterFifteenIsNotPartOfIt", "ABCDEFGHIJKLMNO", {"ABCDEFGHIJKLMNO\b\r"}, true, 2},
        // An extended key is 0 and its scan code; the entry reads as ending at the 0.
        entry_case{"ExtendedKeyEndsTheText", "ab", {"ab", UP, "\r"}, true, 0},
        entry_case{"ExtendedKeyCountsTwice", "ABCDEFGHIJKLM", {"ABCDEFGHIJKLM", UP, "\r"}, true, 1},
        entry_case{"ScanCodeLeftWaitingAfterAFifteenthZero", "ABCDEFGHIJKLMN", {"ABCDEFGHIJKLMN", UP}, true, 1},
        entry_case{"ExtendedKeyBackspacedAway", "ab", {"a", UP, "\b\bb\r"}, true, 0}),
    [](const ::testing::TestParamInfo<entry_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Attempts and notices

TEST_F(Lock, WrongWrongRightUnlocks) {
    dir.write_password("Secret");
    vcon::type("secret\r");
    vcon::idle();
    vcon::type("SECRET\r");
    vcon::idle();
    vcon::type("Secret\r");

    vcon::outcome o = run_lock({dir.path()});

    expect_unlocked(o);
    auto written = vcon::take_written();
    EXPECT_EQ(writes_at(written, 31, 10), 4);  // two notices, each written and blanked
    EXPECT_EQ(writes_at(written, 20, 10), 0);  // no lock-out
    EXPECT_EQ(vcon::records(), (std::vector<std::string>{"wrong 1 of 3", "wrong 2 of 3", "reported 2"}));
}

TEST_F(Lock, NoticeWaitsWithTheClockRunning) {
    dir.write_password("pw");
    vcon::type("nope\r");
    vcon::idle();
    vcon::set_time(9, 5, 42);
    vcon::idle();

    EXPECT_EQ(run_lock({dir.path()}).how, vcon::outcome::exhausted);

    std::vector<std::string> picture = lock_screen_picture();
    picture[0] = "╔═ GARVISTO v2.0a══ ════════════════════════════════ Mar 05, 1992 ═ 09:05:42 ═╗";
    picture[9] = NOTICE_ROW;
    expect_screen(picture);
    EXPECT_EQ(vcon::attribute_at(31, 10), 15);
    expect_cursor(13, 3);
    EXPECT_TRUE(vcon::screen().cursor_visible());
}

TEST_F(Lock, ThirdWrongEntryLocksOutForGood) {
    dir.write_password("pw");
    vcon::type("one\rtwo\r");
    vcon::idle();
    vcon::type("three\r");
    vcon::set_time(9, 5, 10);
    vcon::idle();
    // From the first key on the clock stands still, whatever the time.
    vcon::type("x");
    vcon::set_time(9, 5, 40);
    vcon::idle(3);
    vcon::type("pw\r");

    EXPECT_EQ(run_lock({dir.path()}).how, vcon::outcome::exhausted);

    std::vector<std::string> picture = lock_screen_picture();
    picture[0] = "╔═ GARVISTO v2.0a══ ════════════════════════════════ Mar 05, 1992 ═ 09:05:10 ═╗";
    picture[9] = LOCK_OUT_ROW;
    expect_screen(picture);
    EXPECT_EQ(lock_test::attribute_mismatches([](int c, int r, unsigned char glyph) -> unsigned char {
                  if (r == 10 && c >= 20 && c <= 65) return 0x8F;
                  return lock_test::is_frame_glyph(glyph) ? 1 : 15;
              }),
              "");
    auto written = vcon::take_written();
    EXPECT_EQ(writes_at(written, 31, 10), 5);  // two notices, each blanked, then the lock-out over them
    EXPECT_EQ(vcon::keys_waiting(), 4);        // nothing is read any more
    EXPECT_TRUE(vcon::hook_installed());
    EXPECT_EQ(vcon::records(),
              (std::vector<std::string>{"wrong 1 of 3", "wrong 2 of 3", "wrong 3 of 3", "lock-out after 3"}));
}

struct dismiss_case {
    const char* name;
    std::string typed;
    bool opens;
};

void PrintTo(const dismiss_case& c, std::ostream* os) { *os << c.name; }

class Dismiss : public Lock, public ::testing::WithParamInterface<dismiss_case> {};

// The key that ends a notice's wait is the next entry's first key: an Enter
// there is an empty entry, and an attempt.
TEST_P(Dismiss, KeyEndingTheNoticeStartsTheNextEntry) {
    dir.write_password("pw");
    vcon::type(GetParam().typed);
    vcon::outcome o = run_lock({dir.path()});
    if (GetParam().opens) {
        expect_unlocked(o);
    } else {
        EXPECT_EQ(o.how, vcon::outcome::exhausted);
        EXPECT_EQ(screen_rows()[9], LOCK_OUT_ROW);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Notices, Dismiss,
    ::testing::Values(dismiss_case{"EnterIsTheSecondAttempt", "x\r\rpw\r", true},
                      dismiss_case{"EnterTwiceIsTheLockOut", "x\r\r\rpw\r", false},
                      dismiss_case{"FirstKeyOfTheNextEntry", "x\rpw\r", true},
                      dismiss_case{"BackspaceDroppedOnTheEmptyEntry", "x\r\bpw\r", true},
                      // A full entry leaves its Enter waiting: it dismisses the notice at once.
                      dismiss_case{"EnterAfterFifteenBytes", "ABCDEFGHIJKLMNO\rpw\r", true},
                      dismiss_case{"EnterAfterFifteenBytesTwice", "ABCDEFGHIJKLMNO\rABCDEFGHIJKLMNO\rpw\r", false}),
    [](const ::testing::TestParamInfo<dismiss_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Breaks: a notice on row 21, and nothing else changes

TEST_F(Lock, BreaksAtThePromptLeaveTheNotice) {
    dir.write_password("pw");
    vcon::press_break();
    vcon::type("\x03");  // Ctrl-C typed is a break too
    vcon::idle();

    EXPECT_EQ(run_lock({dir.path()}).how, vcon::outcome::exhausted);

    std::vector<std::string> picture = lock_screen_picture();
    picture[20] = BREAK_ROW;
    expect_screen(picture);
    for (int c = 3; c <= 20; ++c) EXPECT_EQ(vcon::attribute_at(c, 21), 15) << c;
    EXPECT_EQ(writes_at(vcon::take_written(), 3, 21), 3);  // the frame, then each break
    expect_cursor(13, 3);  // the idle pass put it back
    EXPECT_EQ(vcon::keys_waiting(), 0);
}

TEST_F(Lock, BreaksCountNoAttemptAndKeepTheEntry) {
    dir.write_password("pw");
    vcon::press_break();
    vcon::type("p");
    vcon::press_break();
    vcon::type("\x03w\r");

    vcon::outcome o = run_lock({dir.path()});

    expect_unlocked(o);
    EXPECT_EQ(writes_at(vcon::take_written(), 31, 10), 0);
}

TEST_F(Lock, BreakUnderTheNoticeDoesNotEndIt) {
    dir.write_password("pw");
    vcon::type("x\r");
    vcon::idle();
    vcon::press_break();
    vcon::idle();

    EXPECT_EQ(run_lock({dir.path()}).how, vcon::outcome::exhausted);

    std::vector<std::string> picture = lock_screen_picture();
    picture[9] = NOTICE_ROW;
    picture[20] = BREAK_ROW;
    expect_screen(picture);
    expect_cursor(13, 3);
}

TEST_F(Lock, BreakInTheLockOutShowsSteady) {
    dir.write_password("pw");
    vcon::type("a\rb\rc\r");
    vcon::press_break();
    vcon::type("x");
    vcon::press_break();

    EXPECT_EQ(run_lock({dir.path()}).how, vcon::outcome::exhausted);

    std::vector<std::string> picture = lock_screen_picture();
    picture[9] = LOCK_OUT_ROW;
    picture[20] = BREAK_ROW;
    expect_screen(picture);
    for (int c = 3; c <= 20; ++c) EXPECT_EQ(vcon::attribute_at(c, 21), 15) << c;
    EXPECT_EQ(vcon::attribute_at(20, 10), 0x8F);
    EXPECT_EQ(writes_at(vcon::take_written(), 3, 21), 3);  // the frame, then each break
}

}  // namespace
