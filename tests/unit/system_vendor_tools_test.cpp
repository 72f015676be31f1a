// The vendor tools over the platform layer: what it logs of a burn that was
// not started.

#include "inventory/system_vendor_tools.h"

#include <gtest/gtest.h>

#include <string>

#include "process_support.h"
#include "program_state.h"
#include "test_support.h"

#ifdef _WIN32
#include <cstdint>

#include "platform/unique_handle_win32.h"
#endif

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

#ifdef _WIN32
// A flash tool that cannot be started says why on the line that says so;
// one that starts is named by its process id before it runs.
TEST(SystemVendorTools, BurnStartIsLoggedWithItsReasonOrTheToolsProcess) {
    ProgramState state;
    LogCapture log(state);
    HelperFiles files;
    const platform::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    SystemVendorTools tools(state.output, 0, platform::BurnGuard(reinterpret_cast<std::intptr_t>(event.get())));
    EXPECT_EQ(tools.burn({"corvan-no-such-tool.exe"}, platform::BurnOutput::Kept, "dev", {}).status,
              platform::START_FAILED);
    EXPECT_EQ(tools.burn(helper({"pid-to=" + files.file("ran")}), platform::BurnOutput::Kept, "dev", {}).status, 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("] Burn not started: the flash tool could not be started (CreateProcess: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("] Burn of dev: flash tool process " + files.text("ran") + " holds the run lock\n"),
              std::string::npos)
        << text;
}
#endif
