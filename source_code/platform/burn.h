#pragma once
// A burn: the flash tool run to its end, whatever happens to corvan. The two
// implementations are burn_posix.cpp and burn_win32.cpp.

#include <cstddef>
#include <functional>
#include <string>

#include "platform/burn_guard.h"
#include "platform/command.h"

namespace platform {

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

// What a burn came to.
struct BurnResult {
    // The exit status: START_FAILED when the tool could not be started; a
    // tool ended by a signal gives 128 plus the signal number, a Windows
    // tool ended by an exception its code as a negative int.
    int status = START_FAILED;
    // An interrupt came during the burn (which it did not cut short).
    bool interrupted = false;
    // BurnOutput::Kept: the last BURN_OUTPUT_KEPT_BYTES bytes the tool and
    // whatever it started wrote until it ended, as written (line ends
    // included). Empty for BurnOutput::Console.
    std::string output;
    // Not started because the run lock's guard could not be handed on to
    // it: why, as the system words it. Empty otherwise.
    std::string guard_not_handed_on;
};

// What a burn tells its caller while it runs, each at most once. Windows
// only; nothing calls them on POSIX.
struct BurnNotices {
    // An event came that lets Windows end corvan before the burn ends
    // (InterruptShield's last words): called at once, on the handler's
    // thread, with the event's name and whether Windows ends the burn too
    // (interrupts.h: LastWords).
    std::function<void(const char* event, bool burn_ends_too)> last_words;
    // corvan's job forbids the burn to leave it: called before the burn
    // starts, which then runs inside the caller's job.
    std::function<void()> stays_in_callers_job;
};

// Runs a burn and waits for it without a time limit: a burn cut short can
// leave an adapter without firmware. Nothing corvan's end brings about ends
// the burn, and the run lock (run_lock.h) is held for as long as the burn
// runs, also when corvan has ended first: the burn is given `guard`, and a
// burn that cannot be given it is not started.
//
// - POSIX: the tool runs in a process group of its own, so an interrupt or
//   a hangup meant for corvan's group does not reach it, and it inherits the
//   locked descriptor of the run lock.
// - Windows: the tool runs in a new process group with a console of its own
//   that no one sees (CREATE_NO_WINDOW; in session 0 none at all,
//   DETACHED_PROCESS), so no console event of corvan's console (Ctrl-C,
//   Ctrl-Break, closing the window) reaches it; its output
//   comes through a pipe. It holds a handle to the run lock's burn event.
//   When corvan runs inside a job object that allows it, the burn breaks
//   away from the job (CREATE_BREAKAWAY_FROM_JOB), so that ending the job
//   (a caller's timeout, a cancelled task) does not end the burn; when the
//   job forbids it, the burn runs inside the caller's job.
//
// corvan waits for the burn through the interrupts it catches meanwhile
// (an InterruptShield, interrupts.h), and tells of them in the result.
// Output is read until the tool has ended; what a process it left behind
// writes after that is not waited for.
BurnResult run_burn(const CommandWords& words, BurnOutput output, const BurnGuard& guard = BurnGuard(),
                    const BurnNotices& notices = {});

}  // namespace platform
