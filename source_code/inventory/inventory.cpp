#include "inventory/inventory.h"

#include <cstdio>

#include "inventory/device_name.h"
#include "inventory/property_value.h"
#include "output.h"
#include "inventory/vendor_tools.h"
#include "safe_text.h"

namespace {

constexpr std::string_view KEY_PSID = "PSID";
constexpr std::string_view KEY_FW_VERSION = "FW Version";
constexpr std::string_view KEY_DEVICE_ID = "Device ID";

struct Properties {
    bool psid_found = false;
    bool fw_found = false;
};

// A query stopped at its limit before its line came ends the target's
// queries: the outcome is what the stopped queries would have given, without
// waiting out the limit for each.
Properties query_three_properties(const MessageSink& output, VendorTools& tools, const std::string& target,
                                  FirmwareInfo& info, QueryTarget kind) {
    Properties result;
    bool stopped = false;
    result.psid_found = query_fw_property(output, tools, target, info.psid, KEY_PSID, kind, &stopped);
    if (!stopped) {
        result.fw_found = query_fw_property(output, tools, target, info.fw_version, KEY_FW_VERSION, kind, &stopped);
    }
    if (!stopped) {
        query_fw_property(output, tools, target, info.device_id, KEY_DEVICE_ID, kind);
    }
    return result;
}

void print_properties(const MessageSink& output, const FirmwareInfo& info) {
    print_message(output, compose(" PSID        %s \n FW_Version  %s\n", safe_text(*info.psid).c_str(),
                                  safe_text(*info.fw_version).c_str()));
}

}  // namespace

bool query_fw_property(const MessageSink& output, VendorTools& tools, const std::string& target,
                       std::optional<std::string>& value, std::string_view key, QueryTarget kind, bool* stopped) {
    if (stopped != nullptr) {
        *stopped = false;
    }
    const std::optional<platform::CommandWords> command = query_command(kind, target);
    if (!command) {
        print_message(output, compose("Query refused: the name %.60s... is too long for a tool command\n", target.c_str()));
        return false;
    }
    // Adapter names are checked by the callers, with a message; this keeps a
    // name that was not checked from ever reaching the tool.
    if (kind == QueryTarget::Device && checked_device_name(target) != target) {
        return false;
    }
    std::size_t taken = 0;
    bool key_seen = false;
    const QueryRun run = tools.query(*command, [&](const std::string& line) {
        if (!line_has_key(line, key)) {
            return true;
        }
        key_seen = true;
        ExtractedValue extracted = extract_property_value(line, key);
        taken = extracted.characters_taken;
        if (taken > 0) {
            value = std::move(extracted.value);
        }
        return false;
    });
    if (run == QueryRun::not_started) {
        std::fputs("\n In popen for ravuvido fork(2) or pipe(2) calls fail, \t\t\t\t or cannot allocate memory. \n\n",
                   stderr);
        return false;
    }
    if (stopped != nullptr) {
        *stopped = run == QueryRun::stopped_at_limit && !key_seen;
    }
    return taken > 0;
}

bool query_adapters(const MessageSink& output, VendorTools& tools, std::vector<Adapter>& adapters) {
    int complete = 0;
    for (Adapter& adapter : adapters) {
        std::string& slot = adapter.name;
        if (const std::size_t line_feed = slot.find('\n'); line_feed != std::string::npos) {
            slot.resize(line_feed);
        }
        FirmwareInfo& info = adapter.firmware;
        info = FirmwareInfo{};
        Properties result;
        if (const std::optional<std::string> name = device_name_for_command(output, slot)) {
            result = query_three_properties(output, tools, *name, info, QueryTarget::Device);
        }
        if (result.psid_found && result.fw_found) {
            ++complete;
            print_message(output, compose("Infiniband card Info for%s:\n", safe_text(slot).c_str()));
            print_properties(output, info);
        } else {
            print_message(output, compose("FW_Version  or PSID not found for this device%s\n", safe_text(slot).c_str()));
        }
    }
    return complete > 0;
}

bool query_images(const MessageSink& output, VendorTools& tools, std::span<const ImageFile> image_files,
                  std::vector<FirmwareInfo>& images) {
    images.assign(image_files.size(), FirmwareInfo{});
    print_message(output, compose("\nNo of Firmware Binaries Present in this component are %d:\n",
                                  static_cast<int>(image_files.size())));
    int complete = 0;
    for (std::size_t i = 0; i < image_files.size(); ++i) {
        const std::string file_name(image_files[i].file_name);
        FirmwareInfo& info = images[i];
        const Properties result = query_three_properties(output, tools, file_name, info, QueryTarget::Image);
        if (result.psid_found && result.fw_found) {
            ++complete;
            print_message(output, compose("[%d] Firmware Binary having ", static_cast<int>(i) + 1));
            print_properties(output, info);
        } else {
            // The two results have always been shown as 1 or 0.
            print_message(output, compose("FW_Version  or PSID not found in Binary for this binary %s %d %d\n",
                                          file_name.c_str(), result.psid_found ? 1 : 0, result.fw_found ? 1 : 0));
        }
    }
    return complete > 0;
}
