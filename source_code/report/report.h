#pragma once

struct ProgramState;

// Writes the discovery report of every entry of state.adapters to
// state.discovery_path. Returns 1 when the report at that path now holds
// it, else 0 (what failed is logged).
int write_discovery_report(const ProgramState& state);
