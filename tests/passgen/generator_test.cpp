// The generator run whole over the virtual console: what it shows, byte for
// byte, what it stores of the keys typed, and what it leaves on disk.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/password_file.h"
#include "passgen/garvpass.h"
#include "passgen/generator.h"
#include "passgen_run.h"
#include "platform/virtual/virtual_console.h"

namespace {

using namespace std::string_literals;
using passgen_test::BANNER_AND_NOTES;
using passgen_test::DIRECTORY_QUESTION;
using passgen_test::read_raw;
using passgen_test::run_garvpass;
using passgen_test::scratch_directory;
using passgen_test::snapshot;

void expect_returned(const vcon::outcome& outcome, int status) {
    EXPECT_EQ(outcome.how, vcon::outcome::returned);
    EXPECT_EQ(outcome.status, status);
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

// ---------------------------------------------------------------------------
// The dialogue

TEST(GarvpassDialogue, RunWithoutMismatch) {
    scratch_directory dir;
    vcon::outcome outcome = run_garvpass("Secret1\rSecret1\r", dir.path());
    expect_returned(outcome, 0);
    EXPECT_EQ(vcon::output(),
              "\n"
              "GARVISTO Password Generator Version 2.0 alfa. Compiled on January 11, 1992.\n"
              "(c) 1992 GARVISTO Works. All rights reserved.\n"
              "\n"
              "Please enter a password up to 15 characters long.\n"
              "NOTE: Password is not echoed. Password is case-sensitive.\n"
              "\n"
              "Password: \n"
              "Re-enter: \n"
              "\n"
              "Enter DRIVE & PATH ONLY, of 'GARVISTO.VRD'.\n"
              "Path: " + dir.path() + "\n");
    EXPECT_EQ(read_raw(dir.at("GARVISTO.VRD")), "\x09\x3f\x39\x28\x3f\x2e\x6b");
}

// Sixteen keys at the first prompt: the sixteenth ends the entry and is
// dropped, and the Enter behind it ends the second entry empty. Then entries
// that differ in letter case only. Each mismatch asks for both again.
TEST(GarvpassDialogue, MismatchesAskForBothEntriesAgain) {
    scratch_directory dir;
    vcon::outcome outcome = run_garvpass("ABCDEFGHIJKLMNOP\r" "abc\rAbc\r" "abc\rabc\r", dir.path());
    expect_returned(outcome, 0);
    EXPECT_EQ(vcon::output(),
              "\n"
              "GARVISTO Password Generator Version 2.0 alfa. Compiled on January 11, 1992.\n"
              "(c) 1992 GARVISTO Works. All rights reserved.\n"
              "\n"
              "Please enter a password up to 15 characters long.\n"
              "NOTE: Password is not echoed. Password is case-sensitive.\n"
              "\n"
              "Password: \n"
              "Re-enter: \n"
              "Password mis-match. Please Retry.\n"
              "\n"
              "Password: \n"
              "Re-enter: \n"
              "Password mis-match. Please Retry.\n"
              "\n"
              "Password: \n"
              "Re-enter: \n"
              "\n"
              "Enter DRIVE & PATH ONLY, of 'GARVISTO.VRD'.\n"
              "Path: " + dir.path() + "\n");
    EXPECT_EQ(read_raw(dir.at("GARVISTO.VRD")), "\x3b\x38\x39");
}

// ---------------------------------------------------------------------------
// One hidden entry

struct entry_case {
    const char* name;
    std::string keys;         // typed first
    int scan;                 // then an extended key with this scan code, when not -1
    std::string more_keys;    // typed after it
    std::string stored;       // the bytes stored, before the terminating zero
    std::string text;         // the entry as a text
    int keys_left;            // keys still waiting after the entry ended
};

TEST(GarvpassEntry, Rules) {
    const std::string fifteen = "0123456789abcde";
    const std::vector<entry_case> cases = {
        {"plain", "abc\r", -1, "", "abc", "abc", 0},
        {"backspace takes back the last byte", "abc\bd\r", -1, "", "abd", "abd", 0},
        {"backspace on an empty entry does nothing", "\b\bab\r", -1, "", "ab", "ab", 0},
        {"backspace down to empty and past it", "ab\b\b\b\r", -1, "", "", "", 0},
        {"Enter alone", "\r", -1, "", "", "", 0},
        {"fifteen keys", fifteen + "\r", -1, "", fifteen, fifteen, 0},
        {"a sixteenth key ends the entry and is dropped", fifteen + "f\r", -1, "", fifteen, fifteen, 1},
        {"backspace on a full entry ends it and removes nothing", fifteen + "\b\r", -1, "", fifteen,
         fifteen, 1},
        {"Ctrl-C and other control keys are stored", "a\x03\x1b\t\x7f\x1a\n\r", -1, "",
         "a\x03\x1b\t\x7f\x1a\n", "a\x03\x1b\t\x7f\x1a\n", 0},
        {"bytes above 127 are stored", "\x80\xe9\xff\r", -1, "", "\x80\xe9\xff", "\x80\xe9\xff", 0},
        {"an extended key stores 0 and its scan code", "ab", 72, "c\r", "ab\0\x48" "c"s, "ab", 0},
        {"an extended key as the fifteenth byte: its scan code ends the entry", fifteen.substr(0, 14),
         59, "\r", fifteen.substr(0, 14) + "\0"s, fifteen.substr(0, 14), 1},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.name);
        vcon::reset();
        vcon::type(c.keys);
        if (c.scan >= 0) vcon::extended(static_cast<unsigned char>(c.scan));
        vcon::type(c.more_keys);
        // What an earlier, longer entry left in the buffer must not show.
        char buffer[MAX_PASSWORD_LEN + 1];
        std::memset(buffer, 'x', sizeof buffer);
        char* entry = nullptr;
        vcon::outcome outcome = vcon::run([&] { entry = read_generator_entry(buffer); });
        ASSERT_EQ(outcome.how, vcon::outcome::returned);
        EXPECT_EQ(entry, buffer);
        EXPECT_EQ(std::string(buffer, c.stored.size()), c.stored);
        EXPECT_EQ(buffer[c.stored.size()], '\0');
        EXPECT_EQ(std::string(buffer), c.text);
        EXPECT_EQ(vcon::keys_waiting(), c.keys_left);
        // Nothing at all is shown while an entry is typed.
        EXPECT_EQ(vcon::output(), "");
    }
}

// ---------------------------------------------------------------------------
// The password file

struct content_case {
    const char* name;
    std::string password;
    std::string on_disk;
};

TEST(GarvpassFile, ContentIsTheScrambledPasswordInTextMode) {
    const std::vector<content_case> cases = {
        {"letters", "abc", "\x3b\x38\x39"},
        {"the empty password is an empty file", "", ""},
        {"a stored 10 takes 13 10 on disk", "P", "\x0d\x0a"},
        {"bytes 10 and 26", "\n\x1a", "\x50\x00"s},
        {"bytes above 127", "\x80\xe9\xff", "\xda\xb3\xa5"},
        {"Ctrl-C", "\x03", "\x59"},
        {"fifteen bytes", "longer password",
         "\x36\x35\x34\x3d\x3f\x28\x7a\x2a\x3b\x29\x29\x2d\x35\x28\x3e"},
    };
    for (const content_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_directory dir;
        vcon::outcome outcome = run_garvpass(c.password + "\r" + c.password + "\r", dir.path());
        expect_returned(outcome, 0);
        EXPECT_EQ(read_raw(dir.at("GARVISTO.VRD")), c.on_disk);
        // A secret, if only scrambled: a new file is its owner's alone. And
        // nothing else is left beside it.
        EXPECT_EQ(mode_of(dir.at("GARVISTO.VRD")), 0600u);
        EXPECT_EQ(snapshot(dir.path()).size(), 1u);
    }
}

TEST(GarvpassFile, ShorterPasswordLeavesNothingOfTheLonger) {
    scratch_directory dir;
    expect_returned(run_garvpass("longer password\rlonger password\r", dir.path()), 0);
    expect_returned(run_garvpass("ab\rab\r", dir.path() + "/"), 0);
    EXPECT_EQ(read_raw(dir.at("GARVISTO.VRD")), "\x3b\x38");
    EXPECT_EQ(snapshot(dir.path()).size(), 1u);
}

TEST(GarvpassFile, EmptyDirectoryLineWritesInTheCurrentDirectory) {
    scratch_directory dir;
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    vcon::outcome outcome = run_garvpass("abc\rabc\r", "");
    ASSERT_EQ(::chdir(cwd), 0);
    expect_returned(outcome, 0);
    EXPECT_EQ(vcon::output(), BANNER_AND_NOTES + "\nPassword: \nRe-enter: " + DIRECTORY_QUESTION + "\n");
    EXPECT_EQ(read_raw(dir.at("GARVISTO.VRD")), "\x3b\x38\x39");
}

// ---------------------------------------------------------------------------
// When nothing is written

struct cannot_write_case {
    const char* name;
    std::string line;       // the directory line, under the scratch directory
    std::string full_path;  // as the message names it
};

TEST(GarvpassFile, CannotWriteFileNamesTheFullPathAndWritesNothing) {
    scratch_directory dir;
    ASSERT_EQ(::mkdir(dir.at("taken").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.at("taken/GARVISTO.VRD").c_str(), 0700), 0);
    passgen_test::write_raw(dir.at("taken/GARVISTO.VRD/inside"), "keep");
    // The longest directory whose joined path fits the path buffer, and one
    // longer: both exist, but the longer one's path cannot even be formed.
    std::string longest = dir.path() + "/";
    longest += std::string(PATH_BUFFER_SIZE - 1 - 13 - longest.size(), 'd');
    ASSERT_EQ(longest.size(), 242u);
    ASSERT_EQ(::mkdir(longest.c_str(), 0700), 0);
    std::string too_long = longest + "e";
    ASSERT_EQ(::mkdir(too_long.c_str(), 0700), 0);

    ASSERT_EQ(::mkdir(dir.at("sub").c_str(), 0700), 0);

    const std::vector<cannot_write_case> cases = {
        {"no such directory", dir.at("missing"), dir.at("missing/GARVISTO.VRD")},
        // Cut at the NUL the line would name sub, which exists.
        {"a NUL in the line", dir.at("sub") + "\0/etc"s, dir.at("sub^@/etc/GARVISTO.VRD")},
        {"a NUL at the end of the line", dir.at("sub/") + "\0"s, dir.at("sub/^@GARVISTO.VRD")},
        // Shown back, control bytes must not drive the terminal.
        {"control bytes in the line", dir.at("\x1b]0;title\x07\x7f\x01"), dir.at("^[]0;title^G^?^A/GARVISTO.VRD")},
        {"no such directory, with a separator at the end", dir.at("missing/"),
         dir.at("missing/GARVISTO.VRD")},
        {"a directory of the file's name", dir.at("taken"), dir.at("taken/GARVISTO.VRD")},
        {"a path too long for the path buffer, named whole", too_long, too_long + "/GARVISTO.VRD"},
        {"a path far too long, named whole", dir.at(std::string(400, 'f')),
         dir.at(std::string(400, 'f') + "/GARVISTO.VRD")},
    };
    const auto before = snapshot(dir.path());
    for (const cannot_write_case& c : cases) {
        SCOPED_TRACE(c.name);
        vcon::outcome outcome = run_garvpass("abc\rabc\r", c.line);
        expect_returned(outcome, 1);
        EXPECT_EQ(vcon::output(), BANNER_AND_NOTES + "\nPassword: \nRe-enter: " + DIRECTORY_QUESTION +
                                      c.line + "\nCannot Write File \"" + c.full_path + "\".\n");
        EXPECT_EQ(snapshot(dir.path()), before);
    }

    // The longest path that fits is written.
    expect_returned(run_garvpass("abc\rabc\r", longest), 0);
    EXPECT_EQ(read_raw(longest + "/GARVISTO.VRD"), "\x3b\x38\x39");
}

TEST(GarvpassFile, InputEndingEarlyWritesNothingAndFails) {
    scratch_directory dir;
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);

    // In a hidden entry: the console ends the program.
    vcon::outcome in_entry = run_garvpass("abc\rab", std::nullopt);
    std::string in_entry_output = vcon::output();
    // Before the directory line: the generator gives up on a fresh line.
    vcon::outcome before_line = run_garvpass("abc\rabc\r", std::nullopt);
    std::string before_line_output = vcon::output();
    auto left = snapshot(dir.path());
    ASSERT_EQ(::chdir(cwd), 0);

    EXPECT_EQ(in_entry.how, vcon::outcome::ended);
    EXPECT_EQ(in_entry.status, 1);
    EXPECT_EQ(in_entry_output, BANNER_AND_NOTES + "\nPassword: \nRe-enter: \n");
    expect_returned(before_line, 1);
    EXPECT_EQ(before_line_output, BANNER_AND_NOTES + "\nPassword: \nRe-enter: " + DIRECTORY_QUESTION + "\n");
    EXPECT_TRUE(left.empty());
}

// A write that fails once the file is open (here the file size limit, which
// root cannot pass either) gives 255, keeps the old file byte for byte and
// leaves no temporary file; with no old file it leaves nothing.
TEST(GarvpassFile, FailedWriteKeepsTheOldFile) {
    for (bool old_file : {true, false}) {
        SCOPED_TRACE(old_file ? "replacing a file" : "creating a file");
        scratch_directory dir;
        if (old_file) expect_returned(run_garvpass("old\rold\r", dir.path()), 0);
        const auto before = snapshot(dir.path());
        ASSERT_EQ(before.size(), old_file ? 1u : 0u);

        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(10);
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {4, 4};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(101);
            vcon::outcome outcome = run_garvpass("longer password\rlonger password\r", dir.path());
            // Nothing more is shown after the directory line.
            bool shown_right = vcon::output() == BANNER_AND_NOTES + "\nPassword: \nRe-enter: " +
                                                     DIRECTORY_QUESTION + dir.path() + "\n";
            if (outcome.how != vcon::outcome::returned) ::_exit(102);
            if (!shown_right) ::_exit(103);
            ::_exit(outcome.status);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 255);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

}  // namespace
