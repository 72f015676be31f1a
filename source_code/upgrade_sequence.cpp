#include "upgrade_sequence.h"

#include <string>

#include "firmware/flash.h"
#include "firmware/matching.h"
#include "inventory/enumeration.h"
#include "inventory/inventory.h"
#include "output.h"
#include "program_state.h"
#include "report/report.h"
#include "update_from_report.h"

namespace {

// What the run did so far, as exit_status reads it.
RunOutcome outcome_so_far(const ProgramState& state) {
    RunOutcome outcome;
    outcome.show_mode = state.options.opt_show_current;
    outcome.burn_succeeded = state.results.any_flash_succeeded;
    outcome.interrupted = state.results.interrupted;
    return outcome;
}

// -c: show installed against available firmware; stops at the first adapter
// without a matching image. Returns whether every adapter was shown.
bool show_current(ProgramState& state) {
    for (Adapter& adapter : state.adapters) {
        const FirmwareMatch match = match_firmware(state.output, state.image_files, state.images, adapter);
        record_match(adapter, match);
        if (!match.found) {
            return false;
        }
    }
    // An empty adapter table cannot reach here: enumeration found at least one.
    return !state.adapters.empty();
}

void upgrade_each_adapter(ProgramState& state) {
    const RunOptions& options = state.options;
    for (Adapter& adapter : state.adapters) {
        if (state.results.interrupted) {
            break;
        }
        // Each adapter is decided on its own versions: those of its match.
        const FirmwareMatch match = match_firmware(state.output, state.image_files, state.images, adapter);
        record_match(adapter, match);
        if (!match.found) {
            continue;
        }
        state.results.any_adapter_matched = true;
        if (match.newer || !options.opt_discovery || options.opt_force) {
            const FlashOutcome flashed =
                flash_firmware(state.output, options, state.operator_input, *state.vendor_tools, adapter, match);
            if (flashed.succeeded) {
                state.results.any_flash_succeeded = true;
            }
            if (flashed.interrupted) {
                state.results.interrupted = true;
            }
        } else {
            print_message(state.output, "\n New/Latest firmware version not found.......\n");
        }
    }
}

}  // namespace

RunOutcome run_upgrade_sequence(ProgramState& state) {
    const MessageSink& output = state.output;
    const RunOptions& options = state.options;
    VendorTools& tools = *state.vendor_tools;
    if (!enumerate_adapters(output, tools, state.adapters)) {
        print_message(output, "\nNIC firmware update did not complete.  Check log for errors. \n");
        return outcome_so_far(state);
    }
    if (!query_adapters(output, tools, state.adapters)) {
        print_message(output, "Query Mellanox Device not Successful\n");
        return outcome_so_far(state);
    }
    if (!query_images(output, tools, state.image_files, state.images)) {
        print_message(output, "Query Firmware Binary in corvan not Successful\n");
        return outcome_so_far(state);
    }
    if (options.opt_show_current) {
        RunOutcome outcome = outcome_so_far(state);
        outcome.all_shown = show_current(state);
        return outcome;
    }

    upgrade_each_adapter(state);

    // The silent same-version report follows the last adapter of the loop
    // only. A run stopped by an interrupt writes no report: it would
    // describe adapters left as they were as if they had been looked at.
    // Status 3 tells a deployment tool that the report is there to read;
    // when it could not be saved the run ends as if none had been asked for
    // (the log says why).
    const bool last_same_version = !state.adapters.empty() && state.adapters.back().same_version;
    RunOutcome outcome = outcome_so_far(state);
    if (!state.results.interrupted &&
        ((last_same_version && options.opt_silent && !options.opt_force) ||
         (options.opt_discovery && state.results.any_adapter_matched)) &&
        write_discovery_report(output, options.discovery_path, state.adapters)) {
        outcome.report_written = true;
        return outcome;
    }
    if (state.results.any_flash_succeeded) {
        print_message(output, "\n\nPlease Reboot node for new image to be loaded into silicon\n\n");
    }
    return outcome;
}

RunOutcome run_update_from_report(ProgramState& state, const std::string& log_path) {
    // What the listing finds sets only how many devices of the report are
    // read: a run that found no adapter still reads the report, and refuses
    // every device in it.
    enumerate_adapters(state.output, *state.vendor_tools, state.adapters);
    if (!reopen_log_for_append(state.output, log_path)) {
        RunOutcome log_not_reopened;
        log_not_reopened.log_not_reopened = true;
        return log_not_reopened;
    }
    flash_from_report(state);
    return outcome_so_far(state);
}
