#pragma once

#include <string>

struct MessageSink;
struct ProgramState;

// Puts the log at `log_path`, opened for appending, in the place of the
// run's log stream (closing the one main opened), before the update from a
// report: that is where its lines have always gone. When it cannot be
// opened, says so on standard error (the FWUPG_ERROR message of
// LogOpenSite::update_from_report), leaves `output` as it was and returns
// false: the run then ends with status 1.
bool reopen_log_for_append(MessageSink& output, const std::string& log_path);

// The body of the update from a discovery report (-u), the counterpart of
// the upgrade loop (upgrade_sequence.h runs it): parses the report at
// options.discovery_path, takes the image inventory, and matches and
// flashes each device the report marks. The report's devices (at most as
// many as the listing found adapters) take the place of the enumerated
// adapters in the record's adapter table; each burn is noted in its
// results. Returns whether at least one flash succeeded.
bool flash_from_report(ProgramState& state);
