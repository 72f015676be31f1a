#include "platform/run_lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The longest holder record read back; a device name is far shorter.
constexpr std::size_t HOLDER_RECORD_BYTES = 256;

// Reads the holder a guardian named in the lock file `fd` into `result`;
// anything but "PID DEVICE" leaves it unknown. The name comes from a tool's
// listing: shown only as printable ASCII.
void read_holder(int fd, RunLockResult& result) {
    char record[HOLDER_RECORD_BYTES + 1] = {};
    const ssize_t got = ::pread(fd, record, HOLDER_RECORD_BYTES, 0);
    if (got <= 0) {
        return;
    }
    char* end = nullptr;
    const long pid = std::strtol(record, &end, 10);
    if (pid <= 0 || end == record || *end != ' ') {
        return;
    }
    std::string device;
    for (const char* c = end + 1; *c != '\0' && *c != '\n'; ++c) {
        device += (*c >= 0x20 && *c < 0x7f) ? *c : '?';
    }
    result.holder_pid = pid;
    result.holder_device = device;
}

}  // namespace

void name_run_lock_holder(int lock, long pid, const std::string& device) {
    // Only the holder of the lock writes here, and what it wrote goes before
    // it lets go: the file says nothing stale but after a SIGKILL, and the
    // next run to take the lock empties that.
    if (::ftruncate(lock, 0) != 0 || pid == 0) {
        return;
    }
    const std::string record = std::to_string(pid) + " " + device + "\n";
    (void)!::pwrite(lock, record.data(), record.size(), 0);
}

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
        if (error == EWOULDBLOCK) {
            RunLockResult held{RunLock::HeldByAnother, ""};
            read_holder(fd, held);
            ::close(fd);
            return held;
        }
        ::close(fd);
        return {RunLock::Unavailable, std::strerror(error)};
    }
    // What a guardian killed with its burn named is stale now.
    name_run_lock_holder(fd, 0, "");
    // The locked descriptor, for the burns' guardians to keep; it stays open
    // until the process ends.
    return {RunLock::Taken, "", BurnGuard(fd)};
}

}  // namespace platform
