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
    ProgramState state;
    void SetUp() override {
        state.output.silent = true;
        state.images.assign(IMAGE_COUNT, FirmwareInfo{});
        state.images[1] = record("ZK_A", "2.42.5000");
        state.images[3] = record("ZK_A", "2.50.0000");  // same board again: never reached
        state.images[5] = record("ZK_B", "2.30.1000");
        state.images[6] = record("", "2.42.5000");
        state.images[7] = record(std::nullopt, "2.42.5000");
    }

    // Matches the adapter's entry and records the match, as the loops of a
    // run do.
    FirmwareMatch match(FirmwareInfo firmware) {
        entry_.name = "mt_pci_cr0";
        entry_.firmware = std::move(firmware);
        FirmwareMatch found = match_firmware(state.output, state.image_files, state.images, entry_);
        record_match(entry_, found);
        return found;
    }

    Adapter entry_;
    LogCapture log_{state};
};

}  // namespace

TEST_F(MatchFirmware, Outcomes) {
    struct Case {
        const char* name;
        FirmwareInfo adapter;
        bool found;
        bool newer;
        bool same;
        std::string image;
        std::string available;
    };
    const std::string first = std::string(IMAGE_FILES[1].file_name);
    const std::vector<Case> cases = {
        {"newer", record("ZK_A", "2.40.7000"), true, true, false, first, "2.42.5000"},
        {"same", record("ZK_A", "2.42.5000"), true, false, true, first, "2.42.5000"},
        {"older", record("ZK_B", "2.32.0000"), true, false, false, std::string(IMAGE_FILES[5].file_name), "2.30.1000"},
        {"fields compared as numbers", record("ZK_A", "2.9.9999"), true, true, false, first, "2.42.5000"},
        {"letter case matters", record("zk_a", "2.40.7000"), false, false, false, "", ""},
        {"unknown board", record("ZK_C", "2.40.7000"), false, false, false, "", ""},
        {"empty PSID pairs with nothing", record("", "2.40.7000"), false, false, false, "", ""},
        {"absent PSID", record(std::nullopt, "2.40.7000"), false, false, false, "", ""},
        {"absent version", record("ZK_A", std::nullopt), false, false, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entry_ = Adapter{};
        const FirmwareMatch found = match(c.adapter);
        EXPECT_EQ(found.found, c.found);
        EXPECT_EQ(found.newer, c.newer);
        EXPECT_EQ(found.same, c.same);
        EXPECT_EQ(found.image_name, c.image);
        EXPECT_EQ(found.available, c.available);
        // The adapter's entry keeps what the match found.
        EXPECT_EQ(entry_.available_version, c.available);
        EXPECT_EQ(entry_.same_version, c.same);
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
    match(record("ZK_A", "2.42.5000"));
    EXPECT_TRUE(entry_.same_version);
    match(record("ZK_B", "2.40.7000"));
    EXPECT_EQ(entry_.available_version, "2.30.1000");
    EXPECT_FALSE(entry_.same_version);
    // A later miss leaves what was recorded.
    match(record("ZK_C", "2.40.7000"));
    EXPECT_EQ(entry_.available_version, "2.30.1000");
}
