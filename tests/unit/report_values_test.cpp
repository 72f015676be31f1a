#include "report/report_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

Adapter adapter(std::optional<std::string> installed, std::string available) {
    Adapter entry;
    entry.firmware.fw_version = std::move(installed);
    entry.available_version = std::move(available);
    return entry;
}

TEST(GetFwAction, ReadsTheAdapterAndItsAvailableVersion) {
    struct Case {
        std::optional<std::string> installed;
        std::string available;
        std::string action;
    };
    const std::vector<Case> cases = {
        {"2.10.700", "2.10.1000", "upgrade"},
        {"2.10.700", "2.10.700", "rewrite"},
        {"2.10.700", "2.9.9999", "downgrade"},
        {std::nullopt, "2.32.5100", "upgrade"},  // never reported a version: reads as empty
        {"2.32.5100", "", "nothing"},            // no image matched
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_fw_action(adapter(c.installed, c.available)), c.action)
            << c.installed.value_or("(absent)") << " against " << c.available;
    }
}

}  // namespace
