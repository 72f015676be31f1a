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

int query_time_limit_seconds(const char* value) {
    if (value == nullptr || *value == '\0') {
        return DEFAULT_QUERY_TIME_LIMIT_SECONDS;
    }
    long long seconds = 0;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return DEFAULT_QUERY_TIME_LIMIT_SECONDS;
        }
        seconds = seconds * 10 + (*c - '0');
        if (seconds > MAX_QUERY_TIME_LIMIT_SECONDS) {
            seconds = MAX_QUERY_TIME_LIMIT_SECONDS + 1LL;  // stays above the cap, cannot overflow
        }
    }
    return seconds > MAX_QUERY_TIME_LIMIT_SECONDS ? MAX_QUERY_TIME_LIMIT_SECONDS : static_cast<int>(seconds);
}
