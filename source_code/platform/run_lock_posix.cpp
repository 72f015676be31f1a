#include "platform/run_lock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

RunLockResult take_run_lock(const std::string& lock_path) {
    // A link, a directory or a device at the lock's path was put there: the
    // lock would not keep two runs apart through it, so nothing is done. The
    // look comes before the open so that a device is never opened; the open
    // refuses a link (O_NOFOLLOW) and would not wait on a FIFO (O_NONBLOCK)
    // should one be put there in between, and fstat sees what was opened.
    struct stat found {};
    if (::lstat(lock_path.c_str(), &found) == 0 && !S_ISREG(found.st_mode)) {
        return {RunLock::NotRegularFile, ""};
    }
    // Close-on-exec: the tools started later do not get it, only the burns
    // (see the process layer).
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        if (errno == ELOOP || errno == EISDIR) {
            return {RunLock::NotRegularFile, ""};
        }
        return {RunLock::Unavailable, std::strerror(errno)};
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        const int error = errno;
        ::close(fd);
        return {RunLock::Unavailable, std::strerror(error)};
    }
    if (!S_ISREG(opened.st_mode)) {
        ::close(fd);
        return {RunLock::NotRegularFile, ""};
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return {RunLock::HeldByAnother, ""};
        }
        return {RunLock::Unavailable, std::strerror(error)};
    }
    // The locked descriptor, for the burns to inherit; it stays open until
    // the process ends.
    return {RunLock::Taken, "", BurnGuard(fd)};
}

}  // namespace platform
