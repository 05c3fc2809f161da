// The key decoder fed any bytes at any times. The input is taken as pairs: a
// step of the clock, then a byte. The step's low seven bits say how far the
// clock moves before the byte (mostly within the Escape's time, so sequences
// form; sometimes just past it or far beyond); its top bit asks the decoder to
// settle what is due before the byte comes, as the terminal's poll does.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "platform/posix/key_decoder.h"

namespace {

using platform::key;
using platform::key_decoder;

constexpr int64_t TIMEOUT = key_decoder::ESCAPE_TIMEOUT_MS;
constexpr unsigned char ALT_O = platform::scan::ALT_Q + 8;

int64_t clock_step(uint8_t step) {
    int s = step & 0x7F;
    if (s < 64) return s;                        // 0 to 63 ms
    if (s < 120) return TIMEOUT - 4 + (s - 64);  // around the Escape's time
    return int64_t{1} << (s - 100);              // far beyond it
}

// A key is a character or an extended key with a scan code, never both.
void check_key(const key& k) {
    if (k.byte == 0)
        FUZZ_CHECK(k.scan != 0);
    else
        FUZZ_CHECK(k.scan == 0);
}

void check_waiting(const key_decoder& d, int64_t now) {
    if (d.pending()) {
        // Nothing waits longer than the Escape's time from the last byte.
        FUZZ_CHECK(d.deadline() > now);
        FUZZ_CHECK(d.deadline() <= now + TIMEOUT);
    } else {
        FUZZ_CHECK(d.deadline() == -1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    key_decoder d;
    int64_t now = 0;
    int64_t enter_at = -1;  // when the last byte, a 13, was given as a key, with no byte since
    for (size_t i = 0; i + 1 < size; i += 2) {
        uint8_t step = data[i];
        uint8_t byte = data[i + 1];
        now += clock_step(step);

        if (step & 0x80) {
            bool was_pending = d.pending();
            int64_t due = d.deadline();
            key late;
            bool gave = d.expire(now, &late);
            if (gave) {
                enter_at = -1;
                // Only a lone Escape comes out when its time is up, or an
                // "ESC O" that no key's sequence followed: Alt-O.
                FUZZ_CHECK(was_pending);
                FUZZ_CHECK((late.byte == 27 && late.scan == 0) || (late.byte == 0 && late.scan == ALT_O));
            }
            if (was_pending && now >= due) FUZZ_CHECK(!d.pending());
            if (!was_pending || now < due) FUZZ_CHECK(!gave && d.pending() == was_pending);
        }

        bool idle = !d.pending();
        bool after_enter = enter_at >= 0 && now - enter_at < TIMEOUT;
        key out[2];
        int n = d.feed(byte, now, out);
        FUZZ_CHECK(n >= 0 && n <= 2);
        for (int k = 0; k < n; ++k) check_key(out[k]);
        // The keypad's Enter ("ESC O M") is a 13 too, but no line feed of a
        // newline-mode terminal follows it.
        enter_at = byte == 13 && n > 0 && out[n - 1].byte == 13 ? now : -1;
        if (idle && after_enter && (byte == 10 || byte == 0)) {
            // The line feed or NUL of an Enter sent as CR LF or CR NUL.
            FUZZ_CHECK(n == 0);
        } else if (idle && byte == 0) {
            FUZZ_CHECK(n == 1 && out[0].extended() && out[0].scan == platform::scan::CTRL_2);
        } else if (idle && byte != 27) {
            // With nothing pending an ordinary byte is a key of its own; DEL
            // is Backspace and a line feed Enter.
            unsigned char want = byte == 127 ? 8 : byte == 10 ? 13 : byte;
            FUZZ_CHECK(n == 1 && out[0].byte == want && out[0].scan == 0);
        } else if (idle) {
            FUZZ_CHECK(n == 0 && d.pending());
        }
        check_waiting(d, now);
    }

    // Once its time has passed, nothing is pending any more.
    if (d.pending()) {
        key late;
        d.expire(d.deadline(), &late);
    }
    FUZZ_CHECK(!d.pending());
    FUZZ_CHECK(d.deadline() == -1);
    return 0;
}
