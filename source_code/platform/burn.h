#pragma once
// A burn: the flash tool run to its end, whatever happens to corvan. The two
// implementations are burn_posix.cpp and burn_win32.cpp.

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

// Runs a burn and waits for it without a time limit: a burn cut short can
// leave an adapter without firmware. Nothing corvan's end brings about ends
// the burn, and the run lock (run_lock.h) is held for as long as the burn
// runs, also when corvan has ended first: the burn is given `guard`, and a
// burn that cannot be given it is not started. `device` names the adapter
// burnt, for whoever finds the lock held meanwhile.
//
// - POSIX: a guardian, a child of corvan's in a session of its own that
//   ignores every signal that ends corvan, holds the run lock (it keeps the
//   locked descriptor: an flock belongs to the open file, which corvan and
//   the guardian share), names itself and `device` in the lock file, starts
//   the flash tool without the lock's descriptor, waits for it, tells corvan
//   its status and only then lets the lock go. The tool runs in the
//   guardian's session, which has no controlling terminal: a terminal's
//   job control (SIGTTIN, SIGTTOU, its keys, its hangup) never reaches it;
//   should it be stopped anyway, the guardian continues it and corvan logs
//   it. Nothing the tool starts or closes keeps or drops the lock.
// - Windows: the tool runs in a new process group with a console of its own
//   that no one sees (CREATE_NO_WINDOW; in session 0 none at all,
//   DETACHED_PROCESS), so no console event of corvan's console (Ctrl-C,
//   Ctrl-Break, closing the window) reaches it. It inherits its standard
//   handles (its input the null device) and nothing else of corvan's. It is
//   made suspended and runs only once it holds a handle to the run lock's
//   burn event: a corvan ended at any point of the start leaves either a
//   tool that never ran and holds nothing, or one that holds the lock.
//   When corvan runs inside a job object that allows it, the burn breaks
//   away from the job (CREATE_BREAKAWAY_FROM_JOB), so that ending the job
//   (a caller's timeout, a cancelled task) does not end the burn; when the
//   job forbids it, the burn runs inside the caller's job.
//
// corvan waits for the burn through the interrupts it catches meanwhile
// (an InterruptShield, interrupts.h), and tells of them in the result.
// Output is read until the tool has ended; what a process it left behind
// writes after that is not waited for.
//
// The tool writes its output and error output into the file `output_file`
// (burn_output_path), made for the burn and private to corvan's account,
// never into a pipe that could lose its reader: corvan follows the file
// (to the console as it comes, or into the kept output), and removes it
// once `notices.ended` has returned. A burn whose corvan was ended first
// writes on to the end of it, which the next run finds
// (set_aside_orphaned_burn_outputs).
BurnResult run_burn(const CommandWords& words, BurnOutput output, const BurnGuard& guard = BurnGuard(),
                    const BurnNotices& notices = {}, const std::string& device = {},
                    const std::string& output_file = {});

// A file for the output of a burn of this process, a new name at each call:
// beside the log, "<log_path>.burning-<process id>-<count>"; in the
// temporary folder when `log_path` is empty.
std::string burn_output_path(const std::string& log_path);

// Burn outputs a burn left behind whose run was ended before it: the files
// "<log_path>.burning-N-M" there are while this run holds the run lock.
// Each is renamed "<log_path>.burn-output-N-M"; returns the names they now
// have.
std::vector<std::string> set_aside_orphaned_burn_outputs(const std::string& log_path);

}  // namespace platform
