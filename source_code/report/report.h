#pragma once

// Writes the discovery report of every adapter to program_state.discovery_path.
// Returns 1 when the report at that path now holds it, else 0 (what failed
// is logged).
int write_discovery_report();
