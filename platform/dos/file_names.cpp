/*
 * Cuts the target after its last separator and appends the fixed name, measuring both before the
 * first byte is written.
 */
#include "platform/dos/file_names.h"

namespace platform::dos {

bool temporary_path_for(const char* target, char* path, std::size_t size) {
    std::size_t directory = 0;
    for (std::size_t i = 0; target[i] != '\0'; ++i)
        if (target[i] == '\\' || target[i] == '/' || target[i] == ':') directory = i + 1;
    std::size_t name = 0;
    while (TEMPORARY_FILE_NAME[name] != '\0') ++name;
    // One more for the closing zero: "C:\A.TXT" needs 3 + 12 + 1 = 16 bytes.
    if (directory + name + 1 > size) return false;
    for (std::size_t i = 0; i < directory; ++i) path[i] = target[i];
    for (std::size_t i = 0; i <= name; ++i) path[directory + i] = TEMPORARY_FILE_NAME[i];
    return true;
}

}  // namespace platform::dos
