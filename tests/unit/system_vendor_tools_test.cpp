// The vendor tools over the platform layer: what it logs of a burn that was
// not started.

#include "inventory/system_vendor_tools.h"

#include <gtest/gtest.h>

#include <string>

#include "process_support.h"
#include "program_state.h"
#include "test_support.h"

using namespace process_test;

TEST(SystemVendorTools, BurnWhoseGuardCannotBeHandedOnIsRefusedWithItsReason) {
    ProgramState state;
    LogCapture log(state);
    HelperFiles files;
    SystemVendorTools tools(state.output, 0, guard_that_cannot_be_handed_on());
    for (const auto output : {platform::BurnOutput::Console, platform::BurnOutput::Kept}) {
        const platform::BurnResult result = tools.burn(helper({"pid-to=" + files.file("ran")}), output, "dev", {});
        EXPECT_EQ(result.status, platform::START_FAILED);
    }
    EXPECT_FALSE(fs::exists(files.file("ran")));
    const std::string text = log.text();
    const std::string line = "] Burn not started: the run lock could not be handed on to the flash tool (" +
                             platform::run_burn(helper({}), platform::BurnOutput::Kept,
                                                guard_that_cannot_be_handed_on())
                                 .guard_not_handed_on +
                             ")\n";
    const std::size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    // Tagged as an error, at the start of its line.
    EXPECT_EQ(text.rfind("[ERROR]     [", first), text.rfind('\n', first) + 1) << text;
    EXPECT_NE(text.find(line, first + 1), std::string::npos) << "one line for each burn\n" << text;
}
