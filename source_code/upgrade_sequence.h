#pragma once

#include "exit_status.h"

struct ProgramState;

// What the sequence did, beyond what the record keeps.
struct SequenceResult {
    // With -u the sequence stops once the listing has run: main reopens the
    // log for appending and runs the update from a report
    // (update_from_report.h).
    bool update_from_report_next = false;
    // -c: every adapter has a matching image and was shown.
    bool all_shown = false;
    // The discovery report was written.
    bool report_written = false;
};

// The body of a run: enumeration, inventories, matching, flashing, report.
// With -u it ends after the enumeration with update_from_report_next set.
SequenceResult run_upgrade_sequence(ProgramState& state);

// What the run did, for exit_status: the sequence's result with the option
// flags and the burns and interrupt of the record.
RunOutcome run_outcome(const ProgramState& state, const SequenceResult& sequence);
