#include "platform/run_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

RunLock take_run_lock(const std::string& lock_path) {
    // The descriptor stays open, and with it the lock, until the process
    // ends; tools started later do not inherit it.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return RunLock::Unavailable;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        const bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return busy ? RunLock::HeldByAnother : RunLock::Unavailable;
    }
    return RunLock::Taken;
}

}  // namespace platform
