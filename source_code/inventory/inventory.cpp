#include "inventory/inventory.h"

#include <algorithm>
#include <cstdio>

#include "inventory/device_name.h"
#include "inventory/property_value.h"
#include "output.h"
#include "inventory/vendor_tools.h"
#include "program_state.h"

namespace {

constexpr std::string_view KEY_PSID = "PSID";
constexpr std::string_view KEY_FW_VERSION = "FW Version";
constexpr std::string_view KEY_DEVICE_ID = "Device ID";

struct Properties {
    int psid_result = 0;
    int fw_result = 0;
};

// A query stopped at its limit before its line came ends the target's
// queries: the outcome is what the stopped queries would have given, without
// waiting out the limit for each.
Properties query_three_properties(const ProgramState& state, const std::string& target, FirmwareInfo& info, QueryTarget kind) {
    Properties result;
    bool stopped = false;
    result.psid_result = query_fw_property(state, target, info.psid, KEY_PSID, kind, &stopped);
    if (!stopped) {
        result.fw_result = query_fw_property(state, target, info.fw_version, KEY_FW_VERSION, kind, &stopped);
    }
    if (!stopped) {
        query_fw_property(state, target, info.device_id, KEY_DEVICE_ID, kind);
    }
    return result;
}

void print_properties(const ProgramState& state, const FirmwareInfo& info) {
    print_message(state, compose(" PSID        %s \n FW_Version  %s\n", info.psid->c_str(), info.fw_version->c_str()));
}

}  // namespace

int query_fw_property(const ProgramState& state, const std::string& target, std::optional<std::string>& value, std::string_view key,
                      QueryTarget kind, bool* stopped) {
    if (stopped != nullptr) {
        *stopped = false;
    }
    const std::optional<platform::CommandWords> command = query_command(kind, target);
    if (!command) {
        print_message(state, compose("Query refused: the name %.60s... is too long for a tool command\n", target.c_str()));
        return 0;
    }
    // Adapter names are checked by the callers, with a message; this keeps a
    // name that was not checked from ever reaching the tool.
    if (kind == QueryTarget::Device && checked_device_name(target) != target) {
        return 0;
    }
    std::size_t taken = 0;
    bool key_seen = false;
    const QueryRun run = state.vendor_tools->query(*command, [&](const std::string& line) {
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
        return 0;
    }
    if (stopped != nullptr) {
        *stopped = run == QueryRun::stopped_at_limit && !key_seen;
    }
    return taken > 0 ? 1 : 0;
}

int query_adapters(ProgramState& state) {
    int complete = 0;
    for (Adapter& adapter : state.adapters) {
        std::string& slot = adapter.name;
        if (const std::size_t line_feed = slot.find('\n'); line_feed != std::string::npos) {
            slot.resize(line_feed);
        }
        FirmwareInfo& info = adapter.firmware;
        info = FirmwareInfo{};
        Properties result;
        if (const std::optional<std::string> name = device_name_for_command(state, slot)) {
            result = query_three_properties(state, *name, info, QueryTarget::Device);
        }
        if (result.psid_result == 1 && result.fw_result == 1) {
            ++complete;
            print_message(state, compose("Infiniband card Info for%s:\n", slot.c_str()));
            print_properties(state, info);
        } else {
            print_message(state, compose("FW_Version  or PSID not found for this device%s\n", slot.c_str()));
        }
    }
    return complete > 0 ? 1 : 0;
}

int query_images(ProgramState& state) {
    const int count = std::min(state.image_count, IMAGE_COUNT);
    state.images.assign(static_cast<std::size_t>(count), FirmwareInfo{});
    print_message(state, compose("\nNo of Firmware Binaries Present in this component are %d:\n", state.image_count));
    int complete = 0;
    for (int i = 0; i < count; ++i) {
        const std::string file_name((*state.image_files)[static_cast<std::size_t>(i)].file_name);
        FirmwareInfo& info = state.images[static_cast<std::size_t>(i)];
        const Properties result = query_three_properties(state, file_name, info, QueryTarget::Image);
        if (result.psid_result == 1 && result.fw_result == 1) {
            ++complete;
            print_message(state, compose("[%d] Firmware Binary having ", i + 1));
            print_properties(state, info);
        } else {
            print_message(state, compose("FW_Version  or PSID not found in Binary for this binary %s %d %d\n",
                                         file_name.c_str(), result.psid_result, result.fw_result));
        }
    }
    return complete > 0 ? 1 : 0;
}
