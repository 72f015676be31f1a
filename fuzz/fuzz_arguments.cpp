// Arbitrary argument lists behind the program name: the input split at NUL
// bytes gives up to six texts (no input: none), which go through normalize_arguments and then
// scan_options as in main. Invariants: the list keeps its length and its
// program name; every argument is either unchanged or rewritten into the
// two-character hyphen form of a slash form it held; the report path is the
// default or one of the arguments (before or after the rewriting) and fits
// MAX_TEXT_LENGTH; the scan stays within the list and sets flags to 0 or 1.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "bounds.h"

namespace {

constexpr std::size_t MAX_TEXTS = 6;
// Arguments the rewriting never looks at: 5 (the last one that can be there).
constexpr std::size_t NEVER_REWRITTEN = 5;
const std::string DEFAULT_PATH = "C:\\nicdiscovery.xml";
constexpr std::string_view SWITCH_LETTERS = "dusfrc";

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

std::vector<std::string> split_arguments(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args = {"corvan.exe"};
    if (size == 0) {
        return args;
    }
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (args.size() <= MAX_TEXTS && start <= input.size()) {
        std::size_t end = input.find('\0', start);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        args.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

bool is_rewrite_of(const std::string& now, const std::string& before) {
    if (now == before) {
        return true;
    }
    return now.size() == 2 && now[0] == '-' && SWITCH_LETTERS.find(now[1]) != std::string_view::npos &&
           before.find(std::string{'/', now[1]}) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> original = split_arguments(data, size);
    std::vector<std::string> args = original;
    const int count = static_cast<int>(args.size()) - 1;

    const NormalizedArguments normalized = normalize_arguments(args, DEFAULT_PATH);
    require(args.size() == original.size(), "argument count unchanged");
    require(args[0] == original[0], "program name unchanged");
    for (std::size_t i = 1; i < args.size(); ++i) {
        require(is_rewrite_of(args[i], original[i]), "argument unchanged or a hyphen form of its slash form");
    }
    if (args.size() > NEVER_REWRITTEN) {
        require(args[NEVER_REWRITTEN] == original[NEVER_REWRITTEN], "argument 5 never rewritten");
    }
    if (count > 5) {
        require(normalized.show_usage && args == original, "too many arguments refused untouched");
    }
    if (normalized.show_usage) {
        return 0;
    }

    require(normalized.path_argument >= 0 && normalized.path_argument <= count, "path_argument in range");
    require(normalized.discovery_path.size() <= MAX_TEXT_LENGTH, "report path fits");
    if (normalized.path_argument == 0) {
        require(count == 0 ? normalized.discovery_path.empty() : normalized.discovery_path == DEFAULT_PATH,
                "report path is the default");
    } else {
        const auto at = static_cast<std::size_t>(normalized.path_argument);
        require(normalized.discovery_path == args[at] || normalized.discovery_path == original[at],
                "report path is its argument");
    }

    const OptionScan scan = scan_options(args, normalized.path_argument);
    require(scan.unknown_argument >= 0 && scan.unknown_argument <= count, "unknown argument in range");
    if (scan.unknown_argument != 0) {
        require(scan.unknown_argument != normalized.path_argument ||
                    args[static_cast<std::size_t>(scan.unknown_argument)].starts_with('-'),
                "the report path is never an unknown option");
    }
    const OptionFlags& f = scan.flags;

    const OptionScan again = scan_options(args, normalized.path_argument);
    require(again.unknown_argument == scan.unknown_argument && again.flags.opt_silent == f.opt_silent &&
                again.flags.opt_show_current == f.opt_show_current && again.flags.opt_force == f.opt_force &&
                again.flags.opt_discovery == f.opt_discovery && again.flags.opt_r == f.opt_r &&
                again.flags.opt_update_from_report == f.opt_update_from_report,
            "scan is deterministic");
    return 0;
}
