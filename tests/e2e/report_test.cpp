// The discovery report end to end: written with -d, read back with -u.

#include <cstdlib>
#include <regex>

#include "harness.h"

namespace {

const std::string NOT_MARKED = "\n Action Value not set to Flash.......\n";
const std::string COMPLETE = "\nNIC firmware update complete.\n";

}  // namespace

class ReportTest : public CorvanTest {
protected:
    // Two adapters: a on image 0 (older installed), b with no image.
    void two_adapters() {
        write_server({{"a_pci_cr0", PSID_A, OLD, "4099"}, {"b_pci_cr1", PSID_NONE, NEW, "26"}});
        write_image(0, PSID_A, NEW);
    }

    // Replaces the first `value="from"` after the n-th (from 0) <device> with `to`.
    void edit_report(const std::string& file, int device, const std::string& element, const std::string& to) {
        std::string text = read_file(file);
        std::size_t at = 0;
        for (int i = 0; i <= device; ++i) at = text.find("<device>", at + 1);
        ASSERT_NE(at, std::string::npos);
        at = text.find("<" + element + " value=\"", at);
        ASSERT_NE(at, std::string::npos);
        const std::size_t begin = at + element.size() + 9;
        const std::size_t end = text.find('"', begin);
        text.replace(begin, end - begin, to);
        write_file(file, text);
    }
};

TEST_F(ReportTest, DiscoveryWritesTheReportAndEndsWithThree) {
    two_adapters();
    const RunResult r = run({"/d", "cards.xml"}, "n\n");
    EXPECT_EQ(r.exit_status, 2) << r.out;  // the newer image was burnt without a question
    const std::string report = read_file("cards.xml");
    EXPECT_EQ(report.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zk_rom_discovery version=\"2.0.0.0\">\n", 0),
              0u)
        << report;
    EXPECT_EQ(count_of(report, "        <device>\n"), 2);
    // Written from the inventory taken before the burn.
    EXPECT_TRUE(has(report, "<device_id value=\"a_pci_cr0\"/>"));
    EXPECT_TRUE(has(report, "<active_version value=\"" + OLD + "\"/>"));
    EXPECT_TRUE(has(report, "<action value=\"upgrade\"/>"));
    // The adapter without an image: empty version, "nothing", its PSID kept.
    EXPECT_TRUE(has(report, "<devid value=\"1A\"/>"));
    EXPECT_TRUE(has(report, "<firmware_id value=\"" + PSID_NONE + "\"/>\n"
                            "                <version value=\"\"/>\n"
                            "                <active_version value=\"" + NEW + "\"/>\n"
                            "                <action value=\"nothing\"/>"))
        << report;
    EXPECT_TRUE(has(log(), "[ERROR]     [") && has(log(), "] cards.xml\n"));
}

TEST_F(ReportTest, ReportPathCases) {
    struct Case {
        std::vector<std::string> args;
        std::string file;  // empty: the default path
    };
    const std::vector<Case> cases = {
        {{"-d"}, ""},
        {{"-d", "out.xml"}, "out.xml"},  // the path is not read as an option
        {{"-s", "/d", "sub.xml"}, "sub.xml"},
        {{"/d", "us.xml", "-s"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        write_server({{"a_pci_cr0", PSID_A, NEW}});
        write_image(0, PSID_A, NEW);
        std::filesystem::remove(default_report_path());
        const RunResult r = run(c.args);
        EXPECT_EQ(r.exit_status, 3);
        const std::filesystem::path expected = c.file.empty() ? default_report_path() : dir_ / c.file;
        EXPECT_TRUE(std::filesystem::exists(expected)) << expected;
        EXPECT_TRUE(burns().empty());
    }
}

TEST_F(ReportTest, RoundTripFlashesWhatTheReportMarks) {
    two_adapters();
    run({"-s", "-d", "cards.xml"});
    ASSERT_TRUE(std::filesystem::exists(dir_ / "cards.xml")) << log();
    // Put the adapter back to its old version: the report asks for an upgrade.
    two_adapters();
    std::filesystem::remove(dir_ / "vendor_sim.journal");

    const RunResult r = run({"-u", "cards.xml"});
    EXPECT_EQ(r.exit_status, 2) << r.out;
    ASSERT_EQ(burns().size(), 1u);
    EXPECT_EQ(burns()[0], "ravuvido.exe [-d] [a_pci_cr0] [-y] [-i] [" + catalogue_name(0) + "] [b]");
    EXPECT_EQ(adapter_fw("a_pci_cr0"), NEW);
    EXPECT_TRUE(has(r.out, NOT_MARKED));  // the adapter marked "nothing"
    EXPECT_TRUE(has(r.out, COMPLETE + "\n\n\nPlease Reboot node for new image to be loaded into silicon\n\n"));
    // The adapters are not queried: the report stands for them.
    for (const std::string& line : journal()) {
        EXPECT_FALSE(line.rfind("ravuvido.exe [-d]", 0) == 0 && line.ends_with("[q]")) << line;
    }
    // The log holds both streams' lines, in order.
    EXPECT_TRUE(has(log(), "] Return Value from flash utility 2\n"));
    EXPECT_LT(log().find("List of Mellanox IB Adapters"), log().find("NIC firmware update complete"));
}

// -c with -u: the update still burns what the report marks, and the run
// ends with the status of a complete listing, never with that of a flash
// or its success line.
TEST_F(ReportTest, ShowModeWithTheUpdateBurnsAndEndsWithOne) {
    two_adapters();
    run({"-s", "-d", "cards.xml"});
    ASSERT_TRUE(std::filesystem::exists(dir_ / "cards.xml")) << log();
    two_adapters();
    std::filesystem::remove(dir_ / "vendor_sim.journal");

    const RunResult r = run({"-c", "-u", "cards.xml"});
    EXPECT_EQ(r.exit_status, 1) << r.out;
    EXPECT_EQ(burns(), std::vector<std::string>{"ravuvido.exe [-d] [a_pci_cr0] [-y] [-i] [" + catalogue_name(0) +
                                                "] [b]"});
    EXPECT_EQ(adapter_fw("a_pci_cr0"), NEW);
    EXPECT_TRUE(has(r.out, COMPLETE));
    EXPECT_FALSE(has(r.out, "Firmware flash successful!!"));
    EXPECT_TRUE(has(r.out, "Return Value from flash utility 1\n"));
    EXPECT_FALSE(has(log(), "Firmware flash successful!!"));
}

// A report path outside ASCII, as administrators of other languages name
// their folders: the file is written, and read back, under exactly those
// characters. The Greek letter lies outside every Western code page, so a
// path that passed through one would lose it.
TEST_F(ReportTest, RoundTripThroughAPathOutsideAscii) {
    const std::string folder = "Pr\xC3\xBC" "fung-\xCE\x94";  // "Prüfung-Δ" in UTF-8
    const std::string file = "bericht-\xC3\xA9.xml";          // "bericht-é.xml"
    const std::string path = folder + (on_windows() ? "\\" : "/") + file;
    std::filesystem::create_directory(dir_ / folder);
    two_adapters();

    const RunResult d = run({"-s", "-d", path});
    EXPECT_EQ(d.exit_status, 2) << log();
    ASSERT_TRUE(std::filesystem::exists(dir_ / folder / file)) << log();
    EXPECT_TRUE(has(read_file(dir_ / folder / file), "<device_id value=\"a_pci_cr0\"/>"));
    EXPECT_TRUE(has(log(), "] " + path + "\n")) << "the log names the path in UTF-8";
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / folder)) {
        beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{file}) << "no temporary file left behind";

    two_adapters();
    std::filesystem::remove(dir_ / "vendor_sim.journal");
    const RunResult u = run({"-s", "-u", path});
    EXPECT_EQ(u.exit_status, 2) << log();
    ASSERT_EQ(burns().size(), 1u) << log();
    EXPECT_TRUE(has(burns()[0], "[a_pci_cr0]"));
}

// A report path longer than the 260 characters of Windows' classic limit
// (MAX_PATH), its temporary file longer still: written, and read back.
TEST_F(ReportTest, RoundTripThroughAPathLongerThanTheClassicLimit) {
    const std::string part(100, 'L');
    const std::string separator = on_windows() ? "\\" : "/";
    const std::string folder = part + separator + part + separator + part;
    const std::string path = folder + separator + "Report-" + std::string(40, 'R') + ".xml";
    std::filesystem::create_directories(dir_ / part / part / part);
    const std::filesystem::path report = dir_ / part / part / part / ("Report-" + std::string(40, 'R') + ".xml");
    ASSERT_GT((dir_ / path).string().size(), 260u);
    two_adapters();

    const RunResult d = run({"-s", "-d", path});
    EXPECT_EQ(d.exit_status, 2) << log();
    ASSERT_TRUE(std::filesystem::exists(report)) << log();
    EXPECT_TRUE(has(read_file(report), "<device_id value=\"a_pci_cr0\"/>"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(report.parent_path()),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file left behind";

    two_adapters();
    std::filesystem::remove(dir_ / "vendor_sim.journal");
    const RunResult u = run({"-s", "-u", path});
    EXPECT_EQ(u.exit_status, 2) << log();
    EXPECT_EQ(burns().size(), 1u) << log();
}

TEST_F(ReportTest, EditedActionsAndNames) {
    struct Case {
        std::string element;
        std::string value;
        std::string burnt_name;  // empty: nothing burnt
    };
    const std::vector<Case> cases = {
        {"action", "nothing", ""},
        {"action", "Upgrade", ""},
        {"action", "please downgrade it", "a_pci_cr0"},
        {"action", "rewrite", "a_pci_cr0"},
        {"action", "", ""},
        {"device_id", "c_pci_cr2", "c_pci_cr2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element + "=" + c.value);
        write_server({{"a_pci_cr0", PSID_A, OLD}, {"c_pci_cr2", PSID_A, OLD}});
        write_image(0, PSID_A, NEW);
        std::filesystem::remove(dir_ / "r.xml");
        run({"-d", "-c", "-s", "r.xml"});  // -c writes nothing
        EXPECT_FALSE(std::filesystem::exists(dir_ / "r.xml"));
        write_server({{"a_pci_cr0", PSID_A, NEW}});
        run({"-s", "/d", "r.xml"});  // same version: report, no burn
        edit_report("r.xml", 0, c.element, c.value);
        if (c.element == "device_id") edit_report("r.xml", 0, "action", "upgrade");
        write_server({{"a_pci_cr0", PSID_A, OLD}, {"c_pci_cr2", PSID_A, OLD}});
        std::filesystem::remove(dir_ / "vendor_sim.journal");
        const RunResult r = run({"/u", "r.xml"}, "y\n");
        if (c.burnt_name.empty()) {
            EXPECT_TRUE(burns().empty());
            EXPECT_EQ(r.exit_status, 0);
        } else {
            ASSERT_EQ(burns().size(), 1u);
            EXPECT_TRUE(has(burns()[0], "[" + c.burnt_name + "]"));
            EXPECT_EQ(r.exit_status, 2);
        }
    }
}

TEST_F(ReportTest, UnreadableReports) {
    struct Case {
        std::string content;  // empty: no file at all
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"", "read_discovery_report: Failed to open in.xml\n"},
        {"<zk_rom_discovery><devices><device><device_id value=\"a_pci_cr0\"/>",
         "read_discovery_report: Failed to parse in.xml\n"},
        {"not xml at all", "read_discovery_report: Failed to parse in.xml\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        write_server({{"a_pci_cr0", PSID_A, OLD}});
        write_image(0, PSID_A, NEW);
        std::filesystem::remove(dir_ / "in.xml");
        if (!c.content.empty()) write_file("in.xml", c.content);
        std::filesystem::remove(dir_ / "vendor_sim.journal");
        const RunResult r = run({"-u", "in.xml"});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(has(log(), "[ERROR]     [") && has(log(), "] " + c.logged)) << log();
        EXPECT_FALSE(has(r.out, c.logged)) << "errors of the reader go to the log only";
        EXPECT_EQ(journal().size(), 1u) << "no image inventory, no burn";
    }
}

TEST_F(ReportTest, DevicesOfAHandWrittenReport) {
    const std::string device_a =
        "<device><device_id value=\"a_pci_cr0\"/><fw_item><firmware_id value=\"" + PSID_A +
        "\"/><active_version value=\"" + OLD + "\"/><action value=\"upgrade\"/></fw_item></device>";
    struct Case {
        std::string devices;
        std::size_t burns;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", 0, ""},
        {device_a + device_a, 2, ""},  // the same adapter twice: matched and burnt twice
        {"<device><device_id value=\"a_pci_cr0\"/><fw_item><active_version value=\"" + OLD +
             "\"/><action value=\"upgrade\"/></fw_item></device>",
         0, "has no firmware_id"},
        {device_a + device_a + device_a, 2, "the last 1 are ignored"},  // two adapters in this run
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + " " + std::to_string(c.burns));
        write_server({{"a_pci_cr0", PSID_A, OLD}, {"b_pci_cr1", PSID_B, OLD}});
        write_image(0, PSID_A, NEW);
        write_file("hand.xml", "<?xml version=\"1.0\"?><zk_rom_discovery><devices>" + c.devices +
                                   "</devices></zk_rom_discovery>");
        std::filesystem::remove(dir_ / "vendor_sim.journal");
        const RunResult r = run({"-s", "-u", "hand.xml"});
        EXPECT_EQ(burns().size(), c.burns);
        EXPECT_EQ(r.exit_status, c.burns > 0 ? 2 : 0);
        if (!c.message.empty()) {
            EXPECT_TRUE(has(log(), c.message)) << log();
        }
        // The image inventory is taken even without devices.
        EXPECT_GE(journal().size(), 1u + 3u * 14u);
    }
}

TEST_F(ReportTest, NamesFromAReportAreCheckedBeforeABurn) {
    const std::vector<std::string> names = {
        "a_pci_cr0;touch pwned", "a_pci_cr0 && touch pwned", "a|touch pwned", "$(touch pwned)", "`touch pwned`",
        "a>pwned", "a<in", "'a_pci_cr0'", "\"a_pci_cr0\"", "-rf", "a b",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        write_server({{"a_pci_cr0", PSID_A, OLD}});
        write_image(0, PSID_A, NEW);
        std::string escaped;
        for (char ch : name) {
            if (ch == '"') escaped += "&quot;";
            else if (ch == '<') escaped += "&lt;";
            else if (ch == '>') escaped += "&gt;";
            else if (ch == '&') escaped += "&amp;";
            else escaped += ch;
        }
        write_file("evil.xml", "<zk_rom_discovery><devices><device><device_id value=\"" + escaped +
                                   "\"/><fw_item><firmware_id value=\"" + PSID_A + "\"/><active_version value=\"" +
                                   OLD + "\"/><action value=\"upgrade\"/></fw_item></device></devices></zk_rom_discovery>");
        std::filesystem::remove(dir_ / "vendor_sim.journal");
        const RunResult r = run({"-s", "-u", "evil.xml"});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(burns().empty());
        EXPECT_TRUE(has(log(), "Adapter name refused")) << log();
        EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
    }
}

// Whatever bytes the flash tool printed, the report is written and any XML
// parser takes it.
TEST_F(ReportTest, OddBytesFromTheToolsStillGiveAValidReport) {
    write_server({{"a_pci_cr0", PSID_A, OLD}, {"b_pci_cr1", "ZK_\xE9\x01\x80", OLD}});
    write_image(0, PSID_A, NEW);
    const RunResult r = run({"-s", "-d", "r.xml"});
    EXPECT_EQ(r.exit_status, 2);
    const std::string report = read_file("r.xml");
    EXPECT_TRUE(has(report, "<firmware_id value=\"ZK_\xC3\xA9\xEF\xBF\xBD\xE2\x82\xAC\"/>")) << report;
    const std::string check = "xmllint --noout '" + (dir_ / "r.xml").string() + "' 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << report;
}

// Links planted beside the report, under the names a temporary file once
// had and at the report's own name: nothing is written through any of them.
TEST_F(ReportTest, PlantedLinksAreNeverWrittenThrough) {
    two_adapters();
    write_file("victim.txt", "precious");
    const std::filesystem::path victim = dir_ / "victim.txt";
    for (int pid = 1; pid < 400; ++pid) {
        for (int n = 1; n <= 2; ++n) {
            std::filesystem::create_symlink(victim, dir_ / ("r.xml.tmp" + std::to_string(pid) + "." + std::to_string(n)));
        }
    }
    std::filesystem::create_symlink(victim, dir_ / "r.xml");
    const RunResult r = run({"-s", "-d", "r.xml"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(read_file("victim.txt"), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "r.xml"));
    EXPECT_TRUE(read_file("r.xml").ends_with("</zk_rom_discovery>\n"));
    int links = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("r.xml.tmp", 0) == 0) {
            EXPECT_TRUE(entry.is_symlink()) << name << " left behind";
            ++links;
        }
    }
    EXPECT_EQ(links, 399 * 2);
}
