#pragma once

// The body of a run: enumeration, inventories, matching, flashing, report.
// Returns 0, 1 or 3, or with -u the result of read_discovery_report.
int run_upgrade_sequence();
