#pragma once
// The upgrade: every mode of a run but -u, whose counterpart is the update
// from a report (update_from_report.h). main runs one of the two.

struct ProgramState;

// Enumeration, inventories, matching, then -c's table, or a flash of each
// adapter that needs one and the discovery report. Notes what it did in
// state.outcome (all_shown, burn_succeeded, interrupted, report_written).
void run_upgrade_sequence(ProgramState& state);
