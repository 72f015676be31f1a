#include "inventory/vendor_tools.h"

#include "bounds.h"

namespace {

// The length of `words` as a command line would spell them, with `tail`
// behind the last one.
std::size_t spelt_length(const platform::CommandWords& words, std::string_view tail) {
    std::size_t length = tail.size();
    for (const std::string& word : words) {
        length += word.size() + 1;
    }
    return length - 1;
}

std::optional<platform::CommandWords> if_it_fits(platform::CommandWords words, std::string_view tail) {
    if (spelt_length(words, tail) > MAX_TEXT_LENGTH) {
        return std::nullopt;
    }
    return words;
}

}  // namespace

platform::CommandWords status_listing_command(ToolForms forms) { return {std::string(status_tool(forms)), "status"}; }

std::optional<platform::CommandWords> query_command(QueryTarget target, const std::string& name, ToolForms forms) {
    return if_it_fits({std::string(flash_tool(forms)), target == QueryTarget::Device ? "-d" : "-i", name, "q"},
                      " 2>&1");
}

std::optional<platform::CommandWords> burn_command(const std::string& device, const std::string& image, bool silent,
                                                   ToolForms forms) {
    const std::string tool(flash_tool(forms));
    if (silent) {
        return if_it_fits({tool, "-d", device, "-s", "-y", "-i", image, "b"}, "");
    }
    return if_it_fits({tool, "-d", device, "-y", "-i", image, "b"}, " 2>&1");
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
