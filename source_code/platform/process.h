#pragma once
// Running the vendor tools. The only interface that knows processes; the two
// implementations are process_posix.cpp and process_win32.cpp.
//
// A command is an argument vector, never a text for a shell: words[0] is the
// program, found by name (PATH on POSIX, the Windows search order on
// Windows), and no shell ever sees a word. Callers pass only checked words
// (see inventory/device_name.h), so no quoting is ever needed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/run_lock.h"

namespace platform {

using CommandWords = std::vector<std::string>;

// Status of a program that could not be started.
inline constexpr int START_FAILED = -1;

// A time limit of zero (or less) is none: the tool may run as long as it
// likes, as burns always do.
inline constexpr std::chrono::milliseconds NO_TIME_LIMIT{0};

// How long a limited tool may go on once its output has ended (or its reader
// has closed it) before it is stopped, the limit permitting.
inline constexpr std::chrono::seconds LINGER_AFTER_OUTPUT{5};

// What OutputPipe::close() returns for a tool stopped at its time limit, the
// same on every platform (128 plus SIGKILL, as a killed POSIX tool reports).
inline constexpr int STOPPED_STATUS = 128 + 9;

enum class ErrorOutput {
    Separate,          // the child's standard error stays the caller's
    MergedIntoOutput,  // the child's standard error goes where its output goes
};

// Where bytes of a tool's output come from; lets the line reader be tested
// without a process.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to `capacity` bytes into `buffer`. Returns the number read,
    // 0 at the end of the output.
    virtual std::size_t read_some(char* buffer, std::size_t capacity) = 0;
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
// later. While it runs, the tool is recorded for interrupt_cleanup.h.
class OutputPipe final : public ByteSource {
public:
    // Starts the tool. Returns nullptr when it cannot be started (not found,
    // not executable, no pipe or process available). With a limit above
    // zero the tool runs in a process group (POSIX) or job object (Windows)
    // of its own, so that stopping it reaches what it started; without one
    // it stays in corvan's process group and no job. Limits beyond ten years
    // count as ten years. On POSIX every tool starts with SIGPIPE, SIGINT and
    // SIGTERM at their default actions, whatever the caller did with them.
    static std::unique_ptr<OutputPipe> open(const CommandWords& words, ErrorOutput errors,
                                            std::chrono::milliseconds limit = NO_TIME_LIMIT);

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

    struct Impl;

private:
    explicit OutputPipe(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Where a burn's output and error output (merged, in the order written) go.
enum class BurnOutput {
    // Shown on corvan's standard output as it comes. The tool reads corvan's
    // standard input.
    Console,
    // Kept for the caller (BurnResult::output), never shown. The tool's
    // standard input is the null device.
    Kept,
};

// How much of a kept burn output is kept: its last this many bytes.
inline constexpr std::size_t BURN_OUTPUT_KEPT_BYTES = 16 * 1024;

struct BurnResult {
    // The exit status: START_FAILED when the tool could not be started; a
    // tool ended by a signal gives 128 plus the signal number, a Windows
    // tool ended by an exception its code as a negative int.
    int status = START_FAILED;
    // BurnOutput::Kept: the last BURN_OUTPUT_KEPT_BYTES bytes the tool and
    // whatever it started wrote until it ended, as written (line ends
    // included). Empty for BurnOutput::Console.
    std::string output;
};

// Runs a burn and waits for it without a time limit: a burn cut short can
// leave an adapter without firmware. Nothing corvan's end brings about ends
// the burn, and the run lock (run_lock.h) is held for as long as the burn
// runs, also when corvan has ended first:
//
// - POSIX: the tool runs in a process group of its own, so an interrupt or
//   a hangup meant for corvan's group does not reach it, and it inherits the
//   locked descriptor of the run lock.
// - Windows: the tool runs in a new process group with a console of its own
//   that no one sees (CREATE_NO_WINDOW), so no console event of corvan's
//   console (Ctrl-C, Ctrl-Break, closing the window) reaches it; its output
//   comes through a pipe. It holds a handle to the run lock's burn event.
//   When corvan runs inside a job object that allows it, the burn breaks
//   away from the job (CREATE_BREAKAWAY_FROM_JOB), so that ending the job
//   (a caller's timeout, a cancelled task) does not end the burn; when the
//   job forbids it, `stays_in_callers_job` is called once before the tool
//   starts, and the burn runs inside the caller's job.
//
// With an InterruptShield alive corvan itself waits for the burn through the
// interrupts it catches. Output is read until the tool has ended; what a
// process it left behind writes after that is not waited for.
// `burn_guard` is the run lock's RunLockResult::burn_guard (NO_BURN_GUARD
// when the run holds no lock).
BurnResult run_burn(const CommandWords& words, BurnOutput output, std::intptr_t burn_guard = NO_BURN_GUARD,
                    const std::function<void()>& stays_in_callers_job = {});

// While one lives, the interrupts that would end corvan are caught and only
// noted, so a burn runs to its end with corvan waiting for it. POSIX:
// SIGINT, SIGTERM, SIGHUP (a closed terminal or ssh session) and SIGQUIT.
// Windows: the console control events Ctrl-C, Ctrl-Break, close, logoff and
// shutdown. Destroying it puts back what was there before (by default: the
// interrupt ends corvan); an interrupt that came meanwhile is not delivered
// again, the caller asks interrupted() and decides. One at a time: shields
// do not nest.
//
// Close, logoff and shutdown are the exception Windows makes: after the
// handler has noted one, Windows may end the process after its own grace
// period (a few seconds for the close) however the handler answers. The
// handler then calls `last_words` at once, on the handler's own thread, with
// the event's name ("Console closed", "Logoff", "Shutdown"), so that the log
// can say what happened, and holds the event back for as long as Windows
// allows instead of returning. The burn goes on without corvan either way.
class InterruptShield {
public:
    explicit InterruptShield(std::function<void(const char* event)> last_words = {});
    ~InterruptShield();
    InterruptShield(const InterruptShield&) = delete;
    InterruptShield& operator=(const InterruptShield&) = delete;

    // True when an interrupt came while this shield lived.
    bool interrupted() const;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// The closing pause of an interactive run.
void pause_milliseconds(int milliseconds);

}  // namespace platform
