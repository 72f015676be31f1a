// The main job end to end: inventories, matching, the question, the burns
// and the exit statuses.

#include "harness.h"

namespace {

const std::string NEWER = "2.43.1000";

const std::string QUESTION = "Would you like to flash the firmware? y/n \n";
const std::string NOT_FOUND = "\n New/Latest firmware version not found.......\n";
const std::string REBOOT = "\n\nPlease Reboot node for new image to be loaded into silicon\n\n";
const std::string SUCCESS = "Firmware flash successful!!\n";

std::string interactive_burn(const std::string& name, int image) {
    return "ravuvido.exe [-d] [" + name + "] [-y] [-i] [" + CorvanTest::catalogue_name(image) + "] [b]";
}

std::string silent_burn(const std::string& name, int image) {
    return "ravuvido.exe [-d] [" + name + "] [-s] [-y] [-i] [" + CorvanTest::catalogue_name(image) + "] [b]";
}

}  // namespace

class UpgradeTest : public CorvanTest {
protected:
    // One adapter on image 0's board, installed `installed`, image at `available`.
    void one_adapter(const std::string& installed, const std::string& available, const std::string& extra = "") {
        write_server({{"mt4099_pci_cr0", PSID_A, installed}}, extra);
        write_image(0, PSID_A, available);
    }
};

TEST_F(UpgradeTest, InventoriesAreShown) {
    one_adapter(OLD, NEW);
    const RunResult r = run({"-c"});
    EXPECT_TRUE(has(r.out, "Infiniband card Info formt4099_pci_cr0:\n\n PSID        " + PSID_A + " \n FW_Version  " +
                               OLD + "\n\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\nNo of Firmware Binaries Present in this component are 14:\n\n"));
    EXPECT_TRUE(has(r.out, "[1] Firmware Binary having \n PSID        " + PSID_A + " \n FW_Version  " + NEW));
    // Images that are not there: both queries failed.
    EXPECT_TRUE(has(r.out, "FW_Version  or PSID not found in Binary for this binary " + catalogue_name(1) + " 0 0\n"));
    EXPECT_TRUE(has(r.out, "\nSearching for firmware having PSID " + PSID_A + " in Velar Component....\n\n"
                           "Matching Firmware found with PSID " + PSID_A + ".....Ready to Flash\n\n"
                           "\t(Installed)\t\t(Available)\t\t(PSID)\n\n"
                           "\t 2.40.7000\t\t 2.42.5000\t\t" + PSID_A + "\n\n"))
        << r.out;
    // Three queries per adapter and per image file.
    EXPECT_EQ(journal().size(), 1u + 3u + 3u * 14u);
    EXPECT_EQ(journal()[1], "ravuvido.exe [-d] [mt4099_pci_cr0] [q]");
    EXPECT_EQ(journal()[4], "ravuvido.exe [-i] [" + catalogue_name(0) + "] [q]");
}

TEST_F(UpgradeTest, DecisionTable) {
    struct Case {
        std::vector<std::string> args;
        std::string available;
        bool burned;
        int exit_status;
        bool report;
    };
    // -d alone takes the default report path.
    const std::vector<Case> cases = {
        {{}, NEW, true, 2, false},
        {{}, OLD, false, 0, false},  // same version: asked, no answer
        {{"-d", "-f"}, "2.30.1000", true, 2, true},
        {{"-d", "-f"}, OLD, true, 2, true},
        {{"-d"}, NEW, true, 2, true},
        {{"-d"}, OLD, false, 3, true},
        {{"-d"}, "2.30.1000", false, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.args.empty() ? "(none)" : c.args[0]) << " " << c.args.size() << " "
                                        << c.available);
        one_adapter(OLD, c.available);
        std::filesystem::remove(dir_ / "vendor_sim.journal");
        std::filesystem::remove(default_report_path());
        const RunResult r = run(c.args);
        // The log of a burn that did not start says so; later cases' logs
        // push it out of the kept ones.
        EXPECT_EQ(r.exit_status, c.exit_status) << r.out << log();
        EXPECT_EQ(burns().size(), c.burned ? 1u : 0u);
        EXPECT_EQ(has(r.out, NOT_FOUND), !c.burned && !c.args.empty()) << r.out;
        EXPECT_EQ(has(r.out, SUCCESS), c.burned);
        EXPECT_EQ(std::filesystem::exists(default_report_path()), c.report);
        // A report ends the run with 3: no reboot notice then.
        EXPECT_EQ(has(r.out, REBOOT), c.burned && !c.report);
        EXPECT_TRUE(has(r.out, "Return Value from flash utility " + std::to_string(c.exit_status) + "\n"));
    }
}

TEST_F(UpgradeTest, NewerImageIsBurntWithoutAQuestion) {
    one_adapter(OLD, NEW);
    const RunResult r = run({});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_FALSE(has(r.out, QUESTION));
    ASSERT_EQ(burns().size(), 1u);
    EXPECT_EQ(burns()[0], interactive_burn("mt4099_pci_cr0", 0));
    // The tool's own output, error output included, reaches the console.
    EXPECT_TRUE(has(r.out, "Burning FS2 FW image without signatures"));
    EXPECT_EQ(adapter_fw("mt4099_pci_cr0"), NEW);
    EXPECT_TRUE(has(r.out, REBOOT + "\n" + SUCCESS + "\nReturn Value from flash utility 2\n")) << r.out;

    // A second look shows the new version installed.
    const RunResult again = run({"-c"});
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_TRUE(has(again.out, "\t 2.42.5000\t\t 2.42.5000\t\t"));
}

TEST_F(UpgradeTest, AnswersToTheQuestion) {
    struct Case {
        std::string input;
        bool burned;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"y\n", true, ""},
        {"Y", true, ""},
        {"n\n", false, "Quiting as per User Input...........\n"},
        {"N\n", false, "Quiting as per User Input...........\n"},
        {"yes\n", false, "Wrong User Input\n"},
        {" y\n", false, "Wrong User Input\n"},
        {"\n", false, "Wrong User Input\n"},
        {"", false, "Unknown input problem!\nQuit...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("answer [" + c.input + "]");
        one_adapter(NEW, NEW);  // same version: asked
        std::filesystem::remove(dir_ / "vendor_sim.journal");
        const RunResult r = run({}, c.input);
        EXPECT_TRUE(has(r.out, QUESTION)) << r.out;
        EXPECT_EQ(burns().size(), c.burned ? 1u : 0u);
        EXPECT_EQ(r.exit_status, c.burned ? 2 : 0);
        if (!c.message.empty()) {
            EXPECT_TRUE(has(r.out, QUESTION + c.message)) << r.out;
        }
        // The answer is logged as typed, line feed included.
        const std::string logged = c.input.empty() ? "(null)" : c.input;
        EXPECT_TRUE(has(log(), "] " + logged + "\n")) << log();
    }
}

TEST_F(UpgradeTest, OlderImageIsAskedAboutAndEachAdapterAskedAfresh) {
    write_server({{"a_pci_cr0", PSID_A, NEW}, {"b_pci_cr1", PSID_B, NEW}});
    write_image(0, PSID_A, OLD);
    write_image(1, PSID_B, NEW);
    const RunResult r = run({}, "maybe\ny\n");
    EXPECT_EQ(count_of(r.out, QUESTION), 2);
    EXPECT_EQ(count_of(r.out, "Wrong User Input\n"), 1);
    ASSERT_EQ(burns().size(), 1u);
    EXPECT_EQ(burns()[0], interactive_burn("b_pci_cr1", 1));
}

TEST_F(UpgradeTest, SilentAndForcedRunsDoNotAsk) {
    struct Case {
        std::vector<std::string> args;
        std::string burn;
        int exit_status;
    };
    // An older image: only -s or -f burn it without a question.
    const std::vector<Case> cases = {
        {{"-s"}, silent_burn("mt4099_pci_cr0", 0), 2},
        {{"-f"}, interactive_burn("mt4099_pci_cr0", 0), 2},
        {{"-s", "-f"}, silent_burn("mt4099_pci_cr0", 0), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        one_adapter(NEW, OLD);
        std::filesystem::remove(dir_ / "vendor_sim.journal");
        const RunResult r = run(c.args, "n\n");
        EXPECT_EQ(r.exit_status, c.exit_status);
        EXPECT_FALSE(has(r.out, QUESTION));
        EXPECT_FALSE(has(log(), QUESTION));
        ASSERT_EQ(burns().size(), 1u);
        EXPECT_EQ(burns()[0], c.burn);
        if (c.args.front() == "-s") {
            EXPECT_EQ(r.out.find("Return Value"), std::string::npos);
            EXPECT_TRUE(has(log(), "] Return Value from flash utility 2\n"));
        }
    }
}

TEST_F(UpgradeTest, FailingBurnIsNoSuccess) {
    one_adapter(OLD, NEW, "fault burn-fail mt4099_pci_cr0 1\n");
    const RunResult r = run({});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(burns().size(), 1u);
    EXPECT_FALSE(has(r.out, REBOOT));
    EXPECT_FALSE(has(r.out, SUCCESS));
    EXPECT_TRUE(has(r.out, "-E- Burning failed"));  // the tool's error output reached the console
    EXPECT_EQ(adapter_fw("mt4099_pci_cr0"), OLD);
}

TEST_F(UpgradeTest, OneFailedBurnAmongOthers) {
    write_server({{"a_pci_cr0", PSID_A, OLD}, {"b_pci_cr1", PSID_B, OLD}}, "fault burn-fail a_pci_cr0 3\n");
    write_image(0, PSID_A, NEW);
    write_image(1, PSID_B, NEW);
    const RunResult r = run({"-s"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(burns().size(), 2u);
    EXPECT_EQ(adapter_fw("b_pci_cr1"), NEW);
}

TEST_F(UpgradeTest, ShowStopsAtTheFirstUnmatchedAdapter) {
    write_server({{"a_pci_cr0", PSID_A, OLD}, {"b_pci_cr1", PSID_NONE, OLD}, {"c_pci_cr2", PSID_B, OLD}});
    write_image(0, PSID_A, NEW);
    write_image(1, PSID_B, NEW);
    for (const auto& args : std::vector<std::vector<std::string>>{{"-c"}, {"-c", "-d"}, {"-c", "-f"}}) {
        SCOPED_TRACE(args.back());
        const RunResult r = run(args);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(has(r.out, "PSID " + PSID_A + " in Velar"));
        EXPECT_TRUE(has(r.out, "PSID " + PSID_NONE + " in Velar Component....\n\n"
                               "No Matching Firmware Found in tovex component\n"));
        EXPECT_FALSE(has(r.out, "PSID " + PSID_B + " in Velar"));
        EXPECT_TRUE(burns().empty());
        EXPECT_FALSE(std::filesystem::exists(default_report_path()));
    }
}

TEST_F(UpgradeTest, ShowWithEveryAdapterMatched) {
    write_server({{"a_pci_cr0", PSID_A, OLD}, {"b_pci_cr1", PSID_B, NEW}});
    write_image(0, PSID_A, NEW);
    write_image(1, PSID_B, NEW);
    const RunResult r = run({"-c"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_FALSE(has(r.out, SUCCESS));
    EXPECT_TRUE(has(r.out, "Return Value from flash utility 1\n"));
    EXPECT_TRUE(burns().empty());
}

TEST_F(UpgradeTest, UnmatchedAdapterIsSkippedInTheUpgrade) {
    write_server({{"a_pci_cr0", PSID_NONE, OLD}, {"b_pci_cr1", PSID_B, OLD}});
    write_image(1, PSID_B, NEW);
    for (const auto& args : std::vector<std::vector<std::string>>{{"-s"}, {"-d"}}) {
        SCOPED_TRACE(args.back());
        write_server({{"a_pci_cr0", PSID_NONE, OLD}, {"b_pci_cr1", PSID_B, OLD}});
        std::filesystem::remove(dir_ / "vendor_sim.journal");
        const RunResult r = run(args);
        EXPECT_EQ(r.exit_status, 2);
        ASSERT_EQ(burns().size(), 1u);
        EXPECT_TRUE(has(burns()[0], "[b_pci_cr1]"));
    }
}

TEST_F(UpgradeTest, NoAdapterMatchesNoReport) {
    write_server({{"a_pci_cr0", PSID_NONE, OLD}});
    write_image(0, PSID_A, NEW);
    const RunResult r = run({"-d", "-s"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_FALSE(std::filesystem::exists(default_report_path()));
}

TEST_F(UpgradeTest, SilentRunWithTheLastAdapterCurrentWritesTheReport) {
    struct Case {
        std::string first_available, last_available;
        bool report;
    };
    const std::vector<Case> cases = {
        {NEWER, NEW, true},   // the last adapter's image has its version
        {NEW, NEWER, false},  // only an earlier one had
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last_available);
        write_server({{"a_pci_cr0", PSID_A, NEW}, {"b_pci_cr1", PSID_B, NEW}});
        write_image(0, PSID_A, c.first_available);
        write_image(1, PSID_B, c.last_available);
        std::filesystem::remove(default_report_path());
        const RunResult r = run({"-s"});
        EXPECT_EQ(std::filesystem::exists(default_report_path()), c.report);
        EXPECT_EQ(r.exit_status, 2);  // a burn succeeded either way
    }
}

TEST_F(UpgradeTest, InventoryFailures) {
    struct Case {
        std::string extra;
        bool with_image;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"fault missing mt4099_pci_cr0 fw\n", true, "Query Mellanox Device not Successful\n"},
        {"", false, "Query Firmware Binary in corvan not Successful\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::filesystem::remove(dir_ / catalogue_name(0));
        write_server({{"mt4099_pci_cr0", PSID_A, OLD}}, c.extra);
        if (c.with_image) write_image(0, PSID_A, NEW);
        const RunResult r = run({});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(has(r.out, c.message)) << r.out;
        EXPECT_TRUE(burns().empty());
    }
}

TEST_F(UpgradeTest, AdapterWithoutVersionIsReportedAndNextOneGoesOn) {
    write_server({{"a_pci_cr0", PSID_A, OLD}, {"b_pci_cr1", PSID_B, OLD}}, "fault missing a_pci_cr0 fw\n");
    write_image(0, PSID_A, NEW);
    write_image(1, PSID_B, NEW);
    const RunResult r = run({"-s"});
    EXPECT_TRUE(has(log(), "FW_Version  or PSID not found for this devicea_pci_cr0\n"));
    EXPECT_TRUE(has(log(), "No PSID or firmware version known for adapter a_pci_cr0"));
    ASSERT_EQ(burns().size(), 1u);
    EXPECT_TRUE(has(burns()[0], "[b_pci_cr1]"));
    EXPECT_EQ(r.exit_status, 2);
}

TEST_F(UpgradeTest, EmptyPsidsNeverPair) {
    // An adapter and an image that both print an empty PSID must not be
    // paired: that would burn an image of an unknown board.
    write_server({}, "listing e_pci_cr0\n");
    write_file("server.sim", "adapter e_pci_cr0 psid= fw=" + OLD + "\n");
    write_file(catalogue_name(0), "psid=\nfw=" + NEW + "\n");
    write_image(1, PSID_B, NEW);
    const RunResult r = run({"-s"});
    EXPECT_TRUE(burns().empty()) << log();
    EXPECT_EQ(r.exit_status, 0);
}

TEST_F(UpgradeTest, ImageWithoutPsidNamesBothQueryResults) {
    write_server({{"a_pci_cr0", PSID_B, OLD}}, "fault missing " + catalogue_name(0) + " psid\n");
    write_image(0, PSID_A, NEW);
    write_image(1, PSID_B, NEW);
    const RunResult r = run({"-c"});
    EXPECT_TRUE(has(r.out, "FW_Version  or PSID not found in Binary for this binary " + catalogue_name(0) + " 0 1\n"))
        << r.out;
    EXPECT_EQ(r.exit_status, 1);
}

TEST_F(UpgradeTest, LastLineWithoutLineFeedKeepsItsLastCharacter) {
    one_adapter(OLD, NEW, "fault no-final-newline query\n");
    const RunResult r = run({"-c"});
    // PSID is the last line of the query output.
    EXPECT_TRUE(has(r.out, "PSID        " + PSID_A + " \n")) << r.out;
    EXPECT_EQ(r.exit_status, 1);
}

TEST_F(UpgradeTest, CrLfOutputIsReadAsText) {
    one_adapter(OLD, NEW, "fault crlf\n");
    const RunResult r = run({"-s"});
    EXPECT_EQ(r.exit_status, 2);
    ASSERT_EQ(burns().size(), 1u);
    EXPECT_EQ(burns()[0], silent_burn("mt4099_pci_cr0", 0));
}

TEST_F(UpgradeTest, SameVersionFlagFromAnEarlierAdapterDoesNotCarryOver) {
    // The loop clears both flags before each adapter: a newer image for the
    // second adapter is burnt without a question.
    write_server({{"a_pci_cr0", PSID_A, NEW}, {"b_pci_cr1", PSID_B, OLD}});
    write_image(0, PSID_A, NEW);
    write_image(1, PSID_B, NEW);
    const RunResult r = run({}, "n\n");
    EXPECT_EQ(count_of(r.out, QUESTION), 1);
    ASSERT_EQ(burns().size(), 1u);
    EXPECT_TRUE(has(burns()[0], "[b_pci_cr1]"));
}

// A line that cannot be an answer is read to its end: the second adapter is
// asked afresh and answered by the next line, never by a rest of this one.
TEST_F(UpgradeTest, OverlongOrNulAnswerIsWrongAndLeavesNothingForTheNextQuestion) {
    const std::vector<std::string> first_lines = {
        std::string(8999, 'x') + "y\n",
        std::string(20000, 'x') + "\n",
        std::string("y\0junk\n", 7),
        std::string("y\0\n", 3),
    };
    for (const std::string& first : first_lines) {
        SCOPED_TRACE(first.substr(0, 8) + " (" + std::to_string(first.size()) + " characters)");
        write_server({{"a_pci_cr0", PSID_A, NEW}, {"b_pci_cr1", PSID_B, NEW}});
        write_image(0, PSID_A, NEW);
        write_image(1, PSID_B, NEW);
        std::filesystem::remove(dir_ / "vendor_sim.journal");
        const RunResult r = run({}, first + "n\n");
        EXPECT_EQ(count_of(r.out, QUESTION), 2) << r.out.substr(0, 2000);
        EXPECT_TRUE(has(r.out, QUESTION + "Wrong User Input\n"));
        EXPECT_TRUE(has(r.out, QUESTION + "Quiting as per User Input...........\n"));
        EXPECT_TRUE(burns().empty());
        EXPECT_EQ(r.exit_status, 0);
    }
}
