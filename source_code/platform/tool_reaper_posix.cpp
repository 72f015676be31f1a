#include "platform/tool_reaper_posix.h"

#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/interrupts.h"

namespace platform {

namespace {

// Where close_range is missing (Linux before 5.9), the descriptors below
// this are closed one by one; corvan holds only a handful.
constexpr int DESCRIPTORS_CLOSED_BY_HAND = 1024;

// The watcher, in the forked child: only calls a signal handler may make,
// so a fork of a process with threads would do no harm either.
[[noreturn]] void watch(int pipe_end) {
    // What ends corvan does not end the watcher: it outlives corvan on
    // purpose, and corvan's own handlers are not its business.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const HandledInterrupt& entry : HANDLED_INTERRUPTS) {
        ::sigaction(entry.signal, &ignore, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of corvan's stays open here: not the lock or the log, and no
    // end of another pipe, whose reader would then wait for this process.
    if (pipe_end != STDIN_FILENO && ::dup2(pipe_end, STDIN_FILENO) < 0) {
        ::kill(0, SIGKILL);
    }
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 1u, ~0u, 0u) != 0)
#endif
    {
        for (int fd = 1; fd < DESCRIPTORS_CLOSED_BY_HAND; ++fd) {
            ::close(fd);
        }
    }
    char byte = 0;
    ssize_t got = 0;
    do {
        got = ::read(STDIN_FILENO, &byte, 1);
    } while (got > 0 || (got < 0 && errno == EINTR));
    // The group is this process's own: it cannot name anyone else's.
    ::kill(0, SIGKILL);
    ::_exit(0);
}

}  // namespace

ToolReaper::~ToolReaper() { release(); }

ToolReaper::ToolReaper(ToolReaper&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), hold_(std::move(other.hold_)) {}

ToolReaper& ToolReaper::operator=(ToolReaper&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        hold_ = std::move(other.hold_);
    }
    return *this;
}

ToolReaper ToolReaper::start() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return {};
    }
    FileDescriptor watched(ends[0]);
    FileDescriptor hold(ends[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return {};
    }
    if (pid == 0) {
        // Never in corvan's group: the watcher's stop names its own group.
        if (::setpgid(0, 0) != 0) {
            ::_exit(1);
        }
        watch(watched.get());
    }
    ToolReaper reaper;
    reaper.pid_ = pid;
    reaper.hold_ = std::move(hold);
    // Also here, so that the group exists before the tool is put in it.
    if (::setpgid(pid, pid) != 0) {
        reaper.release();
    }
    return reaper;
}

void ToolReaper::release() {
    if (pid_ < 0) {
        return;
    }
    hold_.reset();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace platform
