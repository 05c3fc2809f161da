// What the generator writes, the lock accepts, and nothing else: both programs
// run in-process, one after the other, over the virtual console.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lock/garvisto.h"
#include "passgen_run.h"
#include "platform/virtual/virtual_console.h"

namespace {

using namespace std::string_literals;

vcon::outcome run_lock(const std::string& directory, const std::string& keys) {
    vcon::reset();
    vcon::type(keys);
    std::string name = "garvisto";
    std::string argument = directory;
    char* argv[] = {name.data(), argument.data(), nullptr};
    return vcon::run([&] { garvisto_main(2, argv); });
}

bool unlocked(const vcon::outcome& outcome) {
    return outcome.how == vcon::outcome::ended && outcome.status == 0;
}

TEST(RoundTrip, LockAcceptsWhatTheGeneratorWrote) {
    const std::vector<std::string> passwords = {
        "demo",
        "",                       // Enter alone at the lock
        "P",                      // stored as 10: 13 10 on disk
        "a\nb\x1a" "c"s,          // bytes 10 and 26
        "\x80\xe9\xff",
        "Fifteen chars!!",
    };
    for (const std::string& password : passwords) {
        SCOPED_TRACE("password of " + std::to_string(password.size()) + " bytes: " + password);
        passgen_test::scratch_directory dir;
        vcon::outcome written = passgen_test::run_garvpass(password + "\r" + password + "\r", dir.path());
        ASSERT_EQ(written.how, vcon::outcome::returned);
        ASSERT_EQ(written.status, 0);

        EXPECT_TRUE(unlocked(run_lock(dir.path(), password + "\r")));
        // One byte short, or one too many for the empty password: the lock
        // stays locked, so it did compare with all that was written.
        std::string wrong = password.empty() ? "x" : password.substr(0, password.size() - 1);
        EXPECT_FALSE(unlocked(run_lock(dir.path(), wrong + "\r")));
    }
}

}  // namespace
