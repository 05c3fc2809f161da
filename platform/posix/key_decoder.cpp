#include "platform/posix/key_decoder.h"

namespace platform {

namespace {

constexpr unsigned char ESC = 27;

bool is_final(unsigned char b) { return b >= 0x40 && b <= 0x7E; }
bool is_parameter(unsigned char b) { return b >= 0x30 && b <= 0x3F; }
bool is_intermediate(unsigned char b) { return b >= 0x20 && b <= 0x2F; }

key extended(unsigned char scan) { return key{0, scan}; }

// The scan code of the PC's Alt key with that letter or digit, or 0: a
// terminal sends Alt-x as "ESC x", the PC gives 0 and the key's scan code.
// The letters by the keyboard's rows, either case the same key.
unsigned char alt_scan(unsigned char b) {
    static const char* const rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    static const unsigned char first[] = {scan::ALT_Q, scan::ALT_A, scan::ALT_Z};
    if (b >= '1' && b <= '9') return static_cast<unsigned char>(scan::ALT_1 + (b - '1'));
    if (b == '0') return scan::ALT_0;
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    for (int r = 0; r < 3; ++r)
        for (int i = 0; rows[r][i] != '\0'; ++i)
            if (rows[r][i] == b) return static_cast<unsigned char>(first[r] + i);
    return 0;
}

// The key of "ESC O x".
unsigned char ss3_scan(unsigned char final) {
    switch (final) {
        case 'P': return scan::F1;
        case 'Q': return scan::F2;
        case 'R': return scan::F3;
        case 'S': return scan::F4;
        case 'A': return scan::UP;
        case 'B': return scan::DOWN;
        case 'C': return scan::RIGHT;
        case 'D': return scan::LEFT;
        case 'H': return scan::HOME;
        case 'F': return scan::END;
        default: return 0;
    }
}

// The character of a keypad key in application mode, "ESC O x", or 0. Only
// those that mean one character whatever the terminal: the Linux console
// sends "l" for its + where xterm sends it for the keypad's comma, "n" for a
// comma or a point as the keymap says, and R, Q, S for *, /, - (F3, F2 and F4
// everywhere else, as they stay). Its "m" is a key PC keyboards lack, so "m"
// is the minus it is elsewhere.
unsigned char keypad_character(unsigned char final) {
    if (final >= 'p' && final <= 'y') return static_cast<unsigned char>('0' + (final - 'p'));
    switch (final) {
        case 'M': return 13;  // Enter
        case 'j': return '*';
        case 'k': return '+';
        case 'm': return '-';
        case 'o': return '/';
        case 'X': return '=';
        default: return 0;
    }
}

// The key of "ESC [ n ~".
unsigned char tilde_scan(int n) {
    switch (n) {
        case 1: case 7: return scan::HOME;
        case 2: return scan::INSERT;
        case 3: return scan::DELETE;
        case 4: case 8: return scan::END;
        case 5: return scan::PAGE_UP;
        case 6: return scan::PAGE_DOWN;
        case 11: return scan::F1;
        case 12: return scan::F2;
        case 13: return scan::F3;
        case 14: return scan::F4;
        case 15: return scan::F5;
        case 17: return scan::F6;
        case 18: return scan::F7;
        case 19: return scan::F8;
        case 20: return scan::F9;
        case 21: return scan::F10;
        case 23: return scan::F11;
        case 24: return scan::F12;
        default: return 0;
    }
}

// The key of a control sequence "ESC [ params final". Parameters after the
// first (the modifier of Shift, Alt, Ctrl) leave the key as it is.
unsigned char csi_scan(const unsigned char* params, int length, unsigned char final) {
    int first = -1;
    for (int i = 0; i < length; ++i) {
        unsigned char b = params[i];
        if (b == ';') break;
        if (b < '0' || b > '9') return 0;  // private or odd parameters
        first = (first < 0 ? 0 : first * 10) + (b - '0');
        if (first > 999) return 0;
    }
    for (int i = 0; i < length; ++i)
        if (!(params[i] == ';' || (params[i] >= '0' && params[i] <= '9'))) return 0;
    if (final == '~') return first < 0 ? 0 : tilde_scan(first);
    if (first > 1) return 0;  // only "1;mod" may stand before a letter
    switch (final) {
        case 'A': return scan::UP;
        case 'B': return scan::DOWN;
        case 'C': return scan::RIGHT;
        case 'D': return scan::LEFT;
        case 'H': return scan::HOME;
        case 'F': return scan::END;
        case 'Z': return length == 0 ? scan::SHIFT_TAB : 0;
        case 'P': return length ? scan::F1 : 0;
        case 'Q': return length ? scan::F2 : 0;
        case 'R': return length ? scan::F3 : 0;
        case 'S': return length ? scan::F4 : 0;
        default: return 0;
    }
}

}  // namespace

// "ESC [ row ; column R", both numbers given: the answer to a cursor query.
bool key_decoder::take_cursor_report() {
    if (sequence_[1] != '[' || sequence_[length_ - 1] != 'R') return false;
    int numbers[2] = {0, 0};
    int at = 0;
    for (int i = 2; i < length_ - 1; ++i) {
        unsigned char b = sequence_[i];
        if (b == ';' && at == 0 && numbers[0] > 0) {
            at = 1;
        } else if (b >= '0' && b <= '9' && numbers[at] < 10000) {
            numbers[at] = numbers[at] * 10 + (b - '0');
        } else {
            return false;
        }
    }
    if (at != 1 || numbers[1] == 0) return false;
    report_row_ = numbers[0];
    report_column_ = numbers[1];
    awaiting_report_ = false;
    return true;
}

int key_decoder::finish(key out[2]) {
    unsigned char code = 0;
    if (!overlong_ && awaiting_report_ && take_cursor_report()) {
        reset();
        return 0;
    }
    if (!overlong_) {
        unsigned char last = sequence_[length_ - 1];
        if (sequence_[1] == 'O') {
            if (unsigned char c = keypad_character(last)) {
                reset();
                out[0] = key{c, 0};
                return 1;
            }
            code = ss3_scan(last);
        } else if (length_ == 4 && sequence_[2] == '[') {
            // The Linux console's F1 to F5: "ESC [ [ A" to "ESC [ [ E".
            if (last >= 'A' && last <= 'E') code = static_cast<unsigned char>(scan::F1 + (last - 'A'));
        } else {
            code = csi_scan(sequence_ + 2, length_ - 3, last);
        }
    }
    reset();
    overlong_ = false;
    if (code == 0) return 0;  // unknown: swallowed whole
    out[0] = extended(code);
    return 1;
}

int key_decoder::feed(unsigned char byte, int64_t now_ms, key out[2]) {
    if (enter_at_ >= 0) {
        bool part_of_enter = (byte == 10 || byte == 0) && now_ms - enter_at_ < ESCAPE_TIMEOUT_MS;
        enter_at_ = -1;
        if (part_of_enter) return 0;
    }

    // What waited past its time is settled first: a byte that comes too late
    // starts no sequence with the Escape before it.
    key late;
    if (expire(now_ms, &late)) {
        key rest[2];
        int n = feed(byte, now_ms, rest);  // nothing waits now: one key at most
        out[0] = late;
        if (n > 0) out[1] = rest[0];
        return 1 + n;
    }

    if (length_ == 0) {
        if (byte == 0) {
            out[0] = extended(scan::CTRL_2);
            return 1;
        }
        if (byte == ESC) {
            sequence_[length_++] = byte;
            escape_at_ = now_ms + ESCAPE_TIMEOUT_MS;
            return 0;
        }
        if (byte == 13) enter_at_ = now_ms;
        out[0] = key{byte, 0};
        // Backspace sends DEL on most terminals and Ctrl-H on the others:
        // both are the PC's Backspace, whatever the terminal's line editing
        // takes as its erase character. A line feed of its own is an Enter:
        // the keypad's Enter in numeric mode sends it, and so do terminals
        // whose Return sends LF.
        if (byte == 127) out[0].byte = 8;
        if (byte == 10) out[0].byte = 13;
        return 1;
    }

    escape_at_ = now_ms + ESCAPE_TIMEOUT_MS;
    if (mouse_left_ > 0) {
        // An X10 mouse report, "ESC [ M" and three bytes of any value: a
        // button or a position is never a key. Its UTF-8 form, whose bytes
        // cannot be told from the next report's, is turned off with every
        // mouse mode when the terminal is taken.
        if (--mouse_left_ == 0) reset();
        return 0;
    }
    if (length_ == 1) {
        if (byte == '[' || byte == 'O') {
            sequence_[length_++] = byte;
            return 0;
        }
        // Escape and a letter or a digit, together: what a terminal sends
        // for Alt and that key. ("ESC O", Alt with a capital O, is settled
        // below, once it proves no sequence.)
        if (unsigned char alt = alt_scan(byte)) {
            reset();
            out[0] = extended(alt);
            return 1;
        }
        // Escape followed by something that starts no sequence: the Escape
        // was a key of its own, and the byte is taken afresh.
        reset();
        out[0] = key{ESC, 0};
        key rest[2];
        int n = feed(byte, now_ms, rest);
        if (n > 0) out[1] = rest[0];
        return 1 + (n > 0 ? 1 : 0);
    }

    bool ss3 = sequence_[1] == 'O';
    bool linux_f = !ss3 && length_ >= 3 && sequence_[2] == '[';
    bool ends = false;
    if (ss3 || (linux_f && length_ == 3)) {
        if (!is_final(byte)) {
            // Not a sequence after all: drop what came and take the byte
            // afresh. "ESC O" alone was Alt with the letter O.
            reset();
            if (!ss3) return feed(byte, now_ms, out);
            out[0] = extended(alt_scan('O'));
            key rest[2];
            int n = feed(byte, now_ms, rest);
            if (n > 0) out[1] = rest[0];
            return 1 + (n > 0 ? 1 : 0);
        }
        ends = true;
    } else if (length_ == 2 && byte == '[') {
        // "ESC [ [": the Linux console's function keys; one final byte follows.
    } else if (length_ == 2 && byte == 'M') {
        sequence_[length_++] = byte;
        mouse_left_ = 3;
        return 0;
    } else if (is_final(byte)) {
        ends = true;
    } else if (!is_parameter(byte) && !is_intermediate(byte)) {
        reset();
        overlong_ = false;
        return feed(byte, now_ms, out);
    }

    if (length_ < MAX_SEQUENCE)
        sequence_[length_++] = byte;
    else
        overlong_ = true;  // keep swallowing, give no key for it
    return ends ? finish(out) : 0;
}

bool key_decoder::expire(int64_t now_ms, key* out) {
    if (length_ == 0 || now_ms < escape_at_) return false;
    bool lone = length_ == 1;
    bool alt_o = length_ == 2 && sequence_[1] == 'O';  // Alt with the letter O
    reset();
    overlong_ = false;
    if (alt_o) {
        *out = extended(alt_scan('O'));
        return true;
    }
    if (!lone) return false;  // a sequence that never ended is dropped
    *out = key{ESC, 0};
    return true;
}

int64_t key_decoder::deadline() const { return length_ > 0 ? escape_at_ : -1; }

}  // namespace platform
