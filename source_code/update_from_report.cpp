#include "update_from_report.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buffer_sizes.h"
#include "firmware/flash.h"
#include "firmware/matching.h"
#include "inventory/device_name.h"
#include "inventory/inventory.h"
#include "output.h"
#include "platform/files.h"
#include "program_state.h"
#include "report/report_format.h"
#include "report/report_reader.h"

namespace {

bool log_failed_pass(const ProgramState& state, ReportPass pass, const std::string& path) {
    switch (pass) {
    case ReportPass::completed:
        return false;
    case ReportPass::open_failed:
        log_error(state, compose("read_discovery_report: Failed to open %s\n", path.c_str()));
        return true;
    case ReportPass::not_a_file:
        log_error(state, compose("read_discovery_report: Failed to open %s: not a regular file\n", path.c_str()));
        return true;
    case ReportPass::too_large:
        log_error(state, compose("read_discovery_report: Failed to open %s: larger than %d bytes\n", path.c_str(),
                                 static_cast<int>(MAX_REPORT_BYTES)));
        return true;
    case ReportPass::parse_failed:
        log_error(state, compose("read_discovery_report: Failed to parse %s\n", path.c_str()));
        return true;
    case ReportPass::has_document_type:
        log_error(state, compose("read_discovery_report: Failed to parse %s: a report holds no document type "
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
// Returns true when a burn succeeded.
bool update_device(ProgramState& state, std::size_t k, Adapter& device) {
    const FirmwareInfo& entry = device.firmware;
    const std::string missing = missing_texts(entry);
    if (!missing.empty()) {
        print_message(state, compose("\nDevice %d of the report has no %s: it is neither matched nor flashed.\n",
                                     static_cast<int>(k) + 1, missing.c_str()));
        return false;
    }
    const FirmwareMatch match = match_firmware(state, device);
    record_match(device, match);
    if (entry.flash_requested == 0) {
        print_message(state, "\n Action Value not set to Flash.......\n");
        return false;
    }
    if (!match.found) {
        return false;
    }
    // The name goes into the burn command; a refused one has been named by
    // the check and nothing is run for it.
    const std::optional<std::string> name = device_name_for_command(state, *entry.device_id);
    if (!name) {
        return false;
    }
    device.name = *name;
    return flash_firmware(state, device, match) == 1;
}

}  // namespace

bool reopen_log_for_append(ProgramState& state, const std::string& log_path) {
    std::FILE* stream = platform::open_log_file(log_path, true);
    if (stream == nullptr) {
        report_log_open_failure(log_path, errno, LogOpenSite::update_from_report);
        return false;
    }
    // Every line of the stream main opened was flushed, so nothing of it is
    // lost or out of order.
    if (state.log_file != nullptr) {
        std::fclose(state.log_file);
    }
    state.log_file = stream;
    return true;
}

int read_discovery_report(ProgramState& state) {
    const std::size_t capacity = state.adapters.size();
    const std::string path = state.discovery_path;

    const ParsedReport report = parse_discovery_report(path, capacity);
    if (log_failed_pass(state, report.result, path)) {
        return 0;
    }
    const std::size_t usable = report.entries.size();
    if (report.devices_refused > 0) {
        print_message(state, compose("\nThe report lists %d devices but this run has room for %d: the last %d are ignored.\n",
                                     static_cast<int>(usable + report.devices_refused), static_cast<int>(usable),
                                     static_cast<int>(report.devices_refused)));
    }

    if (query_images(state) == 0) {
        print_message(state, "Query Firmware Binary in corvan not Successful\n");
        return 0;
    }

    state.adapters.clear();
    for (const FirmwareInfo& entry : report.entries) {
        Adapter device;
        device.name = entry.device_id.value_or(std::string());
        device.firmware = entry;
        state.adapters.push_back(std::move(device));
    }
    bool flashed = false;
    for (std::size_t k = 0; k < usable && state.interrupted == 0; ++k) {
        if (update_device(state, k, state.adapters[k])) {
            flashed = true;
            state.any_flash_succeeded = 1;
        }
    }
    if (!flashed) {
        return 0;
    }
    print_message(state, "\nNIC firmware update complete.\n");
    print_message(state, "\n\nPlease Reboot node for new image to be loaded into silicon\n\n");
    return 1;
}
