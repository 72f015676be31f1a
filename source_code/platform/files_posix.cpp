#include "platform/files.h"

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::FILE* open_file(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

bool remove_file(const std::string& path) {
    return std::remove(path.c_str()) == 0;
}

bool replace_file(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool is_plain_file(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

unsigned long current_process_id() {
    return static_cast<unsigned long>(::getpid());
}

}  // namespace platform
