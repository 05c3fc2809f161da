// How a screen byte looks on a terminal.
#pragma once

namespace platform {

// The Unicode character of the code page 437 glyph, as UTF-8. Bytes 0 and 255
// are blank; 1 to 31 and 127 are the PC's pictures, not control characters.
const char* cp437_utf8(unsigned char byte);
// A printable ASCII stand-in: the byte itself from 32 to 126, '+', '=', '|' and '-'
// for the box glyphs, '?' for the rest.
char cp437_ascii(unsigned char byte);

}  // namespace platform
