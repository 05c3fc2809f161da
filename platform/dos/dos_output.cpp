// Standard output and the line of standard input, the generator's console on
// DOS. Output goes to handle 1 at once, each line end as DOS's CR LF; the
// line comes from DOS's own buffered input, echoed and editable, when input is
// the console, and from handle 0 otherwise.
#include <cstdarg>

#include "common/console.h"
#include "platform/dos/dos_host.h"
#include "platform/dos/dos_services.h"
#include "platform/dos/format.h"

namespace platform::dos {

namespace {

struct output_chunk {
    char bytes[128];
    uint16_t used;
};

void write_handle(uint16_t handle, const char* bytes, uint16_t count) {
    if (count == 0) return;
    registers r;
    r.ax = 0x4000;
    r.bx = handle;
    r.cx = count;
    r.dx = near_offset(bytes);
    dos(r);
}

void flush(output_chunk* chunk) {
    write_handle(1, chunk->bytes, chunk->used);
    chunk->used = 0;
}

void put_output(unsigned char byte, void* context) {
    auto* chunk = static_cast<output_chunk*>(context);
    if (chunk->used + 2u > sizeof chunk->bytes) flush(chunk);
    if (byte == '\n') chunk->bytes[chunk->used++] = '\r';
    chunk->bytes[chunk->used++] = static_cast<char>(byte);
}

// The longest line kept from redirected input. A longer one is cut here,
// still far too long for a path, so it is never taken for another.
constexpr int LINE_SIZE = 512;
// DOS's buffered input: the room, then the count it read, then the line and
// its 13.
constexpr int CONSOLE_LINE_ROOM = 255;

char line[LINE_SIZE + 1];
int line_length = 0;
unsigned char console_buffer[2 + CONSOLE_LINE_ROOM];

bool read_console_line() {
    console_buffer[0] = CONSOLE_LINE_ROOM;
    console_buffer[1] = 0;
    registers r;
    r.ax = 0x0A00;
    r.dx = near_offset(console_buffer);
    dos(r);
    line_length = console_buffer[1];
    for (int i = 0; i < line_length; ++i) line[i] = static_cast<char>(console_buffer[2 + i]);
    // DOS echoed the Enter as a return alone: the next line starts below.
    write_handle(1, "\r\n", 2);
    return true;
}

bool read_redirected_line() {
    bool any = false;
    for (;;) {
        char byte = 0;
        registers r;
        r.ax = 0x3F00;
        r.bx = 0;
        r.cx = 1;
        r.dx = near_offset(&byte);
        if (dos(r) || r.ax != 1) break;
        any = true;
        if (byte == '\n') break;
        if (line_length < LINE_SIZE) line[line_length++] = byte;
    }
    if (line_length > 0 && line[line_length - 1] == '\r') --line_length;
    return any;
}

}  // namespace

}  // namespace platform::dos

using namespace platform::dos;

void write_output(const char* format, ...) {
    output_chunk chunk;
    chunk.used = 0;
    va_list args;
    va_start(args, format);
    format_bytes(format, args, put_output, &chunk);
    va_end(args);
    flush(&chunk);
}

void write_output_line(const char* text) { write_output("%s\n", text); }

const char* read_input_line() {
    line_length = 0;
    bool got = input_is_console() ? read_console_line() : read_redirected_line();
    line[line_length] = '\0';
    return got ? line : nullptr;
}

std::size_t input_line_length() { return static_cast<std::size_t>(line_length); }
