#include "report/report_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "buffer_sizes.h"
#include "output.h"
#include "program_state.h"
#include "report/report.h"
#include "update_from_report.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Every error line: the tag, a blank and the bracketed time.
const std::string ERROR_LINE_START = std::string(LOG_TAG_ERROR) + " [";

// The file from byte `offset` on.
std::string read_file_from(const fs::path& path, std::uintmax_t offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only the death test uses it, and that one is left out on Windows.
[[maybe_unused]] std::string regex_quoted(const std::string& text) {
    std::string quoted;
    for (const char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted;
}

// Wraps the device elements of a test in the start of a real report.
std::string report_with(const std::string& devices, const std::string& doctype = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doctype +
           "<zk_rom_discovery version=\"2.0.0.0\">\n"
           "    <type value=\"MELLANOX_NIC\"/>\n"
           "    <devices>\n" +
           devices +
           "    </devices>\n"
           "</zk_rom_discovery>\n";
}

std::string device(const std::string& name, const std::string& psid, const std::string& version,
                   const std::string& action) {
    return "<device><device_id value=\"" + name + "\"/><devid value=\"1A\"/><fw_item><type value=\"ROM\"/>"
           "<firmware_id value=\"" + psid + "\"/><version value=\"9.9.9\"/><active_version value=\"" + version +
           "\"/><action value=\"" + action + "\"/></fw_item></device>\n";
}

std::string action_device(const std::vector<std::string>& actions) {
    std::string text = "<device><fw_item>";
    for (const std::string& action : actions) {
        text += "<action value=\"" + action + "\"/>";
    }
    return text + "</fw_item></device>";
}

struct Passes {
    ReportPass counting = ReportPass::open_failed;
    ReportPass filling = ReportPass::open_failed;
    std::int32_t device_count = 0;
    std::int32_t entry_index = 0;
    std::vector<FirmwareInfo> entries;
};

class ReportReader : public ::testing::Test {
protected:
    // Both passes over `text`, saved as a report, into `capacity` entries.
    Passes read(const std::string& text, std::size_t capacity = 4) {
        const std::string path = (dir.path() / "report.xml").string();
        write_file(path, text);
        return read_path(path, capacity);
    }

    static Passes read_path(const std::string& path, std::size_t capacity = 4) {
        Passes passes;
        passes.entries.resize(capacity);
        passes.counting =
            read_report_pass(path, [&](xmlTextReaderPtr r) { count_report_devices(r, passes.device_count); });
        passes.filling = read_report_pass(
            path, [&](xmlTextReaderPtr r) { read_report_attributes(r, passes.entries, passes.entry_index); });
        return passes;
    }

    LogCapture log;
    ScratchDir dir;
};

TEST_F(ReportReader, CountsTheStartsOfDeviceElementsOnly) {
    struct Case {
        std::string text;
        std::int32_t devices;
    };
    const Case cases[] = {
        {report_with(""), 0},
        {"<devices/>", 0},
        {"<r><device/><device></device><device><device/></device></r>", 4},
        {"<r><Device/><devices device=\"1\"/><device_id value=\"device\"/></r>", 0},
        {"<device>device</device>", 1},
        {"<!-- <device/> --><r><![CDATA[<device/>]]></r>", 0},
    };
    for (const Case& c : cases) {
        const Passes passes = read(c.text);
        EXPECT_EQ(passes.counting, ReportPass::completed) << c.text;
        EXPECT_EQ(passes.device_count, c.devices) << c.text;
    }
}

TEST_F(ReportReader, ActionWordsDecideTheFlash) {
    struct Case {
        std::vector<std::string> actions;  // in document order, all in one device
        std::int32_t flash_requested;
    };
    const Case cases[] = {
        {{"upgrade"}, 1},
        {{"rewrite"}, 1},
        {{"downgrade"}, 1},
        {{"nothing"}, 0},
        {{"upgrade", "nothing"}, 0},
        {{"nothing", "rewrite"}, 1},
        {{"Upgrade"}, 0},
        {{"UPGRADE"}, 0},
        {{"please upgrade soon"}, 1},
        {{"nothing-to-downgrade"}, 1},
        {{"do nothing"}, 0},
        // No action word leaves the request as it was.
        {{""}, 0},
        {{"upgrade", ""}, 1},
        {{"upgrade", "flash it"}, 1},
        {{"upgrade", "Nothing"}, 1},
        {{}, 0},
    };
    for (const Case& c : cases) {
        const Passes passes = read(report_with(action_device(c.actions)), 1);
        ASSERT_EQ(passes.filling, ReportPass::completed);
        EXPECT_EQ(passes.entries[0].flash_requested, c.flash_requested)
            << ::testing::PrintToString(c.actions);
    }
}

TEST_F(ReportReader, ActionIsCutToTheBufferBeforeItIsSearched) {
    const std::string filler(MAX_TEXT_LENGTH - 7, 'x');
    EXPECT_EQ(read(report_with(action_device({filler + "upgrade"})), 1).entries[0].flash_requested, 1);
    EXPECT_EQ(read(report_with(action_device({filler + "xupgrade"})), 1).entries[0].flash_requested, 0);
    EXPECT_EQ(read(report_with(action_device({filler + "rewrite", filler + "xnothing"})), 1).entries[0].flash_requested,
              1);
}

TEST_F(ReportReader, TakesTheValuesOfEachDevice) {
    const Passes passes = read(report_with(device("mt4099_pci_cr0", "ZK_1000110019", "2.40.5000", "upgrade") +
                                           device("mt4103_pci_cr1", "ZK_1000120029", "2.42.5000", "nothing")));
    ASSERT_EQ(passes.filling, ReportPass::completed);
    EXPECT_EQ(passes.device_count, 2);
    EXPECT_EQ(passes.entry_index, 2);
    EXPECT_EQ(passes.entries[0].device_id, "mt4099_pci_cr0");
    EXPECT_EQ(passes.entries[0].psid, "ZK_1000110019");
    EXPECT_EQ(passes.entries[0].fw_version, "2.40.5000");
    EXPECT_EQ(passes.entries[0].flash_requested, 1);
    EXPECT_EQ(passes.entries[1].device_id, "mt4103_pci_cr1");
    EXPECT_EQ(passes.entries[1].psid, "ZK_1000120029");
    EXPECT_EQ(passes.entries[1].fw_version, "2.42.5000");
    EXPECT_EQ(passes.entries[1].flash_requested, 0);
    for (std::size_t k = 2; k < passes.entries.size(); ++k) {
        EXPECT_FALSE(passes.entries[k].device_id || passes.entries[k].psid || passes.entries[k].fw_version) << k;
    }
}

TEST_F(ReportReader, ValuesGoByElementNameWhereverTheyStand) {
    const Passes passes = read(
        "<r>"
        "<active_version value=\"1.1.1\"/>"  // before the first device: entry 0
        "<device><x><device_id name=\"first\" other=\"mt_pci_cr0\"/></x>"
        "<firmware_id value=\"ZK_1\"/><firmware_id value=\"ZK_2\"/>"
        "<version value=\"7.7.7\"/><devid value=\"1A\"/>"
        "</device>"
        "<device><fw_item><device_id value=\"  mt_pci_cr1  \">text</device_id></fw_item></device>"
        "</r>",
        2);
    ASSERT_EQ(passes.filling, ReportPass::completed);
    EXPECT_EQ(passes.entries[0].device_id, "mt_pci_cr0");
    EXPECT_EQ(passes.entries[0].psid, "ZK_2");
    EXPECT_EQ(passes.entries[0].fw_version, "1.1.1");
    EXPECT_EQ(passes.entries[1].device_id, "  mt_pci_cr1  ");
    EXPECT_FALSE(passes.entries[1].psid);
    EXPECT_FALSE(passes.entries[1].fw_version);
}

TEST_F(ReportReader, EmptyFormDeviceSharesItsEntryWithTheNext) {
    const Passes passes = read(report_with("<device/>\n" + device("mt_pci_cr1", "ZK_1", "2.0.0", "upgrade")), 2);
    EXPECT_EQ(passes.device_count, 2);
    EXPECT_EQ(passes.entry_index, 1);
    EXPECT_EQ(passes.entries[0].device_id, "mt_pci_cr1");
    EXPECT_EQ(passes.entries[0].flash_requested, 1);
    EXPECT_FALSE(passes.entries[1].device_id || passes.entries[1].psid || passes.entries[1].fw_version);
}

TEST_F(ReportReader, SameDeviceTwiceGivesTwoEntries) {
    const std::string twice = device("mt_pci_cr0", "ZK_1", "2.0.0", "upgrade");
    const Passes passes = read(report_with(twice + twice), 2);
    EXPECT_EQ(passes.device_count, 2);
    for (const FirmwareInfo& entry : passes.entries) {
        EXPECT_EQ(entry.device_id, "mt_pci_cr0");
        EXPECT_EQ(entry.flash_requested, 1);
    }
}

TEST_F(ReportReader, DevicesBeyondTheEntriesAreDropped) {
    const Passes passes = read(report_with(device("a", "ZK_1", "1.0.0", "upgrade") +
                                           device("b", "ZK_2", "1.0.0", "upgrade") +
                                           device("c", "ZK_3", "1.0.0", "upgrade")),
                               1);
    EXPECT_EQ(passes.device_count, 3);
    ASSERT_EQ(passes.entries.size(), 1u);
    EXPECT_EQ(passes.entries[0].device_id, "a");
    EXPECT_EQ(read(report_with(device("a", "ZK_1", "1.0.0", "upgrade")), 0).entries.size(), 0u);
}

TEST_F(ReportReader, LongValuesAreCutToTheTextLimit) {
    const std::string long_name(MAX_TEXT_LENGTH + 100, 'n');
    const Passes passes = read(report_with(device(long_name, "ZK_1", "1.0.0", "nothing")), 1);
    EXPECT_EQ(passes.entries[0].device_id, long_name.substr(0, MAX_TEXT_LENGTH));
}

TEST_F(ReportReader, NothingExternalIsFetchedOrExpanded) {
    // Were the DTD loaded, it would be a parse error; were its default
    // attribute applied, the action would ask for a flash.
    write_file(dir.path() / "broken.dtd", "<!ATTLIST action value CDATA \"upgrade\"> <!ELEMENT");
    // Were the entity expanded, its action element would ask for a flash.
    write_file(dir.path() / "evil.xml", "<action value=\"upgrade\"/><device_id value=\"injected\"/>");
    const Passes passes = read(report_with("<device><device_id value=\"mt_pci_cr0\"/><fw_item>&evil;&remote;<action/>"
                                           "</fw_item></device>\n",
                                           "<!DOCTYPE zk_rom_discovery SYSTEM \"broken.dtd\" [\n"
                                           "<!ENTITY evil SYSTEM \"evil.xml\">\n"
                                           "<!ENTITY remote SYSTEM \"http://127.0.0.1:9/evil.xml\">\n"
                                           "]>\n"),
                               1);
    EXPECT_EQ(passes.counting, ReportPass::completed);
    EXPECT_EQ(passes.filling, ReportPass::completed);
    EXPECT_EQ(passes.entries[0].device_id, "mt_pci_cr0");
    EXPECT_EQ(passes.entries[0].flash_requested, 0);
}

TEST_F(ReportReader, BrokenOrMissingFilesFailTheirPass) {
    EXPECT_EQ(read_path((dir.path() / "missing.xml").string()).counting, ReportPass::open_failed);
    const std::string whole = report_with(device("mt_pci_cr0", "ZK_1", "2.0.0", "upgrade"));
    for (const std::string& text : {whole.substr(0, whole.size() / 2), std::string(), std::string("<r></x>"),
                                    std::string("<r a=\"1\" a=\"2\"/>"), whole + "<extra/>"}) {
        const Passes passes = read(text);
        EXPECT_EQ(passes.counting, ReportPass::parse_failed) << text;
        EXPECT_EQ(passes.filling, ReportPass::parse_failed) << text;
    }
}

TEST_F(ReportReader, ReadsBackWhatTheWriterWrote) {
    program_state.adapter_count = 2;
    program_state.adapter_names[0] = "mt4099_pci_cr0";
    program_state.adapter_names[1] = "odd &<>\"' name";
    FirmwareInfo first;
    first.psid = "ZK_1000110019";
    first.fw_version = "2.40.5000";
    first.device_id = "4099";
    FirmwareInfo second;
    second.psid = "ZK_1000120029";
    second.fw_version = "2.42.5000";
    program_state.adapters = {first, second};
    program_state.available_versions[0] = "2.42.5000";
    program_state.available_versions[1] = "2.42.5000";
    program_state.discovery_path = (dir.path() / "written.xml").string();
    ASSERT_EQ(write_discovery_report(), 1);

    const Passes passes = read_path(program_state.discovery_path);
    EXPECT_EQ(passes.device_count, 2);
    EXPECT_EQ(passes.entries[0].device_id, "mt4099_pci_cr0");
    EXPECT_EQ(passes.entries[0].psid, "ZK_1000110019");
    EXPECT_EQ(passes.entries[0].fw_version, "2.40.5000");
    EXPECT_EQ(passes.entries[0].flash_requested, 1);  // upgrade
    EXPECT_EQ(passes.entries[1].device_id, "odd &<>\"' name");
    EXPECT_EQ(passes.entries[1].psid, "ZK_1000120029");
    EXPECT_EQ(passes.entries[1].fw_version, "2.42.5000");
    EXPECT_EQ(passes.entries[1].flash_requested, 1);  // rewrite
}

// read_discovery_report up to the point where it needs the tools: it reopens
// the log at its compiled-in path (relative on POSIX, so it lands in the
// scratch directory that becomes the working directory here).
class ReadDiscoveryReport : public ReportReader {
protected:
    void SetUp() override {
        previous_dir_ = fs::current_path();
        fs::current_path(dir.path());
        captured_log_ = program_state.log_file;
        std::error_code ignored;
        log_offset_ = fs::exists(CORVAN_LOG_PATH, ignored) ? fs::file_size(CORVAN_LOG_PATH) : 0;
        program_state.adapter_count = 2;
    }
    void TearDown() override {
        if (program_state.log_file != captured_log_) {
            std::fclose(program_state.log_file);
            program_state.log_file = captured_log_;
        }
        fs::current_path(previous_dir_);
    }

    // The log is a text stream: Windows ends its lines with CR LF.
    std::string appended_log() const {
        std::string text = read_file_from(CORVAN_LOG_PATH, log_offset_);
        for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 1)) {
            text.erase(at, 1);
        }
        return text;
    }

    // The single error line the call must have logged, without its time.
    void expect_only_error(const std::string& text) const {
        const std::string logged = appended_log();
        const std::size_t time_end = logged.find("] ", ERROR_LINE_START.size());
        ASSERT_EQ(logged.rfind(ERROR_LINE_START, 0), 0u) << logged;
        ASSERT_NE(time_end, std::string::npos) << logged;
        EXPECT_EQ(logged.substr(time_end + 2), text + "\n") << logged;
        EXPECT_EQ(log.text(), "");  // the stream main opened is not written any more
    }

private:
    fs::path previous_dir_;
    std::FILE* captured_log_ = nullptr;
    std::uintmax_t log_offset_ = 0;
};

TEST_F(ReadDiscoveryReport, MissingReportIsLoggedAsNotOpened) {
    program_state.discovery_path = (dir.path() / "missing.xml").string();
    EXPECT_EQ(read_discovery_report(), 0);
    expect_only_error("read_discovery_report: Failed to open " + program_state.discovery_path + "\n");
    EXPECT_EQ(program_state.images.size(), 0u);
}

TEST_F(ReadDiscoveryReport, ReportCutShortIsLoggedAsNotParsed) {
    const std::string whole = report_with(device("mt_pci_cr0", "ZK_1", "2.0.0", "upgrade"));
    program_state.discovery_path = (dir.path() / "cut.xml").string();
    write_file(program_state.discovery_path, whole.substr(0, whole.find("<fw_item>") + 4));
    EXPECT_EQ(read_discovery_report(), 0);
    expect_only_error("read_discovery_report: Failed to parse " + program_state.discovery_path + "\n");
    EXPECT_EQ(program_state.images.size(), 0u);
    EXPECT_EQ(program_state.any_flash_succeeded, 0);
}

TEST_F(ReadDiscoveryReport, LogThatCannotBeReopenedEndsTheRun) {
#if defined(_WIN32)
    GTEST_SKIP() << "the log path is absolute on Windows";
#else
    fs::create_directory(CORVAN_LOG_PATH);
    program_state.discovery_path = (dir.path() / "missing.xml").string();
    EXPECT_EXIT(read_discovery_report(), ::testing::ExitedWithCode(1),
                "^FWUPG_ERROR: could not open " + regex_quoted(CORVAN_LOG_PATH) +
                    " \\([0-9]+\\), \\.\\\\source_code\\\\vazezozo_d,1487\n$");
#endif
}

}  // namespace
