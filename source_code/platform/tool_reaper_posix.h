#pragma once
// The watcher that ends a limited tool, and everything it started, with
// corvan however corvan ends, SIGKILL included: a process of its own that
// leads the process group the tool is started in, holds the read end of a
// pipe whose write end only corvan holds, and stops the whole group once
// that pipe closes, when corvan lets go or is gone. (PR_SET_PDEATHSIG would
// reach the tool alone, not what it started.) POSIX only: on Windows the
// tool's job is made "kill on job close", which "causes all processes in
// the job to be terminated when the last handle to the job is closed"
// (Microsoft's The Old New Thing, "Destroying all child processes (and
// grandchildren) when the parent exits"), and corvan holds the only one.

#include <sys/types.h>

#include "platform/file_descriptor_posix.h"

namespace platform {

class ToolReaper {
public:
    // No watcher: group() is -1.
    ToolReaper() = default;
    // Lets go (release()).
    ~ToolReaper();
    ToolReaper(ToolReaper&& other) noexcept;
    ToolReaper& operator=(ToolReaper&& other) noexcept;
    ToolReaper(const ToolReaper&) = delete;
    ToolReaper& operator=(const ToolReaper&) = delete;

    // Forks the watcher, which leads a new process group, before the tool
    // is started in it. Without a process to spare, no watcher: the tool
    // then leads a group of its own, as it would without one.
    static ToolReaper start();

    // The group a tool joins, led by the watcher; -1 without one.
    pid_t group() const { return pid_; }

    // Lets go of the watcher, which then stops its group (whatever is left
    // in it, and itself), and reaps it. Call it once the tool has ended and
    // before the tool is reaped, so that the group cannot have been given
    // to anyone else. Calling it again does nothing.
    void release();

private:
    pid_t pid_ = -1;
    // The write end of the watcher's pipe, close-on-exec: no tool inherits
    // it, and the watcher sees the pipe close when this process ends.
    FileDescriptor hold_;
};

}  // namespace platform
