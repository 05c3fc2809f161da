// The password file's path and scrambling: both programs must agree on them
// byte for byte, or the lock cannot read what the generator wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/password_file.h"
#include "common/text_file.h"

namespace {

// The path buffer with guard bytes behind it, so a join that writes past its
// 256 bytes shows.
struct guarded_path {
    static constexpr std::size_t GUARD = 32;
    char bytes[PATH_BUFFER_SIZE + GUARD];
    guarded_path() { std::memset(bytes, 'x', sizeof bytes); }
    char* path() { return bytes; }
    bool guard_intact() const {
        for (std::size_t i = PATH_BUFFER_SIZE; i < sizeof bytes; ++i)
            if (bytes[i] != 'x') return false;
        return true;
    }
};

struct join_case {
    const char* directory;
    char separator;
    const char* expected;
};

TEST(JoinPasswordPath, Table) {
    const join_case cases[] = {
        {"C:\\", '\\', "C:\\GARVISTO.VRD"},
        {"C:\\UTIL", '\\', "C:\\UTIL\\GARVISTO.VRD"},
        {"A:", '\\', "A:\\GARVISTO.VRD"},
        {"C:\\UTIL\\", '\\', "C:\\UTIL\\GARVISTO.VRD"},
        {"D:/KEYS/", '\\', "D:/KEYS/\\GARVISTO.VRD"},  // only the given separator counts
        {"/etc/garv", '/', "/etc/garv/GARVISTO.VRD"},
        {"/etc/garv/", '/', "/etc/garv/GARVISTO.VRD"},
        {"/", '/', "/GARVISTO.VRD"},
        {"rel\\", '/', "rel\\/GARVISTO.VRD"},
        {" spaced ", '/', " spaced /GARVISTO.VRD"},  // used unchanged
        {"", '/', "GARVISTO.VRD"},
        {"", '\\', "GARVISTO.VRD"},
    };
    for (const join_case& c : cases) {
        SCOPED_TRACE(std::string("directory \"") + c.directory + "\", separator " + c.separator);
        guarded_path buffer;
        ASSERT_TRUE(join_password_path_with(c.directory, c.separator, buffer.path()));
        EXPECT_STREQ(buffer.path(), c.expected);
        EXPECT_EQ(std::string(c.directory) + password_path_tail_with(c.directory, c.separator),
                  c.expected);
        EXPECT_TRUE(buffer.guard_intact());
    }
}

TEST(JoinPasswordPath, HostSeparatorIsSlash) {
    EXPECT_EQ(path_separator(), '/');
    guarded_path buffer;
    ASSERT_TRUE(join_password_path("/var/lib", buffer.path()));
    EXPECT_STREQ(buffer.path(), "/var/lib/GARVISTO.VRD");
    EXPECT_STREQ(password_path_tail("/var/lib"), "/GARVISTO.VRD");
    ASSERT_TRUE(join_password_path("/var/lib/", buffer.path()));
    EXPECT_STREQ(buffer.path(), "/var/lib/GARVISTO.VRD");
    EXPECT_STREQ(password_path_tail("/var/lib/"), "GARVISTO.VRD");
    ASSERT_TRUE(join_password_path("", buffer.path()));
    EXPECT_STREQ(buffer.path(), "GARVISTO.VRD");
}

// The longest directory that fits makes a path of exactly 255 characters; one
// character more is refused with an empty path, never cut short.
TEST(JoinPasswordPath, LengthLimit) {
    const std::size_t name = std::strlen(PASSWORD_FILE_NAME);
    for (char separator : {'/', '\\'}) {
        for (bool trailing : {false, true}) {
            SCOPED_TRACE(std::string("separator ") + separator +
                         (trailing ? ", trailing separator" : ", no trailing separator"));
            // 242 characters, or 243 when the separator is already there.
            std::size_t longest = PATH_BUFFER_SIZE - 1 - name - (trailing ? 0 : 1);
            std::string fits(longest, 'd');
            if (trailing) fits.back() = separator;
            std::string too_long = "d" + fits;

            guarded_path buffer;
            ASSERT_TRUE(join_password_path_with(fits.c_str(), separator, buffer.path()));
            EXPECT_EQ(std::strlen(buffer.path()), PATH_BUFFER_SIZE - 1);
            EXPECT_EQ(std::string(buffer.path()),
                      fits + password_path_tail_with(fits.c_str(), separator));
            EXPECT_TRUE(buffer.guard_intact());

            guarded_path refused;
            EXPECT_FALSE(join_password_path_with(too_long.c_str(), separator, refused.path()));
            EXPECT_STREQ(refused.path(), "");
            EXPECT_TRUE(refused.guard_intact());
            // The tail still tells what the path would have been.
            EXPECT_EQ(too_long.size() + std::strlen(password_path_tail_with(too_long.c_str(),
                                                                            separator)),
                      PATH_BUFFER_SIZE);
        }
    }
    // The host's rule draws the line at the same place.
    guarded_path buffer;
    EXPECT_TRUE(join_password_path(std::string(242, 'd').c_str(), buffer.path()));
    EXPECT_FALSE(join_password_path(std::string(243, 'd').c_str(), buffer.path()));
    EXPECT_STREQ(buffer.path(), "");
    EXPECT_FALSE(join_password_path(std::string(1000, 'd').c_str(), buffer.path()));
    EXPECT_STREQ(buffer.path(), "");
    EXPECT_TRUE(buffer.guard_intact());
}

// A caller may hold the tail for one separator while asking for another.
TEST(PasswordPathTail, EachSeparatorKeepsItsOwnText) {
    const char* slash = password_path_tail_with("dir", '/');
    const char* backslash = password_path_tail_with("dir", '\\');
    EXPECT_STREQ(slash, "/GARVISTO.VRD");
    EXPECT_STREQ(backslash, "\\GARVISTO.VRD");
}

bool password_can_hold(int byte) { return byte >= 1 && byte <= 255 && byte != 8 && byte != 13; }

TEST(SubstituteByte, OwnInverseAndNeverADroppedByte) {
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE("byte " + std::to_string(byte));
        unsigned char stored = substitute_byte(static_cast<unsigned char>(byte));
        EXPECT_EQ(substitute_byte(stored), byte);
        if (password_can_hold(byte)) {
            EXPECT_NE(stored, 13);
            EXPECT_NE(stored, 26);
        }
    }
}

// Every byte a password can hold survives the whole road: scrambled, written
// in text mode, read back in text mode and unscrambled.
TEST(SubstituteByte, EveryPasswordByteComesBackThroughTextMode) {
    char directory[] = "/tmp/garv_password_file_XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    struct remove_at_end {
        const char* directory;
        ~remove_at_end() { std::filesystem::remove_all(directory); }
    } cleanup{directory};
    char path[PATH_BUFFER_SIZE];
    ASSERT_TRUE(join_password_path(directory, path));

    std::string written;
    for (int byte = 0; byte < 256; ++byte)
        if (password_can_hold(byte)) written += static_cast<char>(byte);

    text_file* out = open_text_file_for_writing(path);
    ASSERT_NE(out, nullptr);
    for (unsigned char byte : written) EXPECT_EQ(write_text_byte(out, substitute_byte(byte)), 0);
    EXPECT_EQ(close_text_file(out), 0);

    text_file* in = open_text_file_for_reading(path);
    ASSERT_NE(in, nullptr);
    std::string read;
    for (int byte; (byte = read_text_byte(in)) >= 0;)
        read += static_cast<char>(substitute_byte(static_cast<unsigned char>(byte)));
    EXPECT_EQ(close_text_file(in), 0);
    EXPECT_EQ(read, written);
}

}  // namespace
