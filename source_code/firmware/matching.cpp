#include "firmware/matching.h"

#include <algorithm>

#include "firmware/version.h"
#include "output.h"
#include "program_state.h"

namespace {

// An absent or empty PSID or version never takes part in matching: two
// records without a PSID would otherwise pair and burn the wrong image.
bool has_identity(const FirmwareInfo& info) {
    return info.psid && !info.psid->empty() && info.fw_version && !info.fw_version->empty();
}

}  // namespace

FirmwareMatch match_firmware(int adapter_index) {
    FirmwareMatch match;
    if (adapter_index < 0 || adapter_index >= MAX_ADAPTERS ||
        static_cast<std::size_t>(adapter_index) >= program_state.adapters.size()) {
        print_message(compose("Adapter %d is beyond the adapters of this run and is not matched\n", adapter_index + 1));
        return match;
    }
    const auto a = static_cast<std::size_t>(adapter_index);
    const FirmwareInfo& adapter = program_state.adapters[a];
    if (!has_identity(adapter)) {
        print_message(compose("No PSID or firmware version known for adapter %s: it is not matched\n",
                              program_state.adapter_names[a].c_str()));
        return match;
    }

    print_message(compose("\nSearching for firmware having PSID %s in Velar Component....\n", adapter.psid->c_str()));
    const std::size_t image_total =
        std::min(program_state.images.size(), static_cast<std::size_t>(std::max(program_state.image_count, 0)));
    std::size_t found = image_total;
    for (std::size_t i = 0; i < image_total; ++i) {
        const FirmwareInfo& image = program_state.images[i];
        if (has_identity(image) && *image.psid == *adapter.psid) {
            found = i;
            break;
        }
    }
    if (found == image_total) {
        print_message("No Matching Firmware Found in tovex component\n");
        return match;
    }

    const FirmwareInfo& image = program_state.images[found];
    print_message(compose("Matching Firmware found with PSID %s.....Ready to Flash\n", adapter.psid->c_str()));
    print_message("\t(Installed)\t\t(Available)\t\t(PSID)\n");
    print_message(compose("\t%10s\t\t%10s\t\t%s\n", adapter.fw_version->c_str(), image.fw_version->c_str(),
                          image.psid->c_str()));

    match.found = true;
    match.image_name = std::string((*program_state.image_files)[found]);
    match.installed = *adapter.fw_version;
    match.available = *image.fw_version;
    const std::int32_t installed = version_composite(match.installed);
    const std::int32_t available = version_composite(match.available);
    match.newer = available > installed;
    match.same = available == installed;
    return match;
}

void record_match(int adapter_index, const FirmwareMatch& match) {
    if (!match.found) {
        program_state.newer_available = 0;
        return;
    }
    if (adapter_index >= 0 && adapter_index < MAX_ADAPTERS) {
        program_state.available_versions[static_cast<std::size_t>(adapter_index)] = match.available;
    }
    if (match.newer) {
        program_state.newer_available = 1;
    }
    if (match.same) {
        program_state.same_version_found = 1;
    }
}
