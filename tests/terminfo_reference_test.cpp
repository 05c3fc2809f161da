// The entry reader held to the terminfo library, which the programs used to
// read entries with: for every compiled entry on this machine, and for
// entries compiled here that lack one capability each, both give the same.
// Only this test links the library.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/terminal_caps.h"
#include "tests/support/terminfo_entry.h"

// The few entry points of the library this test calls.
extern "C" {
struct term;
int setupterm(const char* name, int fd, int* error);
int tigetflag(const char* name);
char* tigetstr(const char* name);
int del_curterm(struct term* entry);
extern struct term* cur_term;
extern const char* const boolnames[];
extern const char* const strnames[];
}

namespace {

using test_support::describe;

// ESC [, at most three digits, SP q: the only reset taken from an entry.
bool plain_shape_reset(const char* value) {
    std::size_t digits = 0;
    if (std::strncmp(value, "\x1b[", 2) != 0) return false;
    while (std::isdigit(static_cast<unsigned char>(value[2 + digits]))) ++digits;
    return digits <= 3 && std::strcmp(value + 2 + digits, " q") == 0;
}

// What the programs made of an entry through the library.
platform::terminal_caps through_library(const char* name) {
    platform::terminal_caps caps;
    auto string = [](const char* cap) -> const char* {
        const char* value = tigetstr(cap);
        return value == nullptr || value == reinterpret_cast<const char*>(-1) ? nullptr : value;
    };
    auto has = [&](const char* cap) { return string(cap) != nullptr && *string(cap) != '\0'; };
    auto is = [&](const char* cap, const char* want) {
        return string(cap) != nullptr && std::strcmp(string(cap), want) == 0;
    };
    int error = 0;
    if (setupterm(name, -1, &error) == 0) {
        caps.known = true;
        caps.cursor_addressing = has("cup");
        caps.background_colour_erase = tigetflag("bce") > 0;
        caps.erase_characters = has("ech");
        caps.repeat_character = has("rep");
        caps.alternate_screen = has("smcup") && has("rmcup");
        caps.saves_cursor = is("sc", "\x1b" "7") && is("rc", "\x1b" "8");
        caps.cursor_shape = is("Ss", "\x1b[%p1%d q");
        if (caps.cursor_shape) {
            // Only a plain reset is taken from an entry; any other gives shape 0.
            const char* reset = string("Se");
            if (reset == nullptr || !plain_shape_reset(reset)) reset = "\x1b[0 q";
            std::strcpy(caps.default_cursor_shape, reset);
        }
    }
    if (cur_term != nullptr) del_curterm(cur_term);
    return caps;
}

using scratch = test_support::scratch_directory;
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every entry's file under the directories the machine's entries are in.
std::vector<std::string> machine_entries() {
    std::vector<std::string> found;
    for (const char* root : {"/usr/share/terminfo", "/lib/terminfo", "/etc/terminfo"}) {
        std::error_code error;
        for (const auto& leaf : std::filesystem::directory_iterator(root, error)) {
            if (!leaf.is_directory()) continue;
            for (const auto& file : std::filesystem::directory_iterator(leaf.path(), error))
                if (file.is_regular_file()) found.push_back(file.path().string());
        }
    }
    return found;
}

// Both readers on each entry, copied in turn into the scratch directory under
// one name no other directory has; the differences, a line each.
std::string differences(const std::vector<std::pair<std::string, std::string>>& entries) {
    scratch dir;
    if (dir.path.empty()) return "no scratch directory\n";
    // Only the scratch directory is looked in first, by both readers.
    test_support::terminfo_variables env(dir.path, dir.path, std::nullopt);
    std::string out;
    for (const auto& [what, bytes] : entries) {
        test_support::write_terminfo(dir.path, "garv-reference", bytes);
        std::string ours = describe(platform::read_terminal_caps("garv-reference"));
        std::string library = describe(through_library("garv-reference"));
        if (ours != library) out += what + ": ours " + ours + ", the library's " + library + "\n";
    }
    return out;
}

// The places in the standard order the tests' entries use are the library's.
TEST(TerminfoReference, TheStandardPlacesAreTheLibrarys) {
    namespace idx = test_support::terminfo_index;
    EXPECT_STREQ(boolnames[idx::GN], "gn");
    EXPECT_STREQ(boolnames[idx::HC], "hc");
    EXPECT_STREQ(boolnames[idx::BCE], "bce");
    const std::pair<std::size_t, const char*> strings[] = {
        {idx::CUP, "cup"}, {idx::SMCUP, "smcup"}, {idx::ECH, "ech"}, {idx::RMCUP, "rmcup"},
        {idx::REP, "rep"}, {idx::RC, "rc"},       {idx::SC, "sc"},
    };
    for (const auto& [place, name] : strings) EXPECT_STREQ(strnames[place], name);
}

TEST(TerminfoReference, EveryEntryOnThisMachineReadsAsTheLibraryReadsIt) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string& path : machine_entries()) entries.emplace_back(path, file_bytes(path));
    // Debian's ncurses-base, which every Debian system has, is among them.
    ASSERT_GT(entries.size(), 10u) << "hardly any compiled entries here";
    std::cout << entries.size() << " compiled entries compared\n";
    std::string found = differences(entries);
    EXPECT_TRUE(found.empty()) << found;
}

// Entries compiled here by the library's own compiler: each capability read
// taken away in turn, given another value, the 16-bit format with extended
// capabilities, and the types the library refuses (generic, printing).
TEST(TerminfoReference, EntriesLackingOneCapabilityEachReadAsTheLibraryReadsThem) {
    scratch dir;
    ASSERT_FALSE(dir.path.empty());
    const char* const variants[] = {
        "garv-v-whole|as it is, use=xterm-256color,",
        "garv-v-16-bit|numbers of 16 bits, colors#8, pairs#64, use=xterm-256color,",
        "garv-v-bce|bce@, use=xterm-256color,",
        "garv-v-cup|cup@, use=xterm-256color,",
        "garv-v-ech|ech@, use=xterm-256color,",
        "garv-v-rep|rep@, use=xterm-256color,",
        "garv-v-smcup|smcup@, use=xterm-256color,",
        "garv-v-rmcup|rmcup@, use=xterm-256color,",
        "garv-v-sc|sc=\\E[s, use=xterm-256color,",
        "garv-v-rc|rc=\\E[u, use=xterm-256color,",
        "garv-v-ss|Ss@, use=xterm-256color,",
        "garv-v-other-ss|Ss=\\E[%p1%dq, use=xterm-256color,",
        "garv-v-se|Se@, use=xterm-256color,",
        "garv-v-se-0|Se=\\E[0 q, use=xterm-256color,",
        "garv-v-generic|generic but addressable, gn, cup=\\E[%i%p1%d;%p2%dH, clear=\\E[H\\E[J,",
        "garv-v-generic-bare|generic, gn, cr=\\r,",
        "garv-v-printing|printing, hc, cr=\\r, cup=\\E[%i%p1%d;%p2%dH,",
    };
    std::string source = dir.path + "/variants.src";
    {
        std::ofstream out(source);
        for (const char* v : variants) out << v << "\n";
    }
    std::string compiled = dir.path + "/compiled";
    ::mkdir(compiled.c_str(), 0755);
    ASSERT_EQ(std::system(("tic -x -o '" + compiled + "' '" + source + "' 2>/dev/null").c_str()), 0)
        << "tic could not compile the variants";
    std::vector<std::pair<std::string, std::string>> entries;
    for (const char* v : variants) {
        std::string name(v, std::strchr(v, '|'));
        entries.emplace_back(name, file_bytes(compiled + "/g/" + name));
        ASSERT_FALSE(entries.back().second.empty()) << name << " was not compiled";
    }
    // The 16-bit format is what tic writes where every number fits.
    EXPECT_EQ(entries[1].second.substr(0, 2), "\x1a\x01");
    EXPECT_EQ(entries[0].second.substr(0, 2), "\x1e\x02");
    std::string found = differences(entries);
    EXPECT_TRUE(found.empty()) << found;
}

// The entries the tests make up read alike through both.
TEST(TerminfoReference, TheTestsMadeUpEntriesReadAsTheLibraryReadsThem) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (bool wide : {false, true}) {
        test_support::terminfo_source source = test_support::xterm_like_source();
        source.wide_numbers = wide;
        entries.emplace_back(wide ? "32-bit" : "16-bit", test_support::compile_terminfo(source).bytes);
    }
    entries.emplace_back("bare", test_support::compile_terminfo(test_support::terminfo_source{}).bytes);
    std::string found = differences(entries);
    EXPECT_TRUE(found.empty()) << found;
}

}  // namespace
