#pragma once
// The exit status of a run, decided in one place from what the run did. The
// deployment tools that run corvan read nothing else; the README's table of
// statuses is this function's contract.

// Exit statuses, as the README lists them.
inline constexpr int EXIT_NOTHING_FLASHED = 0;
inline constexpr int EXIT_ALL_SHOWN = 1;
inline constexpr int EXIT_LOG_NOT_REOPENED = 1;
inline constexpr int EXIT_FLASHED = 2;
inline constexpr int EXIT_REPORT_WRITTEN = 3;
inline constexpr int EXIT_RUN_IN_PROGRESS = 4;

// What a run did, as far as its exit status tells: the run's record holds
// one (ProgramState::outcome), each step notes in it what it did, and main
// reads it once, through exit_status, at the end. Everything false is a run
// that did nothing: usage shown, an unknown option, the log not opened, no
// adapter, a failed query, nothing to burn, every burn declined or failed.
struct RunOutcome {
    // Another run holds the run lock: this one did nothing at all.
    bool locked_out = false;
    // The log could not be reopened for the update from a report; the run
    // ended there.
    bool log_not_reopened = false;
    // -c was given (main notes it with the options). With -u as well the
    // update still burns.
    bool show_mode = false;
    // -c: every adapter has a matching image and was shown.
    bool all_shown = false;
    // At least one burn ended with the flash tool's status 0.
    bool burn_succeeded = false;
    // The discovery report was written. Set it only from what the writer
    // did, never from the wish for a report.
    bool report_written = false;
    // An interrupt came during a burn: no further adapter is burnt and no
    // report written.
    bool interrupted = false;
};

// 4 when locked out; 1 when the log was not reopened; with -c, 1 when every
// adapter was shown or (with -u) a burn succeeded, else 0; otherwise 2 when
// a burn succeeded, 3 when the report was written (never after an
// interrupt), else 0.
int exit_status(const RunOutcome& outcome);
