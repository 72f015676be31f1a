#include "inventory/device_name.h"

#include <gtest/gtest.h>

#include "test_support.h"

TEST(CheckedDeviceName, AcceptsToolNamesAndTrimsBlanks) {
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"mt4099_pci_cr0", "mt4099_pci_cr0"},
        {"  mt4099_pci_cr0\t", "mt4099_pci_cr0"},
        {"/dev/mst/mt4099_pci_cr0", "/dev/mst/mt4099_pci_cr0"},
        {"mlx4_0:1.0-x", "mlx4_0:1.0-x"},
        {"\\\\.\\mst\\pci_cr0", "\\\\.\\mst\\pci_cr0"},
    };
    for (const auto& [raw, name] : accepted) {
        EXPECT_EQ(checked_device_name(raw), name) << raw;
    }
}

TEST(CheckedDeviceName, RefusesWhatCouldChangeTheCommand) {
    const std::vector<std::string> refused = {
        "", "   ", "-d", " -rf", "a b", "a;b", "a&b", "a|b", "$(x)", "`x`", "a<b", "a>b", "'a'", "\"a\"",
        "a\nb", "a\rb", std::string("a\0b", 3), "a*", "a?", "%PATH%", "a^b", "a!b", "\xe9t\xe9",
    };
    for (const std::string& raw : refused) {
        EXPECT_EQ(checked_device_name(raw), std::nullopt) << raw;
    }
}

TEST(DeviceNameForCommand, RefusalIsReported) {
    ProgramState state;
    LogCapture log(state);
    state.output.silent = true;
    EXPECT_EQ(device_name_for_command(state.output, "x;reboot"), std::nullopt);
    EXPECT_NE(log.text().find("Adapter name refused: \"x;reboot\""), std::string::npos) << log.text();
    EXPECT_EQ(device_name_for_command(state.output, " ok_pci_cr0 "), "ok_pci_cr0");
}
