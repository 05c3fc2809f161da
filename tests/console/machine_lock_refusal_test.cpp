// garvconsole USER refuses, with a message, a line in the system log and a
// status of its own, having changed nothing: not run by root, no such user,
// no usable password file (none, one others could have written, one the
// user cannot read though root could), another lock holding the machine, no
// virtual console. It runs for real, in a mount namespace of the test's own:
// a private /etc with scratch users, a private /run for the lock file, and a
// /dev of its own whose /dev/tty0 is no console and whose /dev/log is the
// test's socket. The machine's own consoles are never reached.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/lock_session.h"

namespace {

namespace fs = std::filesystem;

void must(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct scratch_machine {
    std::string base;
    int log = -1;  // the system log, as garvconsole finds it at /dev/log
    int first_uid = -1;

    static scratch_machine* get(std::string* why_not) {
        static scratch_machine machine;
        static const std::string failed = machine.make();
        *why_not = failed;
        return failed.empty() ? &machine : nullptr;
    }

    ~scratch_machine() {
        std::error_code ignored;
        if (!base.empty()) fs::remove_all(base + "/home", ignored);
    }

    std::string home(const std::string& user) const { return base + "/home/" + user; }

    // What garvconsole wrote to the log since the last look.
    std::string log_lines() const {
        std::string lines;
        char buffer[1024];
        ssize_t n;
        while ((n = ::recv(log, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) lines.append(buffer, n).append("\n");
        return lines;
    }

private:
    void add_user(const std::string& name, int uid) {
        std::ofstream(std::string("/etc/passwd"), std::ios::app)
            << name << ":x:" << uid << ":" << uid << "::" << home(name) << ":/bin/sh\n";
        std::ofstream(std::string("/etc/group"), std::ios::app) << name << ":x:" << uid << ":\n";
        must(::mkdir(home(name).c_str(), 0700) == 0, "mkdir home");
        must(::chown(home(name).c_str(), uid, uid) == 0, "chown home");
        std::string dir = home(name) + "/.garvisto";
        must(::mkdir(dir.c_str(), 0700) == 0 && ::chown(dir.c_str(), uid, uid) == 0, "mkdir .garvisto");
    }

    void password_file(const std::string& user, int uid, int owner, mode_t mode) {
        std::string dir = home(user) + "/.garvisto";
        e2e::write_password_file(dir, "secret");
        must(::chown((dir + "/GARVISTO.VRD").c_str(), owner, owner) == 0, "chown password file");
        must(::chmod((dir + "/GARVISTO.VRD").c_str(), mode) == 0, "chmod password file");
        (void)uid;
    }

    std::string make() {
        if (::geteuid() != 0) return "needs root: scratch users, and a namespace with /etc, /run and /dev of its own";
        std::string pattern = (fs::temp_directory_path() / "garvconsole-refusal-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
        base = pattern;
        ::chmod(base.c_str(), 0755);
        if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make the mounts private: ") + std::strerror(errno);
        try {
            for (const char* sub : {"/up", "/work", "/home", "/dev"}) must(::mkdir((base + sub).c_str(), 0755) == 0, sub);
            std::string options = "lowerdir=/etc,upperdir=" + base + "/up,workdir=" + base + "/work";
            must(::mount("overlay", "/etc", "overlay", 0, options.c_str()) == 0, "overlay on /etc");
            must(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /run");
            // /dev of our own: the machine's null device, a tty0 that is
            // no console, and the test's log socket.
            must(::mount("/dev", (base + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "keep /dev");
            must(::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /dev");
            for (const char* node : {"/dev/null", "/dev/tty0"}) {
                std::ofstream{node};
                must(::mount((base + "/dev/null").c_str(), node, nullptr, MS_BIND, nullptr) == 0, node);
            }
            log = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, "/dev/log");
            must(log >= 0 && ::bind(log, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "/dev/log");
            ::chmod("/dev/log", 0666);  // as the system's: anyone may log

            for (first_uid = 61100; first_uid < 62000; first_uid += 10) {
                bool free = true;
                for (int i = 0; i < 4; ++i)
                    free = free && ::getpwuid(first_uid + i) == nullptr && ::getgrgid(first_uid + i) == nullptr;
                if (free) break;
            }
            add_user("garvcons1", first_uid);
            password_file("garvcons1", first_uid, first_uid, 0600);
            add_user("garvcons2", first_uid + 1);  // no password file
            add_user("garvcons3", first_uid + 2);
            password_file("garvcons3", first_uid + 2, first_uid + 2, 0600);
            ::chmod((home("garvcons3") + "/.garvisto").c_str(), 0777);
            add_user("garvcons4", first_uid + 3);
            password_file("garvcons4", first_uid + 3, 0, 0600);  // root's: only root could read it
        } catch (const std::exception& e) {
            return e.what();
        }
        const passwd* pw = ::getpwnam("garvcons1");
        if (pw == nullptr || home("garvcons1") != pw->pw_dir) return "the name service does not read this /etc/passwd";
        return "";
    }
};

struct run_result {
    int status = -1;
    std::string said;
};

// garvconsole with the arguments, as uid (-1: as root), its standard error
// taken in.
run_result run_garvconsole(const std::vector<std::string>& arguments, int uid = -1) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(err[1], 2);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
        std::vector<char*> argv = {const_cast<char*>(GARVCONSOLE_PATH)};
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(err[1]);
    run_result r;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(err[0], buffer, sizeof buffer)) > 0) r.said.append(buffer, n);
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Whether the machine's lock file is free: a refusal leaves no lock behind.
bool lock_file_free() {
    int fd = ::open("/run/garvconsole.lock", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

class garvconsole_refuses : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        machine = scratch_machine::get(&why);
        if (machine == nullptr) GTEST_SKIP() << why;
        machine->log_lines();
    }
    scratch_machine* machine = nullptr;
};

TEST_F(garvconsole_refuses, with_a_message_a_log_line_and_nothing_changed) {
    struct {
        const char* name;
        std::vector<std::string> arguments;
        int as_uid_offset;  // -1: as root
        int status;
        const char* says;
    } cases[] = {
        {"not run by root", {"garvcons1"}, 0, 1, "only root can lock the whole machine"},
        {"no such user", {"garvnobody"}, -1, 1, "there is no user garvnobody"},
        {"no password file", {"garvcons2"}, -1, 1,
         "garvcons2 has no usable password file: no password can be read: "},
        {"a password directory others can write", {"garvcons3"}, -1, 1,
         ".garvisto can be written by others than its owner (mode 0777)"},
        {"a password file the user cannot read, though root could", {"garvcons4"}, -1, 1, "Permission denied"},
        {"no virtual console", {"garvcons1"}, -1, 1, "this machine has no virtual console (/dev/tty0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_garvconsole(c.arguments, c.as_uid_offset < 0 ? -1 : machine->first_uid + c.as_uid_offset);
        EXPECT_EQ(r.status, c.status) << r.said;
        EXPECT_NE(r.said.find(c.says), std::string::npos) << r.said;
        EXPECT_TRUE(lock_file_free());
        std::string logged = machine->log_lines();
        EXPECT_NE(logged.find("refused to lock the machine for " + c.arguments[0] + ": "), std::string::npos)
            << logged;
        EXPECT_NE(logged.find(c.says), std::string::npos) << logged;
    }
    // The password file the user cannot read, and the one that is there,
    // say so by their path.
    EXPECT_NE(run_garvconsole({"garvcons2"}).said.find(machine->home("garvcons2") + "/.garvisto/GARVISTO.VRD"),
              std::string::npos);
}

TEST_F(garvconsole_refuses, a_second_lock_while_one_holds_the_machine_and_says_so) {
    int held = ::open("/run/garvconsole.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ASSERT_EQ(::write(held, "4242\n", 5), 5);
    run_result r = run_garvconsole({"garvcons1"});
    EXPECT_EQ(r.status, 3) << r.said;
    EXPECT_NE(r.said.find("the machine is already locked (garvconsole, process 4242); nothing more is done"),
              std::string::npos)
        << r.said;
    EXPECT_NE(machine->log_lines().find("no second lock for garvcons1"), std::string::npos);
    ::close(held);
    EXPECT_TRUE(lock_file_free());
}

TEST(garvconsole_command_line, takes_one_user_or_serve) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"ann", "bob"}, {"-x"}, {""}, {"--serve", "ann"}}) {
        SCOPED_TRACE(arguments.empty() ? "none" : arguments[0]);
        run_result r = run_garvconsole(arguments);
        EXPECT_EQ(r.status, 2) << r.said;
        EXPECT_NE(r.said.find("Usage: garvconsole USER | --serve"), std::string::npos) << r.said;
    }
}

}  // namespace
