#include "arguments.h"

#include <array>
#include <span>
#include <string_view>

#include "bounds.h"

namespace {

// One step of the rewriting: look at argument `argument` for `form`. A match
// replaces the whole argument by the hyphen form; for "/d" and "/u" it also
// sets the report path.
struct RewriteStep {
    int argument;
    std::string_view form;
};

constexpr std::array<RewriteStep, 6> ONE_ARGUMENT_STEPS = {{
    {1, "/d"}, {1, "/u"}, {1, "/s"}, {1, "/f"}, {1, "/r"}, {1, "/c"},
}};

// "/c" is not looked for in argument 1, nor "/r" in argument 2: the order and
// the gaps are what existing command lines have always got.
constexpr std::array<RewriteStep, 10> TWO_ARGUMENT_STEPS = {{
    {1, "/d"}, {2, "/d"}, {1, "/u"}, {2, "/u"}, {1, "/s"},
    {1, "/r"}, {2, "/f"}, {1, "/f"}, {2, "/s"}, {2, "/c"},
}};

// With three to five arguments "/c" is not looked for at all and argument 5
// is never searched.
constexpr std::array<RewriteStep, 17> MORE_ARGUMENT_STEPS = {{
    {1, "/d"}, {2, "/d"}, {3, "/d"}, {4, "/d"},
    {1, "/u"}, {2, "/u"}, {3, "/u"}, {4, "/u"},
    {1, "/s"}, {2, "/s"}, {3, "/s"},
    {1, "/f"}, {2, "/f"}, {3, "/f"},
    {1, "/r"}, {2, "/r"}, {3, "/r"},
}};

constexpr int MAX_ARGUMENTS = 5;

bool sets_report_path(std::string_view form) { return form == "/d" || form == "/u"; }

bool is_hyphen_report_switch(std::string_view argument) {
    return argument.size() >= 2 && argument[0] == '-' && (argument[1] == 'd' || argument[1] == 'u');
}

// Takes argument `index` as the report path, or the default when `index` is
// 0. Returns false when the path does not fit the report-path buffer.
bool choose_path(const std::vector<std::string>& args, int index, const std::string& default_path,
                 NormalizedArguments& out) {
    const std::string& path = index == 0 ? default_path : args[static_cast<std::size_t>(index)];
    if (path.size() > MAX_TEXT_LENGTH) {
        return false;
    }
    out.discovery_path = path;
    out.path_argument = index;
    return true;
}

// Returns false when a path does not fit the report-path buffer.
bool run_steps(std::span<const RewriteStep> steps, std::vector<std::string>& args, const std::string& default_path,
               NormalizedArguments& out) {
    const int count = static_cast<int>(args.size()) - 1;
    for (const RewriteStep& step : steps) {
        if (step.argument > count) {
            continue;
        }
        std::string& argument = args[static_cast<std::size_t>(step.argument)];
        if (argument.find(step.form) == std::string::npos) {
            continue;
        }
        argument = std::string{'-', step.form[1]};
        if (!sets_report_path(step.form)) {
            continue;
        }
        // The argument right behind the switch is the path exactly when it is
        // the last one; it is copied as it reads now, before later steps.
        if (!choose_path(args, step.argument + 1 == count ? count : 0, default_path, out)) {
            return false;
        }
    }
    return true;
}

}  // namespace

NormalizedArguments normalize_arguments(std::vector<std::string>& args, const std::string& default_discovery_path) {
    NormalizedArguments out;
    const int count = static_cast<int>(args.size()) - 1;
    if (count < 0 || count > MAX_ARGUMENTS) {
        out.show_usage = true;
        return out;
    }
    if (count == 0) {
        return out;
    }

    std::span<const RewriteStep> steps = MORE_ARGUMENT_STEPS;
    if (count == 1) {
        steps = ONE_ARGUMENT_STEPS;
    } else if (count == 2) {
        steps = TWO_ARGUMENT_STEPS;
    }
    if (!run_steps(steps, args, default_discovery_path, out)) {
        out.show_usage = true;
        return out;
    }

    const std::string& first = args[1];
    if (first.find('-') == std::string::npos || first.size() == 1) {
        out.show_usage = true;
        return out;
    }

    if (count == 1) {
        choose_path(args, 0, default_discovery_path, out);
    } else if (out.discovery_path.empty()) {
        // A path behind a hyphen-form report switch, when it is the last
        // argument; otherwise the default.
        const bool behind_switch = is_hyphen_report_switch(args[static_cast<std::size_t>(count - 1)]) &&
                                   !args[static_cast<std::size_t>(count)].starts_with('-');
        if (!choose_path(args, behind_switch ? count : 0, default_discovery_path, out)) {
            out.show_usage = true;
        }
    }
    return out;
}

OptionScan scan_options(const std::vector<std::string>& args, int path_argument) {
    OptionScan scan;
    OptionFlags& flags = scan.flags;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& argument = args[i];
        // The report path is not an option, whatever its second character;
        // a path that reads as a switch after the rewriting still counts as one.
        if (static_cast<int>(i) == path_argument && !argument.starts_with('-')) {
            continue;
        }
        const char option = argument.size() >= 2 ? argument[1] : '\0';
        switch (option) {
            case 'c': flags.opt_show_current = true; break;
            case 'd': flags.opt_discovery = true; break;
            case 'f': flags.opt_force = true; break;
            case 'r': flags.opt_r = true; break;
            case 's': flags.opt_silent = true; break;
            case 'u': flags.opt_update_from_report = true; break;
            default:
                // Behind -d or -u an unknown word passes: it may be a path.
                if (flags.opt_discovery || flags.opt_update_from_report) {
                    break;
                }
                scan.unknown_argument = static_cast<int>(i);
                return scan;
        }
    }
    return scan;
}
