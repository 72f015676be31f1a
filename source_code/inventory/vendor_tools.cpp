#include "inventory/vendor_tools.h"

platform::CommandWords status_listing_command() { return {std::string(STATUS_TOOL), "status"}; }

platform::CommandWords query_command(QueryTarget target, const std::string& name) {
    return {std::string(FLASH_TOOL), target == QueryTarget::Device ? "-d" : "-i", name, "q"};
}

platform::CommandWords burn_command(const std::string& device, const std::string& image, bool silent) {
    if (silent) {
        return {std::string(FLASH_TOOL), "-d", device, "-s", "-y", "-i", image, "b"};
    }
    return {std::string(FLASH_TOOL), "-d", device, "-y", "-i", image, "b"};
}
