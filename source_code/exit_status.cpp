#include "exit_status.h"

int exit_status(const RunOutcome& outcome) {
    if (outcome.locked_out) {
        return EXIT_RUN_IN_PROGRESS;
    }
    if (outcome.log_not_reopened) {
        return EXIT_LOG_NOT_REOPENED;
    }
    if (outcome.show_mode) {
        // A successful burn of -c with -u has always ended with the status
        // of a complete listing, not with that of a flash.
        return outcome.all_shown || outcome.burn_succeeded ? EXIT_ALL_SHOWN : EXIT_NOTHING_FLASHED;
    }
    if (outcome.burn_succeeded) {
        return EXIT_FLASHED;
    }
    // An interrupted run writes no report; should one exist, it would
    // describe adapters left as they were.
    if (outcome.report_written && !outcome.interrupted) {
        return EXIT_REPORT_WRITTEN;
    }
    return EXIT_NOTHING_FLASHED;
}
