#pragma once

// Writes the discovery report of every adapter to program_state.discovery_path.
// Returns 1 when the document was ended and the save attempted, else 0.
int write_discovery_report();

// Reads the discovery report at program_state.discovery_path and flashes the
// devices it marks. Returns 1 when at least one flash succeeded, else 0.
int read_discovery_report();
