// Bad password files and bad arguments, in-process over the virtual console:
// the lock gives its lock screen or its usage screen exactly as the rules say,
// whatever the file holds; the generator refuses a directory line far too long
// for its path buffer without writing anything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/console.h"
#include "lock_run.h"
#include "passgen_run.h"
#include "tests/support/reference_substitution.h"

namespace {

using lock_test::password_dir;
using lock_test::run_lock;

const std::string USAGE_FIRST_ROW = "Usage: GARVISTO [drive:][path] [-mono]";

unsigned char unscramble(unsigned char b) { return test_support::reference_substitution(b); }

// What the file gives the lock: the password, or nothing when it delivers
// more bytes than a password holds.
struct expectation {
    bool usage;
    std::string password;
};

expectation expected_from(const std::string& on_disk) {
    std::string password;
    for (char ch : on_disk) {
        unsigned char b = static_cast<unsigned char>(ch);
        if (b == 13) continue;
        if (b == 26) break;
        if (password.size() == 15) return {true, ""};
        password += static_cast<char>(unscramble(b));
    }
    return {false, password};
}

struct file_case {
    std::string name;
    std::string on_disk;
};

// Files of the sizes around the password's limit and far beyond it, each with
// a line feed, a carriage return or an end-of-file byte put in at the edges
// and in the middle. The other bytes are scrambled lower-case letters, which
// the lock reads back as letters: no byte of them can be typed as a break,
// a Backspace or an Enter.
std::vector<file_case> file_cases() {
    std::vector<file_case> cases;
    auto filler = [](std::size_t size) {
        std::string bytes;
        for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>(('a' + i % 26) ^ 0x5A);
        return bytes;
    };
    for (std::size_t size : {0u, 15u, 16u, 17u, 100u * 1024u}) {
        cases.push_back({std::to_string(size) + " bytes", filler(size)});
        for (unsigned char special : {10, 13, 26}) {
            std::set<std::size_t> places{0, 1, 14, 15, 16, size / 2, size - 1};
            for (std::size_t at : places) {
                if (at >= size) continue;
                std::string bytes = filler(size);
                bytes[at] = static_cast<char>(special);
                cases.push_back({std::to_string(size) + " bytes, byte " + std::to_string(special) + " at " +
                                     std::to_string(at),
                                 bytes});
            }
        }
        if (size >= 3) {
            std::string all = filler(size);
            all[size / 3] = 10;
            all[size / 2] = 13;
            all[size - 1] = 26;
            cases.push_back({std::to_string(size) + " bytes, 10, 13 and 26 together", all});
        }
    }
    // Nothing but carriage returns is the empty password; nothing but line
    // feeds is far too long.
    cases.push_back({"100 kB of byte 13", std::string(100 * 1024, '\r')});
    cases.push_back({"100 kB of byte 10", std::string(100 * 1024, '\n')});
    cases.push_back({"100 kB of byte 26", std::string(100 * 1024, '\x1a')});
    cases.push_back({"15 delivered behind 100 kB of byte 13",
                     std::string(100 * 1024, '\r') + filler(15) + "\r\n"});
    cases.push_back({"every byte value", [] {
                         std::string all;
                         for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
                         return all;
                     }()});
    return cases;
}

class LockFile : public ::testing::Test {
protected:
    void SetUp() override { vcon::reset(); }
    password_dir dir;
};

// For each file: the usage screen with status 1 when it delivers more than
// 15 bytes; otherwise the lock screen, a wrong entry refused, and exactly
// the password it holds accepted.
TEST_F(LockFile, EachFileGivesItsPasswordOrTheUsageScreen) {
    for (const file_case& c : file_cases()) {
        SCOPED_TRACE(c.name);
        dir.write_raw(c.on_disk);
        expectation want = expected_from(c.on_disk);
        vcon::reset();
        vcon::idle();
        // Byte 1 is in no file's password here, so this entry is wrong.
        vcon::type("\x01\r");
        vcon::idle();
        vcon::type(want.password + (want.password.size() < 15 ? "\r" : ""));
        vcon::outcome o = run_lock({dir.path()});

        ASSERT_EQ(o.how, vcon::outcome::ended);
        if (want.usage) {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(vcon::row(1).substr(0, USAGE_FIRST_ROW.size()), USAGE_FIRST_ROW);
        } else {
            EXPECT_EQ(o.status, 0) << "the password it holds must open the lock";
            EXPECT_EQ(vcon::row(1), std::string(80, ' '));
        }
    }
}

// Arguments and files that can never give a password: the usage screen, at
// once, with no key read.
TEST_F(LockFile, WhatCannotBeAPasswordFileGivesTheUsageScreen) {
    dir.write_password("pw");
    const std::string plain_file = dir.file();
    const std::string fifo_dir = dir.path() + "/fifo";
    std::filesystem::create_directory(fifo_dir);
    ASSERT_EQ(::mkfifo((fifo_dir + "/GARVISTO.VRD").c_str(), 0600), 0);
    const std::string directory_dir = dir.path() + "/directory";
    std::filesystem::create_directories(directory_dir + "/GARVISTO.VRD");

    struct argument_case {
        const char* name;
        std::string directory;
    };
    const std::vector<argument_case> cases = {
        {"10 000 characters", std::string(10000, 'd')},
        {"10 000 slashes, each naming the root", std::string(10000, '/')},
        {"10 000 characters under a real directory", dir.path() + "/" + std::string(10000 - dir.path().size() - 1, 'x')},
        {"a plain file as the directory", plain_file},
        {"a FIFO as the password file", fifo_dir},
        {"a directory as the password file", directory_dir},
        {"an empty argument, in a directory whose GARVISTO.VRD is a directory", ""},
    };
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(directory_dir.c_str()), 0);
    for (const argument_case& c : cases) {
        SCOPED_TRACE(c.name);
        vcon::reset();
        vcon::type("pw\r");
        // A FIFO opened for reading without a writer would wait for ever.
        ::alarm(20);
        vcon::outcome o = run_lock({c.directory});
        ::alarm(0);
        EXPECT_EQ(o.how, vcon::outcome::ended);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(vcon::row(1).substr(0, USAGE_FIRST_ROW.size()), USAGE_FIRST_ROW);
    }
    ASSERT_EQ(::chdir(cwd), 0);
}

// A directory line of 5000 characters cannot be joined into the path
// buffer: the generator names it whole and writes nothing, in the directory
// it names or anywhere else.
TEST(GeneratorDirectoryLine, FiveThousandCharactersWriteNothing) {
    passgen_test::scratch_directory dir;
    const auto before = passgen_test::snapshot(dir.path());
    for (const std::string& line :
         {dir.path() + "/" + std::string(5000 - dir.path().size() - 1, 'x'), std::string(5000, '/'),
          dir.path() + std::string(5000 - dir.path().size(), '/')}) {
        SCOPED_TRACE(line.substr(0, 40) + "...");
        vcon::outcome o = passgen_test::run_garvpass("pw\rpw\r", line);
        ASSERT_EQ(o.how, vcon::outcome::returned);
        EXPECT_EQ(o.status, 1);
        const std::string& out = vcon::output();
        std::string tail = line.back() == '/' ? "GARVISTO.VRD" : "/GARVISTO.VRD";
        EXPECT_NE(out.find("Cannot Write File \"" + line + tail + "\".\n"), std::string::npos);
        EXPECT_EQ(passgen_test::snapshot(dir.path()), before);
    }
}

}  // namespace
