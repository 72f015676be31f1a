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
int show_current() {
    for (Adapter& adapter : program_state.adapters) {
        const FirmwareMatch match = match_firmware(adapter);
        record_match(adapter, match);
        if (!match.found) {
            return 0;
        }
    }
    // An empty adapter table cannot reach here: enumeration found at least one.
    return program_state.adapters.empty() ? 0 : 1;
}

void upgrade_each_adapter() {
    for (Adapter& adapter : program_state.adapters) {
        if (program_state.interrupted != 0) {
            break;
        }
        // Each adapter is decided on its own versions: those of its match.
        const FirmwareMatch match = match_firmware(adapter);
        record_match(adapter, match);
        if (!match.found) {
            continue;
        }
        program_state.any_adapter_matched = 1;
        if (match.newer || program_state.opt_discovery == 0 || program_state.opt_force != 0) {
            if (flash_firmware(adapter, match) == 1) {
                program_state.any_flash_succeeded = 1;
            }
        } else {
            print_message("\n New/Latest firmware version not found.......\n");
        }
    }
}

}  // namespace

SequenceResult run_upgrade_sequence() {
    const int status = enumerate_adapters();
    if (program_state.opt_update_from_report == 1) {
        SequenceResult result;
        result.update_from_report_next = true;
        return result;
    }
    if (status == 0) {
        print_message("\nNIC firmware update did not complete.  Check log for errors. \n");
        return {};
    }
    if (query_adapters() == 0) {
        print_message("Query Mellanox Device not Successful\n");
        return {};
    }
    if (query_images() == 0) {
        print_message("Query Firmware Binary in corvan not Successful\n");
        return {};
    }
    if (program_state.opt_show_current != 0) {
        SequenceResult result;
        result.all_shown = show_current() == 1;
        return result;
    }

    upgrade_each_adapter();

    // The silent same-version report follows the last adapter of the loop
    // only. A run stopped by an interrupt writes no report: it would
    // describe adapters left as they were as if they had been looked at.
    const bool last_same_version = !program_state.adapters.empty() && program_state.adapters.back().same_version;
    if (program_state.interrupted == 0 &&
        ((last_same_version && program_state.opt_silent == 1 && program_state.opt_force != 1) ||
        (program_state.opt_discovery == 1 && program_state.any_adapter_matched == 1))) {
        write_discovery_report();
        // Status 3 has always followed the attempt, whatever the save gave.
        SequenceResult result;
        result.report_written = true;
        return result;
    }
    if (program_state.any_flash_succeeded == 1) {
        print_message("\n\nPlease Reboot node for new image to be loaded into silicon\n\n");
        return {};
    }
    return {};
}

RunOutcome run_outcome(const SequenceResult& sequence) {
    RunOutcome outcome;
    outcome.show_mode = program_state.opt_show_current == 1;
    outcome.all_shown = sequence.all_shown;
    outcome.burn_succeeded = program_state.any_flash_succeeded == 1;
    outcome.report_written = sequence.report_written;
    outcome.interrupted = program_state.interrupted == 1;
    return outcome;
}
