/*
 * Tests how a discovery report file becomes firmware entries, plus the two callers that log around
 * it. `load_report` reads the file into one string and must return completed before anything else
 * runs. `read_report_pass` then walks that string twice with a libxml2 text reader: first
 * `count_report_devices` counts devices, then `read_report_attributes` fills a caller-sized vector
 * of `FirmwareInfo` while moving an entry index. The `ReportReader` fixture writes test text into
 * a scratch directory and gathers both pass results in `Passes`. Later tests check
 * `flash_from_report` logging and `reopen_log_for_append`.
 */
#include "report/report_reader_steps.h"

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

#include "bounds.h"
#include "output.h"
#include "program_state.h"
#include "report/report.h"
#include "update_from_report.h"
#include "test_support.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

// Every error line: the tag, a blank and the bracketed time.
const std::string ERROR_LINE_START = std::string(LOG_TAG_ERROR) + " [";

// Wraps the device elements of a test in the start of a real report.
std::string report_with(const std::string& devices, const std::string& doctype = "") {
    // `doctype` goes between the XML declaration and the root element, where a real document type
    // declaration would stand, so the hostile cases can place one there. With the default empty
    // string this is a plain report. `report_with("")` has an empty devices element and counts 0
    // devices.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doctype +
           "<zk_rom_discovery version=\"2.0.0.0\">\n"
           "    <type value=\"MELLANOX_NIC\"/>\n"
           "    <devices>\n" +
           devices +
           "    </devices>\n"
           "</zk_rom_discovery>\n";
}

// The fixed 9.9.9 in version never reaches `fw_version`: the tests expect `fw_version` from
// `active_version` and psid from `firmware_id`.
std::string device(const std::string& name, const std::string& psid, const std::string& version,
                   const std::string& action) {
    return "<device><device_id value=\"" + name + "\"/><devid value=\"1A\"/><fw_item><type value=\"ROM\"/>"
           "<firmware_id value=\"" + psid + "\"/><version value=\"9.9.9\"/><active_version value=\"" + version +
           "\"/><action value=\"" + action + "\"/></fw_item></device>\n";
}

// Puts every action in one `fw_item` in the given order, so a test can see which word wins. An
// empty vector gives a device with no action element at all.
std::string action_device(const std::vector<std::string>& actions) {
    std::string text = "<device><fw_item>";
    for (const std::string& action : actions) {
        text += "<action value=\"" + action + "\"/>";
    }
    return text + "</fw_item></device>";
}

// Both results start as `open_failed` and are overwritten by `read_path`. `device_count` comes
// from the counting pass, `entry_index` and `entries` from the filling pass.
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
        // Every call rewrites the same `report.xml`, so loops over cases reuse one file.
        const std::string path = (dir.path() / "report.xml").string();
        write_file(path, text);
        return read_path(path, capacity);
    }

    // `entries` is sized to `capacity` before the filling pass, which only writes into existing
    // slots; capacity 0 leaves none. If loading fails, neither pass runs and both fields take the
    // load result, so the hostile cases can compare both against one expected value.
    static Passes read_path(const std::string& path, std::size_t capacity = 4) {
        Passes passes;
        passes.entries.resize(capacity);
        std::string document;
        const ReportPass loaded = load_report(path, document);
        if (loaded != ReportPass::completed) {
            passes.counting = passes.filling = loaded;
            return passes;
        }
        // Both passes read the one loaded string, not the file, and counting runs before filling.
        passes.counting =
            read_report_pass(document, [&](xmlTextReaderPtr r) { count_report_devices(r, passes.device_count); });
        passes.filling = read_report_pass(
            document, [&](xmlTextReaderPtr r) { read_report_attributes(r, passes.entries, passes.entry_index); });
        return passes;
    }

    // `log` is declared after `state` because it is built from it and members are initialized in
    // declaration order.
    ProgramState state;
    LogCapture log{state};
    ScratchDir dir;
};

// Only elements named exactly device count, at their start tag. Self-closing, empty and nested
// ones each add one: the third case gives 4. Case differences, attribute names, attribute values,
// text, comments and CDATA add nothing.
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

// The words are matched case-sensitively as substrings of each action, and a later action
// overrides an earlier one. Within one action a flash word beats "nothing": "nothing-to-downgrade"
// gives 1. An action with neither word, such as "", "flash it" or "Nothing", leaves the previous
// value.
TEST_F(ReportReader, ActionWordsDecideTheFlash) {
    struct Case {
        std::vector<std::string> actions;  // in document order, all in one device
        bool flash_requested;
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
        // Capacity 1 fits the single device; the ASSERT keeps a failed pass from being checked
        // through `entries[0]`.
        const Passes passes = read(report_with(action_device(c.actions)), 1);
        ASSERT_EQ(passes.filling, ReportPass::completed);
        EXPECT_EQ(passes.entries[0].flash_requested, c.flash_requested)
            << ::testing::PrintToString(c.actions);
    }
}

// The action text is cut to `MAX_TEXT_LENGTH` characters before the search. The filler plus
// "upgrade" is exactly `MAX_TEXT_LENGTH` and is found. With "xupgrade" the final e is cut, leaving
// "upgrad", so no flash. In the third case "rewrite" fits and sets the flag, while "xnothing"
// loses its g and cannot clear it.
TEST_F(ReportReader, ActionIsCutToTheBufferBeforeItIsSearched) {
    const std::string filler(MAX_TEXT_LENGTH - 7, 'x');
    EXPECT_EQ(read(report_with(action_device({filler + "upgrade"})), 1).entries[0].flash_requested, 1);
    EXPECT_EQ(read(report_with(action_device({filler + "xupgrade"})), 1).entries[0].flash_requested, 0);
    EXPECT_EQ(read(report_with(action_device({filler + "rewrite", filler + "xnothing"})), 1).entries[0].flash_requested,
              1);
}

// With capacity 4 and two devices, `entry_index` stops at 2, and entries 2 and 3 keep all three
// values unset.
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

// Values go by element name, not by position under a device. The `active_version` before the first
// device fills entry 0. A second `firmware_id` overwrites the first, giving ZK_2. `version` is
// ignored. The `device_id` value here comes from the attribute named other, not name. Surrounding
// blanks are kept and element text is ignored. Nothing carries into entry 1, so its psid and
// `fw_version` stay unset.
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

// A self-closing device is counted but does not move the entry index. The next device therefore
// writes into entry 0, and `entry_index` ends at 1 with entry 1 untouched.
TEST_F(ReportReader, EmptyFormDeviceSharesItsEntryWithTheNext) {
    const Passes passes = read(report_with("<device/>\n" + device("mt_pci_cr1", "ZK_1", "2.0.0", "upgrade")), 2);
    EXPECT_EQ(passes.device_count, 2);
    EXPECT_EQ(passes.entry_index, 1);
    EXPECT_EQ(passes.entries[0].device_id, "mt_pci_cr1");
    EXPECT_EQ(passes.entries[0].flash_requested, 1);
    EXPECT_FALSE(passes.entries[1].device_id || passes.entries[1].psid || passes.entries[1].fw_version);
}

// Identical devices are not merged: each fills its own entry.
TEST_F(ReportReader, SameDeviceTwiceGivesTwoEntries) {
    const std::string twice = device("mt_pci_cr0", "ZK_1", "2.0.0", "upgrade");
    const Passes passes = read(report_with(twice + twice), 2);
    EXPECT_EQ(passes.device_count, 2);
    for (const FirmwareInfo& entry : passes.entries) {
        EXPECT_EQ(entry.device_id, "mt_pci_cr0");
        EXPECT_EQ(entry.flash_requested, 1);
    }
}

// The counting pass still sees all three devices, but only the first fits the single entry. The
// capacity 0 call leaves the vector empty.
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

// Device id is cut to its first `MAX_TEXT_LENGTH` characters, the same limit the action search
// uses.
TEST_F(ReportReader, LongValuesAreCutToTheTextLimit) {
    const std::string long_name(MAX_TEXT_LENGTH + 100, 'n');
    const Passes passes = read(report_with(device(long_name, "ZK_1", "1.0.0", "nothing")), 1);
    EXPECT_EQ(passes.entries[0].device_id, long_name.substr(0, MAX_TEXT_LENGTH));
}

// A gzip-compressed report that asks to upgrade a_pci_cr0.
const std::string GZIP_REPORT(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x65\x8f\x51\x0a\xc2\x30\x10\x44\xaf\x22\x3d\x40\x93\x48\xa1\x08\xb1"
    "\x17\xf0\x06\xfe\x2c\x4b\xb2\xca\xa2\x31\x65\xd3\xa6\xe8\xe9\x9b\x7e\xa4\x0a\xfe\xec\x0e\xcc\x83\x99\xb1\x9f"
    "\x07\x48\x0c\xe0\x39\xb9\x98\x49\xde\x83\xf5\x94\xd9\x51\xaa\xa2\x7e\x60\x7f\xc8\xf8\x9c\xe9\xdc\x20\x8c\x8e"
    "\xc1\x89\x6e\xd4\x60\x6f\x0b\xf0\x44\xa1\x08\x96\xb0\xa0\xfc\x82\xd7\x0b\x18\xad\xb5\x29\xc7\x9c\x36\x18\xdd"
    "\xc4\x99\xa0\x04\x25\x8e\xaf\x8a\x1d\xdb\x4e\xb7\x7d\x01\x2b\xf2\xb5\xe6\xf1\x2e\xe8\x69\x33\xd4\x9e\xa4\x6a"
    "\x33\xb5\x77\x55\x7f\x3b\x56\xd3\x67\xa3\xe5\xda\x00\x00\x00",
    150);

// Reports an attacker or an accident could hand over. None of them may
// take a value from anywhere but the report's own text, and the ones with a
// document type are refused before any declaration is read: were the
// entities expanded the bomb would take gigabytes, were they substituted an
// action would ask for a flash.
TEST_F(ReportReader, HostileReportsAreRefusedOrReadAsPlainText) {
    // evil.xml and broken.dtd sit beside hostile.xml, so a relative SYSTEM identifier would reach
    // them if it were ever resolved. The checks on flash and "injected" would then fail.
    const fs::path here = dir.path();
    write_file(here / "evil.xml", "<action value=\"upgrade\"/><device_id value=\"injected\"/>");
    write_file(here / "broken.dtd", "<!ATTLIST action value CDATA \"upgrade\"> <!ELEMENT");
    const std::string plain = device("mt_pci_cr0", "ZK_1", "2.0.0", "nothing");
    write_file(here / "plain.xml", report_with(device("mt_pci_cr0", "ZK_1", "2.0.0", "upgrade")));
    const std::string asks = "<device><device_id value=\"mt_pci_cr0\"/><fw_item><action value=\"&a;\"/></fw_item></device>";
    // 200000 characters referenced 20000 times would come to 4,000,000,000 characters in one
    // attribute. The expected `has_document_type` means the reader must refuse the file without
    // expanding it.
    std::string bomb = "<!DOCTYPE zk_rom_discovery [<!ENTITY a \"" + std::string(200000, 'u') + "\">]>\n";
    std::string references;
    for (int i = 0; i < 20000; ++i) references += "&a;";
    const std::string bomb_device = "<device><fw_item><action value=\"" + references + "\"/></fw_item></device>";

    struct Case {
        std::string name;
        std::string content;  // written to the path unless empty
        std::string path;     // default: a fresh file
        ReportPass result;
    };
    // Any document type declaration gives `has_document_type` for both passes, including one after
    // a comment and one in UTF-16 with a byte order mark. A reference to an undeclared entity
    // fails parsing. The declaration only inside a comment is fine. XInclude is not processed, so
    // that report completes without the included values. Compressed input is not inflated and
    // fails parsing. "-" and a file URI are not read as standard input or fetched, and a directory
    // is `not_a_file`.
    std::vector<Case> cases = {
        {"internal subset", report_with(plain, "<!DOCTYPE zk_rom_discovery [<!ELEMENT devices ANY>]>\n"), "",
         ReportPass::has_document_type},
        {"internal entity", report_with(asks, "<!DOCTYPE zk_rom_discovery [<!ENTITY a \"upgrade\">]>\n"), "",
         ReportPass::has_document_type},
        {"entity bomb", report_with(bomb_device, bomb), "", ReportPass::has_document_type},
        {"external entity", report_with(asks, "<!DOCTYPE zk_rom_discovery [<!ENTITY a SYSTEM \"evil.xml\">]>\n"), "",
         ReportPass::has_document_type},
        {"remote entity",
         report_with(asks, "<!DOCTYPE zk_rom_discovery [<!ENTITY a SYSTEM \"http://127.0.0.1:9/a\">]>\n"), "",
         ReportPass::has_document_type},
        {"external DTD", report_with(plain, "<!DOCTYPE zk_rom_discovery SYSTEM \"broken.dtd\">\n"), "",
         ReportPass::has_document_type},
        {"parameter entities",
         report_with(asks, "<!DOCTYPE zk_rom_discovery [<!ENTITY % p \"<!ENTITY a 'upgrade'>\"> %p;]>\n"), "",
         ReportPass::has_document_type},
        {"after a comment", "<!-- report -->\n<!DOCTYPE zk_rom_discovery>\n<zk_rom_discovery/>", "",
         ReportPass::has_document_type},
        {"in UTF-16", std::string("\xff\xfe<\0!\0D\0O\0C\0T\0Y\0P\0E\0 \0r\0>\0<\0r\0/\0>\0", 30), "",
         ReportPass::has_document_type},
        {"entity never declared", report_with(asks), "", ReportPass::parse_failed},
        {"the word in a comment only", report_with(plain + "<!-- <!DOCTYPE r> -->"), "", ReportPass::completed},
        {"XInclude",
         report_with("<device><device_id value=\"mt_pci_cr0\"/><fw_item><xi:include "
                     "xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"evil.xml\" parse=\"xml\"/>"
                     "</fw_item></device>\n"),
         "", ReportPass::completed},
        {"gzip", GZIP_REPORT, "", ReportPass::parse_failed},
        {"standard input", "", "-", ReportPass::open_failed},
        {"URI", "", "file://" + (here / "plain.xml").generic_string(), ReportPass::open_failed},
        {"directory", "", here.string(), ReportPass::not_a_file},
    };
#if !defined(_WIN32)
    // A plain blocking open of a FIFO waits for a writer. The expected `not_a_file` means the
    // reader turns it away as not a regular file.
    const fs::path fifo = here / "fifo.xml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({"FIFO without a writer", "", fifo.string(), ReportPass::not_a_file});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.path;
        // Cases without a path have their content written to hostile.xml, rewritten for each case.
        if (path.empty()) {
            path = (here / "hostile.xml").string();
            write_file(path, c.content);
        }
        const Passes passes = read_path(path, 1);
        EXPECT_EQ(passes.counting, c.result);
        EXPECT_EQ(passes.filling, c.result);
        // Holds for completed cases too: XInclude must not pull evil.xml's upgrade or device id
        // into entry 0.
        EXPECT_EQ(passes.entries[0].flash_requested, 0);
        EXPECT_NE(passes.entries[0].device_id, "injected");
    }
}

// A missing file fails on open. Each text in the loop is parsed and rejected in both passes: half
// a report, an empty file, a mismatched end tag, a repeated attribute, and a second root after the
// report.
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

// Round trip through `write_discovery_report`. The device id read back is the adapter's first
// string, not the `FirmwareInfo` `device_id` "4099". The name with &, <, >, " and ' must be
// escaped on writing and come back unchanged. Per the inline comments, the older version yields
// upgrade and the equal one rewrite, and both set `flash_requested`.
TEST_F(ReportReader, ReadsBackWhatTheWriterWrote) {
    FirmwareInfo first;
    first.psid = "ZK_1000110019";
    first.fw_version = "2.40.5000";
    first.device_id = "4099";
    FirmwareInfo second;
    second.psid = "ZK_1000120029";
    second.fw_version = "2.42.5000";
    state.adapters = {{"mt4099_pci_cr0", first, "2.42.5000"}, {"odd &<>\"' name", second, "2.42.5000"}};
    state.options.discovery_path = (dir.path() / "written.xml").string();
    ASSERT_TRUE(write_discovery_report(state.output, state.options.discovery_path, state.adapters));

    const Passes passes = read_path(state.options.discovery_path);
    EXPECT_EQ(passes.device_count, 2);
    EXPECT_EQ(passes.entries[0].device_id, "mt4099_pci_cr0");
    EXPECT_EQ(passes.entries[0].psid, "ZK_1000110019");
    EXPECT_EQ(passes.entries[0].fw_version, "2.40.5000");
    EXPECT_TRUE(passes.entries[0].flash_requested);  // upgrade
    EXPECT_EQ(passes.entries[1].device_id, "odd &<>\"' name");
    EXPECT_EQ(passes.entries[1].psid, "ZK_1000120029");
    EXPECT_EQ(passes.entries[1].fw_version, "2.42.5000");
    EXPECT_TRUE(passes.entries[1].flash_requested);  // rewrite
}

// flash_from_report up to the point where it needs the tools.
class FlashFromReport : public ReportReader {
protected:
    // Each test gives `flash_from_report` two default adapters to work with.
    void SetUp() override { state.adapters.assign(2, Adapter{}); }

    // The single error line the call must have logged, without its time.
    void expect_only_error(const std::string& text) const {
        // Only the tag and opening bracket are fixed, then everything after the first "] " must
        // equal `text` plus a line feed. The time between them is not checked. The callers' texts
        // end in a line feed too, so the logged line ends in two.
        const std::string logged = log.text();
        const std::size_t time_end = logged.find("] ", ERROR_LINE_START.size());
        ASSERT_EQ(logged.rfind(ERROR_LINE_START, 0), 0u) << logged;
        ASSERT_NE(time_end, std::string::npos) << logged;
        EXPECT_EQ(logged.substr(time_end + 2), text + "\n") << logged;
    }
};

// A missing report stops the call after one "Failed to open" error, with no image collected.
TEST_F(FlashFromReport, MissingReportIsLoggedAsNotOpened) {
    state.options.discovery_path = (dir.path() / "missing.xml").string();
    flash_from_report(state);
    expect_only_error("read_discovery_report: Failed to open " + state.options.discovery_path + "\n");
    EXPECT_EQ(state.images.size(), 0u);
}

TEST_F(FlashFromReport, ReportCutShortIsLoggedAsNotParsed) {
    const std::string whole = report_with(device("mt_pci_cr0", "ZK_1", "2.0.0", "upgrade"));
    state.options.discovery_path = (dir.path() / "cut.xml").string();
    // Cut four characters into "<fw_item>", so the file ends inside a tag and fails parsing rather
    // than opening.
    write_file(state.options.discovery_path, whole.substr(0, whole.find("<fw_item>") + 4));
    flash_from_report(state);
    expect_only_error("read_discovery_report: Failed to parse " + state.options.discovery_path + "\n");
    EXPECT_EQ(state.images.size(), 0u);
    EXPECT_FALSE(state.outcome.burn_succeeded);
}

// The first stream is a temporary file standing in as the current log; the call must close it.
// Reopening in append mode keeps the line already in the file first, and the error written
// afterwards follows it directly. The test closes the new stream itself and clears `log_file`
// before reading, so everything is flushed.
TEST(ReopenLogForAppend, AppendsToTheLogAndClosesTheFirstStream) {
    ProgramState state;
    LogCapture capture(state);
    ScratchDir dir;
    const fs::path path = dir.path() / "corvan.log";
    write_file(path, "line of the first open\n");
    std::FILE* const first = std::tmpfile();
    ASSERT_NE(first, nullptr);
    state.output.log_file = first;  // closed by the call
    ASSERT_TRUE(reopen_log_for_append(state.output, path.string()));
    EXPECT_NE(state.output.log_file, nullptr);
    log_error(state.output, "after the reopen\n");
    std::fclose(state.output.log_file);
    state.output.log_file = nullptr;
    std::string text = read_file(path);
    // A text stream: Windows ends its lines with CR LF.
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 1)) {
        text.erase(at, 1);
    }
    EXPECT_EQ(text.rfind("line of the first open\n" + ERROR_LINE_START, 0), 0u) << text;
    // The message already ends in a line feed and `log_error` adds another, hence two.
    EXPECT_NE(text.find("] after the reopen\n\n"), std::string::npos) << text;
}

// A directory cannot be opened as a log file. The call returns false and writes its complaint to
// standard error, since the log itself is the thing that failed. `log_file` keeps the stream it
// had before, so logging goes on there.
TEST(ReopenLogForAppend, LogThatCannotBeOpenedIsToldAndKeepsTheRecord) {
    ProgramState state;
    LogCapture capture(state);
    ScratchDir dir;
    const fs::path path = dir.path() / "a folder";
    fs::create_directory(path);
    std::FILE* const before = state.output.log_file;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reopen_log_for_append(state.output, path.string()));
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(told.rfind("FWUPG_ERROR: could not open " + path.string() + " (", 0), 0u) << told;
    EXPECT_NE(told.find("), .\\source_code\\vazezozo_d,1487\n"), std::string::npos) << told;
    EXPECT_EQ(state.output.log_file, before);
}

}  // namespace
