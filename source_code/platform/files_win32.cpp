#include "platform/files.h"

#include <cstdio>

#include <windows.h>

#include "platform/wide_text_win32.h"

namespace platform {

std::FILE* open_file(const std::string& path, const char* mode) {
    return _wfopen(utf8_to_wide(path).c_str(), utf8_to_wide(mode).c_str());
}

bool remove_file(const std::string& path) {
    return DeleteFileW(utf8_to_wide(path).c_str()) != 0;
}

// std::rename refuses an existing target on Windows; MoveFileEx replaces it.
bool replace_file(const std::string& from, const std::string& to) {
    return MoveFileExW(utf8_to_wide(from).c_str(), utf8_to_wide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool is_plain_file(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(utf8_to_wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

unsigned long current_process_id() {
    return static_cast<unsigned long>(GetCurrentProcessId());
}

}  // namespace platform
