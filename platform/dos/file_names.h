// Names of the DOS host's files.
#pragma once

#include <cstddef>

namespace platform::dos {

// The name a new file is written under before it takes the old one's place,
// in the same directory; a DOS 8.3 name.
constexpr const char* TEMPORARY_FILE_NAME = "GARVISTO.$$$";

// The temporary file's path beside the file at target: target's directory
// (all up to its last '\', '/' or ':') and TEMPORARY_FILE_NAME. Gives false
// when it would not fit size bytes.
bool temporary_path_for(const char* target, char* path, std::size_t size);

}  // namespace platform::dos
