#pragma once

// Writes the discovery report of every entry of program_state.adapters to
// program_state.discovery_path.
// Returns 1 when the document was ended and the save attempted, else 0.
int write_discovery_report();
