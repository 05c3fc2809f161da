#include "platform/posix/user_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using platform::posix::password_directory_unsafe_because;
using platform::posix::unsafe_because;

// home/.garvisto/GARVISTO.VRD in a temporary directory of our own; the
// owner check is met by passing the uid that owns it, or failed by another.
class UserDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "garvisto-dir-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base = pattern;
        ::chmod(base.c_str(), 0755);
        home = base + "/home";
        dir = home + "/.garvisto";
        file = dir + "/GARVISTO.VRD";
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        std::ofstream(file) << "x";
        ::chmod(file.c_str(), 0600);
        // The temporary directory's own parents may be anything; the cases
        // are about what lies below them, so those must pass as they are.
        ASSERT_EQ(unsafe_because(base, ::getuid()), "") << "the temporary directory cannot serve";
    }
    void TearDown() override { std::filesystem::remove_all(base); }

public:
    std::string base, home, dir, file;
};

TEST_F(UserDirectory, OwnAndWritableByTheOwnerAloneIsUsed) {
    EXPECT_EQ(password_directory_unsafe_because(dir, ::getuid()), "");
    // Nothing there yet: nothing to distrust, the directories above are fine.
    std::filesystem::remove(file);
    EXPECT_EQ(password_directory_unsafe_because(dir, ::getuid()), "");
    std::filesystem::remove(dir);
    EXPECT_EQ(password_directory_unsafe_because(dir, ::getuid()), "");
}

TEST_F(UserDirectory, WritableByOthersAnywhereOnTheWayIsRefusedNamingThePath) {
    struct writable {
        const char* name;
        std::string UserDirectory::*path;
        mode_t mode;
    } cases[] = {
        {"file by group", &UserDirectory::file, 0620},
        {"file by all", &UserDirectory::file, 0606},
        {"directory by group", &UserDirectory::dir, 0770},
        {"directory by all, sticky", &UserDirectory::dir, 01777},
        {"home by all", &UserDirectory::home, 0757},
    };
    for (const auto& c : cases) {
        const std::string& path = this->*c.path;
        struct stat before;
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        std::string why = password_directory_unsafe_because(dir, ::getuid());
        EXPECT_NE(why.find(path + " can be written by others"), std::string::npos) << c.name << ": " << why;
        ::chmod(path.c_str(), before.st_mode & 07777);
    }
    EXPECT_EQ(password_directory_unsafe_because(dir, ::getuid()), "");
}

TEST_F(UserDirectory, ASharedStickyDirectoryAboveThePasswordDirectoryIsNoHarm) {
    ASSERT_EQ(::chmod(base.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(home.c_str(), 01777), 0);
    EXPECT_EQ(password_directory_unsafe_because(dir, ::getuid()), "");
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    // Without the sticky bit anyone could rename the home away and put one of
    // theirs in its place.
    ASSERT_EQ(::chmod(base.c_str(), 0777), 0);
    EXPECT_NE(password_directory_unsafe_because(dir, ::getuid()).find(base + " can be written"), std::string::npos);
}

TEST_F(UserDirectory, AnotherUsersFilesAreRefused) {
    uid_t other = ::getuid() == 0 ? 65534 : 0;
    if (::getuid() == 0) {
        // Root owns everything here: what another user owns is made so.
        ASSERT_EQ(::chown(file.c_str(), other, other), 0);
        std::string why = password_directory_unsafe_because(dir, 0);
        EXPECT_NE(why.find(file + " belongs to another user (uid 65534)"), std::string::npos) << why;
        ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    }
    // Asked for a user that owns none of it, the first part owned by us (and
    // not by root, whose files anyone's may be) is named.
    if (::getuid() != 0) {
        std::string why = password_directory_unsafe_because(dir, ::getuid() + 1);
        EXPECT_NE(why.find(file + " belongs to another user"), std::string::npos) << why;
    }
}

TEST_F(UserDirectory, ALinkIsFollowedAndWhereItLeadsIsCheckedToo) {
    std::string elsewhere = base + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
    std::filesystem::rename(file, elsewhere + "/GARVISTO.VRD");
    std::filesystem::remove(dir);
    std::filesystem::create_directory_symlink(elsewhere, dir);
    std::string why = password_directory_unsafe_because(dir, ::getuid());
    EXPECT_NE(why.find(elsewhere + " can be written by others"), std::string::npos) << why;
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
    EXPECT_EQ(password_directory_unsafe_because(dir, ::getuid()), "");
}

TEST_F(UserDirectory, APasswordFileThatIsALinkIsCheckedWhereItLeads) {
    std::string elsewhere = base + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
    std::filesystem::rename(file, elsewhere + "/GARVISTO.VRD");
    std::filesystem::create_symlink(elsewhere + "/GARVISTO.VRD", file);
    std::string why = password_directory_unsafe_because(dir, ::getuid());
    EXPECT_NE(why.find(elsewhere + " can be written by others"), std::string::npos) << why;
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    EXPECT_EQ(password_directory_unsafe_because(dir, ::getuid()), "");
    // A link that leads nowhere yet: whoever makes its target first chooses
    // the password.
    std::filesystem::remove(elsewhere + "/GARVISTO.VRD");
    why = password_directory_unsafe_because(dir, ::getuid());
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
}

TEST(UserDirectoryPath, ARelativePathIsRefused) {
    EXPECT_NE(unsafe_because("home/.garvisto", ::getuid()).find("not an absolute path"), std::string::npos);
}

}  // namespace
