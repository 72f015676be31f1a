#pragma once
// A burn: the flash tool run to its end, whatever happens to corvan.
//
// The life of a burn, told here once (the other headers point here):
// 1. Its output file is made new, private to corvan's account: beside the
//    log, else in the temporary folder (burn_output_path). The tool writes
//    there, never into a pipe, which could lose its reader.
// 2. The tool starts out of reach of whatever ends corvan (a terminal's or
//    a console's keys and hangup, corvan's own end, a caller's job that
//    lets it break away) and holds the run lock's guard (run_lock.h) for as
//    long as it runs; a burn that cannot be given the guard is not started.
//    The lock records the burning tool itself (POSIX: its PID, start time
//    and adapter in the lock file; Windows: the tool holds the lock's burn
//    event, handed on while it is still suspended), so the lock stays with
//    the burn whatever process of corvan's dies.
// 3. corvan waits for it without a time limit, interrupts only noted
//    (interrupts.h: InterruptShield), and follows the output file to the
//    console or into the kept output.
// 4. Once the tool has ended, the caller is told (BurnNotices::ended),
//    still shielded, so that what it logs is in the log before an
//    interrupt can end corvan; then the file is removed.
// 5. A burn whose corvan was ended first writes on to its end and keeps the
//    lock till then; the next run to take the lock sets its output aside
//    and names it in the log (set_aside_orphaned_burn_outputs).
// How each system does it: burn_posix.cpp (a guardian in a session of its
// own holds the lock and waits for the tool) and burn_win32.cpp (a process
// group and console of its own, made suspended and resumed once it holds
// the lock's burn event).

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/burn_guard.h"
#include "platform/command.h"

namespace platform {

// Where a burn's output and error output (merged, in the order written) go.
enum class BurnOutput {
    // Shown on corvan's standard output as it comes. The tool reads corvan's
    // standard input (Windows: the null device, as for Kept).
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
    // Not started for another reason (Windows): the step that failed and
    // why, as the system words it, e.g. "the flash tool could not be
    // started (CreateProcess: ...)". Empty otherwise.
    std::string not_started;
    // (POSIX) The guardian ended without a word of the burn's end (it was
    // killed): corvan waited for the flash tool itself, whose status is not
    // known (status stays START_FAILED).
    bool guardian_lost = false;
};

// How far the start of a burn has come (Windows: the flash tool is made
// suspended and runs only once it holds the guard).
enum class BurnStart {
    Made,     // the process exists, suspended: it has run nothing, holds nothing
    Guarded,  // it holds the run lock's guard, still suspended
    Running,  // resumed
};

// What a burn tells its caller while it runs, each at most once unless
// said otherwise.
struct BurnNotices {
    // An event came that lets Windows end corvan before the burn ends
    // (InterruptShield's last words): called at once, on the handler's
    // thread, with the event's name and whether Windows ends the burn too
    // (interrupts.h: LastWords). Windows only.
    std::function<void(const char* event, bool burn_ends_too)> last_words;
    // corvan's job forbids the burn to leave it: the burn runs inside the
    // caller's job. Called before the burn runs. Windows only.
    std::function<void()> stays_in_callers_job;
    // Each step of the burn's start, with the flash tool's process id
    // (Guarded only when there is a guard). Windows only.
    std::function<void(BurnStart step, unsigned long process_id)> start_step;
    // The burn was stopped (POSIX: by the signal named) and was continued
    // at once; called each time. POSIX only.
    std::function<void(const char* signal)> stopped;
    // The burn has ended (or was not started): called once with what it
    // came to, before run_burn returns and while interrupts are still only
    // noted, so that what the caller logs of the burn is in the log before
    // an interrupt can end corvan.
    std::function<void(const BurnResult& result)> ended;
};

// Runs a burn of adapter `device` with `words` and waits for its end (the
// life of a burn, above): given `guard`, its output into `output_file`
// (burn_output_path of the log; empty: the temporary folder) and on as
// `output` says, `notices` told as it goes. `device` names the adapter in
// the run lock for whoever finds it held meanwhile. Returns what it came to.
BurnResult run_burn(const CommandWords& words, BurnOutput output, const BurnGuard& guard = BurnGuard(),
                    const BurnNotices& notices = {}, const std::string& device = {},
                    const std::string& output_file = {});

// A file for the output of a burn of this process, a new name at each call:
// beside the log, "<log_path>.burning-<process id>-<count>"; in the
// temporary folder when `log_path` is empty.
std::string burn_output_path(const std::string& log_path);

// Burn outputs a burn left behind whose run was ended before it: the files
// "<log_path>.burning-N-M" there are while this run holds the run lock.
// Each is renamed "<log_path>.burn-output-N-M" unless a file has that name
// already (then it keeps its own: no output replaces another); returns the
// names they now have.
std::vector<std::string> set_aside_orphaned_burn_outputs(const std::string& log_path);

}  // namespace platform
