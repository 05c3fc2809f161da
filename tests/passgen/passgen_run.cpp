/*
 * Runs the whole password dialogue inside the test process on a virtual console and gives tests
 * the means to judge what it left on disk. A test makes a scratch directory, runs the dialogue
 * against it, then compares raw bytes or snapshots. Each run resets the shared console, so its
 * output has to be read before the next run.
 */
#include "passgen_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "passgen/garvpass.h"

namespace passgen_test {

namespace fs = std::filesystem;

const std::string BANNER_AND_NOTES =
    "\n"
    "GARVISTO Password Generator Version 2.0 alfa. Compiled on January 11, 1992.\n"
    "(c) 1992 GARVISTO Works. All rights reserved.\n"
    "\n"
    "Please enter a password up to 15 characters long.\n"
    "NOTE: Password is not echoed. Password is case-sensitive.\n";

const std::string DIRECTORY_QUESTION =
    "\n"
    "\n"
    "Enter DRIVE & PATH ONLY, of 'GARVISTO.VRD'.\n"
    "Path: ";

scratch_directory::scratch_directory() {
    // A writable array, because mkdtemp replaces the six X's in place.
    char pattern[] = "/tmp/garv_passgen_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

scratch_directory::~scratch_directory() {
    // With an error code remove_all reports a failed removal instead of throwing, which would
    // terminate the program from a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::optional<std::string> read_raw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_raw(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::map<std::string, std::string> snapshot(const std::string& directory) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
        std::string path = entry.path().string();
        struct stat st;
        // The permission bits are printed in decimal, so mode 0600 reads "384".
        std::string state = ::lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_mode & 07777) : "?";
        if (entry.is_directory())
            state += " directory";
        else if (entry.is_regular_file())
            state += " file " + read_raw(path).value_or("<unreadable>");
        else
            state += " other";
        // The key drops the directory's own prefix: "/tmp/a/sub" under "/tmp/a" becomes "/sub".
        entries[path.substr(directory.size())] = state;
    }
    return entries;
}

vcon::outcome run_garvpass(std::string_view keys, std::optional<std::string> directory_line) {
    vcon::reset();
    vcon::type(keys);
    if (directory_line)
        vcon::line(*directory_line);
    else
        vcon::end_input();
    // Replaced only when garvpass_main returns; if the console ends the run first, the outcome
    // keeps the status it came with.
    int status = -1;
    vcon::outcome outcome = vcon::run([&] { status = garvpass_main(); });
    // The status that main() would hand to end_program.
    if (outcome.how == vcon::outcome::returned) outcome.status = status;
    return outcome;
}

}  // namespace passgen_test
