// The programs are built without exceptions: no part of them throws or
// catches one (only the tests' virtual console does), and leaving exception
// support out keeps the C++ runtime's unwinder, its demangler and its
// exception classes out of every program, which was half of the lock's code.
// What the C++ library's inline code would have thrown instead (memory run
// out, a string longer than memory) ends the program here with a message, as
// such an exception, never caught, ended it before. Should code come to use
// a part of the library that throws in other ways, the link fails on a
// second definition of one of these, or the bench's size figure shows the
// runtime back in.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void give_up(const char* what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    std::abort();
}

void* allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) give_up("out of memory");
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace std {

void __throw_bad_alloc() { give_up("out of memory"); }
void __throw_bad_array_new_length() { give_up("out of memory"); }
void __throw_length_error(const char* what) { give_up(what); }
void __throw_logic_error(const char* what) { give_up(what); }
void __throw_out_of_range_fmt(const char* what, ...) { give_up(what); }

}  // namespace std
