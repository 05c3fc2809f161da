// The DOS and BIOS services the DOS host uses, each a software interrupt
// with its registers, and the memory outside our one segment (the BIOS data,
// the text memory, the environment), reached through FS.
//
// The programs are 32-bit code run in real mode (g++ -m16): the registers
// are passed whole, and BP, which some BIOS routines do not keep, is saved
// around each call. ES stays our segment, as the compiled code expects.
#pragma once

#include <cstdint>

namespace platform::dos {

struct registers {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0;
    bool carry = false;
};

// The interrupt with the registers given; gives them back as the service
// left them, and whether it set the carry flag (DOS: a failure, AX its code).
template <int NUMBER>
inline bool call_interrupt(registers& r) {
    bool carry = false;
    asm volatile(
        "pushl %%ebp\n\t"
        "int %[number]\n\t"
        "popl %%ebp"
        : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di), "=@ccc"(carry)
        : [number] "i"(NUMBER)
        : "memory");
    r.carry = carry;
    return carry;
}

inline bool dos(registers& r) { return call_interrupt<0x21>(r); }
inline bool video(registers& r) { return call_interrupt<0x10>(r); }
inline bool keyboard(registers& r) { return call_interrupt<0x16>(r); }

// An offset of our segment, as a service takes it in a 16-bit register.
inline uint16_t near_offset(const void* p) {
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}

inline uint16_t far_read_word(uint16_t segment, uint16_t offset) {
    uint16_t value;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%2), %0"
                 : "=r"(value)
                 : "r"(segment), "r"(static_cast<uint32_t>(offset))
                 : "memory");
    return value;
}

inline unsigned char far_read_byte(uint16_t segment, uint16_t offset) {
    unsigned char value;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0"
                 : "=q"(value)
                 : "r"(segment), "r"(static_cast<uint32_t>(offset))
                 : "memory");
    return value;
}

// Memory outside our segment is no object of the program's: no clobber of
// "memory" is needed for a write there.
inline void far_write_word(uint16_t segment, uint16_t offset, uint16_t value) {
    asm volatile("movw %w0, %%fs\n\tmovw %w1, %%fs:(%2)"
                 :
                 : "r"(segment), "r"(value), "r"(static_cast<uint32_t>(offset)));
}

// Text memory in bulk, with the processor's string instructions, ES set to
// its segment for the copy and given back.
// count words of value from offset on, two a step.
inline void far_fill_words(uint16_t segment, uint16_t offset, uint16_t value, uint16_t count) {
    uint32_t at = offset;
    uint32_t pairs = count / 2;
    uint32_t rest = count % 2;
    asm volatile(
        "pushw %%es\n\t"
        "movw %w[segment], %%es\n\t"
        "rep stosl %%eax, %%es:(%%edi)\n\t"
        "movl %[rest], %%ecx\n\t"
        "rep stosw %%ax, %%es:(%%edi)\n\t"
        "popw %%es"
        : "+D"(at), "+c"(pairs)
        : "a"(value | static_cast<uint32_t>(value) << 16), [segment] "r"(segment), [rest] "r"(rest)
        : "memory");
}

// count words of ours from offset on.
inline void far_copy_words(uint16_t segment, uint16_t offset, const uint16_t* words, uint16_t count) {
    uint32_t at = offset;
    uint32_t left = count;
    asm volatile("pushw %%es\n\tmovw %w[segment], %%es\n\trep movsw %%ds:(%%esi), %%es:(%%edi)\n\tpopw %%es"
                 : "+D"(at), "+S"(words), "+c"(left)
                 : [segment] "r"(segment)
                 : "memory");
}

// Interrupts held off and let in again, around what an interrupt handler
// also changes (the BIOS key buffer, our break counts).
inline void interrupts_off() { asm volatile("cli" ::: "memory"); }
inline void interrupts_on() { asm volatile("sti" ::: "memory"); }
// Waits for the next interrupt: the timer's, 18.2 times a second, or a key's.
// The STI takes effect after the HLT has begun, so an interrupt that came
// while they were held off wakes it at once.
inline void halt_until_interrupt() { asm volatile("sti\n\thlt" ::: "memory"); }

}  // namespace platform::dos
