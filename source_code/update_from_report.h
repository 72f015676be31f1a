#pragma once
// The update from a discovery report (-u), the counterpart of the upgrade
// (upgrade_sequence.h): main runs one of the two.

#include <string>

struct MessageSink;
struct ProgramState;

// Enumeration, then the log at `log_path` reopened for appending and the
// devices of the report flashed as it directs (flash_from_report). Notes
// what it did in state.outcome; log_not_reopened ends the run at once.
void run_update_from_report(ProgramState& state, const std::string& log_path);

// Puts the log at `log_path`, opened for appending, in the place of the
// run's log stream (closing the one main opened), before the update from a
// report: that is where its lines have always gone. When it cannot be
// opened, says so on standard error (the FWUPG_ERROR message of
// LogOpenSite::update_from_report), leaves `output` as it was and returns
// false: the run then ends with status 1.
bool reopen_log_for_append(MessageSink& output, const std::string& log_path);

// The body of the update: parses the report at options.discovery_path,
// takes the image inventory, and matches and flashes each device the report
// marks. The report's devices (at most as many as the listing found
// adapters) take the place of the enumerated adapters in the record's
// adapter table; each burn is noted in state.outcome.
void flash_from_report(ProgramState& state);
