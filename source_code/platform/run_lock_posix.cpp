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

// The record a guardian wrote into the lock file `fd`: "PID START DEVICE",
// the burning tool's process, its start time and the adapter; anything
// else gives no holder. The name comes from a tool's listing: shown only as
// printable ASCII.
struct HolderRecord {
    long pid = 0;
    std::string start;
    std::string device;
};

HolderRecord read_record(int fd) {
    char record[HOLDER_RECORD_BYTES + 1] = {};
    const ssize_t got = ::pread(fd, record, HOLDER_RECORD_BYTES, 0);
    if (got <= 0) {
        return {};
    }
    char* end = nullptr;
    const long pid = std::strtol(record, &end, 10);
    if (pid <= 0 || end == record || *end != ' ') {
        return {};
    }
    const char* start = end + 1;
    const char* start_end = start;
    while (*start_end >= '0' && *start_end <= '9') {
        ++start_end;
    }
    if (start_end == start || *start_end != ' ') {
        return {};
    }
    HolderRecord holder;
    holder.pid = pid;
    holder.start.assign(start, start_end);
    for (const char* c = start_end + 1; *c != '\0' && *c != '\n'; ++c) {
        holder.device += (*c >= 0x20 && *c < 0x7f) ? *c : '?';
    }
    return holder;
}

void name_holder(const HolderRecord& holder, RunLockResult& result) {
    result.holder_pid = holder.pid;
    result.holder_device = holder.device;
}

}  // namespace

std::string process_start_time(long pid) {
    // "pid (name) state ppid ...": the name may hold anything but ends at
    // the last ')'; the start time is the 22nd field, the 20th after it.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    char stat[1024];
    const ssize_t got = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (got <= 0) {
        return {};
    }
    const std::string text(stat, static_cast<std::size_t>(got));
    std::size_t at = text.rfind(')');
    if (at == std::string::npos || at + 2 >= text.size() || text[at + 2] == 'Z' || text[at + 2] == 'X') {
        return {};
    }
    for (int field = 2; field < 22 && at != std::string::npos; ++field) {
        at = text.find(' ', at + 1);
    }
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t end = text.find_first_not_of("0123456789", at + 1);
    return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

void name_run_lock_holder(int lock, long pid, const std::string& device) {
    // Only the holder of the lock writes here, and what it wrote goes before
    // it lets go: the file says nothing stale but after a SIGKILL, and the
    // next run to take the lock finds that stale by the process's start.
    if (::ftruncate(lock, 0) != 0 || pid == 0) {
        return;
    }
    const std::string start = process_start_time(pid);
    const std::string record = std::to_string(pid) + " " + (start.empty() ? "0" : start) + " " + device + "\n";
    (void)!::pwrite(lock, record.data(), record.size(), 0);
}

BurningTool burning_tool(int lock) {
    const HolderRecord holder = read_record(lock);
    return {holder.pid, holder.start};
}

RunLockResult take_run_lock(const std::string& lock_path) {
    // A link, a directory or a device at the lock's path was put there: the
    // lock would not keep two runs apart through it, so nothing is done. The
    // look comes before the open so that a device is never opened; the open
    // refuses a link (O_NOFOLLOW) and would not wait on a FIFO (O_NONBLOCK)
    // should one be put there in between, and fstat sees what was opened.
    struct stat found {};
    if (::lstat(lock_path.c_str(), &found) == 0 && (!S_ISREG(found.st_mode) || found.st_nlink > 1)) {
        return {RunLock::NotRegularFile, ""};
    }
    // Close-on-exec: the tools started later do not get it, only the burns
    // (see the process layer).
    // The run's account's alone: flock works on a descriptor open for
    // reading only, so whoever may read the file may hold every run off.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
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
    // A file of more than one name is another file too, which the lock
    // would empty.
    if (!S_ISREG(opened.st_mode) || opened.st_nlink > 1) {
        ::close(fd);
        return {RunLock::NotRegularFile, ""};
    }
    // One found open to others is made the run's alone before it is locked
    // (an flock another account already holds then keeps this run out once
    // more; none can be taken after).
    if ((opened.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        const int error = errno;
        ::close(fd);
        return {RunLock::Unavailable, std::strerror(error)};
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        const int error = errno;
        if (error == EWOULDBLOCK) {
            RunLockResult held{RunLock::HeldByAnother, ""};
            name_holder(read_record(fd), held);
            ::close(fd);
            return held;
        }
        ::close(fd);
        return {RunLock::Unavailable, std::strerror(error)};
    }
    // The lock is free, but a burn may go on whose every corvan process was
    // killed: its record names the flash tool, which holds the lock for as
    // long as it lives with the start time recorded. A record of a process
    // that has ended, or whose id another process has now, is stale.
    const HolderRecord holder = read_record(fd);
    if (holder.pid > 0 && holder.start != "0" && process_start_time(holder.pid) == holder.start) {
        RunLockResult held{RunLock::HeldByAnother, ""};
        name_holder(holder, held);
        ::close(fd);
        return held;
    }
    name_run_lock_holder(fd, 0, "");
    // The locked descriptor, for the burns' guardians to keep; it stays open
    // until the process ends.
    return {RunLock::Taken, "", BurnGuard(fd)};
}

}  // namespace platform
