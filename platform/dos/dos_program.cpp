// The run of a DOS program: its command line, the vectors it takes and puts
// back, and its end with the errorlevel.
#include <cstring>

#include "common/console.h"
#include "platform/dos/command_tail.h"
#include "platform/dos/dos_host.h"
#include "platform/dos/dos_services.h"

// The program segment prefix, at offset 0 of our segment (com.ld).
extern "C" const unsigned char psp[256];

namespace platform::dos {

void (*show_screen)() = nullptr;
void (*finish_screen)() = nullptr;

namespace {

constexpr int PSP_COMMAND_TAIL = 0x80;

struct saved_vector {
    unsigned char number;
    uint16_t offset;
    uint16_t segment;
};

// 1Bh, 23h and 24h at the most.
saved_vector saved_vectors[4];
int saved_count = 0;

bool break_checking_saved = false;
unsigned char break_checking_found = 0;

// Both set before they are read: left out of the start-up's clearing.
char command_tail[COMMAND_TAIL_SIZE] __attribute__((section(".noinit")));
char* arguments[MAX_ARGUMENTS + 1] __attribute__((section(".noinit")));

void set_vector(unsigned char number, uint16_t segment, uint16_t offset) {
    registers r;
    r.ax = static_cast<uint16_t>(0x2500 | number);
    r.dx = offset;
    // The handler's segment goes in DS for the request, and DS is ours again after.
    asm volatile(
        "pushw %%ds\n\t"
        "movw %w[segment], %%ds\n\t"
        "int $0x21\n\t"
        "popw %%ds"
        :
        : "a"(r.ax), "d"(r.dx), [segment] "r"(segment)
        : "memory");
}

saved_vector get_vector(unsigned char number) {
    saved_vector v{number, 0, 0};
    uint16_t ax = static_cast<uint16_t>(0x3500 | number);
    asm volatile(
        "pushw %%es\n\t"
        "int $0x21\n\t"
        "movw %%es, %w[segment]\n\t"
        "popw %%es"
        : "+a"(ax), "=b"(v.offset), [segment] "=r"(v.segment)
        :
        : "memory");
    return v;
}

uint16_t our_segment() {
    uint16_t segment;
    asm volatile("movw %%cs, %w0" : "=r"(segment));
    return segment;
}

[[noreturn]] void exit_to_dos(int status) {
    asm volatile("int $0x21" : : "a"(0x4C00 | (status & 0xFF)) : "memory");
    __builtin_unreachable();
}

}  // namespace

void take_vector(unsigned char number, void (*handler)()) {
    for (int i = 0; i < saved_count; ++i)
        if (saved_vectors[i].number == number) {
            set_vector(number, our_segment(), near_offset(reinterpret_cast<const void*>(handler)));
            return;
        }
    if (saved_count == sizeof saved_vectors / sizeof saved_vectors[0]) return;
    saved_vectors[saved_count++] = get_vector(number);
    set_vector(number, our_segment(), near_offset(reinterpret_cast<const void*>(handler)));
}

void turn_dos_break_checking_off() {
    if (!break_checking_saved) {
        registers r;
        r.ax = 0x3300;
        dos(r);
        break_checking_found = static_cast<unsigned char>(r.dx & 0xFF);
        break_checking_saved = true;
    }
    registers r;
    r.ax = 0x3301;
    r.dx = 0;
    dos(r);
}

bool input_is_console() {
    registers r;
    r.ax = 0x4400;
    r.bx = 0;
    if (dos(r)) return false;
    // A character device that is the console's input.
    return (r.dx & 0x81) == 0x81;
}

}  // namespace platform::dos

using namespace platform::dos;

extern "C" [[noreturn]] void dos_start() {
    // Neither program is ever ended from inside DOS: a critical error fails
    // the request, and a break DOS meets goes to our handler.
    take_vector(0x24, critical_error_handler);
    take_vector(0x23, dos_break_handler);

    int length = psp[PSP_COMMAND_TAIL];
    std::memcpy(command_tail, psp + PSP_COMMAND_TAIL + 1, COMMAND_TAIL_SIZE - 1);
    // Neither program reads its own name, nor writes any argument: the
    // first argument is its name alone, not the path DOS keeps behind the
    // environment, which would take a search of the environment to find.
    int argc = split_command_tail(command_tail, length, const_cast<char*>(DOS_PROGRAM_NAME), arguments);
    dos_program_main(argc, arguments);
}

extern "C" void dos_break_ended() { end_program(STATUS_BROKEN); }

void end_program(int status) {
    if (finish_screen != nullptr) finish_screen();
    // The last taken first, so that a vector taken twice ends as it was found.
    while (saved_count > 0) {
        const saved_vector& v = saved_vectors[--saved_count];
        set_vector(v.number, v.segment, v.offset);
    }
    if (break_checking_saved) {
        registers r;
        r.ax = 0x3301;
        r.dx = break_checking_found;
        dos(r);
    }
    exit_to_dos(status);
}

void get_date(int* year, int* month, int* day) {
    registers r;
    r.ax = 0x2A00;
    dos(r);
    *year = r.cx;
    *month = r.dx >> 8;
    *day = r.dx & 0xFF;
}

void get_time(int* hours, int* minutes, int* seconds) {
    registers r;
    r.ax = 0x2C00;
    dos(r);
    *hours = r.cx >> 8;
    *minutes = r.cx & 0xFF;
    *seconds = r.dx >> 8;
}
