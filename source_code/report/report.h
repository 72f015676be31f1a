#pragma once

struct ProgramState;

// Writes the discovery report of every entry of state.adapters to
// state.discovery_path.
// Returns 1 when the document was ended and the save attempted, else 0.
int write_discovery_report(const ProgramState& state);
