#pragma once

// What the sequence leaves for main to do and to turn into the exit status.
struct SequenceResult {
    // 0, 1 or 3 (see run_upgrade_sequence); 0 when the update from a report
    // follows.
    int status = 0;
    // With -u the sequence stops once the listing has run: main reopens the
    // log for appending and runs the update from a report
    // (update_from_report.h).
    bool update_from_report_next = false;
};

// The body of a run: enumeration, inventories, matching, flashing, report.
// status is 0, 1 or 3; with -u the sequence ends after the enumeration with
// update_from_report_next set.
SequenceResult run_upgrade_sequence();
