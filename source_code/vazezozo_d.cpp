// Entry point of corvan: opens the log, reads the command line, runs the
// upgrade sequence and turns its result into the exit status.

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "log_rotation.h"
#include "output.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/interrupt_cleanup.h"
#include "platform/process.h"
#include "platform/run_lock.h"
#include "program_state.h"
#include "upgrade_sequence.h"

ProgramState program_state;

namespace {

constexpr int CLOSING_PAUSE_MILLISECONDS = 3000;
// Not run at all: another run holds the lock, or the lock was tampered with.
constexpr int RUN_IN_PROGRESS_EXIT_STATUS = 4;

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
    // An interrupt outside a burn ends the run; what it was doing (a tool, a
    // report half written) must not outlive it.
    platform::clean_up_on_interrupt();
    reset_program_state(program_state);

    // Before anything is touched: a second run at the same time would burn
    // the same adapters and write over this run's log.
    const std::string lock_path = compose("%s", CORVAN_LOCK_PATH);
    const platform::RunLockResult lock = platform::take_run_lock(lock_path);
    if (lock.state == platform::RunLock::HeldByAnother) {
        std::fputs("Another corvan run is in progress on this server; nothing was done.\n", stderr);
        return RUN_IN_PROGRESS_EXIT_STATUS;
    }
    // Someone put it there: a lock through it would keep no run apart, and
    // going on without one would let two runs burn at once.
    if (lock.state == platform::RunLock::NotRegularFile) {
        std::fprintf(stderr, "The run lock %s is not a regular file; nothing was done.\n", lock_path.c_str());
        return RUN_IN_PROGRESS_EXIT_STATUS;
    }

    const std::string log_path = compose("%s", CORVAN_LOG_PATH);
    std::optional<std::string> earlier_log_stays;
    if (lock.state == platform::RunLock::Taken) {
        earlier_log_stays = keep_earlier_logs(log_path);
    }
    // The last run's log is the only record of what it did: when it could
    // not be moved aside, this run's log follows it instead of replacing it.
    program_state.log_file = platform::open_log_file(log_path, earlier_log_stays.has_value());
    if (program_state.log_file == nullptr) {
        report_log_open_failure(log_path, errno, LogOpenSite::start_of_run);
        return 0;
    }
    if (earlier_log_stays) {
        log_error(compose("The earlier log could not be kept aside (%s); this run's log follows it\n",
                          earlier_log_stays->c_str()));
    }
    if (lock.state == platform::RunLock::Unavailable) {
        log_error(compose("The run lock could not be taken (%s); this run is not kept apart from others\n",
                          lock.reason.c_str()));
    }

    std::vector<std::string> args = platform::command_line_arguments(argc, argv);
    const NormalizedArguments normalized =
        normalize_arguments(args, std::string(program_state.default_discovery_path));
    if (normalized.result == 1) {
        print_usage();
        return 0;
    }
    program_state.discovery_path = normalized.discovery_path;

    const OptionScan scan = scan_options(args, normalized.path_argument);
    apply_options(scan.flags);
    if (scan.unknown_argument != 0) {
        print_message(compose("Unknown command line option: %s\n",
                              args[static_cast<std::size_t>(scan.unknown_argument)].c_str()));
        print_usage();
        return 0;
    }

    if (program_state.opt_silent != 1) {
        print_banner();
    }
    log_error(program_state.discovery_path);
    program_state.image_count = IMAGE_COUNT;

    int result = run_upgrade_sequence();

    if ((result == 1 || program_state.any_flash_succeeded == 1) && program_state.opt_show_current != 1) {
        result = 2;
        print_message("Firmware flash successful!!\n");
    }
    print_message(compose("Return Value from flash utility %d\n", result));
    if (program_state.opt_silent == 0) {
        platform::pause_milliseconds(CLOSING_PAUSE_MILLISECONDS);
    }
    return result;
}
