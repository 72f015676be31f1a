#include "report/report_writer_steps.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlversion.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bounds.h"
#include "firmware/catalogue.h"
#include "output.h"
#include "program_state.h"
#include "report/report.h"
#include "report/report_format.h"
#include "report/report_values.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Every error line: the tag, a blank and the bracketed time.
const std::string ERROR_LINE_START = std::string(LOG_TAG_ERROR) + " [";

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

FirmwareInfo adapter(std::optional<std::string> psid, std::optional<std::string> fw_version,
                     std::optional<std::string> device_id) {
    FirmwareInfo info;
    info.psid = std::move(psid);
    info.fw_version = std::move(fw_version);
    info.device_id = std::move(device_id);
    return info;
}

// Renders the document that the start elements and the given adapters of
// the run make, as xmlSaveFileEnc would save it.
std::string render(const ProgramState& state, const std::vector<int>& adapter_indexes) {
    XmlWriter writer;
    XmlDoc doc;
    write_xml_start_elements(state.output, writer, doc);
    for (const int index : adapter_indexes) {
        write_xml_device_elements(state.output, writer.get(), state.adapters.at(static_cast<std::size_t>(index)));
    }
    EXPECT_GE(xmlTextWriterEndDocument(writer.get()), 0);
    writer.reset();
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc.get(), &text, &size, "UTF-8");
    std::string result(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
    xmlFree(text);
    return result;
}

// The `value` of the first element `name` after `after` in a rendered text.
std::string value_of(const std::string& document, const std::string& name, const std::string& after = "") {
    const std::size_t from = after.empty() ? 0 : document.find(after);
    const std::string start = "<" + name + " value=\"";
    const std::size_t at = document.find(start, from == std::string::npos ? 0 : from);
    if (at == std::string::npos) {
        return "<missing>";
    }
    const std::size_t begin = at + start.size();
    return document.substr(begin, document.find('"', begin) - begin);
}

bool log_holds_error(const std::string& log, const std::string& text) {
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(ERROR_LINE_START, 0) == 0 && line.size() > text.size() &&
            line.compare(line.size() - text.size(), text.size(), text) == 0) {
            return true;
        }
    }
    return false;
}

class ReportWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // Adapter 0 has a newer image; no image matched adapter 1.
        state.adapters = {{"mt4099_pci_cr0", adapter("ZK_1000110019", "2.40.5000", "4099"), "2.42.5000"},
                                  {"mt4103_pci_cr1", adapter("ZK_9999999999", "2.42.5000", "26"), ""}};
        state.options.discovery_path = (dir.path() / "nicdiscovery.xml").string();
    }

    std::string golden_report() const {
        std::string text = read_file(fs::path(CORVAN_TEST_DATA_DIR) / "report_two_adapters.xml");
        replace_all(text, "@SUBVENID@", CORVAN_SUBVENID);
        replace_all(text, "@PRODUCT_TEXT@", product_text());
        return text;
    }

    bool write_report() { return write_discovery_report(state.output, state.options.discovery_path, state.adapters); }

    ProgramState state;
    LogCapture log{state};
    ScratchDir dir;
};

TEST_F(ReportWriter, TwoAdaptersGiveTheGoldenFile) {
    EXPECT_TRUE(write_report());
    EXPECT_EQ(read_file(state.options.discovery_path), golden_report());
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"nicdiscovery.xml"});
}

TEST_F(ReportWriter, ReplacesALongerReportWhole) {
    write_file(state.options.discovery_path, std::string(20000, 'x'));
    EXPECT_TRUE(write_report());
    EXPECT_EQ(read_file(state.options.discovery_path), golden_report());
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"nicdiscovery.xml"});
}

TEST_F(ReportWriter, NoAdaptersGiveAnEmptyDevicesElement) {
    state.adapters.clear();
    EXPECT_TRUE(write_report());
    const std::string report = read_file(state.options.discovery_path);
    EXPECT_NE(report.find("    <takes_effect value=\"reboot\"/>\n    <devices/>\n</zk_rom_discovery>\n"),
              std::string::npos)
        << report;
}

TEST_F(ReportWriter, DevidIsTheDecimalDeviceIdInUpperCaseHex) {
    struct Case {
        std::optional<std::string> device_id;
        std::string devid;
    };
    const Case cases[] = {
        {"26", "1A"},
        {"4099", "1003"},
        {"  +26x", "1A"},
        {"abc", "0"},
        {"", "0"},
        {std::nullopt, "0"},
        {"-1", "FFFFFFFF"},
        {"99999999999", "7FFFFFFF"},
        {"-99999999999", "80000000"},
    };
    for (const Case& c : cases) {
        state.adapters[0].firmware.device_id = c.device_id;
        EXPECT_EQ(value_of(render(state, {0}), "devid"), c.devid) << c.device_id.value_or("(absent)");
    }
}

TEST_F(ReportWriter, UnmatchedAdapterHasEmptyVersionAndNothing) {
    const std::string report = render(state, {1});
    EXPECT_EQ(value_of(report, "firmware_id"), "ZK_9999999999");
    EXPECT_EQ(value_of(report, "version", "<firmware_id"), "");
    EXPECT_EQ(value_of(report, "active_version"), "2.42.5000");
    EXPECT_EQ(value_of(report, "action"), "nothing");
}

TEST_F(ReportWriter, UnknownTextsAreWrittenEmpty) {
    state.adapters[0].firmware = adapter(std::nullopt, std::nullopt, std::nullopt);
    state.adapters[0].name.clear();
    const std::string report = render(state, {0});
    EXPECT_EQ(value_of(report, "devid"), "0");
    EXPECT_EQ(value_of(report, "firmware_id"), "");
    EXPECT_EQ(value_of(report, "active_version"), "");
    EXPECT_EQ(value_of(report, "device_id"), "");
}

TEST_F(ReportWriter, ValuesAreEscaped) {
    state.adapters[0].name = "a&b<c>\"d'";
    const std::string report = render(state, {0});
    EXPECT_EQ(value_of(report, "device_id"), "a&amp;b&lt;c&gt;&quot;d'");
}

TEST_F(ReportWriter, ValueFunctionsReadTheAdapterOrGiveTheEmptyText) {
    state.adapters[1].firmware.fw_version.reset();
    struct Case {
        int index;
        std::string available;
        std::string installed;
    };
    const Case cases[] = {
        {0, "2.42.5000", "2.40.5000"},
        {1, "", ""},  // no image matched, no version reported
    };
    for (const Case& c : cases) {
        const Adapter& entry = state.adapters[static_cast<std::size_t>(c.index)];
        EXPECT_EQ(get_available_version(entry), c.available) << c.index;
        EXPECT_EQ(get_installed_version(entry), c.installed) << c.index;
    }
}

TEST_F(ReportWriter, ProductTextListsTheBoardPsids) {
    const std::string text = product_text();
    ASSERT_EQ(text.rfind(PRODUCT_TEXT_LEAD, 0), 0u);
    std::istringstream psids(text.substr(PRODUCT_TEXT_LEAD.size()));
    std::vector<std::string> listed{std::istream_iterator<std::string>(psids), std::istream_iterator<std::string>()};
    ASSERT_EQ(listed.size(), IMAGE_FILES.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i], IMAGE_FILES[i].psid);
        EXPECT_EQ(listed[i].size(), 13u) << listed[i];
        EXPECT_EQ(listed[i].rfind("ZK_", 0), 0u) << listed[i];
        EXPECT_TRUE(std::all_of(listed[i].begin() + 3, listed[i].end(), [](unsigned char c) { return std::isdigit(c); }))
            << listed[i];
    }
    EXPECT_EQ(text.size(), 251u);
}

TEST_F(ReportWriter, WithoutAWriterEveryElementWriterLogsAndGivesUp) {
    write_xml_device_elements(state.output, nullptr, state.adapters[0]);
    write_xml_fw_item(state.output, nullptr, state.adapters[0]);
    const std::string logged = log.text();
    EXPECT_TRUE(log_holds_error(logged, "write_xml_device_elements: Error at xmlTextWriterStartElement")) << logged;
    EXPECT_TRUE(log_holds_error(logged, "write_xml_fw_item: Error at xmlTextWriterStartElement")) << logged;
}

#if LIBXML_VERSION >= 21200
void ignore_xml_error(void*, const xmlError*) {}
#else
void ignore_xml_error(void*, xmlErrorPtr) {}
#endif

TEST_F(ReportWriter, WritesAfterTheEndOfTheDocumentAreLogged) {
    // libxml2 would also tell standard error; only the log matters here.
    xmlSetStructuredErrorFunc(nullptr, ignore_xml_error);
    XmlWriter writer;
    XmlDoc doc;
    write_xml_start_elements(state.output, writer, doc);
    ASSERT_GE(xmlTextWriterEndDocument(writer.get()), 0);
    // The writer buffers its output; the tree refuses it once it reaches it.
    for (int attempt = 0; attempt < 20 && log.text().empty(); ++attempt) {
        write_xml_device_elements(state.output, writer.get(), state.adapters[0]);
    }
    const std::string logged = log.text();
    EXPECT_TRUE(logged.find("write_xml_device_elements: Error at xmlTextWriter") != std::string::npos ||
                logged.find("write_xml_fw_item: Error at xmlTextWriter") != std::string::npos)
        << logged;
    EXPECT_EQ(logged.rfind(ERROR_LINE_START, 0), 0u) << logged;
    writer.reset();
    xmlSetStructuredErrorFunc(nullptr, nullptr);
}

// Whatever bytes the tools printed, the report is written and is XML.
TEST_F(ReportWriter, OddBytesStillGiveAWellFormedReport) {
    write_file(state.options.discovery_path, "previous report");
    state.adapters[1].name = "mt4103\x01pci\x1b_cr1";
    state.adapters[1].firmware.psid = "ZK_\xE9\x80";
    state.adapters[1].firmware.fw_version = "2.42.5000\xEF\xBF\xBF";
    EXPECT_TRUE(write_report());
    EXPECT_EQ(log.text(), "");
    const std::string report = read_file(state.options.discovery_path);
    const XmlDoc parsed(xmlReadMemory(report.data(), static_cast<int>(report.size()), nullptr, nullptr, 0));
    ASSERT_NE(parsed, nullptr) << report;
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(value_of(report, "device_id", "mt4099"), "mt4103" + fffd + "pci" + fffd + "_cr1");
    EXPECT_EQ(value_of(report, "firmware_id", "mt4103"), "ZK_\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(value_of(report, "active_version", "mt4103"), "2.42.5000" + fffd);
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"nicdiscovery.xml"});
}

TEST_F(ReportWriter, ReportPathThatIsALinkIsReplacedByTheReport) {
    const fs::path elsewhere = dir.path() / "elsewhere.txt";
    write_file(elsewhere, "not a report");
    std::error_code made;
    fs::create_symlink(elsewhere, state.options.discovery_path, made);
    if (made) {
        GTEST_SKIP() << "no symbolic links here: " << made.message();
    }
    EXPECT_TRUE(write_report());
    EXPECT_FALSE(fs::is_symlink(state.options.discovery_path));
    EXPECT_EQ(read_file(state.options.discovery_path), golden_report());
    EXPECT_EQ(read_file(elsewhere), "not a report");
}

TEST_F(ReportWriter, SaveIntoAMissingDirectoryIsLoggedAndLeavesNothing) {
    state.options.discovery_path = (dir.path() / "missing" / "nicdiscovery.xml").string();
    EXPECT_FALSE(write_report());
    EXPECT_TRUE(log_holds_error(log.text(), "write_discovery_report: Failed to save " + state.options.discovery_path))
        << log.text();
    EXPECT_TRUE(entries_of(dir.path()).empty());
}

TEST_F(ReportWriter, ReportPathThatIsADirectoryIsLoggedAndKept) {
    const fs::path target = dir.path() / "nicdiscovery.xml";
    fs::create_directory(target);
    write_file(target / "inside.txt", "kept");
    EXPECT_FALSE(write_report());
    EXPECT_TRUE(log_holds_error(log.text(), "write_discovery_report: Failed to replace " + target.string()))
        << log.text();
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_file(target / "inside.txt"), "kept");
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"nicdiscovery.xml"});
}

}  // namespace
