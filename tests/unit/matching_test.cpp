#include "firmware/matching.h"

#include <gtest/gtest.h>

#include "firmware/catalogue.h"
#include "test_support.h"

namespace {

FirmwareInfo record(std::optional<std::string> psid, std::optional<std::string> version) {
    FirmwareInfo info;
    info.psid = std::move(psid);
    info.fw_version = std::move(version);
    return info;
}

class MatchFirmware : public ::testing::Test {
protected:
    void SetUp() override {
        program_state.opt_silent = 1;
        program_state.image_count = IMAGE_COUNT;
        program_state.images.assign(IMAGE_COUNT, FirmwareInfo{});
        program_state.images[1] = record("ZK_A", "2.42.5000");
        program_state.images[3] = record("ZK_A", "2.50.0000");  // same board again: never reached
        program_state.images[5] = record("ZK_B", "2.30.1000");
        program_state.images[6] = record("", "2.42.5000");
        program_state.images[7] = record(std::nullopt, "2.42.5000");
    }

    // Matches adapter 0 and records the match, as the loops of a run do.
    FirmwareMatch match(FirmwareInfo adapter) {
        program_state.adapters = {std::move(adapter)};
        program_state.adapter_names[0] = "mt_pci_cr0";
        FirmwareMatch found = match_firmware(0);
        record_match(0, found);
        return found;
    }

    LogCapture log_;
};

}  // namespace

TEST_F(MatchFirmware, Outcomes) {
    struct Case {
        const char* name;
        FirmwareInfo adapter;
        std::int32_t newer_before;
        bool found;
        std::int32_t newer_after;
        std::int32_t same_after;
        std::string image;
        std::string available;
    };
    const std::string first = std::string(IMAGE_FILES[1]);
    const std::vector<Case> cases = {
        {"newer", record("ZK_A", "2.40.7000"), 0, 1, 1, 0, first, "2.42.5000"},
        {"same, flag left as set", record("ZK_A", "2.42.5000"), 1, 1, 1, 1, first, "2.42.5000"},
        {"older sets no flag", record("ZK_B", "2.32.0000"), 0, 1, 0, 0, std::string(IMAGE_FILES[5]), "2.30.1000"},
        {"fields compared as numbers", record("ZK_A", "2.9.9999"), 0, 1, 1, 0, first, "2.42.5000"},
        {"letter case matters", record("zk_a", "2.40.7000"), 1, 0, 0, 0, "", ""},
        {"unknown board", record("ZK_C", "2.40.7000"), 1, 0, 0, 0, "", ""},
        {"empty PSID pairs with nothing", record("", "2.40.7000"), 1, 0, 0, 0, "", ""},
        {"absent PSID", record(std::nullopt, "2.40.7000"), 1, 0, 0, 0, "", ""},
        {"absent version", record("ZK_A", std::nullopt), 1, 0, 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        program_state.same_version_found = 0;
        program_state.available_versions[0].clear();
        program_state.newer_available = c.newer_before;
        const FirmwareMatch found = match(c.adapter);
        EXPECT_EQ(found.found, c.found);
        EXPECT_EQ(found.image_name, c.image);
        EXPECT_EQ(found.available, c.available);
        // The record: a newer flag already set stays set, a miss clears it.
        EXPECT_EQ(program_state.newer_available, c.newer_after);
        EXPECT_EQ(program_state.same_version_found, c.same_after);
        EXPECT_EQ(program_state.available_versions[0], c.available);
    }
}

TEST_F(MatchFirmware, MessagesAndTheVersionTable) {
    match(record("ZK_A", "2.40.7000"));
    const std::string text = log_.text();
    EXPECT_NE(text.find("] \nSearching for firmware having PSID ZK_A in Velar Component....\n\n"), std::string::npos);
    EXPECT_NE(text.find("] Matching Firmware found with PSID ZK_A.....Ready to Flash\n\n"), std::string::npos);
    EXPECT_NE(text.find("] \t(Installed)\t\t(Available)\t\t(PSID)\n\n"), std::string::npos);
    EXPECT_NE(text.find("] \t 2.40.7000\t\t 2.42.5000\t\tZK_A\n\n"), std::string::npos) << text;

    match(record("ZK_C", "1"));
    EXPECT_NE(log_.text().find("] No Matching Firmware Found in tovex component\n\n"), std::string::npos);
    match(record(std::nullopt, "1"));
    EXPECT_NE(log_.text().find("No PSID or firmware version known for adapter mt_pci_cr0"), std::string::npos);
}

TEST_F(MatchFirmware, SecondMatchOfTheSameAdapterKeepsTheLatestVersion) {
    match(record("ZK_A", "2.40.7000"));
    match(record("ZK_B", "2.40.7000"));
    EXPECT_EQ(program_state.available_versions[0], "2.30.1000");
    // A later miss leaves what was recorded.
    match(record("ZK_C", "2.40.7000"));
    EXPECT_EQ(program_state.available_versions[0], "2.30.1000");
}

TEST_F(MatchFirmware, IndexOutsideTheAdaptersIsRefused) {
    program_state.adapters.assign(1, record("ZK_A", "2.40.7000"));
    for (const int index : {1, -1, MAX_ADAPTERS}) {
        program_state.newer_available = 1;
        const FirmwareMatch found = match_firmware(index);
        EXPECT_FALSE(found.found) << index;
        record_match(index, found);
        EXPECT_EQ(program_state.newer_available, 0) << index;
    }
}
