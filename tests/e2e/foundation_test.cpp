// Start-up, command line, log and adapter enumeration, end to end.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "harness.h"

namespace {

const std::string USAGE_FIRST = "USAGE: corvan [ -s ] [ -s [ -F ] ] [ -y ] [ -d ] [ -c ] [ -h ]\n";
const std::string BANNER_TOP = "\n" + std::string(75, '#') + "\n\n";
const std::string BANNER_BOTTOM = std::string(76, '#') + "\n\n\n";

const SimAdapter FIRST{"mt4099_pci_cr0", "ZK_1000110019", "2.42.5000"};
const SimAdapter SECOND{"mt4103_pci_cr1", "ZK_1000120029", "2.42.5000"};

}  // namespace

class StartTest : public CorvanTest {};

TEST_F(StartTest, BannerAndClosingLineWithoutArguments) {
    write_server({});
    const RunResult r = run({});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.rfind(BANNER_TOP, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("ZK Mellanox InfiniBand Online Firmware Upgrade Utility for Windows\n"), std::string::npos);
    // The second line names the version that ran, on the console and in the log.
    const std::string subtitle = "Windows\ncorvan " CORVAN_EXPECTED_VERSION ": brings adapter firmware";
    EXPECT_TRUE(has(r.out, subtitle)) << r.out;
    EXPECT_TRUE(has(log(), subtitle)) << log();
    EXPECT_NE(r.out.find(BANNER_BOTTOM), std::string::npos);
    EXPECT_NE(r.out.find("Return Value from flash utility 0\n\n"), std::string::npos);
    // The first log line after the banner carries the (empty) report path.
    EXPECT_NE(log().find("[ERROR]     ["), std::string::npos);
    EXPECT_TRUE(log().find("] \n") != std::string::npos);
}

TEST_F(StartTest, UsageCases) {
    struct Case {
        std::vector<std::string> args;
        std::string unknown;  // empty: plain usage without the message
    };
    const std::vector<Case> cases = {
        {{"-c", "-s", "-f", "-r", "-d", "-u"}, ""},
        {{"/S"}, ""},
        {{"/y"}, ""},
        {{"-"}, ""},
        {{"plainword"}, ""},
        {{"-h"}, "-h"},
        {{"-y"}, "-y"},
        {{"-F"}, "-F"},
        {{"x-path", "-d"}, "x-path"},
    };
    write_server({FIRST});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const RunResult r = run(c.args);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out.find('#'), std::string::npos) << "no banner";
        const std::string message = "Unknown command line option: " + c.unknown + "\n\n";
        if (c.unknown.empty()) {
            EXPECT_EQ(r.out.rfind(USAGE_FIRST, 0), 0u) << r.out;
        } else {
            EXPECT_EQ(r.out.rfind(message + USAGE_FIRST, 0), 0u) << r.out;
        }
        EXPECT_NE(r.out.find("\t -h  Display this help menu.\n"), std::string::npos);
        EXPECT_EQ(r.out.find("Return Value"), std::string::npos);
        EXPECT_TRUE(journal().empty()) << "no tool runs";
        std::filesystem::remove(dir_ / "vendor_sim.journal");
    }
}

// On a terminal (a console, under wine) a text beyond ASCII shows as the
// characters it names: Windows' console would take UTF-8 bytes for its own
// code page's. The run goes through script(1), which gives it a terminal.
TEST_F(StartTest, TextBeyondAsciiShowsAsItsCharactersOnATerminal) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "script(1) gives the run a terminal; it is missing";
    }
    write_file("on_a_terminal.sh", "exec script -qec \"$*\" /dev/null\n");
    const std::string launcher = std::getenv("CORVAN_LAUNCHER") ? std::getenv("CORVAN_LAUNCHER") : "";
    ::setenv("CORVAN_LAUNCHER", ("sh " + (dir_ / "on_a_terminal.sh").string() + " " + launcher).c_str(), 1);
    const RunResult r = run({"-x\xCE\x94"});  // "-xΔ"
    ::setenv("CORVAN_LAUNCHER", launcher.c_str(), 1);
    // What the terminal shows, without the control sequences wine adds.
    std::string shown;
    for (std::size_t i = 0; i < r.out.size(); ++i) {
        if (r.out[i] == '\x1b') {
            i = r.out.find_first_of("ABCDEFGHJKSTfhlmnsu", i + 1);
            if (i == std::string::npos) break;
            continue;
        }
        shown += r.out[i];
    }
    EXPECT_TRUE(has(shown, "option: -x\xCE\x94")) << shown;
}

TEST_F(StartTest, SilentRunKeepsConsoleEmptyAndLogsEverything) {
    write_server({});
    RunResult r = run({"-s", "-h"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(log().find("DEBUG LOG:  ["), std::string::npos);
    EXPECT_NE(log().find("] Unknown command line option: -h\n\n"), std::string::npos);
    EXPECT_NE(log().find("] USAGE: corvan"), std::string::npos);

    r = run({"-s"});
    EXPECT_EQ(r.out, "");
    EXPECT_NE(log().find("] No Mellanox network device has been detected\n\n"), std::string::npos);
    EXPECT_NE(log().find("] Return Value from flash utility 0\n\n"), std::string::npos);
}

TEST_F(StartTest, LogLinesCarryTagAndTime) {
    write_server({});
    run({"-s"});
    const std::string text = log();
    // "DEBUG LOG: [Www Mmm DD hh:mm:ss YYYY] "
    const std::size_t at = text.find("DEBUG LOG:  [");
    ASSERT_NE(at, std::string::npos);
    const std::string stamp = text.substr(at + 13, 24);
    EXPECT_EQ(text.substr(at + 37, 2), "] ");
    EXPECT_EQ(stamp[3], ' ');
    EXPECT_EQ(stamp[7], ' ');
    EXPECT_TRUE(isdigit(stamp[8]) && isdigit(stamp[9])) << stamp;
    EXPECT_EQ(stamp.substr(13, 1) + stamp.substr(16, 1), "::");
}

TEST_F(StartTest, LogStartsAfreshEachRun) {
    write_server({});
    run({"-s"});
    const std::string first = log();
    run({"-s"});
    EXPECT_EQ(count_of(log(), "Return Value from flash utility"), 1);
    EXPECT_EQ(count_of(first, "Return Value from flash utility"), 1);
}

TEST_F(StartTest, LogThatCannotBeOpened) {
    // A directory where the log should be: the open fails.
    std::filesystem::create_directory(log_path());
    write_server({FIRST});
    const RunResult r = run({"-c"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("FWUPG_ERROR: could not open C:\\ravuvido.log (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("), .\\source_code\\vazezozo_d,100\n"), std::string::npos) << r.err;
    EXPECT_TRUE(journal().empty());
    std::filesystem::remove(log_path());
}

// A link planted under the log's name: the run refuses to write through it.
TEST_F(StartTest, LogThatIsALinkIsNotOpened) {
    if (on_windows()) GTEST_SKIP() << "POSIX links";
    write_file("victim.txt", "precious");
    std::filesystem::create_symlink(dir_ / "victim.txt", log_path());
    write_server({FIRST});
    const RunResult r = run({"-c"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "FWUPG_ERROR: could not open C:\\ravuvido.log (" + std::to_string(ELOOP) +
                         "), .\\source_code\\vazezozo_d,100\n");
    EXPECT_EQ(read_file("victim.txt"), "precious");
    EXPECT_TRUE(journal().empty());
}

// The console going away in the middle of the run changes nothing else.
TEST_F(StartTest, ConsoleThatClosesEarlyDoesNotEndTheRun) {
    if (on_windows()) GTEST_SKIP() << "POSIX pipes and descriptors";
    write_server({{FIRST.name, PSID_A, OLD}});
    write_image(0, PSID_A, NEW);
    const RunResult r = run({"-f"}, "", Console::head_600);
    EXPECT_EQ(r.out.size(), 600u);
    // The burn's fate is the flash tool's: it writes to the closed console too.
    EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 2) << r.exit_status;
    EXPECT_TRUE(log().ends_with("Return Value from flash utility " + std::to_string(r.exit_status) + "\n\n"))
        << log();
}

// With standard output closed at start, neither the log nor a tool gets its
// number: the console's text and the burn's output reach no file.
TEST_F(StartTest, ClosedStandardOutputIsNotTakenByTheLog) {
    if (on_windows()) GTEST_SKIP() << "POSIX descriptors";
    write_server({{FIRST.name, PSID_A, OLD}});
    write_image(0, PSID_A, NEW);
    const RunResult r = run({"-f"}, "", Console::closed);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(burns().size(), 1u);
    const std::string logged = log();
    EXPECT_EQ(count_of(logged, "Return Value from flash utility 2\n"), 1) << logged;
    EXPECT_FALSE(has(logged, "Burning FS2 FW image")) << logged;
    std::istringstream lines(logged);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.rfind("Return Value", 0) == 0) << "console text in the log: " << line;
    }
}

class EnumerationTest : public CorvanTest {};

TEST_F(EnumerationTest, ListsAdaptersInOrder) {
    write_server({FIRST, SECOND}, "listing some other line\nlisting   mt4115_PCI_CR2 capital letters\n");
    const RunResult r = run({"-c"});
    EXPECT_NE(r.out.find("List of Mellanox IB Adapters detected on the Server.....\n\n"
                         "[1] mt4099_pci_cr0\n\n\n"
                         "[2] mt4103_pci_cr1\n\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("[3]"), std::string::npos);
    EXPECT_EQ(journal().front(), "mst.exe [status]");
}

TEST_F(EnumerationTest, AdapterLineIsKeptWhole) {
    write_server({}, "listing   lead_pci_cr7\n");
    const RunResult r = run({"-c"});
    EXPECT_NE(r.out.find("[1]   lead_pci_cr7\n\n"), std::string::npos) << r.out;
    // The name is trimmed for the command only.
    ASSERT_GE(journal().size(), 2u);
    EXPECT_EQ(journal()[1], "ravuvido.exe [-d] [lead_pci_cr7] [q]");
}

TEST_F(EnumerationTest, NoAdapter) {
    write_server({}, "listing nothing to see\n");
    const RunResult r = run({});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("No Mellanox network device has been detected\n\n"
                         "\nNIC firmware update did not complete.  Check log for errors. \n\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(journal().size(), 1u);
}

TEST_F(EnumerationTest, MoreThanFiftyAdaptersAreCappedWithOneMessage) {
    std::string extra;
    for (int i = 0; i < 53; ++i) {
        extra += "listing card" + std::to_string(i) + "_pci_cr\n";
    }
    write_server({}, extra);
    const RunResult r = run({"-s", "-c"});
    EXPECT_NE(log().find("[50] card49_pci_cr"), std::string::npos);
    EXPECT_EQ(log().find("[51]"), std::string::npos);
    EXPECT_NE(log().find("3 further adapter line(s) ignored"), std::string::npos);
}

TEST_F(EnumerationTest, StatusToolMissing) {
    write_server({FIRST});
    tools_on_path_ = false;
    const RunResult r = run({"-c"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "\n In popen for ravuvido pipe calls fail, \t\t\t\t or cannot allocate memory. \n\n");
    EXPECT_NE(r.out.find("\nNIC firmware update did not complete.  Check log for errors. \n"), std::string::npos);
    // The message is the fixed one; the log keeps the system's reason.
    EXPECT_TRUE(has(log(), "] mst.exe status could not be started (")) << log();
}
