#pragma once

// The update from a discovery report (-u), the counterpart of the upgrade
// loop of run_upgrade_sequence: reopens the log for appending, parses the
// report at program_state.discovery_path, takes the image inventory, and
// matches and flashes each device the report marks. Devices take the places
// of the enumerated adapters: adapters and the first adapter_names slots
// refer to the report's devices from then on. Returns 1 when at least one
// flash succeeded, else 0. Ends the process with status 1 when the log
// cannot be reopened.
int read_discovery_report();
