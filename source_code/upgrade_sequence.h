#pragma once
// The two modes of a run, side by side: main runs one of them. Both begin
// with the same enumeration of the adapters.

#include <string>

#include "exit_status.h"

struct ProgramState;

// The upgrade (every mode but -u): enumeration, inventories, matching, then
// -c's table, or a flash of each adapter that needs one and the discovery
// report. Returns what the run did, for exit_status.
RunOutcome run_upgrade_sequence(ProgramState& state);

// The update from a discovery report (-u): enumeration, then the log at
// `log_path` reopened for appending and the devices of the report flashed
// as it directs (update_from_report.h). Returns what the run did, for
// exit_status; log_not_reopened ends the run at once.
RunOutcome run_update_from_report(ProgramState& state, const std::string& log_path);
