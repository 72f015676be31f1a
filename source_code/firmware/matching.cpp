#include "firmware/matching.h"

#include <algorithm>

#include "firmware/version.h"
#include "output.h"
#include "safe_text.h"

namespace {

// An absent or empty PSID or version never takes part in matching: two
// records without a PSID would otherwise pair and burn the wrong image.
bool has_identity(const FirmwareInfo& info) {
    return info.psid && !info.psid->empty() && info.fw_version && !info.fw_version->empty();
}

}  // namespace

FirmwareMatch match_firmware(const MessageSink& output, std::span<const ImageFile> image_files,
                             const std::vector<FirmwareInfo>& images, const Adapter& entry) {
    FirmwareMatch match;
    const FirmwareInfo& adapter = entry.firmware;
    if (!has_identity(adapter)) {
        print_message(output, compose("No PSID or firmware version known for adapter %s: it is not matched\n",
                                      safe_text(entry.name).c_str()));
        return match;
    }

    print_message(output, compose("\nSearching for firmware having PSID %s in Velar Component....\n",
                                  safe_text(*adapter.psid).c_str()));
    const std::size_t image_total = std::min(images.size(), image_files.size());
    std::size_t found = image_total;
    for (std::size_t i = 0; i < image_total; ++i) {
        const FirmwareInfo& image = images[i];
        if (has_identity(image) && *image.psid == *adapter.psid) {
            found = i;
            break;
        }
    }
    if (found == image_total) {
        print_message(output, "No Matching Firmware Found in tovex component\n");
        return match;
    }

    const FirmwareInfo& image = images[found];
    print_message(output, compose("Matching Firmware found with PSID %s.....Ready to Flash\n",
                                  safe_text(*adapter.psid).c_str()));
    print_message(output, "\t(Installed)\t\t(Available)\t\t(PSID)\n");
    print_message(output, compose("\t%10s\t\t%10s\t\t%s\n", safe_text(*adapter.fw_version).c_str(),
                                  safe_text(*image.fw_version).c_str(), safe_text(*image.psid).c_str()));

    match.found = true;
    match.image_name = std::string(image_files[found].file_name);
    match.installed = *adapter.fw_version;
    match.available = *image.fw_version;
    const std::int32_t installed = version_composite(match.installed);
    const std::int32_t available = version_composite(match.available);
    match.newer = available > installed;
    match.same = available == installed;
    return match;
}

void record_match(Adapter& adapter, const FirmwareMatch& match) {
    if (!match.found) {
        return;
    }
    adapter.available_version = match.available;
    adapter.same_version = match.same;
}
