// DOS text-mode files on real files: the translation is part of the password
// file's format, and the writer must never lose the old password.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "common/text_file.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;

std::string bytes(const char* text, std::size_t length) { return std::string(text, length); }

void write_raw(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::optional<std::string> read_raw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

// Writes content through the text layer. Gives nothing when the file cannot be
// opened, else what closing gave.
std::optional<int> write_text(const std::string& path, const std::string& content) {
    text_file* file = open_text_file_for_writing(path.c_str());
    if (file == nullptr) return std::nullopt;
    for (unsigned char byte : content) write_text_byte(file, byte);
    return close_text_file(file);
}

// Reads to the end through the text layer; nothing when it cannot be opened.
std::optional<std::string> read_text(const std::string& path) {
    text_file* file = open_text_file_for_reading(path.c_str());
    if (file == nullptr) return std::nullopt;
    std::string content;
    int byte;
    while ((byte = read_text_byte(file)) >= 0) content += static_cast<char>(byte);
    int last = byte;
    // The end, once reached, stays the end.
    if (read_text_byte(file) != last) content += "<end did not stay>";
    if (close_text_file(file) != 0) content += "<close failed>";
    if (last == TEXT_FILE_ERROR) content += "<read error>";
    return content;
}

// Everything under a directory: kind, mode and content of each entry, so that
// "nothing changed" and "no temporary file left" are one comparison.
std::map<std::string, std::string> snapshot(const std::string& directory) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
        std::string path = entry.path().string();
        std::string state = std::to_string(mode_of(path)) + " ";
        if (entry.is_symlink())
            state += "link to " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            state += "directory";
        else if (entry.is_regular_file())
            state += "file " + read_raw(path).value_or("<unreadable>");
        else
            state += "other";
        entries[path.substr(directory.size())] = state;
    }
    return entries;
}

int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

constexpr const char* SKIP_MARK = "\x01skip: ";

struct child_outcome {
    std::string failure;  // empty when everything the child checked held
    bool skipped = false;
};

// Runs body in a forked child, as user 65534 when unprivileged is asked for
// and we are root (root passes every permission check). body gives an empty
// text when all held, else what went wrong. A child that hangs is ended.
child_outcome in_child(bool unprivileged, const std::function<std::string()>& body) {
    int channel[2];
    if (::pipe(channel) != 0) return {"pipe failed"};
    pid_t pid = ::fork();
    if (pid < 0) return {"fork failed"};
    if (pid == 0) {
        ::close(channel[0]);
        ::alarm(10);
        std::string message;
        if (unprivileged && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
            message = std::string(SKIP_MARK) + "cannot become user 65534: " + std::strerror(errno);
        else
            message = body();
        ssize_t ignored = ::write(channel[1], message.data(), message.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string message;
    char chunk[256];
    ssize_t n;
    while ((n = ::read(channel[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) message.append(chunk, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        return {"child ended by signal " + std::to_string(WTERMSIG(status)) + " " + message};
    if (message.rfind(SKIP_MARK, 0) == 0) return {message.substr(std::strlen(SKIP_MARK)), true};
    return {message};
}

class TextFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Under /tmp, which every user may search, so that an unprivileged
        // child reaches it.
        char pattern[] = "/tmp/garv_text_file_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root, ignored))
            if (entry.is_directory() && !entry.is_symlink())
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root, ignored);
    }
    std::string at(const std::string& name) const { return root + "/" + name; }
    // Hands a file or directory to user 65534, so that what stops it is the
    // permission bits we set, not ownership.
    bool give_away(const std::string& path) const {
        return ::geteuid() != 0 || ::lchown(path.c_str(), NOBODY, NOBODY) == 0;
    }

    std::string root;
};

struct round_trip_case {
    std::string content;   // the bytes written
    std::string on_disk;   // what the file then holds
    std::string read_back; // what reading gives
};

TEST_F(TextFile, RoundTripsTranslateLineEndsAndEndOfFile) {
    const std::string k511(511, 'k');
    const round_trip_case cases[] = {
        {"secret", "secret", "secret"},
        {"a\nb", "a\r\nb", "a\nb"},
        {"\n", "\r\n", "\n"},  // nothing added at the end
        {"\n\n", "\r\n\r\n", "\n\n"},
        {"a\rb", "a\rb", "ab"},
        {"\r\n", "\r\r\n", "\n"},
        {"ab\x1a" "cd", "ab\x1a" "cd", "ab"},
        {"\x1a\n", "\x1a\r\n", ""},
        {"", "", ""},
        {bytes("\0\xff\x7f", 3), bytes("\0\xff\x7f", 3), bytes("\0\xff\x7f", 3)},
        // Across the reader's 512-byte buffer.
        {k511 + "\n" + "tail", k511 + "\r\n" + "tail", k511 + "\n" + "tail"},
        {k511 + "\r" + "x\x1a" + "y", k511 + "\r" + "x\x1a" + "y", k511 + "x"},
        {std::string(1500, 'm') + "\x1a" + "z", std::string(1500, 'm') + "\x1a" + "z",
         std::string(1500, 'm')},
    };
    int index = 0;
    for (const round_trip_case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(index));
        std::string path = at("file" + std::to_string(index++));
        ASSERT_EQ(write_text(path, c.content), 0);
        EXPECT_EQ(read_raw(path), c.on_disk);
        EXPECT_EQ(read_text(path), c.read_back);
    }
}

TEST_F(TextFile, ReadingTakesDiskBytesAsTheyLie) {
    // Files the writer would never make, read as any other program left them.
    write_raw(at("empty"), "");
    write_raw(at("bare_ends"), "a\n\n\rb\r");
    write_raw(at("early_end"), bytes("\x1a\0rest", 6));
    EXPECT_EQ(read_text(at("empty")), "");
    EXPECT_EQ(read_text(at("bare_ends")), "a\n\nb");
    EXPECT_EQ(read_text(at("early_end")), "");
}

TEST_F(TextFile, ReadingRefusesWhatIsNoRegularFile) {
    ASSERT_EQ(::mkdir(at("directory").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_text(at("directory")), std::nullopt);
    EXPECT_EQ(read_text(at("missing")), std::nullopt);
    EXPECT_EQ(read_text(at("missing_dir/file")), std::nullopt);
    EXPECT_EQ(read_text("/dev/null"), std::nullopt);
    // A FIFO with no writer must be refused at once, not waited on.
    std::string fifo = at("fifo");
    child_outcome outcome = in_child(false, [&] {
        return open_text_file_for_reading(fifo.c_str()) == nullptr ? "" : "a FIFO was opened";
    });
    EXPECT_EQ(outcome.failure, "");
}

TEST_F(TextFile, NewFileIsTheOwnersAloneWhateverTheUmask) {
    for (mode_t mask : {0000, 0022, 0077, 0277, 0777}) {
        std::ostringstream trace;
        trace << "umask " << std::oct << mask;
        SCOPED_TRACE(trace.str());
        std::string path = at("new" + std::to_string(mask));
        mode_t before = ::umask(mask);
        std::optional<int> result = write_text(path, "pw");
        ::umask(before);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(read_raw(path), "pw");
    }
}

TEST_F(TextFile, ReplacementLeavesNothingOfTheOldContent) {
    for (const char* shorter : {"ab", ""}) {
        SCOPED_TRACE(std::string("new content \"") + shorter + "\"");
        std::string path = at("GARVISTO.VRD");
        write_raw(path, "a much longer old password\r\n");
        ASSERT_EQ(write_text(path, shorter), 0);
        EXPECT_EQ(read_raw(path), shorter);
        // Only the file itself is left in the directory.
        EXPECT_EQ(snapshot(root).size(), 1u);
    }
}

TEST_F(TextFile, ReplacementKeepsModeAndOwner) {
    std::string path = at("GARVISTO.VRD");
    write_raw(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    bool root_user = ::geteuid() == 0;
    if (root_user) {
        ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0);
    }

    ASSERT_EQ(write_text(path, "new"), 0);
    EXPECT_EQ(read_raw(path), "new");
    EXPECT_EQ(mode_of(path), 0640u);
    if (root_user) {
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, NOBODY);
        EXPECT_EQ(st.st_gid, NOBODY);
    }
}

// Root writing a first file into a user's directory makes it that user's,
// group and all, so that the user's lock can read it.
TEST_F(TextFile, NewFileBelongsToTheDirectorysOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    ASSERT_EQ(::mkdir(at("home").c_str(), 0700), 0);
    ASSERT_EQ(::chown(at("home").c_str(), NOBODY, NOBODY), 0);
    std::string path = at("home/GARVISTO.VRD");
    ASSERT_EQ(write_text(path, "new"), 0);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, NOBODY);
    EXPECT_EQ(st.st_gid, NOBODY);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// No copy of what is written has a name before it is complete: a run killed
// at any point before the close leaves nothing behind. Temporary files that
// killed runs left earlier are removed, but not one a live run holds.
TEST_F(TextFile, NoTemporaryFileIsLeftBehind) {
    for (bool old_file : {false, true}) {
        SCOPED_TRACE(old_file ? "replacing a file" : "creating a file");
        std::string path = at("GARVISTO.VRD");
        if (old_file) write_raw(path, "old");
        write_raw(at(".GARVISTO.VRD.stale1"), "a killed run's copy");
        write_raw(at(".GARVISTO.VRD.inuse1"), "a live run's copy");
        int live = ::open(at(".GARVISTO.VRD.inuse1").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(live, 0);
        ASSERT_EQ(::flock(live, LOCK_EX), 0);
        std::map<std::string, std::string> kept = snapshot(root);
        kept.erase("/.GARVISTO.VRD.stale1");

        text_file* file = open_text_file_for_writing(path.c_str());
        ASSERT_NE(file, nullptr);
        for (char c : std::string("secret")) write_text_byte(file, static_cast<unsigned char>(c));
        EXPECT_EQ(snapshot(root), kept) << "a copy has a name before it is complete";
        ASSERT_EQ(close_text_file(file), 0);
        ::close(live);

        EXPECT_EQ(read_raw(path), "secret");
        std::map<std::string, std::string> after = snapshot(root);
        after.erase("/GARVISTO.VRD");
        kept.erase("/GARVISTO.VRD");
        EXPECT_EQ(after, kept);
        ::unlink(at(".GARVISTO.VRD.inuse1").c_str());
    }
}

TEST_F(TextFile, SomeoneElsesSymlinkIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "a link owned by another user needs root to make";
    write_raw(at("victim"), "precious");
    ASSERT_EQ(::symlink("victim", at("GARVISTO.VRD").c_str()), 0);
    ASSERT_EQ(::lchown(at("GARVISTO.VRD").c_str(), NOBODY, NOBODY), 0);
    std::map<std::string, std::string> before = snapshot(root);

    EXPECT_EQ(::open_text_file_for_writing(at("GARVISTO.VRD").c_str()), nullptr);
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(read_raw(at("victim")), "precious");
}

// Root writing through a path with a symbolic link on the way follows the
// link only when root made it or the owner of the directory it leads to did.
// A user's link to another user's directory would let the first choose whose
// password root replaces; a user's link to root's directory, where root's
// file goes.
TEST_F(TextFile, RootFollowsOnlyLinksOfRootOrOfTheDirectorysOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "links and directories of other users need root to make";
    constexpr uid_t USER_A = NOBODY;
    constexpr uid_t USER_B = NOBODY - 1;
    const struct {
        const char* name;
        uid_t link_owner;
        uid_t directory_owner;
        bool in_the_middle;  // the link leads to the directory's parent, not to it
        bool written;
    } cases[] = {
        {"a user's link to another user's directory", USER_A, USER_B, false, false},
        {"the same, the link further up the path", USER_A, USER_B, true, false},
        {"a user's link to root's directory", USER_A, 0, false, false},
        {"the directory owner's own link", USER_A, USER_A, false, true},
        {"the same, further up the path", USER_A, USER_A, true, true},
        {"root's link to a user's directory", 0, USER_B, false, true},
        {"root's link further up the path", 0, USER_B, true, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = at("case" + std::to_string(index++));
        // base/home is user A's; its link leads to base/store/keys, whose
        // GARVISTO.VRD the directory's owner holds.
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((base + "/home").c_str(), 0755), 0);
        ASSERT_EQ(::chown((base + "/home").c_str(), USER_A, USER_A), 0);
        ASSERT_EQ(::mkdir((base + "/store").c_str(), 0755), 0);
        std::string keys = base + "/store/keys";
        ASSERT_EQ(::mkdir(keys.c_str(), 0700), 0);
        ASSERT_EQ(::chown(keys.c_str(), c.directory_owner, c.directory_owner), 0);
        write_raw(keys + "/GARVISTO.VRD", "old");
        ASSERT_EQ(::chown((keys + "/GARVISTO.VRD").c_str(), c.directory_owner, c.directory_owner), 0);
        std::string link = base + "/home/link";
        ASSERT_EQ(::symlink(c.in_the_middle ? "../store" : "../store/keys", link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        std::string path = link + (c.in_the_middle ? "/keys/GARVISTO.VRD" : "/GARVISTO.VRD");
        const std::map<std::string, std::string> before = snapshot(root);

        std::optional<int> result = write_text(path, "new");
        if (c.written) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(read_raw(keys + "/GARVISTO.VRD"), "new");
            struct stat st;
            ASSERT_EQ(::stat((keys + "/GARVISTO.VRD").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.directory_owner);
            std::map<std::string, std::string> after = snapshot(root);
            after.erase(keys.substr(root.size()) + "/GARVISTO.VRD");
            std::map<std::string, std::string> rest = before;
            rest.erase(keys.substr(root.size()) + "/GARVISTO.VRD");
            EXPECT_EQ(after, rest) << "something beside the file changed";
        } else {
            EXPECT_EQ(result, std::nullopt);
            EXPECT_EQ(snapshot(root), before);
        }
    }
}

TEST_F(TextFile, SymlinkStaysALinkAndItsTargetIsReplaced) {
    ASSERT_EQ(::mkdir(at("keys").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(at("store").c_str(), 0700), 0);
    write_raw(at("store/real"), "old password");
    ASSERT_EQ(::chmod(at("store/real").c_str(), 0604), 0);
    ASSERT_EQ(::symlink("../store/real", at("keys/GARVISTO.VRD").c_str()), 0);

    ASSERT_EQ(write_text(at("keys/GARVISTO.VRD"), "new"), 0);
    EXPECT_EQ(read_raw(at("store/real")), "new");
    EXPECT_EQ(mode_of(at("store/real")), 0604u);
    EXPECT_TRUE(fs::is_symlink(at("keys/GARVISTO.VRD")));
    EXPECT_EQ(fs::read_symlink(at("keys/GARVISTO.VRD")), "../store/real");
    // No temporary file is left beside the link or beside its target.
    std::map<std::string, std::string> after = snapshot(root);
    EXPECT_EQ(after.size(), 4u);
    for (const char* entry : {"/keys", "/keys/GARVISTO.VRD", "/store", "/store/real"})
        EXPECT_EQ(after.count(entry), 1u) << entry;
}

TEST_F(TextFile, PathWithoutDirectoryIsInTheCurrentDirectory) {
    int saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::chdir(root.c_str()), 0);
    write_raw("GARVISTO.VRD", "old");
    std::optional<int> result = write_text("GARVISTO.VRD", "new\n");
    std::optional<std::string> read_back = read_text("GARVISTO.VRD");
    ASSERT_EQ(::fchdir(saved), 0);
    ::close(saved);

    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_back, "new\n");
    EXPECT_EQ(snapshot(root), (std::map<std::string, std::string>{
                                  {"/GARVISTO.VRD", std::to_string(mode_of(at("GARVISTO.VRD"))) +
                                                        " file new\r\n"}}));
}

TEST_F(TextFile, WriterCannotOpenWhereNoFileCanBe) {
    ASSERT_EQ(::mkdir(at("named_dir").c_str(), 0700), 0);
    write_raw(at("named_dir/inside"), "keep");
    write_raw(at("plain"), "keep too");
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // With a reader on it the FIFO could be opened for writing: only its
    // kind keeps it from being replaced by a regular file.
    int reader = ::open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::map<std::string, std::string> before = snapshot(root);
    for (const char* name : {"missing_dir/GARVISTO.VRD", "named_dir", "plain/GARVISTO.VRD", "fifo"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(open_text_file_for_writing(at(name).c_str()), nullptr);
        EXPECT_EQ(snapshot(root), before);
    }
    ::close(reader);
}

// As a user without the right, the file cannot be opened and nothing changes.
TEST_F(TextFile, WriterCannotOpenWithoutTheRight) {
    ASSERT_TRUE(give_away(root));
    ASSERT_EQ(::mkdir(at("locked").c_str(), 0500), 0);
    ASSERT_TRUE(give_away(at("locked")));
    ASSERT_EQ(::mkdir(at("locked_with_file").c_str(), 0700), 0);
    write_raw(at("locked_with_file/GARVISTO.VRD"), "old password");
    ASSERT_EQ(::chmod(at("locked_with_file/GARVISTO.VRD").c_str(), 0600), 0);
    ASSERT_TRUE(give_away(at("locked_with_file/GARVISTO.VRD")));
    ASSERT_EQ(::chmod(at("locked_with_file").c_str(), 0500), 0);
    ASSERT_TRUE(give_away(at("locked_with_file")));
    write_raw(at("GARVISTO.VRD"), "read-only password");
    ASSERT_EQ(::chmod(at("GARVISTO.VRD").c_str(), 0400), 0);
    ASSERT_TRUE(give_away(at("GARVISTO.VRD")));
    const std::map<std::string, std::string> before = snapshot(root);

    std::string read_only = at("GARVISTO.VRD");
    std::string new_in_locked = at("locked/GARVISTO.VRD");
    std::string old_in_locked = at("locked_with_file/GARVISTO.VRD");
    std::string control = at("written_by_child");
    child_outcome outcome = in_child(true, [&]() -> std::string {
        // The child does reach the files: it reads them, and may write
        // where it has the right.
        if (read_text(read_only) != "read-only password") return "cannot read the read-only file";
        if (read_text(old_in_locked) != "old password") return "cannot read the locked file";
        if (write_text(control, "ok") != 0) return "cannot write in its own directory";
        if (open_text_file_for_writing(read_only.c_str()) != nullptr) return "read-only file opened";
        if (open_text_file_for_writing(new_in_locked.c_str()) != nullptr)
            return "file created in a directory without write permission";
        if (open_text_file_for_writing(old_in_locked.c_str()) != nullptr)
            return "file opened in a directory without write permission";
        return "";
    });
    if (outcome.skipped) GTEST_SKIP() << outcome.failure;
    EXPECT_EQ(outcome.failure, "");
    std::map<std::string, std::string> after = snapshot(root);
    EXPECT_EQ(after.erase("/written_by_child"), 1u);
    EXPECT_EQ(after, before);
}

// A write that fails once the file is open leaves the old file byte for byte,
// no temporary file, and -1 from closing. The file size limit makes the
// write fail; root cannot pass it either.
TEST_F(TextFile, FailedWriteKeepsTheOldFile) {
    for (bool old_file : {true, false}) {
        SCOPED_TRACE(old_file ? "replacing a file" : "creating a file");
        std::string path = at("GARVISTO.VRD");
        ::unlink(path.c_str());
        if (old_file) {
            write_raw(path, bytes("old\r\npass\x1a\0", 11));
            ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        }
        const std::map<std::string, std::string> before = snapshot(root);
        child_outcome outcome = in_child(false, [&]() -> std::string {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {4, 4};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
            int descriptors = open_descriptors();
            text_file* file = open_text_file_for_writing(path.c_str());
            if (file == nullptr) return "could not open";
            for (int i = 0; i < 64; ++i) write_text_byte(file, i % 2 ? 'n' : '\n');
            int closed = close_text_file(file);
            if (closed != -1) return "close gave " + std::to_string(closed);
            if (open_descriptors() != descriptors) return "a descriptor was left open";
            return "";
        });
        EXPECT_EQ(outcome.failure, "");
        EXPECT_EQ(snapshot(root), before);
    }
}

// The rename at close can fail too: something else now has the file's name.
TEST_F(TextFile, FailedRenameKeepsWhatIsThere) {
    std::string path = at("GARVISTO.VRD");
    text_file* file = open_text_file_for_writing(path.c_str());
    ASSERT_NE(file, nullptr);
    write_text_byte(file, 'x');
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    write_raw(path + "/inside", "keep");
    EXPECT_EQ(close_text_file(file), -1);
    // The temporary file must be gone.
    std::map<std::string, std::string> after = snapshot(root);
    EXPECT_EQ(after.size(), 2u);
    EXPECT_EQ(after.count("/GARVISTO.VRD/inside"), 1u);
}

TEST_F(TextFile, NoDescriptorIsLeftOpen) {
    ASSERT_EQ(::mkdir(at("directory").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    int before = open_descriptors();
    EXPECT_EQ(write_text(at("file"), "pw\n"), 0);
    EXPECT_EQ(write_text(at("file"), "again"), 0);
    EXPECT_EQ(read_text(at("file")), "again");
    for (const char* name : {"directory", "fifo", "missing"})
        EXPECT_EQ(read_text(at(name)), std::nullopt) << name;
    for (const char* name : {"directory", "fifo", "missing_dir/file"})
        EXPECT_EQ(write_text(at(name), "x"), std::nullopt) << name;
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
