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
// without a matching image. Returns 1 when every adapter was shown.
int show_current(ProgramState& state) {
    for (Adapter& adapter : state.adapters) {
        const FirmwareMatch match = match_firmware(state, adapter);
        record_match(adapter, match);
        if (!match.found) {
            return 0;
        }
    }
    // An empty adapter table cannot reach here: enumeration found at least one.
    return state.adapters.empty() ? 0 : 1;
}

void upgrade_each_adapter(ProgramState& state) {
    for (Adapter& adapter : state.adapters) {
        if (state.interrupted != 0) {
            break;
        }
        // Each adapter is decided on its own versions: those of its match.
        const FirmwareMatch match = match_firmware(state, adapter);
        record_match(adapter, match);
        if (!match.found) {
            continue;
        }
        state.any_adapter_matched = 1;
        if (match.newer || state.opt_discovery == 0 || state.opt_force != 0) {
            if (flash_firmware(state, adapter, match) == 1) {
                state.any_flash_succeeded = 1;
            }
        } else {
            print_message(state, "\n New/Latest firmware version not found.......\n");
        }
    }
}

}  // namespace

SequenceResult run_upgrade_sequence(ProgramState& state) {
    const int status = enumerate_adapters(state);
    if (state.opt_update_from_report == 1) {
        SequenceResult result;
        result.update_from_report_next = true;
        return result;
    }
    if (status == 0) {
        print_message(state, "\nNIC firmware update did not complete.  Check log for errors. \n");
        return {};
    }
    if (query_adapters(state) == 0) {
        print_message(state, "Query Mellanox Device not Successful\n");
        return {};
    }
    if (query_images(state) == 0) {
        print_message(state, "Query Firmware Binary in corvan not Successful\n");
        return {};
    }
    if (state.opt_show_current != 0) {
        SequenceResult result;
        result.all_shown = show_current(state) == 1;
        return result;
    }

    upgrade_each_adapter(state);

    // The silent same-version report follows the last adapter of the loop
    // only. A run stopped by an interrupt writes no report: it would
    // describe adapters left as they were as if they had been looked at.
    // Status 3 tells a deployment tool that the report is there to read;
    // when it could not be saved the run ends as if none had been asked for
    // (the log says why).
    const bool last_same_version = !state.adapters.empty() && state.adapters.back().same_version;
    if (state.interrupted == 0 &&
        ((last_same_version && state.opt_silent == 1 && state.opt_force != 1) ||
        (state.opt_discovery == 1 && state.any_adapter_matched == 1)) &&
        write_discovery_report(state) == 1) {
        SequenceResult result;
        result.report_written = true;
        return result;
    }
    if (state.any_flash_succeeded == 1) {
        print_message(state, "\n\nPlease Reboot node for new image to be loaded into silicon\n\n");
        return {};
    }
    return {};
}

RunOutcome run_outcome(const ProgramState& state, const SequenceResult& sequence) {
    RunOutcome outcome;
    outcome.show_mode = state.opt_show_current == 1;
    outcome.all_shown = sequence.all_shown;
    outcome.burn_succeeded = state.any_flash_succeeded == 1;
    outcome.report_written = sequence.report_written;
    outcome.interrupted = state.interrupted == 1;
    return outcome;
}
