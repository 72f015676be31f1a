#pragma once
// The watcher of a run's limited tools (POSIX only): one process for the
// whole run, forked at the first limited tool, that starts each such tool
// as its own child on corvan's word and ends the tool's whole tree when
// corvan lets go of the tool or is gone, SIGKILL included.
//
// It is a child subreaper (prctl PR_SET_CHILD_SUBREAPER: "the nearest
// still living ancestor subreaper will receive a SIGCHLD signal and be
// able to wait(2) on the process" when its parent ends, PR_SET_CHILD_SUBREAPER
// in prctl(2)), so what a tool started stays in the watcher's tree after it
// leaves the tool's process group or session, and is ended with the tool:
// nothing a tool started outlives it, whatever group it chose.
// corvan is made a subreaper too, so that a tool whose watcher died comes
// to corvan, which ends it (and a burn whose guardian died, which corvan
// then waits for). On Windows the tool's job object plays this part.
//
// corvan and the watcher speak over one socket pair, a message each way
// per step; the tool's output pipe (and corvan's standard error, for a tool
// whose errors are not merged) is handed over with the start (SCM_RIGHTS),
// so the tool holds nothing else of corvan's. The watcher keeps the tool
// unreaped until corvan lets it go, so the tool's process id and group stay
// its own for every stop corvan aims at them meanwhile.

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/command.h"
#include "platform/deadline.h"

namespace platform {

class ToolWatcher {
public:
    // The run's watcher without a tool, forked at the first call (and one
    // more for each tool that runs beside another); nullptr when there is
    // none to be had (no process or socket to spare), and the caller then
    // starts the tool itself.
    static ToolWatcher* of_this_run();

    struct Started {
        pid_t pid = -1;  // the tool, leading a process group of its own
        // Not started: why, as the system words it.
        std::string failure;
    };

    // Has the watcher start `words`, found on PATH with corvan's
    // environment of the moment, with the null device as standard input,
    // `output` as standard output and, with `errors_into_output`, standard
    // error (else corvan's own), in a new process group of its own, the
    // signals as HANDLED_INTERRUPTS gives them to a tool. Nothing when the
    // watcher cannot take it (it is gone, or already has a tool, or the
    // command and environment are too long for one message): the caller
    // then starts the tool itself.
    std::optional<Started> start(const CommandWords& words, int output, bool errors_into_output);

    // Readable (POLLIN) when the watcher has a word for corvan.
    int descriptor() const;

    // Takes in the watcher's words: true once the tool's own process has
    // ended (or the watcher is gone), waiting for that until `deadline`, or
    // not at all without one (nullopt waits for ever when `forever`).
    bool tool_ended(std::optional<Clock::time_point> deadline, bool forever = false);

    // Has the watcher end whatever is left of the tool's tree (its group
    // and everything that left it), reaps the tool and returns its exit
    // status as decode() gives it. A tool whose watcher is gone is ended
    // and reaped by corvan.
    int release();

    ToolWatcher(const ToolWatcher&) = delete;
    ToolWatcher& operator=(const ToolWatcher&) = delete;

private:
    ToolWatcher& operator=(ToolWatcher&&) = default;
    ToolWatcher() = default;
    bool begin();
    void lost();
    // Hands the watcher back for the next tool (of_this_run).
    void let_go();

    pid_t pid_ = -1;
    // The process that forked the watcher, its parent.
    pid_t owner_ = -1;
    int socket_ = -1;
    pid_t tool_ = -1;
    bool tool_ended_ = false;
    // Given out by of_this_run for one tool, until it is let go.
    bool claimed_ = false;
};

}  // namespace platform
