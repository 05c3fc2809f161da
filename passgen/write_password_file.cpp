#include "write_password_file.h"

#include "common/password_file.h"
#include "common/text_file.h"

int write_password_file(const char* path, const char* password) {
    text_file* file = open_text_file_for_writing(path);
    if (file == nullptr) return PASSWORD_FILE_NOT_OPENED;
    bool failed = false;
    for (const char* p = password; *p != '\0' && !failed; ++p)
        failed = write_text_byte(file, substitute_byte(static_cast<unsigned char>(*p))) != 0;
    // Closed in any case, so that a failed write leaves no temporary file;
    // and a failed write is never reported as a success.
    int closed = close_text_file(file);
    return failed ? -1 : closed;
}
