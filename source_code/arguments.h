#pragma once
// Command-line handling: slash forms rewritten into hyphen forms, the report
// path chosen, and the option scan.

#include <cstdint>
#include <string>
#include <vector>

struct NormalizedArguments {
    // 1: show the usage text and end with status 0; 0: scan the options.
    int result = 0;
    std::string discovery_path;
    // Index (from 1) of the argument taken as the report path, 0 when none.
    int path_argument = 0;
};

// Rewrites slash forms in `args` (args[0] is the program name) in place and
// chooses the report path. Pure: reads nothing but its arguments.
NormalizedArguments normalize_arguments(std::vector<std::string>& args,
                                        const std::string& default_discovery_path);

struct OptionFlags {
    std::int32_t opt_silent = 0;
    std::int32_t opt_show_current = 0;
    std::int32_t opt_force = 0;
    std::int32_t opt_discovery = 0;
    std::int32_t opt_r = 0;
    std::int32_t opt_update_from_report = 0;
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
