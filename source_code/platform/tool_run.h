#pragma once
// A listing or query tool run with its watchdog: its output read through a
// pipe, the tool stopped at its time limit. The two implementations are
// tool_run_posix.cpp and tool_run_win32.cpp.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/byte_source.h"
#include "platform/command.h"
#include "platform/deadline.h"

namespace platform {

// What OutputPipe::close() returns for a tool stopped at its time limit, the
// same on every platform (128 plus SIGKILL, as a killed POSIX tool reports).
inline constexpr int STOPPED_STATUS = 128 + 9;

enum class ErrorOutput {
    Separate,          // the child's standard error stays the caller's
    MergedIntoOutput,  // the child's standard error goes where its output goes
};

// A running tool whose standard output is read through a pipe. Its standard
// input is the null device: what the operator types is corvan's. Destroying
// it closes the pipe and waits for the tool (no longer than its time limit
// allows).
//
// A tool has ended when its output has ended (every process holding the
// pipe, background children included, has closed it) and its process has
// ended. With a time limit, a tool that has not ended when the limit runs out
// (counted from open(), over reading and close() together; looked at before
// every read) is stopped: on POSIX its process group gets SIGKILL, on Windows
// its job object (the tool and every process it started) is terminated.
// Reading then reports the end of the output; what was read before stays the
// caller's. A limited tool whose output has ended, or whose reader called
// close(), is stopped the same way when it has not ended LINGER_AFTER_OUTPUT
// later (deadline.h); so is what a limited tool started when the tool's own
// process has ended and that still holds its output LINGER_AFTER_OUTPUT
// later. Once a limited tool has ended, close() stops whatever it left
// running in its process group or job: nothing it started outlives it. While
// it runs, the tool is recorded for the clean-up on an interrupt
// (interrupts.h); on POSIX a watcher outside corvan (tool_watcher_posix.h)
// also stops its group should corvan end in a way nothing can catch.
class OutputPipe final : public ByteSource {
public:
    // Starts the tool. Returns nullptr when it cannot be started (not found,
    // not executable, no pipe or process available), and then puts why, as
    // the system words it, into `*failure` when given. With a limit above
    // zero the tool runs in a process group (POSIX: led by its watcher) or
    // job object (Windows) of its own, so that stopping it reaches what it
    // started; without one it stays in corvan's process group and no job.
    // Limits beyond ten years count as ten years. On POSIX every tool starts with the signals as
    // HANDLED_INTERRUPTS gives them to a tool, whatever the caller did with
    // them.
    static std::unique_ptr<OutputPipe> open(const CommandWords& words, ErrorOutput errors,
                                            std::chrono::milliseconds limit = NO_TIME_LIMIT,
                                            std::string* failure = nullptr);

    ~OutputPipe() override;
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    std::size_t read_some(char* buffer, std::size_t capacity) override;

    // Closes the pipe (the tool sees a broken pipe if it writes more) and
    // waits for the tool, stopping it when its limit runs out first. Returns
    // its exit status: a tool ended by a signal gives 128 plus the signal
    // number, a Windows tool ended by an exception its code as a negative
    // int (0xC0000005 is -1073741819), a stopped tool STOPPED_STATUS.
    // On Windows it also ends whatever a limited tool left running in its
    // job. Calling it again returns the same; reading after it returns 0.
    int close();

    // True once the tool was stopped, at its time limit or after its output
    // ended (during a read or in close()); false for a tool without a limit.
    // Stays true after close().
    bool timed_out() const;

    // True when it was stopped at the time limit itself, not for lingering
    // after its output.
    bool stopped_at_limit() const;

    // (Windows) Why a tool with a limit is in no job object of its own (the
    // job could not be made, or the tool could not be put in it), as the
    // system words it, naming the call that failed; stopping it then stops
    // the tool alone. Empty when it is in its job, for a tool without a
    // limit, and on POSIX.
    const std::string& outside_its_job() const;

    struct Impl;

private:
    explicit OutputPipe(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
