#include "platform/files.h"

#include <windows.h>

namespace platform {

// std::rename refuses an existing target on Windows; MoveFileEx replaces it.
bool replace_file(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool is_plain_file(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

unsigned long current_process_id() {
    return static_cast<unsigned long>(GetCurrentProcessId());
}

}  // namespace platform
