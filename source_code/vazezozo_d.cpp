// Entry point of corvan: opens the log, reads the command line, runs the
// upgrade sequence and turns its result into the exit status.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "exit_status.h"
#include "inventory/system_vendor_tools.h"
#include "log_rotation.h"
#include "output.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "platform/pause.h"
#include "platform/run_lock.h"
#include "program_state.h"
#include "update_from_report.h"
#include "upgrade_sequence.h"

namespace {

constexpr int CLOSING_PAUSE_MILLISECONDS = 3000;

constexpr const char* BANNER_TITLE = "ZK Mellanox InfiniBand Online Firmware Upgrade Utility for Windows";
// Names the version, so that the log of every interactive run records which
// corvan ran. CORVAN_VERSION comes from the project's version in CMake.
constexpr const char* BANNER_SUBTITLE =
    "corvan " CORVAN_VERSION ": brings adapter firmware up to the level of the images delivered with this package";

void print_banner(const ProgramState& state) {
    print_message(state, "\n" + std::string(75, '#') + "\n");
    print_message(state, compose("%s\n%s\n", BANNER_TITLE, BANNER_SUBTITLE));
    print_message(state, std::string(76, '#') + "\n\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Before any file is opened (the lock, the log), so that none can take a
    // closed standard descriptor's number and receive the console's output.
    platform::guard_standard_streams();
    // An interrupt outside a burn ends the run; what it was doing (a tool, a
    // report half written) must not outlive it.
    platform::handle_interrupts();
    // The run's record: everything below takes it from here.
    ProgramState state;
    reset_program_state(state);

    // Before anything is touched: a second run at the same time would burn
    // the same adapters and write over this run's log.
    const std::string lock_path = compose("%s", CORVAN_LOCK_PATH);
    const platform::RunLockResult lock = platform::take_run_lock(lock_path);
    if (lock.state == platform::RunLock::HeldByAnother) {
        std::fputs("Another corvan run is in progress on this server; nothing was done.\n", stderr);
        RunOutcome locked_out;
        locked_out.locked_out = true;
        return exit_status(locked_out);
    }
    // Someone put it there: a lock through it would keep no run apart, and
    // going on without one would let two runs burn at once.
    if (lock.state == platform::RunLock::NotRegularFile) {
        std::fprintf(stderr, "The run lock %s is not a regular file; nothing was done.\n", lock_path.c_str());
        RunOutcome locked_out;
        locked_out.locked_out = true;
        return exit_status(locked_out);
    }

    // Read once: the listing and every query of the run get the same limit.
    SystemVendorTools tools(state, query_time_limit_seconds(std::getenv("CORVAN_QUERY_TIMEOUT")), lock.burn_guard);
    state.vendor_tools = &tools;

    const std::string log_path = compose("%s", CORVAN_LOG_PATH);
    std::optional<std::string> earlier_log_stays;
    if (lock.state == platform::RunLock::Taken) {
        earlier_log_stays = keep_earlier_logs(log_path);
    }
    // The last run's log is the only record of what it did: when it could
    // not be moved aside, this run's log follows it instead of replacing it.
    state.log_file = platform::open_log_file(log_path, earlier_log_stays.has_value());
    if (state.log_file == nullptr) {
        report_log_open_failure(log_path, errno, LogOpenSite::start_of_run);
        return exit_status(RunOutcome{});
    }
    if (earlier_log_stays) {
        log_error(state, compose("The earlier log could not be kept aside (%s); this run's log follows it\n",
                                 earlier_log_stays->c_str()));
    }
    if (lock.state == platform::RunLock::Unavailable) {
        log_error(state, compose("The run lock could not be taken (%s); this run is not kept apart from others\n",
                                 lock.reason.c_str()));
    }

    std::vector<std::string> args = platform::command_line_arguments(argc, argv);
    const NormalizedArguments normalized =
        normalize_arguments(args, std::string(state.default_discovery_path));
    if (normalized.result == 1) {
        print_usage(state);
        return exit_status(RunOutcome{});
    }
    state.discovery_path = normalized.discovery_path;

    const OptionScan scan = scan_options(args, normalized.path_argument);
    static_cast<OptionFlags&>(state) = scan.flags;
    if (scan.unknown_argument != 0) {
        print_message(state, compose("Unknown command line option: %s\n",
                                     args[static_cast<std::size_t>(scan.unknown_argument)].c_str()));
        print_usage(state);
        return exit_status(RunOutcome{});
    }

    if (state.opt_silent != 1) {
        print_banner(state);
    }
    log_error(state, state.discovery_path);
    state.image_count = IMAGE_COUNT;

    const SequenceResult sequence = run_upgrade_sequence(state);
    if (sequence.update_from_report_next) {
        if (!reopen_log_for_append(state, log_path)) {
            RunOutcome log_not_reopened;
            log_not_reopened.log_not_reopened = true;
            return exit_status(log_not_reopened);
        }
        read_discovery_report(state);
    }

    const int result = exit_status(run_outcome(state, sequence));
    if (result == EXIT_FLASHED) {
        print_message(state, "Firmware flash successful!!\n");
    }
    print_message(state, compose("Return Value from flash utility %d\n", result));
    if (state.opt_silent == 0) {
        platform::pause_milliseconds(CLOSING_PAUSE_MILLISECONDS);
    }
    return result;
}
