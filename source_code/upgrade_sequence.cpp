#include "upgrade_sequence.h"

#include <string>

#include "firmware/flash.h"
#include "firmware/matching.h"
#include "inventory/enumeration.h"
#include "inventory/inventory.h"
#include "output.h"
#include "program_state.h"
#include "report/report.h"

namespace {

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

// Matches each adapter and flashes those that need it, until an interrupt
// stops the run. Returns whether any adapter had a matching image.
bool upgrade_each_adapter(ProgramState& state) {
    const RunOptions& options = state.options;
    bool any_matched = false;
    for (Adapter& adapter : state.adapters) {
        if (state.outcome.interrupted) {
            break;
        }
        // Each adapter is decided on its own versions: those of its match.
        const FirmwareMatch match = match_firmware(state.output, state.image_files, state.images, adapter);
        record_match(adapter, match);
        if (!match.found) {
            continue;
        }
        any_matched = true;
        if (match.newer || !options.opt_discovery || options.opt_force) {
            flash_firmware(state.output, options, state.operator_input, *state.vendor_tools, adapter, match,
                           state.outcome);
        } else {
            print_message(state.output, "\n New/Latest firmware version not found.......\n");
        }
    }
    return any_matched;
}

}  // namespace

void run_upgrade_sequence(ProgramState& state) {
    const MessageSink& output = state.output;
    const RunOptions& options = state.options;
    VendorTools& tools = *state.vendor_tools;
    if (!enumerate_adapters(output, tools, state.adapters)) {
        print_message(output, "\nNIC firmware update did not complete.  Check log for errors. \n");
        return;
    }
    if (!query_adapters(output, tools, state.adapters)) {
        print_message(output, "Query Mellanox Device not Successful\n");
        return;
    }
    if (!query_images(output, tools, state.image_files, state.images)) {
        print_message(output, "Query Firmware Binary in corvan not Successful\n");
        return;
    }
    if (options.opt_show_current) {
        state.outcome.all_shown = show_current(state);
        return;
    }

    const bool any_matched = upgrade_each_adapter(state);

    // The silent same-version report follows the last adapter of the loop
    // only. A run stopped by an interrupt writes no report: it would
    // describe adapters left as they were as if they had been looked at.
    // Status 3 tells a deployment tool that the report is there to read;
    // when it could not be saved the run ends as if none had been asked for
    // (the log says why).
    const bool last_same_version = !state.adapters.empty() && state.adapters.back().same_version;
    if (!state.outcome.interrupted &&
        ((last_same_version && options.opt_silent && !options.opt_force) || (options.opt_discovery && any_matched)) &&
        write_discovery_report(output, options.discovery_path, state.adapters)) {
        state.outcome.report_written = true;
        return;
    }
    if (state.outcome.burn_succeeded) {
        print_message(output, "\n\nPlease Reboot node for new image to be loaded into silicon\n\n");
    }
}
