// Which adapters the vendor's Linux listing names, and how a Linux-server
// run shows and addresses them.

#include "inventory/linux_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bounds.h"
#include "fake_vendor_tools.h"
#include "inventory/enumeration.h"
#include "test_support.h"

namespace {

// Detail lines as the tools print them, under a device of PCI address ADDR.
std::vector<std::string> direct(const std::string& name, const std::string& address) {
    return {"/dev/mst/" + name + "          - PCI direct access.\n",
            "                                   domain:bus:dev.fn=" + address + " bar=0xf7d00000 size=0x100000\n",
            "                                   Chip revision is: 01\n"};
}

std::vector<std::string> config(const std::string& name, const std::string& address) {
    return {"/dev/mst/" + name + "         - PCI configuration cycles access.\n",
            "                                   domain:bus:dev.fn=" + address +
                " addr.reg=88 data.reg=92 cr_bar.gw_offset=-1\n",
            "                                   Chip revision is: 01\n"};
}

std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> lines = {"MST modules:\n", "------------\n", "    MST PCI module loaded\n",
                                      "    MST PCI configuration module loaded\n", "\n", "MST devices:\n",
                                      "------------\n"};
    for (const auto& part : parts) {
        lines.insert(lines.end(), part.begin(), part.end());
    }
    return lines;
}

std::vector<std::string> adapters_of(const std::vector<std::string>& lines) {
    LinuxListing listing;
    for (const std::string& line : lines) {
        listing.add_line(line);
    }
    return listing.adapters();
}

TEST(LinuxListing, DevicesDetailsAndPairs) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> adapters;
    };
    const std::vector<Case> cases = {
        {"one adapter listed both ways is taken by its direct-access device",
         joined({direct("mt4099_pci_cr0", "0000:01:00.0"), config("mt4099_pciconf0", "0000:01:00.0")}),
         {"/dev/mst/mt4099_pci_cr0\n"}},
        {"the direct-access device listed after the configuration device still wins, where it stands",
         joined({config("mt4099_pciconf0", "0000:01:00.0"), config("mt4117_pciconf0", "0000:02:00.0"),
                 direct("mt4099_pci_cr0", "0000:01:00.0")}),
         {"/dev/mst/mt4117_pciconf0\n", "/dev/mst/mt4099_pci_cr0\n"}},
        {"configuration devices alone are adapters",
         joined({config("mt4117_pciconf0", "0000:03:00.0"), config("mt4117_pciconf1", "0000:04:00.0")}),
         {"/dev/mst/mt4117_pciconf0\n", "/dev/mst/mt4117_pciconf1\n"}},
        // The address decides where both give one, not the names' numbers.
        {"pairs by PCI address",
         joined({direct("mt4099_pci_cr0", "0000:05:00.0"), config("mt4099_pciconf0", "0000:06:00.0"),
                 config("mt4099_pciconf1", "0000:05:00.0")}),
         {"/dev/mst/mt4099_pci_cr0\n", "/dev/mst/mt4099_pciconf0\n"}},
        {"without detail lines, by name",
         joined({{"/dev/mst/mt4099_pci_cr0 - PCI direct access.\n",
                  "/dev/mst/mt4099_pciconf0 - PCI configuration cycles access.\n",
                  "/dev/mst/mt4099_pciconf1 - PCI configuration cycles access.\n"}}),
         {"/dev/mst/mt4099_pci_cr0\n", "/dev/mst/mt4099_pciconf1\n"}},
        // A detail line naming a device path is a detail all the same.
        {"detail lines and other devices are no adapters",
         joined({direct("mt4099_pci_cr0", "0000:01:00.0"),
                 {"                                   see /dev/mst/mt4099_pci_cr9\n",
                  "    /dev/mst/mt4099_pci_cr9 is indented\n", "/dev/mst/mt4099_uart0 - UART.\n",
                  "/dev/mstx/mt4099_pci_cr1 - elsewhere.\n", "dev/mst/mt4099_pci_cr2 - relative.\n",
                  "/dev/mst/ - PCI direct access.\n", "/dev/mst/MT4099_PCI_CR3 - capitals.\n",
                  "x /dev/mst/mt4099_pci_cr4\n"}}),
         {"/dev/mst/mt4099_pci_cr0\n", "/dev/mst/mt4099_pci_cr9\n"}},
        {"a last line without a line feed", {"/dev/mst/mt4117_pciconf0"}, {"/dev/mst/mt4117_pciconf0"}},
        {"a tab after the path", {"/dev/mst/mt4117_pciconf0\t- PCI configuration cycles access.\n"},
         {"/dev/mst/mt4117_pciconf0\n"}},
        {"nothing listed", joined({}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(adapters_of(c.lines), c.adapters);
    }
}

TEST(LinuxListing, ALineOfItsOwnIsNeededForADevice) {
    EXPECT_EQ(listed_mst_device("   /dev/mst/mt4099_pci_cr0 - PCI direct access.\n"), "/dev/mst/mt4099_pci_cr0");
    EXPECT_EQ(listed_mst_device("/dev/mst/mt4117_pciconf0.1\n"), "/dev/mst/mt4117_pciconf0.1");
    EXPECT_EQ(listed_mst_device("/dev/mst/mt4099_uart0\n"), std::nullopt);
    EXPECT_EQ(listed_mst_device("MST devices: /dev/mst/mt4099_pci_cr0\n"), std::nullopt);
}

// The table, the numbers and the messages are those of the Windows form;
// only the listing and the tools' names differ.
TEST(LinuxListing, EnumerationShowsTheDevicePaths) {
    ProgramState state;
    LogCapture log(state);
    state.output.silent = true;
    FakeVendorTools tools;
    tools.raw_listing = joined({direct("mt4099_pci_cr0", "0000:01:00.0"), config("mt4099_pciconf0", "0000:01:00.0"),
                                config("mt4117_pciconf0", "0000:02:00.0")});
    std::vector<Adapter> adapters;
    EXPECT_TRUE(enumerate_adapters(state.output, tools, adapters, ToolForms::linux_server));
    ASSERT_EQ(tools.commands(), (std::vector<platform::CommandWords>{{"mst", "status"}}));
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].name, "/dev/mst/mt4099_pci_cr0\n");
    EXPECT_EQ(adapters[1].name, "/dev/mst/mt4117_pciconf0\n");
    const std::string text = log.text();
    const std::size_t heading = text.find("] List of Mellanox IB Adapters detected on the Server.....\n");
    const std::size_t first = text.find("] [1] /dev/mst/mt4099_pci_cr0\n\n");
    const std::size_t second = text.find("] [2] /dev/mst/mt4117_pciconf0\n\n");
    EXPECT_NE(heading, std::string::npos);
    EXPECT_LT(heading, first);
    EXPECT_LT(first, second);
    EXPECT_NE(second, std::string::npos);
}

TEST(LinuxListing, EnumerationKeepsTheTableAndItsMessages) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::size_t adapters;
        const char* message;
    };
    std::vector<std::string> many = joined({});
    for (int i = 0; i < MAX_ADAPTERS + 2; ++i) {
        many.push_back("/dev/mst/mt4117_pciconf" + std::to_string(i) + "\n");
    }
    const std::vector<Case> cases = {
        {"more than the table holds", many, static_cast<std::size_t>(MAX_ADAPTERS),
         "] 2 further adapter line(s) ignored: at most 50 adapters are handled in one run\n"},
        // The Windows form's adapter lines name no Linux device.
        {"no device", {"MST devices:\n", "mt4099_pci_cr0\n"}, 0u, "] No Mellanox network device has been detected\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramState state;
        LogCapture log(state);
        state.output.silent = true;
        FakeVendorTools tools;
        tools.raw_listing = c.lines;
        std::vector<Adapter> adapters;
        EXPECT_EQ(enumerate_adapters(state.output, tools, adapters, ToolForms::linux_server), c.adapters > 0);
        EXPECT_EQ(adapters.size(), c.adapters);
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
}

}  // namespace
