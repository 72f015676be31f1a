// Faults of the tools, the files and the input, end to end: each ends with a
// clear message where one is due, the exit status the rules give, no crash and no
// report lost.

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include "harness.h"

class FaultTest : public CorvanTest {
protected:
    void one_adapter(const std::string& extra = "") {
        write_server({{"mt4099_pci_cr0", PSID_A, OLD}}, extra);
        write_image(0, PSID_A, NEW);
    }
};

TEST_F(FaultTest, ToolOutputFaults) {
    struct Case {
        std::string fault;
        int exit_status;
    };
    // Each still finds, reads and upgrades the adapter (-s burns it).
    const std::vector<Case> cases = {
        {"fault long-line query 100000\n", 2},
        {"fault long-line mst 100000\n", 2},
        {"fault binary query\n", 2},
        {"fault binary mst\n", 2},
        {"fault crlf\n", 2},
        {"fault stderr-only\n", 2},  // error output is merged into what a query reads
        {"fault no-final-newline mst\n", 2},
        {"fault kill query\n", 2},   // killed after printing: what it printed counts
        {"fault kill mst\n", 2},
        {"fault exit query 7\n", 2},  // a query's status is not looked at
        {"fault kill burn\n", 0},     // a burn ended by a signal is a failure
        {"fault exit burn 1\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        one_adapter(c.fault);
        std::filesystem::remove(dir_ / "vendor_sim.journal");
        const RunResult r = run({"-s"});
        EXPECT_EQ(r.exit_status, c.exit_status) << log();
        EXPECT_EQ(burns().size(), 1u);
        // Only the burning tool's own lines may reach the console.
        EXPECT_FALSE(has(r.out, "Return Value")) << r.out;
    }
}

TEST_F(FaultTest, FlashToolMissing) {
    one_adapter();
    use_status_tool_only();
    const RunResult r = run({});
    EXPECT_EQ(r.exit_status, 0);
    // One message per query that could not be started.
    EXPECT_EQ(count_of(r.err, "\n In popen for ravuvido fork(2) or pipe(2) calls fail, \t\t\t\t or cannot allocate "
                              "memory. \n\n"),
              3);
    EXPECT_TRUE(has(r.out, "FW_Version  or PSID not found for this devicemt4099_pci_cr0\n"));
    EXPECT_TRUE(has(r.out, "Query Mellanox Device not Successful\n"));
    EXPECT_EQ(count_of(log(), " could not be started ("), 3) << log();
    EXPECT_TRUE(has(log(), "] ravuvido.exe -d ")) << log();
}

TEST_F(FaultTest, ReportThatCannotBeSavedKeepsWhatWasThere) {
    struct Case {
        std::string path;
        bool make_directory;
    };
    const std::vector<Case> cases = {
        {"no-such-dir/x.xml", false},
        {"a-directory", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        write_server({{"mt4099_pci_cr0", PSID_A, NEW}});
        write_image(0, PSID_A, NEW);
        if (c.make_directory) {
            std::filesystem::create_directory(dir_ / c.path);
            write_file(c.path + "/keep", "kept");
        }
        const RunResult r = run({"-s", "-d", c.path});
        // No report to read: the status says so (nothing was flashed).
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(has(log(), "[ERROR]     [")) << log();
        EXPECT_TRUE(has(log(), "write_discovery_report: Failed to")) << log();
        if (c.make_directory) {
            EXPECT_EQ(read_file(c.path + "/keep"), "kept");
        }
        // No temporary file stays behind.
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            EXPECT_FALSE(has(entry.path().filename().string(), ".tmp")) << entry.path();
        }
    }
}

TEST_F(FaultTest, ExistingReportIsReplacedWhole) {
    write_server({{"mt4099_pci_cr0", PSID_A, NEW}});
    write_image(0, PSID_A, NEW);
    write_file("r.xml", std::string(100000, 'x'));
    const RunResult r = run({"-s", "-d", "r.xml"});
    EXPECT_EQ(r.exit_status, 3);
    const std::string report = read_file("r.xml");
    EXPECT_TRUE(report.ends_with("</zk_rom_discovery>\n")) << report.substr(report.size() - 100);
    EXPECT_FALSE(has(report, "xxx"));
}

TEST_F(FaultTest, ReportWithSixtyDevicesForTwoAdapters) {
    write_server({{"a_pci_cr0", PSID_A, OLD}, {"b_pci_cr1", PSID_A, OLD}});
    write_image(0, PSID_A, NEW);
    std::string devices;
    for (int i = 0; i < 60; ++i) {
        devices += "<device><device_id value=\"a_pci_cr0\"/><fw_item><firmware_id value=\"" + PSID_A +
                   "\"/><active_version value=\"" + OLD + "\"/><action value=\"upgrade\"/></fw_item></device>";
    }
    write_file("big.xml", "<zk_rom_discovery><devices>" + devices + "</devices></zk_rom_discovery>");
    const RunResult r = run({"-s", "-u", "big.xml"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(burns().size(), 2u);
    EXPECT_TRUE(has(log(), "The report lists 60 devices but this run has room for 2: the last 58 are ignored."))
        << log();
}

TEST_F(FaultTest, ReportWithExternalEntitiesFetchesAndExpandsNothing) {
    write_server({{"a_pci_cr0", PSID_A, OLD}});
    write_image(0, PSID_A, NEW);
    // If the entity were expanded the device would be named after the file
    // and burnt.
    write_file("name.txt", "a_pci_cr0");
    write_file("ext.dtd", "<!ENTITY name SYSTEM \"name.txt\">");
    const std::string device = "<device><device_id value=\"&name;\"/><fw_item><firmware_id value=\"" + PSID_A +
                               "\"/><active_version value=\"" + OLD +
                               "\"/><action value=\"upgrade\"/></fw_item></device>";
    const std::vector<std::string> reports = {
        "<?xml version=\"1.0\"?>\n<!DOCTYPE zk_rom_discovery [<!ENTITY name SYSTEM \"name.txt\">]>\n"
        "<zk_rom_discovery><devices>" + device + "</devices></zk_rom_discovery>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE zk_rom_discovery SYSTEM \"ext.dtd\">\n"
        "<zk_rom_discovery><devices>" + device + "</devices></zk_rom_discovery>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE zk_rom_discovery SYSTEM \"http://127.0.0.1:9/x.dtd\">\n"
        "<zk_rom_discovery><devices>" + device + "</devices></zk_rom_discovery>",
    };
    for (const std::string& report : reports) {
        SCOPED_TRACE(report.substr(22, 60));
        write_file("ent.xml", report);
        std::filesystem::remove(dir_ / "vendor_sim.journal");
        const RunResult r = run({"-s", "-u", "ent.xml"});
        // Nothing was flashed: status 0.
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(burns().empty());
    }
}

// Adapter names that arrive from the status listing: each is refused, and
// nothing is run for it.
TEST_F(FaultTest, InjectionFromTheStatusListing) {
    const std::vector<std::string> names = {
        "x_pci_cr0;touch pwned", "x_pci_cr0 & touch pwned", "x_pci_cr0|touch pwned", "x_pci_cr0$(touch pwned)",
        "x_pci_cr0`touch pwned`", "x_pci_cr0>pwned", "x_pci_cr0<server.sim", "'x_pci_cr0'", "\"x_pci_cr0\"",
        "x_pci_cr0 -i pwned", "-x_pci_cr0", "x_pci_cr0%PATH%",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        write_server({}, "listing " + name + "\n");
        std::filesystem::remove(dir_ / "vendor_sim.journal");
        const RunResult r = run({"-s"});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(has(log(), "Adapter name refused")) << log();
        EXPECT_TRUE(has(log(), "FW_Version  or PSID not found for this device"));
        for (const std::string& line : journal()) {
            EXPECT_FALSE(line.rfind("ravuvido.exe [-d]", 0) == 0) << line;
        }
        EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
    }
}

namespace {

// The first byte of `text` that a terminal would act on or that cannot be
// shown: a control character but tab and line feed, or any byte above
// ASCII (the fixtures below hold no other text above ASCII).
std::string::size_type first_unsafe_byte(const std::string& text) {
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n') || c >= 0x7f) {
            return i;
        }
    }
    return std::string::npos;
}

}  // namespace

// Tool-made text with terminal escapes (ESC, the C1 CSI as a raw byte and
// in UTF-8) and bytes that are not UTF-8: in the listing, a PSID, a version
// and the burn's output. The log and the console show each as "?".
TEST_F(FaultTest, ToolTextIsShownSafe) {
    write_server({{"a_pci_cr0", PSID_A, OLD}, {"b_pci_cr1", "ZK_\x1b[8m\x9b", "2.40\xc2\x9b" "7000"}},
                 "listing \x1b[2Jevil\x9b_pci_cr9\nfault binary burn\n");
    write_image(0, PSID_A, NEW);
    const RunResult r = run({"-s"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(adapter_fw("a_pci_cr0"), NEW);
    const std::string text = log();
    EXPECT_EQ(first_unsafe_byte(text), std::string::npos) << text;
    EXPECT_TRUE(has(text, "] [3] ?[2Jevil?_pci_cr9\n\n")) << text;
    EXPECT_TRUE(has(text, "Adapter name refused: \"?[2Jevil?_pci_cr9\"")) << text;
    EXPECT_TRUE(has(text, " PSID        ZK_?[8m? \n FW_Version  2.40?7000\n")) << text;
    // The burn output's line of bytes 0x01 to 0xff and NUL, a tool's line
    // of the log: tab stays.
    EXPECT_TRUE(has(text, "]   ????????\t" + std::string(21 + 128 + 1, '?') + "\n")) << text;

    const RunResult shown = run({"-c"});
    EXPECT_EQ(first_unsafe_byte(shown.out), std::string::npos) << shown.out;
    EXPECT_TRUE(has(shown.out, "[3] ?[2Jevil?_pci_cr9\n")) << shown.out;
}

// Reports that are not plain report files, or that declare a document type:
// each is refused with a reason in the log, before any image is queried,
// and nothing is burnt. ("-" never reaches the reader from the command line;
// the parser's own tests show it is a plain file name there.)
TEST_F(FaultTest, HostileReportsAreRefusedUnread) {
    const std::string asks = "<device><device_id value=\"a_pci_cr0\"/><fw_item><firmware_id value=\"" + PSID_A +
                             "\"/><active_version value=\"" + OLD + "\"/><action value=\"&a;\"/></fw_item></device>";
    const std::string plain = "<zk_rom_discovery><devices>" + std::string(asks).replace(asks.find("&a;"), 3, "upgrade") +
                              "</devices></zk_rom_discovery>";
    std::string references;
    for (int i = 0; i < 20000; ++i) references += "&a;";
    std::string bomb_device = asks;
    bomb_device.replace(bomb_device.find("&a;"), 3, references);
    const std::string no_doctype = ": a report holds no document type declaration";

    struct Case {
        std::string name;
        std::string path;
        std::string content;  // written to `path` unless empty
        std::string logged;   // after "read_discovery_report: "
    };
    std::vector<Case> cases = {
        {"internal entity", "r.xml",
         "<!DOCTYPE zk_rom_discovery [<!ENTITY a \"upgrade\">]><zk_rom_discovery><devices>" + asks +
             "</devices></zk_rom_discovery>",
         "Failed to parse r.xml" + no_doctype},
        {"entity bomb", "r.xml",
         "<!DOCTYPE zk_rom_discovery [<!ENTITY a \"" + std::string(200000, 'u') + "\">]><zk_rom_discovery><devices>" +
             bomb_device + "</devices></zk_rom_discovery>",
         "Failed to parse r.xml" + no_doctype},
        {"URI", "file://" + (dir_ / "plain.xml").generic_string(), "",
         "Failed to open file://" + (dir_ / "plain.xml").generic_string()},
        {"gzip", "r.xml.gz", "", "Failed to parse r.xml.gz"},
        {"directory", "folder", "", "Failed to open folder: not a regular file"},
    };
    if (!on_windows()) {
        ASSERT_EQ(::mkfifo((dir_ / "fifo.xml").c_str(), 0600), 0);
        cases.push_back({"FIFO", "fifo.xml", "", "Failed to open fifo.xml: not a regular file"});
    }
    write_file("plain.xml", plain);
    ASSERT_EQ(std::system(("gzip -c '" + (dir_ / "plain.xml").string() + "' > '" + (dir_ / "r.xml.gz").string() + "'")
                              .c_str()),
              0);
    std::filesystem::create_directory(dir_ / "folder");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_server({{"a_pci_cr0", PSID_A, OLD}});
        write_image(0, PSID_A, NEW);
        if (!c.content.empty()) write_file(c.path, c.content);
        std::filesystem::remove(dir_ / "vendor_sim.journal");
        const RunResult r = run({"-s", "-u", c.path}, plain);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(has(log(), "[ERROR]     [") && has(log(), "] read_discovery_report: " + c.logged + "\n\n"))
            << log();
        EXPECT_EQ(journal().size(), 1u) << "no image inventory, no burn";
    }
    // Nothing was left behind beside the report either.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        EXPECT_FALSE(has(entry.path().filename().string(), ".tmp")) << entry.path();
    }
}
