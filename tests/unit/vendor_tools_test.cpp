// The commands of the vendor tools and the length they may have.

#include "inventory/vendor_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bounds.h"

TEST(ToolCommands, WordsAndTheLongestNameThatFits) {
    // As a command line would spell them, redirection included, the commands
    // must fit MAX_TEXT_LENGTH characters: "ravuvido.exe -d NAME q 2>&1",
    // "ravuvido.exe -d NAME -y -i FILE b 2>&1", "ravuvido.exe -d NAME -s -y -i FILE b".
    const std::size_t query_room = MAX_TEXT_LENGTH - 23;
    const std::size_t console_burn_room = MAX_TEXT_LENGTH - 30;
    const std::size_t silent_burn_room = MAX_TEXT_LENGTH - 28;

    EXPECT_EQ(query_command(QueryTarget::Device, "mt_pci_cr0"),
              (platform::CommandWords{"ravuvido.exe", "-d", "mt_pci_cr0", "q"}));
    EXPECT_EQ(query_command(QueryTarget::Image, "fw.bin"), (platform::CommandWords{"ravuvido.exe", "-i", "fw.bin", "q"}));
    EXPECT_EQ(burn_command("mt_pci_cr0", "fw.bin", false),
              (platform::CommandWords{"ravuvido.exe", "-d", "mt_pci_cr0", "-y", "-i", "fw.bin", "b"}));
    EXPECT_EQ(burn_command("mt_pci_cr0", "fw.bin", true),
              (platform::CommandWords{"ravuvido.exe", "-d", "mt_pci_cr0", "-s", "-y", "-i", "fw.bin", "b"}));

    struct Case {
        const char* what;
        bool fits;
        bool built;
    };
    const std::string image = "fw.bin";
    const std::vector<Case> cases = {
        {"query, longest name", true, query_command(QueryTarget::Device, std::string(query_room, 'a')).has_value()},
        {"query, one more", false, query_command(QueryTarget::Image, std::string(query_room + 1, 'a')).has_value()},
        {"console burn, longest",
         true, burn_command(std::string(console_burn_room - image.size(), 'a'), image, false).has_value()},
        {"console burn, one more",
         false, burn_command(std::string(console_burn_room - image.size() + 1, 'a'), image, false).has_value()},
        {"silent burn, longest",
         true, burn_command(std::string(silent_burn_room - image.size(), 'a'), image, true).has_value()},
        {"silent burn, one more",
         false, burn_command(std::string(silent_burn_room - image.size() + 1, 'a'), image, true).has_value()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.built, c.fits) << c.what;
    }
}

// The Linux tools take the same arguments; the shorter tool name leaves the
// name that much more room.
TEST(ToolCommands, LinuxServersRunTheLinuxToolsByName) {
    const ToolForms linux_server = ToolForms::linux_server;
    EXPECT_EQ(status_listing_command(linux_server), (platform::CommandWords{"mst", "status"}));
    EXPECT_EQ(status_listing_command(ToolForms::windows), (platform::CommandWords{"mst.exe", "status"}));
    const std::string device = "/dev/mst/mt4099_pci_cr0";
    EXPECT_EQ(query_command(QueryTarget::Device, device, linux_server),
              (platform::CommandWords{"ravuvido", "-d", device, "q"}));
    EXPECT_EQ(query_command(QueryTarget::Image, "fw.bin", linux_server),
              (platform::CommandWords{"ravuvido", "-i", "fw.bin", "q"}));
    EXPECT_EQ(burn_command(device, "fw.bin", false, linux_server),
              (platform::CommandWords{"ravuvido", "-d", device, "-y", "-i", "fw.bin", "b"}));
    EXPECT_EQ(burn_command(device, "fw.bin", true, linux_server),
              (platform::CommandWords{"ravuvido", "-d", device, "-s", "-y", "-i", "fw.bin", "b"}));
    // "ravuvido -d NAME q 2>&1"
    const std::size_t query_room = MAX_TEXT_LENGTH - 19;
    EXPECT_TRUE(query_command(QueryTarget::Device, std::string(query_room, 'a'), linux_server).has_value());
    EXPECT_FALSE(query_command(QueryTarget::Device, std::string(query_room + 1, 'a'), linux_server).has_value());
}
