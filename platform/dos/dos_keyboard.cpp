// The keyboard on DOS: keys from the BIOS, breaks met in key_waiting, and the
// idle wait. A program that draws (the lock) reads the BIOS whatever standard
// input is; the generator reads standard input when it is not the console.
// Keys are taken out of the BIOS buffer as they are looked for, into a queue
// of ours, so that a program that leaves them unread (the lock-out) never
// fills the BIOS's: a Ctrl-C always finds room there. They are read through
// the BIOS's own services, so that whatever answers those is heard.
#include "common/console.h"
#include "platform/dos/bios_keyboard.h"
#include "platform/dos/dos_host.h"
#include "platform/dos/dos_services.h"
#include "platform/key_queue.h"

extern "C" {
volatile uint16_t bios_break_count = 0;
volatile uint16_t dos_break_count = 0;
volatile uint8_t dos_breaks_counted = 0;
}

namespace platform::dos {

namespace {

constexpr uint16_t BIOS_DATA = 0x40;
constexpr uint16_t KEY_HEAD = 0x1A;
constexpr uint16_t KEY_TAIL = 0x1C;
constexpr uint16_t KEY_BUFFER_START = 0x80;
constexpr uint16_t KEY_BUFFER_END = 0x82;
constexpr uint16_t KEYBOARD_STATUS = 0x96;
constexpr unsigned char ENHANCED_KEYBOARD = 0x10;
// The most words of a key buffer we look through; the BIOS's own has 16, a
// buffer some utility enlarged may have more.
constexpr int MAX_BUFFER_WORDS = 128;

struct keyboard_state {
    bool checked;
    bool enhanced;  // the BIOS has the enhanced keyboard's services
    bool taken;
    bool console_checked;
    bool console_input;
    break_hook hook;
    int ctrl_c_read;       // break words read from the BIOS, not yet counted
    int ctrl_break_read;
    int breaks;            // counted, not yet reported to the hook
    int unread_answers;
    bool paced;
};

keyboard_state kb;
// The keys taken out of the BIOS buffer and not yet read.
platform::key_queue typed;

void check_keyboard() {
    if (kb.checked) return;
    kb.checked = true;
    kb.enhanced = (far_read_byte(BIOS_DATA, KEYBOARD_STATUS) & ENHANCED_KEYBOARD) != 0;
}

// The first key waiting in the BIOS buffer, left there.
bool bios_peek(uint16_t* word) {
    uint16_t ax = kb.enhanced ? 0x1100 : 0x0100;
    bool empty = false;
    asm volatile("pushl %%ebp\n\tint $0x16\n\tpopl %%ebp"
                 : "+a"(ax), "=@ccz"(empty)
                 :
                 : "ebx", "ecx", "edx", "esi", "edi", "memory");
    *word = ax;
    return !empty;
}

uint16_t bios_read() {
    registers r;
    r.ax = kb.enhanced ? 0x1000 : 0x0000;
    keyboard(r);
    return r.ax;
}

bool buffer_empty() { return far_read_word(BIOS_DATA, KEY_HEAD) == far_read_word(BIOS_DATA, KEY_TAIL); }

// Takes the break words out of the BIOS buffer, wherever they wait in it, and
// counts them with the breaks the handlers counted. A Ctrl-Break is both a
// call of 1Bh and a word 0 in the buffer, in the one keyboard interrupt, so
// each is the larger of the two counts: the BIOS may leave out the word when
// its buffer is full.
void count_breaks() {
    if (kb.hook == nullptr) return;
    taken_breaks taken;
    uint16_t ring[MAX_BUFFER_WORDS];
    interrupts_off();
    uint16_t start = far_read_word(BIOS_DATA, KEY_BUFFER_START);
    uint16_t end = far_read_word(BIOS_DATA, KEY_BUFFER_END);
    uint16_t head = far_read_word(BIOS_DATA, KEY_HEAD);
    uint16_t tail = far_read_word(BIOS_DATA, KEY_TAIL);
    int size = (end - start) / 2;
    // An empty buffer has nothing to look through, which is most times.
    bool sound = head != tail && start < end && (end - start) % 2 == 0 && size <= MAX_BUFFER_WORDS && head >= start &&
                 head < end && tail >= start && tail < end && (head - start) % 2 == 0 && (tail - start) % 2 == 0;
    if (sound) {
        for (int i = 0; i < size; ++i) ring[i] = far_read_word(BIOS_DATA, static_cast<uint16_t>(start + 2 * i));
        int first = (head - start) / 2;
        int kept_end = take_break_words(ring, size, first, (tail - start) / 2, &taken);
        if (taken.ctrl_c + taken.ctrl_break > 0) {
            for (int i = first; i != kept_end; i = (i + 1) % size)
                far_write_word(BIOS_DATA, static_cast<uint16_t>(start + 2 * i), ring[i]);
            far_write_word(BIOS_DATA, KEY_TAIL, static_cast<uint16_t>(start + 2 * kept_end));
        }
    }
    int from_bios = bios_break_count;
    int from_dos = dos_break_count;
    bios_break_count = 0;
    dos_break_count = 0;
    interrupts_on();

    int ctrl_break_words = taken.ctrl_break + kb.ctrl_break_read;
    kb.breaks += taken.ctrl_c + kb.ctrl_c_read + (ctrl_break_words > from_bios ? ctrl_break_words : from_bios) + from_dos;
    kb.ctrl_c_read = 0;
    kb.ctrl_break_read = 0;
}

// Calls the hook once for each break counted. Gives true when it was called.
bool report_breaks() {
    if (kb.breaks == 0) return false;
    while (kb.breaks > 0) {
        --kb.breaks;
        if (kb.hook != nullptr && kb.hook() == 0) end_program(0);
    }
    return true;
}

void show() {
    if (show_screen != nullptr) show_screen();
}

// Reads the first word of the BIOS buffer into ours: a break is counted where
// a hook takes it, for the next count_breaks; a key is queued, or dropped
// when the queue is full, as a full BIOS buffer drops it. Gives false, and
// reads nothing, when no word waits, or a Ctrl-Break with no hook to take it.
bool take_bios_word() {
    uint16_t word;
    if (!bios_peek(&word) || (is_ctrl_break(word) && kb.hook == nullptr)) return false;
    word = bios_read();
    if (is_ctrl_break(word))
        ++kb.ctrl_break_read;
    else if (kb.hook != nullptr && is_ctrl_c(word))
        ++kb.ctrl_c_read;
    else
        typed.push(key_of(word));
    return true;
}

// Breaks reported, what was drawn shown, the keys taken out of the BIOS
// buffer; gives whether a key waits.
bool look() {
    show();
    for (;;) {
        count_breaks();
        if (report_breaks()) show();
        while (take_bios_word()) {
        }
        // A break that came since is reported first.
        if (kb.ctrl_c_read + kb.ctrl_break_read == 0) return typed.has_byte();
    }
}

// Until the next interrupt, unless a key came in the meantime.
void idle_wait() {
    interrupts_off();
    if (buffer_empty())
        halt_until_interrupt();
    else
        interrupts_on();
}

bool console_input() {
    if (!kb.console_checked) {
        kb.console_checked = true;
        kb.console_input = input_is_console();
    }
    return kb.console_input;
}

// From redirected input, each byte a key; its end ends the program, as
// nothing more will answer.
unsigned char read_input_byte() {
    unsigned char byte = 0;
    registers r;
    r.ax = 0x3F00;
    r.bx = 0;
    r.cx = 1;
    r.dx = near_offset(&byte);
    if (dos(r) || r.ax != 1) {
        write_output_line("");
        end_program(1);
    }
    return byte;
}

}  // namespace

void take_keyboard() {
    if (kb.taken) return;
    kb.taken = true;
    check_keyboard();
    take_vector(0x1B, bios_break_handler);
    turn_dos_break_checking_off();
}

}  // namespace platform::dos

using namespace platform::dos;

bool key_waiting() {
    take_keyboard();
    if (look()) {
        kb.paced = false;
        if (kb.unread_answers < platform::UNREAD_ANSWERS_BEFORE_SLEEP) {
            ++kb.unread_answers;
            return true;
        }
        // Asked again and again about a key nobody reads (the lock-out): each
        // answer waits for the next interrupt, so that the lock idles there too.
        halt_until_interrupt();
        return look();
    }
    idle_wait();
    kb.paced = true;
    return look();
}

bool wait_was_paced() { return kb.paced; }

unsigned char read_key() {
    if (!kb.taken && !console_input()) return read_input_byte();
    check_keyboard();
    show();
    kb.unread_answers = 0;
    for (;;) {
        if (typed.has_byte()) return typed.read_byte();
        if (take_bios_word()) continue;
        // Without a hook, Ctrl-Break ends the program as DOS would, which
        // shows it as ^C and ends the line.
        uint16_t word;
        if (kb.hook == nullptr && bios_peek(&word) && is_ctrl_break(word)) {
            bios_read();
            write_output("^C\n");
            end_program(STATUS_BROKEN);
        }
        idle_wait();
    }
}

void set_break_hook(break_hook hook) {
    if (hook != nullptr) take_keyboard();
    kb.hook = hook;
    dos_breaks_counted = hook != nullptr ? 1 : 0;
}
