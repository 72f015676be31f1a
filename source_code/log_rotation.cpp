#include "log_rotation.h"

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace {

std::string numbered(const std::string& log_path, int n) {
    return n == 0 ? log_path : log_path + "." + std::to_string(n);
}

}  // namespace

std::optional<std::string> keep_earlier_logs(const std::string& log_path) {
    // Without a log of the last run there is nothing to keep; shifting the
    // older ones anyway would drop the oldest for nothing, run after run,
    // while a directory or a link blocks the log's own name.
    if (!platform::is_plain_file(log_path)) {
        return std::nullopt;
    }
    // Looked at before anything moves: a shift that met the directory half
    // way would already have dropped the oldest log for a log that then
    // stays where it is.
    for (int n = KEPT_LOGS - 1; n >= 0; --n) {
        if (platform::is_plain_file(numbered(log_path, n)) && platform::is_directory(numbered(log_path, n + 1))) {
            return std::string(std::strerror(EISDIR));
        }
    }
    for (int n = KEPT_LOGS - 1; n >= 0; --n) {
        const std::string from = numbered(log_path, n);
        // A rename replaces a link at `to` itself, never what it points to.
        if (platform::is_plain_file(from) && !platform::replace_file(from, numbered(log_path, n + 1))) {
            return std::string(std::strerror(errno));
        }
    }
    return std::nullopt;
}
