#include "platform/files.h"

#include <cstdio>

#include <unistd.h>

namespace platform {

bool replace_file(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

unsigned long current_process_id() {
    return static_cast<unsigned long>(::getpid());
}

}  // namespace platform
