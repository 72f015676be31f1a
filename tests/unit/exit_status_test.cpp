// The README's table of exit statuses, row by row.

#include "exit_status.h"

#include <gtest/gtest.h>

#include <vector>

TEST(ExitStatus, TheReadmeTable) {
    struct Case {
        const char* row;
        RunOutcome outcome;
        int status;
    };
    RunOutcome nothing;
    RunOutcome show_some_unmatched;
    show_some_unmatched.show_mode = true;
    RunOutcome show_all = show_some_unmatched;
    show_all.all_shown = true;
    RunOutcome show_update_burnt = show_some_unmatched;
    show_update_burnt.burn_succeeded = true;
    RunOutcome burnt;
    burnt.burn_succeeded = true;
    RunOutcome burnt_and_report = burnt;
    burnt_and_report.report_written = true;
    RunOutcome burnt_then_interrupted = burnt;
    burnt_then_interrupted.interrupted = true;
    RunOutcome report;
    report.report_written = true;
    RunOutcome report_after_interrupt = report;
    report_after_interrupt.interrupted = true;
    RunOutcome interrupted;
    interrupted.interrupted = true;
    RunOutcome locked_out = burnt_and_report;
    locked_out.locked_out = true;
    RunOutcome log_not_reopened;
    log_not_reopened.log_not_reopened = true;

    const std::vector<Case> cases = {
        {"nothing flashed: usage, no adapter, declined, every burn failed", nothing, 0},
        {"-c, some adapter without a matching image", show_some_unmatched, 0},
        {"-c, every adapter shown", show_all, 1},
        {"-c with -u, a burn succeeded", show_update_burnt, 1},
        {"a burn succeeded", burnt, 2},
        {"a burn succeeded and the report was written", burnt_and_report, 2},
        {"a burn succeeded, then an interrupt", burnt_then_interrupted, 2},
        {"report written, no burn succeeded", report, 3},
        {"report after an interrupt does not count", report_after_interrupt, 0},
        {"interrupted, no burn succeeded", interrupted, 0},
        {"another run holds the lock", locked_out, 4},
        {"the log could not be reopened for -u", log_not_reopened, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exit_status(c.outcome), c.status) << c.row;
    }
}
