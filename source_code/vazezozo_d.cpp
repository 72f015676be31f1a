// Entry point of corvan, in its steps: the run lock, the log, the command
// line, the mode it asks for (the upgrade, or the update from a report), and
// the exit status from what the run did.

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

// The lock, taken before anything is touched: a second run at the same time
// would burn the same adapters and write over this run's log. Says on
// standard error why a run must not go on, and returns false then.
bool run_may_go_on(const platform::RunLockResult& lock, const std::string& lock_path) {
    switch (lock.state) {
    case platform::RunLock::HeldByAnother:
        std::fputs("Another corvan run is in progress on this server; nothing was done.\n", stderr);
        if (lock.holder_pid != 0) {
            std::fprintf(stderr, "The run lock is held by process %ld, which burns %s.\n", lock.holder_pid,
                         lock.holder_device.c_str());
        }
        return false;
    case platform::RunLock::NotCorvans:
        // Whoever made it could hold it or let go of it at will: a lock
        // through it would keep no run apart. The object's owner, when it
        // can be read, tells the administrator where to look.
        std::fprintf(stderr, "The run lock %s is held by an object that is not corvan's (owner %s); nothing was done.\n",
                     lock.object.c_str(), lock.owner.c_str());
        return false;
    case platform::RunLock::NotRegularFile:
        // Someone put it there: a lock through it would keep no run apart,
        // and going on without one would let two runs burn at once.
        std::fprintf(stderr, "The run lock %s is not a regular file; nothing was done.\n", lock_path.c_str());
        return false;
    default:
        return true;
    }
}

// What the run lock tells the log: the burn outputs of runs ended before
// their burns, found once the lock is ours, or why it could not be taken.
void log_what_the_lock_tells(const MessageSink& output, const platform::RunLockResult& lock,
                             const std::string& log_path) {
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
}

// The log at `log_path`, opened for the run; then what the log must tell
// of the lock and of earlier runs. False when it could not be opened (said
// on standard error).
bool open_log(MessageSink& output, const platform::RunLockResult& lock, const std::string& log_path) {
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
    output.log_path = log_path;
    output.log_file = platform::open_log_file(log_path, earlier_log_stays.has_value());
    if (output.log_file == nullptr) {
        report_log_open_failure(log_path, errno, LogOpenSite::start_of_run);
        return false;
    }
    if (earlier_log_stays) {
        log_error(output, compose("The earlier log could not be kept aside (%s); this run's log follows it\n",
                                  earlier_log_stays->c_str()));
    }
    log_what_the_lock_tells(output, lock, log_path);
    return true;
}

// The command line, normalised and scanned into state.options (and -c noted
// in state.outcome), once. False when the run ends here, the usage shown.
bool read_arguments(ProgramState& state, int argc, char** argv) {
    MessageSink& output = state.output;
    std::vector<std::string> args = platform::command_line_arguments(argc, argv);
    const NormalizedArguments normalized =
        normalize_arguments(args, std::string(state.options.default_discovery_path));
    if (normalized.show_usage) {
        print_usage(output);
        return false;
    }
    const OptionScan scan = scan_options(args, normalized.path_argument);
    state.options = RunOptions{scan.flags, normalized.discovery_path};
    state.outcome.show_mode = state.options.opt_show_current;
    output.silent = state.options.opt_silent;
    if (scan.unknown_argument != 0) {
        print_message(output, compose("Unknown command line option: %s\n",
                                      args[static_cast<std::size_t>(scan.unknown_argument)].c_str()));
        print_usage(output);
        return false;
    }
    return true;
}

// The mode the options ask for, run through the platform's tools: the
// upgrade, or the update from a report. What it did is in state.outcome.
void run_mode(ProgramState& state, const platform::RunLockResult& lock, const std::string& log_path) {
    const RunOptions& options = state.options;
    if (!options.opt_silent) {
        print_banner(state.output);
    }
    log_error(state.output, options.discovery_path);
    // A report write cut short by a run that was killed left its temporary
    // file; with the lock held, no other run is writing one.
    if (lock.state == platform::RunLock::Taken) {
        platform::remove_stale_temporaries(options.discovery_path);
    }
    // Read once: the listing and every query of the run get the same limit.
    SystemVendorTools tools(state.output, query_time_limit_seconds(std::getenv("CORVAN_QUERY_TIMEOUT")),
                            lock.burn_guard, log_path);
    state.vendor_tools = &tools;
    if (options.opt_update_from_report) {
        run_update_from_report(state, log_path);
    } else {
        run_upgrade_sequence(state);
    }
    state.vendor_tools = nullptr;
}

// The end of a run that went through its mode: its status told, and a
// moment for the operator to read it.
void close_the_run(const ProgramState& state, int status) {
    if (status == EXIT_FLASHED) {
        print_message(state.output, "Firmware flash successful!!\n");
    }
    print_message(state.output, compose("Return Value from flash utility %d\n", status));
    if (!state.options.opt_silent) {
        platform::pause_milliseconds(CLOSING_PAUSE_MILLISECONDS);
    }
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
    const std::string lock_path = compose("%s", CORVAN_LOCK_PATH);
    const std::string log_path = compose("%s", CORVAN_LOG_PATH);

    const platform::RunLockResult lock = platform::take_run_lock(lock_path);
    bool went_through_its_mode = false;
    if (!run_may_go_on(lock, lock_path)) {
        state.outcome.locked_out = true;
    } else if (open_log(state.output, lock, log_path) && read_arguments(state, argc, argv)) {
        run_mode(state, lock, log_path);
        // A run whose log could not be reopened for the update ends there,
        // with nothing more said: its status tells the calling tool.
        went_through_its_mode = !state.outcome.log_not_reopened;
    }
    const int status = exit_status(state.outcome);
    if (went_through_its_mode) {
        close_the_run(state, status);
    }
    return status;
}
