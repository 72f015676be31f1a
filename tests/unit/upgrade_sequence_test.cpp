// The upgrade sequence and the update from a report, driven in-process
// through a fake of the vendor tools: which adapters are asked about and
// burnt, with which commands, and what the run returns and writes.

#include "upgrade_sequence.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "fake_vendor_tools.h"
#include "firmware/catalogue.h"
#include "test_support.h"
#include "exit_status.h"
#include "update_from_report.h"

namespace {

namespace fs = std::filesystem;

// As versions OLDER < OLD < NEW. An adapter at OLD faces a newer image, one at NEW the same image,
// and an image at OLDER is a downgrade for an adapter at OLD.
const std::string OLD = "2.40.7000";
const std::string NEW = "2.42.5000";
const std::string OLDER = "2.30.1000";
// These texts are looked for as substrings of the captured log, so they must match the program's
// wording byte for byte, blanks and line ends included.
const std::string QUESTION = "Would you like to flash the firmware? y/n ";
const std::string NOT_NEWER = "\n New/Latest firmware version not found.......\n";
const std::string REBOOT = "\n\nPlease Reboot node for new image to be loaded into silicon\n\n";

// The test builds burn commands and fake images from a position in the catalogue, so it never has
// to spell a file name.
std::string image(int index) { return std::string(IMAGE_FILES[static_cast<std::size_t>(index)].file_name); }

// Builds the text the fake records for one burn: the kind, then the command words. Only
// "burn-hidden" carries -s. For example, burn_words("burn-console", "mt_pci_cr0", 0) gives
// "burn-console ravuvido.exe -d mt_pci_cr0 -y -i " plus image 0's name plus " b".
std::string burn_words(const std::string& kind, const std::string& device, int image_index) {
    if (kind == "burn-hidden") {
        return kind + " ravuvido.exe -d " + device + " -s -y -i " + image(image_index) + " b";
    }
    return kind + " ravuvido.exe -d " + device + " -y -i " + image(image_index) + " b";
}

// Fixture for one upgrade run at a time: each test fills tools_ with the adapters and images the
// fake reports, picks options with letters and the operator's typing with answer, then calls run.
// The test then checks the burns and commands tools_ recorded, the log text and the report file.
// SetUp gives every test a server with images 0 and 1 at NEW, no adapter and empty typing. Cases
// that loop open a LogCapture of their own and call fresh_server before setting anything.
class Sequence : public ::testing::Test {
protected:
    // fresh_server comes first so that answer can then point operator_input at an empty file: any
    // question in a test that types nothing meets end of input.
    void SetUp() override {
        fresh_server();
        answer("");
    }
    // The state keeps raw pointers to tools_ and the answers file, so they are cleared before
    // those members go.
    void TearDown() override {
        state.vendor_tools = nullptr;
        state.operator_input = nullptr;
        if (answers_ != nullptr) {
            std::fclose(answers_);
        }
    }

    // What the operator types, all questions of the run together.
    void answer(const std::string& lines) {
        // Each call replaces the earlier typing, so a case's answers never mix with the previous
        // case's answers.
        if (answers_ != nullptr) {
            std::fclose(answers_);
        }
        answers_ = std::tmpfile();
        ASSERT_NE(answers_, nullptr);
        std::fwrite(lines.data(), 1, lines.size(), answers_);
        // Without the rewind the run would read from the end of what was just written and see end
        // of input at once.
        std::rewind(answers_);
        state.operator_input = answers_;
    }

    // A server with images 0 and 1 (boards ZK_A and ZK_B at NEW) and no
    // adapter yet; after a LogCapture of a case of its own, which resets the
    // run's record.
    void fresh_server() {
        // The fake is rebuilt from scratch, so adapters, burn statuses, interrupts and hung
        // targets set by a previous case are gone.
        tools_ = FakeVendorTools{};
        tools_.images[image(0)] = {"ZK_A", NEW};
        tools_.images[image(1)] = {"ZK_B", NEW};
        state.vendor_tools = &tools_;
        // Keeps whatever answers file is current, since fresh_server runs both before and after
        // answer.
        state.operator_input = answers_;
        // The report goes into the scratch directory and any earlier one is deleted, so fs::exists
        // sees only this run's report. The error code is ignored because usually there is nothing
        // to delete.
        state.options.discovery_path = report_path().string();
        std::error_code ignored;
        fs::remove(report_path(), ignored);
    }

    // Every flag is set from the letters, so a letter left out clears its flag and each call
    // replaces all five flags.
    void options(const std::string& letters) {
        const auto given = [&letters](char letter) { return letters.find(letter) != std::string::npos; };
        state.options.opt_silent = given('s');
        state.options.opt_force = given('f');
        state.options.opt_discovery = given('d');
        state.options.opt_show_current = given('c');
        state.options.opt_update_from_report = given('u');
        // As main does once the options are scanned.
        state.outcome.show_mode = state.options.opt_show_current;
        state.output.silent = state.options.opt_silent;
    }

    fs::path report_path() const { return dir_.path() / "report.xml"; }
    std::string logged() const { return log_.text(); }
    // The upgrade, and the exit status main gives for it.
    int run() {
        run_upgrade_sequence(state);
        return exit_status(state.outcome);
    }
    // The first two images of the catalogue, all a test's server holds.
    void two_images() { state.image_files = std::span(IMAGE_FILES).first(2); }
    // Counts how often the flash question appears in the fixture's own log_. Cases with a
    // LogCapture of their own count inline instead.
    int questions() const {
        int count = 0;
        const std::string text = logged();
        for (std::size_t at = text.find(QUESTION); at != std::string::npos; at = text.find(QUESTION, at + 1)) {
            ++count;
        }
        return count;
    }

    // Declared before log_ because members are built in declaration order and log_ takes state
    // when it is built.
    ProgramState state;
    LogCapture log_{state};
    ScratchDir dir_;
    FakeVendorTools tools_;
    std::FILE* answers_ = nullptr;
};

// Each row is one run with one adapter on ZK_A facing image 0 at NEW. Without options an older
// adapter is burnt unasked. At the same version or a later one, only "y" or "Y" burns; "yes", "n"
// and end of input do not. Force and silent skip the question. Silent at the same version also
// writes the report and returns 3 when the burn fails. With -d and nothing newer, nothing is burnt
// and 3 is returned with the not-newer notice.
TEST_F(Sequence, DecisionTableOfTheUpgradeLoop) {
    struct Case {
        const char* options;
        std::string installed;  // against image 0 at NEW
        std::string typed;
        // The status the fake gives the burn: any nonzero value is a failed burn, so
        // burn_succeeded must stay false.
        int burn_status;
        int questions;
        std::string burn_kind;  // "" when nothing is burnt
        // What exit_status gives for the run's outcome, as main would return it.
        int result;
        bool report;
        bool reboot_notice;
        bool not_newer_notice;
    };
    const std::vector<Case> cases = {
        {"", OLD, "", 0, 0, "burn-console", 2, false, true, false},
        {"", NEW, "y\n", 0, 1, "burn-console", 2, false, true, false},
        {"", NEW, "Y", 0, 1, "burn-console", 2, false, true, false},
        {"", "2.50.0000", "n\n", 0, 1, "", 0, false, false, false},
        {"", "2.50.0000", "yes\n", 0, 1, "", 0, false, false, false},
        {"", NEW, "", 0, 1, "", 0, false, false, false},  // end of input at the question
        {"", OLD, "", 1, 0, "burn-console", 0, false, false, false},
        {"f", "2.50.0000", "", 0, 0, "burn-console", 2, false, true, false},
        {"s", "2.50.0000", "", 0, 0, "burn-hidden", 2, false, true, false},
        {"s", NEW, "", 0, 0, "burn-hidden", 2, true, false, false},  // silent, same version: report
        {"s", NEW, "", 5, 0, "burn-hidden", 3, true, false, false},  // the same, the burn failed
        {"sf", NEW, "", 0, 0, "burn-hidden", 2, false, true, false},
        {"d", OLD, "", 0, 0, "burn-console", 2, true, false, false},
        {"d", NEW, "", 0, 0, "", 3, true, false, true},
        {"df", "2.50.0000", "", 0, 0, "burn-console", 2, true, false, false},
        {"ds", NEW, "", 0, 0, "", 3, true, false, true},
    };
    // The LogCapture comes before fresh_server so each row's log holds only that row's run.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("options [") + c.options + "] installed " + c.installed + " typed [" + c.typed + "]");
        LogCapture log(state);
        fresh_server();
        // ZK_A matches image 0, so every burn in the table is of image 0 onto mt_pci_cr0.
        tools_.adapters = {{"mt_pci_cr0", {"ZK_A", c.installed}}};
        tools_.burn_status["mt_pci_cr0"] = c.burn_status;
        options(c.options);
        answer(c.typed);

        EXPECT_EQ(run(), c.result);
        const std::string text = log.text();
        const std::vector<std::string> expected_burns =
            c.burn_kind.empty() ? std::vector<std::string>{}
                                : std::vector<std::string>{burn_words(c.burn_kind, "mt_pci_cr0", 0)};
        EXPECT_EQ(tools_.burns(), expected_burns);
        // The same count as questions(), but over this row's LogCapture and not the fixture's.
        int asked = 0;
        for (std::size_t at = text.find(QUESTION); at != std::string::npos; at = text.find(QUESTION, at + 1)) {
            ++asked;
        }
        EXPECT_EQ(asked, c.questions);
        EXPECT_EQ(fs::exists(report_path()), c.report);
        EXPECT_EQ(text.find(REBOOT) != std::string::npos, c.reboot_notice);
        EXPECT_EQ(text.find(NOT_NEWER) != std::string::npos, c.not_newer_notice);
        // A burn counts as succeeded only when one was made and its status was 0.
        EXPECT_EQ(state.outcome.burn_succeeded, !c.burn_kind.empty() && c.burn_status == 0);
    }
}

// Each burn's start, its status and, in a silent run, what its tool said, in
// that order and with the failed burn's entries tagged [ERROR].
TEST_F(Sequence, EveryBurnIsLoggedWithItsStatus) {
    // Both adapters are older than their images, so a silent run burns both without a question.
    // The first burn fails and the second succeeds.
    tools_.adapters = {{"a_pci_cr0", {"ZK_A", OLD}}, {"b_pci_cr1", {"ZK_B", OLD}}};
    tools_.burn_status["a_pci_cr0"] = 7;
    tools_.burn_output["a_pci_cr0"] = "-E- Burning failed\r\n";
    tools_.burn_output["b_pci_cr1"] = "Burning - OK\nRestoring - OK";
    options("s");
    // One successful burn is enough for status 2, although the other burn failed.
    EXPECT_EQ(run(), 2);
    const std::string text = logged();
    // Each pair is a tag and the text after the bracket, so the check passes over whatever the
    // brackets hold. The tool's "\r\n" turns into a plain line end, each output line is indented
    // two blanks, and the last line gets a blank line after it even without a newline of its own.
    const std::vector<std::string> in_order = {
        "DEBUG LOG:  [", "] Burn of a_pci_cr0 with " + image(0) + " started\n\n",
        "[ERROR]     [", "] Burn of a_pci_cr0 with " + image(0) + ": flash tool status 7\n\n",
        "[ERROR]     [", "] Flash tool output of the burn of a_pci_cr0:\n",
        "[ERROR]     [", "]   -E- Burning failed\n\n",
        "DEBUG LOG:  [", "] Burn of b_pci_cr1 with " + image(1) + " started\n\n",
        "DEBUG LOG:  [", "] Burn of b_pci_cr1 with " + image(1) + ": flash tool status 0\n\n",
        "DEBUG LOG:  [", "] Flash tool output of the burn of b_pci_cr1:\n",
        "DEBUG LOG:  [", "]   Burning - OK\n",
        "DEBUG LOG:  [", "]   Restoring - OK\n\n",
    };
    // Each search starts where the last match ended, so the parts must appear in this order.
    std::size_t at = 0;
    for (const std::string& part : in_order) {
        at = text.find(part, at);
        ASSERT_NE(at, std::string::npos) << part << "\n" << text;
        at += part.size();
    }
    // The fake moves only the adapter whose burn succeeded to the image's version.
    EXPECT_EQ(tools_.adapters[0].second.fw, OLD);
    EXPECT_EQ(tools_.adapters[1].second.fw, NEW);

    // An interactive burn's output is the console's, not the log's.
    LogCapture log(state);
    fresh_server();
    tools_.adapters = {{"a_pci_cr0", {"ZK_A", OLD}}};
    tools_.burn_output["a_pci_cr0"] = "shown\n";
    options("f");
    EXPECT_EQ(run(), 2);
    EXPECT_NE(log.text().find("] Burn of a_pci_cr0 with " + image(0) + " started\n"), std::string::npos);
    EXPECT_EQ(log.text().find("Flash tool output"), std::string::npos) << log.text();
}

// Each adapter is compared with its own image. a at NEW against NEW is asked and the "n" declines.
// b at OLD against NEW is newer, so it is burnt without a question. c at OLD against OLDER is
// asked and the "y" burns it.
TEST_F(Sequence, EachAdapterIsAskedOnItsOwnVersions) {
    // The first image is the installed version (asked), the second newer (not
    // asked), the third older (asked): one answer per question, in order.
    tools_.images[image(2)] = {"ZK_C", OLDER};
    tools_.adapters = {{"a_pci_cr0", {"ZK_A", NEW}}, {"b_pci_cr1", {"ZK_B", OLD}}, {"c_pci_cr2", {"ZK_C", OLD}}};
    answer("n\ny\n");
    EXPECT_EQ(run(), 2);
    EXPECT_EQ(questions(), 2);
    EXPECT_EQ(tools_.burns(), (std::vector<std::string>{burn_words("burn-console", "b_pci_cr1", 1),
                                                        burn_words("burn-console", "c_pci_cr2", 2)}));
}

// Both adapters are burnt in each case, yet the report exists only when the last adapter was at
// its image's version. An earlier adapter at the same version does not bring it.
TEST_F(Sequence, SilentReportFollowsTheLastAdapterOnly) {
    struct Case {
        std::string first, last;
        bool report;
    };
    for (const Case& c : std::vector<Case>{{NEW, OLD, false}, {OLD, NEW, true}}) {
        SCOPED_TRACE(c.first + " then " + c.last);
        LogCapture log(state);
        fresh_server();
        tools_.adapters = {{"a_pci_cr0", {"ZK_A", c.first}}, {"b_pci_cr1", {"ZK_B", c.last}}};
        options("s");
        EXPECT_EQ(run(), 2);
        EXPECT_EQ(fs::exists(report_path()), c.report);
        EXPECT_EQ(tools_.burns().size(), 2u);
    }
}

// Two older adapters with an interrupt during the first burn. Only that burn is made, no report is
// written, and the status follows the burn: 2 when it succeeded, 0 when it failed with status 4.
TEST_F(Sequence, InterruptDuringABurnStopsTheRunAfterIt) {
    struct Case {
        const char* options;
        int first_burn_status;
        int result;
    };
    // -d would write a report and return 3, -s with the same version too:
    // an interrupted run writes none and returns what its burns give.
    for (const Case& c : std::vector<Case>{{"s", 0, 2}, {"ds", 0, 2}, {"s", 4, 0}, {"d", 0, 2}}) {
        SCOPED_TRACE(std::string(c.options) + " first burn " + std::to_string(c.first_burn_status));
        LogCapture log(state);
        fresh_server();
        tools_.adapters = {{"a_pci_cr0", {"ZK_A", OLD}}, {"b_pci_cr1", {"ZK_B", OLD}}};
        tools_.burn_status["a_pci_cr0"] = c.first_burn_status;
        tools_.interrupt_during = {"a_pci_cr0"};
        options(c.options);
        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(tools_.burns().size(), 1u);
        EXPECT_FALSE(fs::exists(report_path()));
        const std::string text = log.text();
        const std::size_t burn_line = text.find("Burn of a_pci_cr0");
        ASSERT_NE(burn_line, std::string::npos) << text;
        // Searched from the burn's line, so the notice must come after the burn started.
        EXPECT_NE(text.find("] Interrupted: the run stops after this burn\n", burn_line), std::string::npos) << text;
        EXPECT_EQ(text.find("b_pci_cr1 with"), std::string::npos);
    }
}

// A board with no image of its PSID matches nothing, so even -d writes no report and the run
// returns 0.
TEST_F(Sequence, NothingMatchedMeansNoBurnAndNoReport) {
    tools_.adapters = {{"a_pci_cr0", {"ZK_NONE", OLD}}};
    options("ds");
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(tools_.burns().empty());
    EXPECT_FALSE(fs::exists(report_path()));
}

// The listing comes first. Each adapter and each image file is then queried three times, all
// device queries before the image ones. The silent burn comes last, with -s.
TEST_F(Sequence, ToolRunsOfAnUpgradeInOrder) {
    tools_.adapters = {{"a_pci_cr0", {"ZK_A", OLD}}};
    two_images();
    options("s");
    EXPECT_EQ(run(), 2);
    const std::vector<platform::CommandWords> expected = {
        {"mst.exe", "status"},
        {"ravuvido.exe", "-d", "a_pci_cr0", "q"},
        {"ravuvido.exe", "-d", "a_pci_cr0", "q"},
        {"ravuvido.exe", "-d", "a_pci_cr0", "q"},
        {"ravuvido.exe", "-i", image(0), "q"},
        {"ravuvido.exe", "-i", image(0), "q"},
        {"ravuvido.exe", "-i", image(0), "q"},
        {"ravuvido.exe", "-i", image(1), "q"},
        {"ravuvido.exe", "-i", image(1), "q"},
        {"ravuvido.exe", "-i", image(1), "q"},
        {"ravuvido.exe", "-d", "a_pci_cr0", "-s", "-y", "-i", image(0), "b"},
    };
    EXPECT_EQ(tools_.commands(), expected);
}

// Status 3 says the report is there to read. When it could not be saved
// the run ends as if none had been asked for; the log says why.
TEST_F(Sequence, ReportThatCouldNotBeSavedIsNotAnnounced) {
    struct Case {
        const char* options;
        std::string installed;
        int result;
    };
    // -d with a burn, -d with nothing newer, -s with the installed version
    // (burnt again). A burn says so (status 2 and the reboot notice), as if
    // no report had been asked for.
    for (const Case& c : std::vector<Case>{{"d", OLD, 2}, {"d", NEW, 0}, {"s", NEW, 2}}) {
        SCOPED_TRACE(std::string(c.options) + " " + c.installed);
        LogCapture log(state);
        fresh_server();
        // The report's directory does not exist, so saving the report fails.
        state.options.discovery_path = (dir_.path() / "missing" / "report.xml").string();
        tools_.adapters = {{"a_pci_cr0", {"ZK_A", c.installed}}};
        options(c.options);
        EXPECT_EQ(run(), c.result);
        EXPECT_NE(log.text().find("] write_discovery_report: Failed to save "), std::string::npos) << log.text();
        // The reboot notice appears exactly when the run counts as flashed, whatever -d or -s
        // asked for.
        EXPECT_EQ(log.text().find(REBOOT) != std::string::npos, c.result == EXIT_FLASHED);
    }
}

// A query stopped at its limit with nothing to show ends the queries of its
// adapter or image file; the next one is asked as ever.
TEST_F(Sequence, QueryStoppedAtItsLimitEndsTheQueriesOfItsTarget) {
    // a_pci_cr0 and image 0 stop at their first query and are not asked again, while b_pci_cr1 and
    // image 1 still get three queries each. So only b can be burnt, with image 1.
    tools_.adapters = {{"a_pci_cr0", {"ZK_A", OLD}}, {"b_pci_cr1", {"ZK_B", OLD}}};
    tools_.hung_targets = {"a_pci_cr0", image(0)};
    two_images();
    options("s");
    EXPECT_EQ(run(), 2);
    const std::vector<platform::CommandWords> expected = {
        {"mst.exe", "status"},
        {"ravuvido.exe", "-d", "a_pci_cr0", "q"},
        {"ravuvido.exe", "-d", "b_pci_cr1", "q"},
        {"ravuvido.exe", "-d", "b_pci_cr1", "q"},
        {"ravuvido.exe", "-d", "b_pci_cr1", "q"},
        {"ravuvido.exe", "-i", image(0), "q"},
        {"ravuvido.exe", "-i", image(1), "q"},
        {"ravuvido.exe", "-i", image(1), "q"},
        {"ravuvido.exe", "-i", image(1), "q"},
        {"ravuvido.exe", "-d", "b_pci_cr1", "-s", "-y", "-i", image(1), "b"},
    };
    EXPECT_EQ(tools_.commands(), expected);
    EXPECT_NE(log_.text().find("FW_Version  or PSID not found for this devicea_pci_cr0\n"), std::string::npos);
    EXPECT_NE(log_.text().find("FW_Version  or PSID not found in Binary for this binary " + image(0) + " 0 0\n"),
              std::string::npos)
        << log_.text();
}

// Both rows use -c with -d and -f and must burn nothing. The first row shows both adapters and
// returns 1. In the second the ZK_NONE adapter ends the run, so only the first adapter is shown,
// the third never is, and the run returns 0.
TEST_F(Sequence, ShowCurrentBurnsNothingAndStopsAtTheFirstUnmatched) {
    struct Case {
        std::vector<std::pair<std::string, FakeBoard>> adapters;
        int result;
        int shown;  // adapters whose versions were shown
    };
    const std::vector<Case> cases = {
        {{{"a_pci_cr0", {"ZK_A", OLD}}, {"b_pci_cr1", {"ZK_B", NEW}}}, 1, 2},
        {{{"a_pci_cr0", {"ZK_A", OLD}}, {"b_pci_cr1", {"ZK_NONE", OLD}}, {"c_pci_cr2", {"ZK_B", OLD}}}, 0, 1},
    };
    for (const Case& c : cases) {
        LogCapture log(state);
        fresh_server();
        tools_.adapters = c.adapters;
        options("cdf");
        EXPECT_EQ(run(), c.result);
        EXPECT_TRUE(tools_.burns().empty());
        const std::string text = log.text();
        int shown = 0;
        for (std::size_t at = text.find("(Installed)"); at != std::string::npos; at = text.find("(Installed)", at + 1)) {
            ++shown;
        }
        EXPECT_EQ(shown, c.shown);
    }
}

TEST_F(Sequence, FailedListingOrInventoriesStopTheRun) {
    // When the listing cannot start, no adapter is known and the run returns 0 with its notice.
    tools_.listing_starts = false;
    EXPECT_EQ(run(), 0);
    EXPECT_NE(logged().find("NIC firmware update did not complete."), std::string::npos);

    LogCapture log(state);
    fresh_server();
    // With no image answering its queries, the run stops before any burn.
    tools_.images.clear();
    tools_.adapters = {{"a_pci_cr0", {"ZK_A", OLD}}};
    EXPECT_EQ(run(), 0);  // no image answers
    EXPECT_NE(log.text().find("Query Firmware Binary in corvan not Successful\n"), std::string::npos);
    EXPECT_TRUE(tools_.burns().empty());
}

// The update shares the upgrade's listing, then writes to the log reopened
// for appending: there the report's failure is told.
TEST_F(Sequence, UpdateFromReportListsTheAdaptersThenReopensTheLog) {
    tools_.adapters = {{"a_pci_cr0", {"ZK_A", OLD}}};
    options("u");
    const fs::path log_path = dir_.path() / "corvan.log";
    write_file(log_path, "earlier lines\n");
    // Main's log as the run would find it: a temporary file that reopening the log closes.
    state.output.log_file = std::tmpfile();  // main's log, closed by the reopening
    run_update_from_report(state, log_path.string());
    EXPECT_EQ(exit_status(state.outcome), 0);
    // Only the listing runs: the report it tries to read does not exist, so no adapter is queried
    // or burnt.
    ASSERT_EQ(tools_.runs.size(), 1u);
    EXPECT_EQ(tools_.runs[0].kind, "listing");
    EXPECT_EQ(state.adapters.size(), 1u);
    // The log is written in text mode: CR LF on Windows.
    std::string reopened = read_file(log_path);
    // The check would otherwise depend on the platform's line ends.
    std::erase(reopened, '\r');
    // rfind from position 0 matches only at the start, so this shows the file was appended to and
    // not truncated.
    EXPECT_EQ(reopened.rfind("earlier lines\n", 0), 0u) << reopened;
    EXPECT_NE(reopened.find("] read_discovery_report: Failed to open " + report_path().string() + "\n"),
              std::string::npos)
        << reopened;
    // Closes what the run left in log_file and clears it, so the second half starts without a log
    // file.
    std::fclose(state.output.log_file);
    state.output.log_file = nullptr;

    // A log that cannot be reopened ends the run with status 1, before the
    // report is read.
    LogCapture log(state);
    fresh_server();
    options("u");
    // The failure to reopen is written to stderr. It is captured only so the test output stays
    // quiet.
    testing::internal::CaptureStderr();
    run_update_from_report(state, (dir_.path() / "missing" / "corvan.log").string());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(state.outcome.log_not_reopened);
    EXPECT_EQ(exit_status(state.outcome), EXIT_LOG_NOT_REOPENED);
    EXPECT_EQ(log.text().find("read_discovery_report"), std::string::npos);
}

// The update from a report: a report of this run's shape, written by hand.
class UpdateFromReport : public Sequence {
protected:
    // One device element of the report: the device name, its PSID, the installed version and the
    // action the report asks for.
    struct Device {
        std::string name, psid, installed, action;
    };
    // Writes the report where discovery_path points, with one device element per Device in the
    // given order.
    void write_report(const std::vector<Device>& devices) {
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zk_rom_discovery version=\"2.0.0.0\">\n"
                           "    <devices>\n";
        for (const Device& d : devices) {
            text += "        <device>\n            <device_id value=\"" + d.name +
                    "\"/>\n            <fw_item>\n                <firmware_id value=\"" + d.psid +
                    "\"/>\n                <active_version value=\"" + d.installed +
                    "\"/>\n                <action value=\"" + d.action +
                    "\"/>\n            </fw_item>\n        </device>\n";
        }
        text += "    </devices>\n</zk_rom_discovery>\n";
        write_file(report_path(), text);
        // Sets only -u, so a test that wants -s must call options("us") afterwards.
        options("u");
        // One default Adapter per device of the report, sized as the listing would leave it,
        // because these tests call flash_from_report directly.
        state.adapters.assign(devices.size(), Adapter{});
    }
};

// The devices are decided one by one. a is at its image's version, so it is asked and the "n"
// declines it. b is older than its image, so it is burnt without a question, although the device
// before it was declined.
TEST_F(UpdateFromReport, EachDeviceIsDecidedOnItsOwnVersions) {
    // A same-version device first (asked, declined), then a newer one: it is
    // burnt without a question, not asked because of the device before it.
    tools_.adapters = {{"a_pci_cr0", {"ZK_A", NEW}}, {"b_pci_cr1", {"ZK_B", OLD}}};
    write_report({{"a_pci_cr0", "ZK_A", NEW, "rewrite"}, {"b_pci_cr1", "ZK_B", OLD, "upgrade"}});
    answer("n\n");
    flash_from_report(state);
    EXPECT_TRUE(state.outcome.burn_succeeded);
    EXPECT_EQ(questions(), 1);
    EXPECT_EQ(tools_.burns(), std::vector<std::string>{burn_words("burn-console", "b_pci_cr1", 1)});
}

// Image 1 is set to OLDER, so b's burn would be a downgrade. a, which is older than its image, is
// burnt unasked, but b is still asked and the single "n" declines it.
TEST_F(UpdateFromReport, NewerDeviceDoesNotWaiveTheQuestionForAnOlderOne) {
    tools_.images[image(1)] = {"ZK_B", OLDER};
    tools_.adapters = {{"a_pci_cr0", {"ZK_A", OLD}}, {"b_pci_cr1", {"ZK_B", OLD}}};
    write_report({{"a_pci_cr0", "ZK_A", OLD, "upgrade"}, {"b_pci_cr1", "ZK_B", OLD, "downgrade"}});
    answer("n\n");
    flash_from_report(state);
    EXPECT_TRUE(state.outcome.burn_succeeded);
    EXPECT_EQ(questions(), 1);
    EXPECT_EQ(tools_.burns(), std::vector<std::string>{burn_words("burn-console", "a_pci_cr0", 0)});
}

// Four devices and not one burn: an action of "nothing", a PSID no image matches, an empty
// device_id (device 3 counting from 1), and an action spelled with a capital letter.
TEST_F(UpdateFromReport, ActionsMissingTextsAndUnmatchedBoards) {
    tools_.adapters = {{"a_pci_cr0", {"ZK_A", OLD}}};
    write_report({{"a_pci_cr0", "ZK_A", OLD, "nothing"},
                  {"b_pci_cr1", "ZK_NONE", OLD, "upgrade"},
                  {"", "ZK_A", OLD, "upgrade"},
                  {"a_pci_cr0", "ZK_A", OLD, "Upgrade"}});
    options("us");
    flash_from_report(state);
    EXPECT_FALSE(state.outcome.burn_succeeded);
    EXPECT_TRUE(tools_.burns().empty());
    const std::string text = logged();
    EXPECT_NE(text.find("\n Action Value not set to Flash.......\n"), std::string::npos);
    EXPECT_NE(text.find("No Matching Firmware Found in tovex component\n"), std::string::npos);
    EXPECT_NE(text.find("Device 3 of the report has no device_id"), std::string::npos);
    EXPECT_EQ(text.find(REBOOT), std::string::npos);
}

// The interrupt during a's burn stops the run before b. a's successful burn still counts and the
// outcome records the interrupt.
TEST_F(UpdateFromReport, InterruptDuringABurnStopsBeforeTheNextDevice) {
    tools_.adapters = {{"a_pci_cr0", {"ZK_A", OLD}}, {"b_pci_cr1", {"ZK_B", OLD}}};
    tools_.interrupt_during = {"a_pci_cr0"};
    write_report({{"a_pci_cr0", "ZK_A", OLD, "upgrade"}, {"b_pci_cr1", "ZK_B", OLD, "upgrade"}});
    options("us");
    flash_from_report(state);
    EXPECT_TRUE(state.outcome.burn_succeeded);
    EXPECT_TRUE(state.outcome.interrupted);
    EXPECT_EQ(tools_.burns(), std::vector<std::string>{burn_words("burn-hidden", "a_pci_cr0", 0)});
    EXPECT_NE(logged().find("] Interrupted: the run stops after this burn\n"), std::string::npos);
}

// In a silent run, a at the same version and b with an upgrade are both burnt. b's status 2 is
// logged, yet one good burn is enough for the complete and reboot notices.
TEST_F(UpdateFromReport, SilentBurnsEveryMarkedDeviceAndSaysSo) {
    tools_.adapters = {{"a_pci_cr0", {"ZK_A", NEW}}, {"b_pci_cr1", {"ZK_B", OLD}}};
    tools_.burn_status["b_pci_cr1"] = 2;
    write_report({{"a_pci_cr0", "ZK_A", NEW, "rewrite"}, {"b_pci_cr1", "ZK_B", OLD, "upgrade"}});
    options("us");
    flash_from_report(state);
    EXPECT_TRUE(state.outcome.burn_succeeded);
    EXPECT_EQ(tools_.burns(), (std::vector<std::string>{burn_words("burn-hidden", "a_pci_cr0", 0),
                                                        burn_words("burn-hidden", "b_pci_cr1", 1)}));
    const std::string text = logged();
    EXPECT_NE(text.find("\nNIC firmware update complete.\n"), std::string::npos);
    EXPECT_NE(text.find(REBOOT), std::string::npos);
    EXPECT_NE(text.find("Burn of b_pci_cr1 with " + image(1) + ": flash tool status 2\n"), std::string::npos);
}

}  // namespace
