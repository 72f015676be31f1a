// Entry point of corvan: opens the log, reads the command line, runs the
// upgrade sequence and turns its result into the exit status.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arguments.h"
#include "exit_status.h"
#include "inventory/system_vendor_tools.h"
#include "log_rotation.h"
#include "output.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/run_lock.h"
#include "program_state.h"
#include "update_from_report.h"
#include "upgrade_sequence.h"

ProgramState program_state;

namespace {

constexpr int CLOSING_PAUSE_MILLISECONDS = 3000;

constexpr const char* BANNER_TITLE = "ZK Mellanox InfiniBand Online Firmware Upgrade Utility for Windows";
// Names the version, so that the log of every interactive run records which
// corvan ran. CORVAN_VERSION comes from the project's version in CMake.
constexpr const char* BANNER_SUBTITLE =
    "corvan " CORVAN_VERSION ": brings adapter firmware up to the level of the images delivered with this package";

void print_banner() {
    print_message("\n" + std::string(75, '#') + "\n");
    print_message(compose("%s\n%s\n", BANNER_TITLE, BANNER_SUBTITLE));
    print_message(std::string(76, '#') + "\n\n");
}

void apply_options(const OptionFlags& flags) {
    program_state.opt_silent = flags.opt_silent;
    program_state.opt_show_current = flags.opt_show_current;
    program_state.opt_force = flags.opt_force;
    program_state.opt_discovery = flags.opt_discovery;
    program_state.opt_r = flags.opt_r;
    program_state.opt_update_from_report = flags.opt_update_from_report;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any file is opened (the lock, the log), so that none can take a
    // closed standard descriptor's number and receive the console's output.
    platform::guard_standard_streams();
    reset_program_state(program_state);
    // Read once: the listing and every query of the run get the same limit.
    SystemVendorTools tools(query_time_limit_seconds(std::getenv("CORVAN_QUERY_TIMEOUT")));
    program_state.vendor_tools = &tools;

    // Before anything is touched: a second run at the same time would burn
    // the same adapters and write over this run's log.
    const platform::RunLock lock = platform::take_run_lock(compose("%s", CORVAN_LOCK_PATH));
    if (lock == platform::RunLock::HeldByAnother) {
        std::fputs("Another corvan run is in progress on this server; nothing was done.\n", stderr);
        RunOutcome locked_out;
        locked_out.locked_out = true;
        return exit_status(locked_out);
    }

    const std::string log_path = compose("%s", CORVAN_LOG_PATH);
    if (lock == platform::RunLock::Taken) {
        keep_earlier_logs(log_path);
    }
    program_state.log_file = platform::open_log_file(log_path, false);
    if (program_state.log_file == nullptr) {
        report_log_open_failure(log_path, errno, LogOpenSite::start_of_run);
        return exit_status(RunOutcome{});
    }

    std::vector<std::string> args = platform::command_line_arguments(argc, argv);
    const NormalizedArguments normalized =
        normalize_arguments(args, std::string(program_state.default_discovery_path));
    if (normalized.result == 1) {
        print_usage();
        return exit_status(RunOutcome{});
    }
    program_state.discovery_path = normalized.discovery_path;

    const OptionScan scan = scan_options(args, normalized.path_argument);
    apply_options(scan.flags);
    if (scan.unknown_argument != 0) {
        print_message(compose("Unknown command line option: %s\n",
                              args[static_cast<std::size_t>(scan.unknown_argument)].c_str()));
        print_usage();
        return exit_status(RunOutcome{});
    }

    if (program_state.opt_silent != 1) {
        print_banner();
    }
    log_error(program_state.discovery_path);
    program_state.image_count = IMAGE_COUNT;

    const SequenceResult sequence = run_upgrade_sequence();
    if (sequence.update_from_report_next) {
        if (!reopen_log_for_append(log_path)) {
            RunOutcome log_not_reopened;
            log_not_reopened.log_not_reopened = true;
            return exit_status(log_not_reopened);
        }
        read_discovery_report();
    }

    const int result = exit_status(run_outcome(sequence));
    if (result == EXIT_FLASHED) {
        print_message("Firmware flash successful!!\n");
    }
    print_message(compose("Return Value from flash utility %d\n", result));
    if (program_state.opt_silent == 0) {
        platform::pause_milliseconds(CLOSING_PAUSE_MILLISECONDS);
    }
    return result;
}
