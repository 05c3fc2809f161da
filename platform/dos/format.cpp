/*
 * Walks the format once, sending plain bytes straight to the sink and handing each conversion's
 * argument to a helper that pads on the left up to the width. Arguments are taken in the order of
 * the conversions, so the list must match the format in number and type. The context is passed on
 * untouched.
 */
#include "platform/dos/format.h"

namespace platform::dos {

namespace {

void put_number(int value, int width, bool zero_pad, byte_sink put, void* context) {
    // Digits are stored lowest first and sent in reverse.
    char digits[12];
    int count = 0;
    // Worked in unsigned, so that the most negative int has its digits too.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    int length = count + (value < 0 ? 1 : 0);
    // Spaces go before the sign, zeros after it: -5 in width 4 gives "  -5" or "-005".
    if (!zero_pad)
        for (; length < width; ++length) put(' ', context);
    if (value < 0) put('-', context);
    if (zero_pad)
        for (; length < width; ++length) put('0', context);
    while (count > 0) put(static_cast<unsigned char>(digits[--count]), context);
}

void put_text(const char* text, int width, byte_sink put, void* context) {
    if (text == nullptr) text = "(null)";
    int length = 0;
    while (text[length] != '\0') ++length;
    for (; length < width; ++length) put(' ', context);
    for (; *text != '\0'; ++text) put(static_cast<unsigned char>(*text), context);
}

}  // namespace

void format_bytes(const char* format, va_list args, byte_sink put, void* context) {
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            put(static_cast<unsigned char>(*p), context);
            continue;
        }
        const char* start = p++;
        bool zero_pad = false;
        int width = 0;
        if (*p == '0') {
            zero_pad = true;
            ++p;
        }
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        if (*p == 'd') {
            put_number(va_arg(args, int), width, zero_pad, put, context);
        } else if (*p == 's') {
            // The width is a minimum: longer text is never cut.
            put_text(va_arg(args, const char*), width, put, context);
        } else if (*p == '%' && p == start + 1) {
            put('%', context);
        } else {
            // Not a conversion of ours: shown as it stands.
            for (const char* q = start; q <= p && *q != '\0'; ++q) put(static_cast<unsigned char>(*q), context);
            // The format ended inside a conversion; the loop's next step would pass its closing
            // zero.
            if (*p == '\0') return;
        }
    }
}

}  // namespace platform::dos
