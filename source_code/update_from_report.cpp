#include "update_from_report.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bounds.h"
#include "firmware/flash.h"
#include "firmware/matching.h"
#include "inventory/device_name.h"
#include "inventory/enumeration.h"
#include "inventory/inventory.h"
#include "output.h"
#include "platform/files.h"
#include "program_state.h"
#include "report/report_format.h"
#include "report/report_reader.h"

namespace {

bool log_failed_pass(const MessageSink& output, ReportPass pass, const std::string& path) {
    switch (pass) {
    case ReportPass::completed:
        return false;
    case ReportPass::open_failed:
        log_error(output, compose("read_discovery_report: Failed to open %s\n", path.c_str()));
        return true;
    case ReportPass::not_a_file:
        log_error(output, compose("read_discovery_report: Failed to open %s: not a regular file\n", path.c_str()));
        return true;
    case ReportPass::too_large:
        log_error(output, compose("read_discovery_report: Failed to open %s: larger than %d bytes\n", path.c_str(),
                                  static_cast<int>(MAX_REPORT_BYTES)));
        return true;
    case ReportPass::parse_failed:
        log_error(output, compose("read_discovery_report: Failed to parse %s\n", path.c_str()));
        return true;
    case ReportPass::has_document_type:
        log_error(output, compose("read_discovery_report: Failed to parse %s: a report holds no document type "
                          "declaration\n",
                          path.c_str()));
        return true;
    }
    return true;
}

bool is_missing(const std::optional<std::string>& text) {
    return !text || text->empty();
}

// The texts without which a device can be neither matched nor burnt, by
// their element names; empty when none is missing.
std::string missing_texts(const FirmwareInfo& entry) {
    std::vector<std::string_view> missing;
    if (is_missing(entry.device_id)) {
        missing.push_back(REPORT_ADAPTER_NAME_ELEMENT);
    }
    if (is_missing(entry.psid)) {
        missing.push_back(REPORT_PSID_ELEMENT);
    }
    if (is_missing(entry.fw_version)) {
        missing.push_back(REPORT_INSTALLED_VERSION_ELEMENT);
    }
    std::string text;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i != 0) {
            text += (i + 1 == missing.size()) ? " and " : ", ";
        }
        text += missing[i];
    }
    return text;
}

// Matches device k of the report and burns it when the report asks for it.
// Each device is decided on its own versions, as in the upgrade loop.
void update_device(ProgramState& state, std::size_t k, Adapter& device) {
    const MessageSink& output = state.output;
    const FirmwareInfo& entry = device.firmware;
    const std::string missing = missing_texts(entry);
    if (!missing.empty()) {
        print_message(output, compose("\nDevice %d of the report has no %s: it is neither matched nor flashed.\n",
                                      static_cast<int>(k) + 1, missing.c_str()));
        return;
    }
    const FirmwareMatch match = match_firmware(output, state.image_files, state.images, device);
    record_match(device, match);
    if (!entry.flash_requested) {
        print_message(output, "\n Action Value not set to Flash.......\n");
        return;
    }
    if (!match.found) {
        return;
    }
    // The name goes into the burn command; a refused one has been named by
    // the check and nothing is run for it.
    const std::optional<std::string> name = device_name_for_command(output, *entry.device_id);
    if (!name) {
        return;
    }
    device.name = *name;
    flash_firmware(output, state.options, state.operator_input, *state.vendor_tools, device, match, state.outcome);
}

}  // namespace

void run_update_from_report(ProgramState& state, const std::string& log_path) {
    // What the listing finds sets only how many devices of the report are
    // read: a run that found no adapter still reads the report, and refuses
    // every device in it.
    enumerate_adapters(state.output, *state.vendor_tools, state.adapters);
    if (!reopen_log_for_append(state.output, log_path)) {
        state.outcome.log_not_reopened = true;
        return;
    }
    flash_from_report(state);
}

bool reopen_log_for_append(MessageSink& output, const std::string& log_path) {
    std::FILE* stream = platform::open_log_file(log_path, true);
    if (stream == nullptr) {
        report_log_open_failure(log_path, errno, LogOpenSite::update_from_report);
        return false;
    }
    // Every line of the stream main opened was flushed, so nothing of it is
    // lost or out of order.
    if (output.log_file != nullptr) {
        std::fclose(output.log_file);
    }
    output.log_file = stream;
    return true;
}

void flash_from_report(ProgramState& state) {
    const MessageSink& output = state.output;
    const std::size_t capacity = state.adapters.size();
    const std::string path = state.options.discovery_path;

    const ParsedReport report = parse_discovery_report(path, capacity);
    if (log_failed_pass(output, report.result, path)) {
        return;
    }
    const std::size_t usable = report.entries.size();
    if (report.devices_refused > 0) {
        print_message(output, compose("\nThe report lists %d devices but this run has room for %d: the last %d are ignored.\n",
                                      static_cast<int>(usable + report.devices_refused), static_cast<int>(usable),
                                      static_cast<int>(report.devices_refused)));
    }

    if (!query_images(output, *state.vendor_tools, state.image_files, state.images)) {
        print_message(output, "Query Firmware Binary in corvan not Successful\n");
        return;
    }

    state.adapters.clear();
    for (const FirmwareInfo& entry : report.entries) {
        Adapter device;
        device.name = entry.device_id.value_or(std::string());
        device.firmware = entry;
        state.adapters.push_back(std::move(device));
    }
    for (std::size_t k = 0; k < usable && !state.outcome.interrupted; ++k) {
        update_device(state, k, state.adapters[k]);
    }
    if (state.outcome.burn_succeeded) {
        print_message(output, "\nNIC firmware update complete.\n");
        print_message(output, "\n\nPlease Reboot node for new image to be loaded into silicon\n\n");
    }
}
