// What a program says when an exception ends it (std::terminate), in place
// of the C++ runtime's own handler of that name: the same words, but the
// exception's type is given as the compiler names it, not spelt out as
// source. Spelling it out would link the runtime's whole demangler into
// every program, a third of the lock's code, for a message no user should
// ever see. Linked into the programs themselves, not the tests.
#include <cxxabi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
    static bool terminating = false;
    if (terminating) {
        std::fputs("terminate called recursively\n", stderr);
        std::abort();
    }
    terminating = true;
    std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) {
        std::fputs("terminate called without an active exception\n", stderr);
        std::abort();
    }
    const char* name = type->name();
    std::fprintf(stderr, "%s: terminate called after throwing an instance of '%s'\n", program_invocation_short_name,
                 *name == '*' ? name + 1 : name);
    try {
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "  what():  %s\n", e.what());
    } catch (...) {
    }
    std::abort();
}

}  // namespace __gnu_cxx
