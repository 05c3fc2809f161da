/*
 * Forks children that call ignore_every_signal, run one action and then exit with 0, and judges
 * from the parent how waitpid says they ended. One child sends itself signals and must still reach
 * its exit; the others fault or abort and must die by a signal. Forking keeps both the ignored
 * signals and the deaths out of the test process.
 */
#include "platform/posix/lock_runner.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// How a child that ignores every signal it can, then does what, ended.
int wait_status_of(void (*act)()) {
    pid_t child = ::fork();
    if (child == 0) {
        rlimit no_core = {0, 0};  // the faults leave no core file behind
        ::setrlimit(RLIMIT_CORE, &no_core);
        platform::posix::ignore_every_signal();
        act();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

std::string described(int status) {
    if (WIFEXITED(status)) return "ended with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("ended by ") + ::strsignal(WTERMSIG(status));
    return "?";
}

// Nothing sent ends such a program; a fault of its own still does.
TEST(EverySignalIgnored, NothingSentEndsItButAFaultOfItsOwnDoes) {
    int sent = wait_status_of([] {
        // SIGKILL and SIGSTOP cannot be ignored: the first would end the child, the second would
        // stop it and leave the parent waiting.
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) ::kill(::getpid(), sig);
    });
    EXPECT_TRUE(WIFEXITED(sent) && WEXITSTATUS(sent) == 0) << "every signal sent: " << described(sent);

    struct fault {
        const char* what;
        void (*act)();
        int signal;  // 0: any
    } faults[] = {
        {"a write to a page without access",
         [] {
             void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             // Volatile keeps the compiler from dropping the store. If mmap fails, the action
             // returns, the child exits with 0 and the check below fails.
             if (page != MAP_FAILED) *static_cast<volatile int*>(page) = 1;
         },
         SIGSEGV},
        {"an instruction that traps", [] { __builtin_trap(); }, 0},
        {"abort()", [] { std::abort(); }, SIGABRT},
    };
    for (const auto& f : faults) {
        int status = wait_status_of(f.act);
        EXPECT_TRUE(WIFSIGNALED(status) && (f.signal == 0 || WTERMSIG(status) == f.signal))
            << f.what << ": " << described(status);
    }
}

}  // namespace
