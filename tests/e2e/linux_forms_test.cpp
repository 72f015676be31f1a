// corvan for Linux servers against the simulated tools in the Linux tools'
// forms: "mst status" listing /dev/mst/ devices, "ravuvido" given their
// paths. Runs only in the pass of scripts/linux-e2e.sh, where corvan's
// /var/log, /run and /var/lib are folders of the test's own.

#include "harness.h"

namespace {

const std::string CR0 = "/dev/mst/mt4099_pci_cr0";
const std::string CONF0 = "/dev/mst/mt4099_pciconf0";
const std::string CONF_A = "/dev/mst/mt4117_pciconf0";
const std::string CONF_B = "/dev/mst/mt4117_pciconf1";

std::string query(const std::string& device) { return "ravuvido [-d] [" + device + "] [q]"; }

std::string silent_burn(const std::string& device, int image) {
    return "ravuvido [-d] [" + device + "] [-s] [-y] [-i] [" + CorvanTest::catalogue_name(image) + "] [b]";
}

}  // namespace

class LinuxFormTest : public CorvanTest {
protected:
    void SetUp() override {
        CorvanTest::SetUp();
        if (!for_linux_servers()) {
            GTEST_SKIP() << "for a corvan built for Linux servers (scripts/linux-e2e.sh)";
        }
    }

    // The adapter lines, under `form linux`.
    void write_linux_server(const std::string& adapters) { write_file("server.sim", "form linux\n" + adapters); }
};

// The listing of the example: one adapter through both its devices.
TEST_F(LinuxFormTest, AnAdapterListedBothWaysIsTakenByItsDirectAccessDevice) {
    write_linux_server("adapter " + CR0 + " also=" + CONF0 + " psid=" + PSID_A + " fw=" + OLD + " devid=4099\n");
    write_image(0, PSID_A, NEW);

    const RunResult looked = run({"-c"});
    EXPECT_EQ(looked.exit_status, 1) << looked.out << looked.err;
    EXPECT_TRUE(has(looked.out, "List of Mellanox IB Adapters detected on the Server.....\n\n[1] " + CR0 + "\n\n\n"))
        << looked.out;
    EXPECT_FALSE(has(looked.out, "[2]")) << looked.out;
    EXPECT_TRUE(has(looked.out, "Infiniband card Info for" + CR0 + ":\n")) << looked.out;
    const std::vector<std::string> expected = {"mst [status]", query(CR0), query(CR0), query(CR0)};
    const std::vector<std::string> seen = journal();
    ASSERT_GE(seen.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4), expected);
    EXPECT_TRUE(has(log(), "] [1] " + CR0 + "\n")) << log();

    const RunResult burnt = run({"-s"});
    EXPECT_EQ(burnt.exit_status, 2) << burnt.err;
    EXPECT_EQ(burns(), std::vector<std::string>{silent_burn(CR0, 0)});
    EXPECT_EQ(adapter_fw(CR0), NEW);
    EXPECT_TRUE(has(log(), "] Burn of " + CR0 + " with " + catalogue_name(0) + " started\n")) << log();
    // The earlier run's log was kept beside it, where Linux keeps logs.
    EXPECT_TRUE(has(read_file(log_path().string() + ".1"), "] [1] " + CR0 + "\n"));
}

TEST_F(LinuxFormTest, ConfigurationDevicesAloneAreAdapters) {
    write_linux_server("adapter " + CONF_A + " psid=" + PSID_A + " fw=" + OLD + " devid=4117\n" +  //
                       "adapter " + CONF_B + " psid=" + PSID_B + " fw=" + NEW + " devid=4117\n");
    write_image(0, PSID_A, NEW, "4117");
    write_image(1, PSID_B, NEW, "4117");

    const RunResult r = run({"-s"});
    EXPECT_EQ(r.exit_status, 2) << r.err;
    const std::string text = log();
    EXPECT_LT(text.find("] [1] " + CONF_A + "\n"), text.find("] [2] " + CONF_B + "\n")) << text;
    EXPECT_NE(text.find("] [2] " + CONF_B + "\n"), std::string::npos) << text;
    // A silent run burns every adapter that has its image.
    EXPECT_EQ(burns(), (std::vector<std::string>{silent_burn(CONF_A, 0), silent_burn(CONF_B, 1)}));
    EXPECT_EQ(adapter_fw(CONF_A), NEW);
    EXPECT_EQ(journal().front(), "mst [status]");
}

// The report names each adapter by its device path, and -u burns through it.
TEST_F(LinuxFormTest, TheReportNamesTheDevicePathsAndUpdatesThroughThem) {
    write_linux_server("adapter " + CR0 + " also=" + CONF0 + " psid=" + PSID_A + " fw=" + NEW + " devid=4099\n" +
                       "adapter " + CONF_A + " psid=" + PSID_B + " fw=" + NEW + " devid=4117\n");
    write_image(0, PSID_A, NEW);
    write_image(1, PSID_B, NEW, "4117");

    const RunResult discovered = run({"-s", "-d"});
    EXPECT_EQ(discovered.exit_status, 3) << discovered.err;
    EXPECT_TRUE(burns().empty());
    const std::string report = read_file(default_report_path());
    EXPECT_EQ(count_of(report, "        <device>\n"), 2) << report;
    EXPECT_TRUE(has(report, "<device_id value=\"" + CR0 + "\"/>")) << report;
    EXPECT_TRUE(has(report, "<device_id value=\"" + CONF_A + "\"/>")) << report;
    EXPECT_FALSE(has(report, CONF0)) << report;
    EXPECT_EQ(count_of(report, "<action value=\"rewrite\"/>"), 2) << report;

    const RunResult updated = run({"-s", "-u"});
    EXPECT_EQ(updated.exit_status, 2) << updated.err;
    EXPECT_EQ(burns(), (std::vector<std::string>{silent_burn(CR0, 0), silent_burn(CONF_A, 1)}));
}
