// What the C library would give the DOS programs: the memory and string
// routines that common/, lock/ and passgen/ use and that the compiler calls
// by itself. The copies and fills are the processor's string instructions;
// the segment is one (CS = DS = ES = SS), so every pointer is an offset in it.
#include <cstdint>
#include <cstring>

extern "C" {

void* memset(void* destination, int value, size_t count) {
    // Four bytes a step, then what is left.
    void* d = destination;
    uint32_t bytes = static_cast<unsigned char>(value) * 0x01010101u;
    size_t words = count / 4;
    count %= 4;
    asm volatile("rep stosl %%eax, %%es:(%%edi)\n\t"
                 "movl %[rest], %%ecx\n\t"
                 "rep stosb %%al, %%es:(%%edi)"
                 : "+D"(d), "+c"(words)
                 : "a"(bytes), [rest] "r"(count)
                 : "memory");
    return destination;
}

void* memcpy(void* __restrict destination, const void* __restrict source, size_t count) {
    // Four bytes a step, then what is left.
    void* d = destination;
    size_t words = count / 4;
    count %= 4;
    asm volatile("rep movsl %%ds:(%%esi), %%es:(%%edi)\n\t"
                 "movl %[rest], %%ecx\n\t"
                 "rep movsb %%ds:(%%esi), %%es:(%%edi)"
                 : "+D"(d), "+S"(source), "+c"(words)
                 : [rest] "r"(count)
                 : "memory");
    return destination;
}

void* memmove(void* destination, const void* source, size_t count) {
    auto* d = static_cast<unsigned char*>(destination);
    const auto* s = static_cast<const unsigned char*>(source);
    if (d <= s || d >= s + count) return memcpy(destination, source, count);
    // Overlapping, the destination above: copied from the end down.
    d += count - 1;
    s += count - 1;
    asm volatile("std\n\trep movsb %%ds:(%%esi), %%es:(%%edi)\n\tcld"
                 : "+D"(d), "+S"(s), "+c"(count)
                 :
                 : "memory", "cc");
    return destination;
}

int memcmp(const void* a, const void* b, size_t count) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (; count > 0; --count, ++x, ++y)
        if (*x != *y) return *x - *y;
    return 0;
}

size_t strlen(const char* text) {
    const char* end = text;
    while (*end != '\0') ++end;
    return static_cast<size_t>(end - text);
}

int strcmp(const char* a, const char* b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

int strncmp(const char* a, const char* b, size_t count) {
    for (; count > 0; --count, ++a, ++b) {
        if (*a != *b) return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
        if (*a == '\0') return 0;
    }
    return 0;
}

}  // extern "C"
