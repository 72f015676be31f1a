#include "report/report.h"

// Placeholder until the report writer and reader land.
int write_discovery_report() { return 1; }
int read_discovery_report() { return 0; }
