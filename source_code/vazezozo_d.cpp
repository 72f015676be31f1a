// Entry point of corvan: opens the log, reads the command line, runs the
// mode it asks for (the upgrade, or the update from a report) and turns what
// that did into the exit status.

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
#include "platform/burn.h"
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

void print_banner(const MessageSink& output) {
    print_message(output, "\n" + std::string(75, '#') + "\n");
    print_message(output, compose("%s\n%s\n", BANNER_TITLE, BANNER_SUBTITLE));
    print_message(output, std::string(76, '#') + "\n\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Before any file is opened (the lock, the log), so that none can take a
    // closed standard descriptor's number and receive the console's output.
    platform::guard_standard_streams();
    // An interrupt outside a burn ends the run; what it was doing (a tool, a
    // report half written) must not outlive it.
    platform::handle_interrupts();
    // The run's record: everything below takes it, or the parts of it it
    // uses, from here.
    ProgramState state;

    // Before anything is touched: a second run at the same time would burn
    // the same adapters and write over this run's log.
    const std::string lock_path = compose("%s", CORVAN_LOCK_PATH);
    const platform::RunLockResult lock = platform::take_run_lock(lock_path);
    if (lock.state == platform::RunLock::HeldByAnother) {
        std::fputs("Another corvan run is in progress on this server; nothing was done.\n", stderr);
        if (lock.holder_pid != 0) {
            std::fprintf(stderr, "The run lock is held by process %ld, which burns %s.\n", lock.holder_pid,
                         lock.holder_device.c_str());
        }
        RunOutcome locked_out;
        locked_out.locked_out = true;
        return exit_status(locked_out);
    }
    // Whoever made it could hold it or let go of it at will: a lock through
    // it would keep no run apart. The object's owner, when it can be read,
    // tells the administrator where to look.
    if (lock.state == platform::RunLock::NotCorvans) {
        std::fprintf(stderr, "The run lock %s is held by an object that is not corvan's (owner %s); nothing was done.\n",
                     lock.object.c_str(), lock.owner.c_str());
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
    const std::string log_path = compose("%s", CORVAN_LOG_PATH);
    SystemVendorTools tools(state.output, query_time_limit_seconds(std::getenv("CORVAN_QUERY_TIMEOUT")), lock.burn_guard,
                            log_path);
    state.vendor_tools = &tools;

    std::optional<std::string> earlier_log_stays;
    if (lock.state == platform::RunLock::Taken) {
        earlier_log_stays = keep_earlier_logs(log_path);
    } else if (platform::is_plain_file(log_path)) {
        // Moving logs without the lock could race another run's shift;
        // emptying the log instead would lose the last run's record.
        earlier_log_stays = "the run lock is not held";
    }
    // The last run's log is the only record of what it did: when it could
    // not be moved aside, this run's log follows it instead of replacing it.
    MessageSink& output = state.output;
    output.log_path = log_path;
    output.log_file = platform::open_log_file(log_path, earlier_log_stays.has_value());
    if (output.log_file == nullptr) {
        report_log_open_failure(log_path, errno, LogOpenSite::start_of_run);
        return exit_status(RunOutcome{});
    }
    if (earlier_log_stays) {
        log_error(output, compose("The earlier log could not be kept aside (%s); this run's log follows it\n",
                                  earlier_log_stays->c_str()));
    }
    // The lock is ours: a burn whose run was ended first has ended too, and
    // its output file is whole.
    if (lock.state == platform::RunLock::Taken) {
        for (const std::string& kept : platform::set_aside_orphaned_burn_outputs(log_path)) {
            log_error(output, compose("The output of a burn whose run was ended first is in %s\n", kept.c_str()));
        }
    }
    if (lock.state == platform::RunLock::Unavailable) {
        log_error(output, compose("The run lock could not be taken (%s); this run is not kept apart from others\n",
                                  lock.reason.c_str()));
    }

    std::vector<std::string> args = platform::command_line_arguments(argc, argv);
    RunOptions& options = state.options;
    const NormalizedArguments normalized =
        normalize_arguments(args, std::string(options.default_discovery_path));
    if (normalized.show_usage) {
        print_usage(output);
        return exit_status(RunOutcome{});
    }
    options.discovery_path = normalized.discovery_path;

    const OptionScan scan = scan_options(args, normalized.path_argument);
    static_cast<OptionFlags&>(options) = scan.flags;
    output.silent = options.opt_silent;
    if (scan.unknown_argument != 0) {
        print_message(output, compose("Unknown command line option: %s\n",
                                      args[static_cast<std::size_t>(scan.unknown_argument)].c_str()));
        print_usage(output);
        return exit_status(RunOutcome{});
    }

    if (!options.opt_silent) {
        print_banner(output);
    }
    log_error(output, options.discovery_path);
    // A report write cut short by a run that was killed left its temporary
    // file; with the lock held, no other run is writing one.
    if (lock.state == platform::RunLock::Taken) {
        platform::remove_stale_temporaries(options.discovery_path);
    }

    state.outcome.show_mode = options.opt_show_current;
    if (options.opt_update_from_report) {
        run_update_from_report(state, log_path);
    } else {
        run_upgrade_sequence(state);
    }
    // A run whose log could not be reopened for the update ends there, with
    // nothing more said: its status tells the calling tool.
    if (state.outcome.log_not_reopened) {
        return exit_status(state.outcome);
    }

    const int result = exit_status(state.outcome);
    if (result == EXIT_FLASHED) {
        print_message(output, "Firmware flash successful!!\n");
    }
    print_message(output, compose("Return Value from flash utility %d\n", result));
    if (!options.opt_silent) {
        platform::pause_milliseconds(CLOSING_PAUSE_MILLISECONDS);
    }
    return result;
}
