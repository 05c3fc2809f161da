// The lock's password loader fed any file. The input is the password file's
// bytes on disk; the loader runs over the virtual console, as the lock runs it.
// It must give exactly the bytes that text mode delivers, unscrambled, when
// there are at most 15 of them, and otherwise end through the usage screen.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "lock/load_password.h"
#include "platform/virtual/virtual_console.h"
#include "tests/support/reference_substitution.h"

namespace {

std::string directory;
std::string file;

void remove_scratch() {
    ::unlink(file.c_str());
    ::rmdir(directory.c_str());
}

void make_scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/garv-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    directory = pattern;
    file = directory + "/GARVISTO.VRD";
    std::atexit(remove_scratch);
}

unsigned char unscramble(unsigned char b) { return test_support::reference_substitution(b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (directory.empty()) make_scratch();
    FILE* out = std::fopen(file.c_str(), "wb");
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, out) == size);
    FUZZ_CHECK(std::fclose(out) == 0);

    // What text mode delivers: 13 skipped, the data ends at 26.
    std::string expected;
    bool too_long = false;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 13) continue;
        if (data[i] == 26) break;
        if (expected.size() == 15) {
            too_long = true;
            break;
        }
        expected += static_cast<char>(unscramble(data[i]));
    }

    vcon::reset();
    const char* password = nullptr;
    vcon::outcome o = vcon::run([&] { password = load_password(2, directory.c_str()); });
    if (too_long) {
        FUZZ_CHECK(o.how == vcon::outcome::ended && o.status == 1);
        FUZZ_CHECK(vcon::row(1).rfind("Usage: GARVISTO [drive:][path] [-mono]", 0) == 0);
    } else {
        FUZZ_CHECK(o.how == vcon::outcome::returned);
        FUZZ_CHECK(password != nullptr);
        FUZZ_CHECK(std::strlen(password) == expected.size());
        FUZZ_CHECK(std::memcmp(password, expected.data(), expected.size()) == 0);
    }
    return 0;
}
