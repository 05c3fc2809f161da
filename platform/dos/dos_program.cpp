// The run of a DOS program: its command line, the vectors it takes and puts
// back, and its end with the errorlevel.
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

constexpr int PSP_ENVIRONMENT = 0x2C;
constexpr int PSP_COMMAND_TAIL = 0x80;
constexpr int PROGRAM_NAME_SIZE = 80;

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

char command_tail[COMMAND_TAIL_SIZE];
char program_name[PROGRAM_NAME_SIZE];
char* arguments[MAX_ARGUMENTS + 1];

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

// The program's own path, which DOS 3 and later put behind the environment's
// strings; its name alone where it cannot be had.
void find_program_name(const char* fallback) {
    uint16_t environment = static_cast<uint16_t>(psp[PSP_ENVIRONMENT] | (psp[PSP_ENVIRONMENT + 1] << 8));
    int length = 0;
    if (environment != 0) {
        // The strings end with an empty one; a count of further strings
        // (a word, 1) and the path follow. The environment is at most 32 KB.
        uint16_t at = 0;
        while (at < 0x7FFE && (far_read_byte(environment, at) != 0 || far_read_byte(environment, at + 1) != 0))
            ++at;
        if (at < 0x7FFE && far_read_word(environment, at + 2) >= 1) {
            at = static_cast<uint16_t>(at + 4);
            for (unsigned char c; length < PROGRAM_NAME_SIZE - 1 && (c = far_read_byte(environment, at)) != 0; ++at)
                program_name[length++] = static_cast<char>(c);
        }
    }
    if (length == 0)
        while (fallback[length] != '\0' && length < PROGRAM_NAME_SIZE - 1) {
            program_name[length] = fallback[length];
            ++length;
        }
    program_name[length] = '\0';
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
    for (int i = 0; i < COMMAND_TAIL_SIZE - 1; ++i) command_tail[i] = static_cast<char>(psp[PSP_COMMAND_TAIL + 1 + i]);
    find_program_name(DOS_PROGRAM_NAME);
    int argc = split_command_tail(command_tail, length, program_name, arguments);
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
