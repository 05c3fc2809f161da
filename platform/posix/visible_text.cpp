/*
 * Copies the text byte by byte, turning each control byte into two characters.
 */
#include "platform/posix/visible_text.h"

namespace platform::posix {

std::string visible_text(const char* text) {
    std::string shown;
    for (const char* p = text; *p != '\0'; ++p) {
        // Where char is signed, UTF-8 bytes would be negative and count as below 32.
        unsigned char byte = static_cast<unsigned char>(*p);
        if (byte < 32 || byte == 127) {
            shown += '^';
            // A tab, 9, gives 73, 'I'.
            shown += static_cast<char>(byte == 127 ? '?' : byte + 64);
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

}  // namespace platform::posix
