#pragma once
// Command-line handling: slash forms rewritten into hyphen forms, the report
// path chosen, and the option scan.

#include <string>
#include <vector>

struct NormalizedArguments {
    // Show the usage text and end with status 0 instead of scanning the
    // options.
    bool show_usage = false;
    std::string discovery_path;
    // Index (from 1) of the argument taken as the report path, 0 when none.
    int path_argument = 0;
};

// Rewrites slash forms in `args` (args[0] is the program name) in place and
// chooses the report path. Pure: reads nothing but its arguments.
NormalizedArguments normalize_arguments(std::vector<std::string>& args,
                                        const std::string& default_discovery_path);

struct OptionFlags {
    bool opt_silent = false;              // -s: a silent, unattended run
    bool opt_show_current = false;        // -c: only show installed and available firmware
    bool opt_force = false;               // -f: flash even without a newer image
    bool opt_discovery = false;           // -d: write the discovery report
    bool opt_r = false;                   // -r: accepted, with no further effect
    bool opt_update_from_report = false;  // -u: flash as a discovery report directs
};

struct OptionScan {
    OptionFlags flags;
    // Index (from 1) of the first unrecognised argument that ended the scan,
    // 0 when the scan accepted every argument.
    int unknown_argument = 0;
};

// Scans the normalised arguments. `path_argument` is skipped unless it
// begins with "-" (see normalize_arguments).
OptionScan scan_options(const std::vector<std::string>& args, int path_argument);
