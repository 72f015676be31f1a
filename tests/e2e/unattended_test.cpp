// Unattended runs: a burn's outcome always reaches the log, one run at a
// time, and earlier logs kept.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace fs = std::filesystem;

class UnattendedTest : public CorvanTest {
protected:
    static std::string burn_line(const std::string& device, int image, int status) {
        return "Burn of " + device + " with " + catalogue_name(image) + ": flash tool status " + std::to_string(status) +
               "\n";
    }
};

TEST_F(UnattendedTest, FailedAndSuccessfulBurnsAreBothLogged) {
    write_server({{"a_pci_cr0", PSID_A, OLD}, {"b_pci_cr1", PSID_B, OLD}}, "fault burn-fail a_pci_cr0 5\n");
    write_image(0, PSID_A, NEW);
    write_image(1, PSID_B, NEW);
    const RunResult r = run({"-s"});
    // Unchanged: one burn succeeded.
    EXPECT_EQ(r.exit_status, 2);
    const std::string text = log();
    EXPECT_TRUE(has(text, "[ERROR]     [")) << text;
    // The report path line, the failed burn, the entry of what its tool
    // said and that entry's one line.
    EXPECT_EQ(count_of(text, "[ERROR]    "), 4) << text;
    EXPECT_TRUE(has(text, "] " + burn_line("a_pci_cr0", 0, 5))) << text;
    EXPECT_TRUE(has(text, "DEBUG LOG:  [")) << text;
    EXPECT_TRUE(has(text, "] " + burn_line("b_pci_cr1", 1, 0))) << text;
    EXPECT_EQ(adapter_fw("a_pci_cr0"), OLD);
    EXPECT_EQ(adapter_fw("b_pci_cr1"), NEW);
}

TEST_F(UnattendedTest, FailedBurnFromAReportIsLogged) {
    write_server({{"a_pci_cr0", PSID_A, OLD}});
    write_image(0, PSID_A, NEW);
    ASSERT_EQ(run({"-s", "-d", "r.xml"}).exit_status, 2);
    write_server({{"a_pci_cr0", PSID_A, OLD}}, "fault burn-fail a_pci_cr0 3\n");
    const RunResult r = run({"-s", "-u", "r.xml"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(has(log(), "] " + burn_line("a_pci_cr0", 0, 3))) << log();
}

// The lock another run would hold, taken by the test itself.
TEST_F(UnattendedTest, SecondRunAtTheSameTimeDoesNothing) {
    if (on_windows()) {
        GTEST_SKIP() << "on Windows the lock is a named mutex; ConcurrentRuns covers it";
    }
    write_server({{"a_pci_cr0", PSID_A, OLD}});
    write_image(0, PSID_A, NEW);
    write_file("C:\\ravuvido.log", "the first run's log\n");
    const int fd = ::open((dir_ / "C:\\corvan.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-s"}, {}, {"-c"}, {"-s", "-u", "r.xml"}, {"-h"}}) {
        const RunResult r = run(args);
        EXPECT_EQ(r.exit_status, 4);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Another corvan run is in progress on this server; nothing was done.\n");
    }
    ::close(fd);
    EXPECT_EQ(log(), "the first run's log\n");
    EXPECT_FALSE(fs::exists(log_path().string() + ".1"));
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(adapter_fw("a_pci_cr0"), OLD);

    // Released: the next run goes ahead.
    EXPECT_EQ(run({"-s"}).exit_status, 2);
}

// Something put at the lock's path would turn the lock off: the run does
// nothing at all, and leaves it and what it points at alone.
TEST_F(UnattendedTest, PlantedLockStopsTheRun) {
    if (on_windows()) {
        GTEST_SKIP() << "on Windows the lock is a named mutex";
    }
    const fs::path lock = dir_ / "C:\\corvan.lock";
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"link", [&] { fs::create_symlink(dir_ / "victim.txt", lock); }},
        {"dangling link", [&] { fs::create_symlink(dir_ / "missing.txt", lock); }},
        {"directory", [&] { fs::create_directory(lock); }},
    };
    write_server({{"a_pci_cr0", PSID_A, OLD}});
    write_image(0, PSID_A, NEW);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("victim.txt", "precious");
        write_file("C:\\ravuvido.log", "the last run's log\n");
        c.plant();
        const RunResult r = run({"-s"});
        EXPECT_EQ(r.exit_status, 4);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "The run lock C:\\corvan.lock is not a regular file; nothing was done.\n");
        EXPECT_EQ(read_file("victim.txt"), "precious");
        EXPECT_FALSE(fs::exists(dir_ / "missing.txt"));
        EXPECT_EQ(log(), "the last run's log\n");
        EXPECT_FALSE(fs::exists(log_path().string() + ".1"));
        EXPECT_FALSE(fs::exists(dir_ / "vendor_sim.journal"));
        EXPECT_EQ(adapter_fw("a_pci_cr0"), OLD);
        fs::remove(lock);
    }
}

// A lock file this account may not open: the run goes on, and its log says
// it was not kept apart from others.
TEST_F(UnattendedTest, LockThatCannotBeTakenDoesNotStopTheRun) {
    if (on_windows()) {
        GTEST_SKIP() << "on Windows the lock is a named mutex";
    }
    as_unprivileged_ = true;
    fs::permissions(dir_, fs::perms::all);
    write_server({{"a_pci_cr0", PSID_A, OLD}});
    write_image(0, PSID_A, NEW);
    write_file("C:\\corvan.lock", "");
    fs::permissions(dir_ / "C:\\corvan.lock", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (::geteuid() != 0 && ::access((dir_ / "C:\\corvan.lock").c_str(), W_OK) == 0) {
        GTEST_SKIP() << "this account may write any file";
    }
    const RunResult r = run({"-s"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(adapter_fw("a_pci_cr0"), NEW);
    const std::string text = log();
    EXPECT_EQ(count_of(text, "] The run lock could not be taken (Permission denied); this run is not kept apart from "
                             "others\n"),
              1)
        << text;
    EXPECT_TRUE(has(text, "[ERROR]     [")) << text;
}

TEST_F(UnattendedTest, EarlierLogsAreKept) {
    const std::string base = log_path().string();
    std::error_code ignored;
    for (int n = 1; n <= 6; ++n) {
        fs::remove(base + "." + std::to_string(n), ignored);
    }
    // Seven runs, each naming its own adapter in its log.
    for (int run_number = 1; run_number <= 7; ++run_number) {
        write_server({{"run" + std::to_string(run_number) + "_pci_cr0", PSID_NONE, OLD}});
        ASSERT_EQ(run({"-s"}).exit_status, 0);
    }
    EXPECT_TRUE(has(log(), "run7_pci_cr0"));
    for (int n = 1; n <= 5; ++n) {
        std::string kept = read_file(base + "." + std::to_string(n));
        std::erase(kept, '\r');  // a Windows log ends its lines in CR LF
        EXPECT_TRUE(has(kept, "run" + std::to_string(7 - n) + "_pci_cr0")) << n;
        EXPECT_EQ(count_of(kept, "_pci_cr0\n"), count_of(log(), "_pci_cr0\n")) << n;  // whole logs
    }
    // The first run's log was the oldest and is gone.
    EXPECT_FALSE(fs::exists(base + ".6"));
    for (int n = 1; n <= 5; ++n) {
        EXPECT_FALSE(has(read_file(base + "." + std::to_string(n)), "run1_pci_cr0")) << n;
        fs::remove(base + "." + std::to_string(n), ignored);
    }
}

TEST_F(UnattendedTest, DirectoryAtTheLogPathStaysAndNothingShifts) {
    if (on_windows()) {
        GTEST_SKIP() << "the log lies on wine's drive C, shared by every case";
    }
    fs::create_directory(log_path());
    write_file("C:\\ravuvido.log.1", "kept\n");
    const RunResult r = run({"-s"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(has(r.err, "FWUPG_ERROR: could not open C:\\ravuvido.log"));
    EXPECT_TRUE(fs::is_directory(log_path()));
    EXPECT_EQ(read_file("C:\\ravuvido.log.1"), "kept\n");
    EXPECT_FALSE(fs::exists(dir_ / "C:\\ravuvido.log.2"));
}

// Only a regular file is a log: a named pipe there (which nobody reads) is
// refused as a directory is, at once.
TEST_F(UnattendedTest, NamedPipeAtTheLogPathIsRefused) {
    if (on_windows()) {
        GTEST_SKIP() << "a named pipe cannot stand at a file path on Windows";
    }
    ASSERT_EQ(::mkfifo(log_path().c_str(), 0644), 0);
    write_server({{"a_pci_cr0", PSID_A, OLD}});
    write_image(0, PSID_A, NEW);
    const RunResult r = run({"-s"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(r.err.starts_with("FWUPG_ERROR: could not open C:\\ravuvido.log (")) << r.err;
    EXPECT_TRUE(journal().empty());
    struct stat info {};
    ASSERT_EQ(::lstat(log_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// The record deployment tools read is not anyone's to rewrite, whatever
// umask corvan inherits.
TEST_F(UnattendedTest, NewLogHasModeSixFourFourUnderAnyUmask) {
    if (on_windows()) {
        GTEST_SKIP() << "the log inherits its folder's ACL on Windows";
    }
    write_server({{"a_pci_cr0", PSID_NONE, OLD}});
    for (const mode_t mask : {0000, 0077}) {
        SCOPED_TRACE(mask);
        std::error_code ignored;
        fs::remove(log_path(), ignored);
        const mode_t previous = ::umask(mask);
        const RunResult r = run({"-s"});
        ::umask(previous);
        EXPECT_EQ(r.exit_status, 0);
        struct stat info {};
        ASSERT_EQ(::stat(log_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u);
    }
}

// When the last run's log cannot be moved aside it is kept all the same:
// this run's log follows it, saying why.
TEST_F(UnattendedTest, EarlierLogThatCannotBeMovedAsideIsAppendedTo) {
    const std::string base = log_path().string();
    std::error_code ignored;
    for (int n = 1; n <= 6; ++n) {
        fs::remove_all(base + "." + std::to_string(n), ignored);
    }
    fs::create_directory(base + ".1");
    write_file_at(log_path(), "the earlier run's log\n");
    write_server({{"a_pci_cr0", PSID_NONE, OLD}});
    const RunResult r = run({"-s"});
    EXPECT_EQ(r.exit_status, 0);
    const std::string text = log();
    EXPECT_TRUE(text.starts_with("the earlier run's log\n[ERROR]     [")) << text;
    const std::size_t first_line_end = text.find('\n', text.find('\n') + 1);
    const std::string notice = text.substr(0, first_line_end + 1);
    EXPECT_TRUE(has(notice, "] The earlier log could not be kept aside (")) << notice;
    EXPECT_TRUE(notice.ends_with("); this run's log follows it\n")) << notice;
    EXPECT_TRUE(has(text, "Return Value from flash utility 0\n")) << text;
    EXPECT_TRUE(fs::is_directory(base + ".1"));
    fs::remove_all(base + ".1", ignored);
}

// A directory among the kept logs: no kept log is written over by the one
// below it, and none is dropped for a shift that cannot complete.
TEST_F(UnattendedTest, DirectoryAmongTheKeptLogsLosesNoLog) {
    const std::string base = log_path().string();
    std::error_code ignored;
    for (int n = 1; n <= 6; ++n) {
        fs::remove_all(base + "." + std::to_string(n), ignored);
    }
    write_file_at(log_path(), "the last run's log\n");
    for (const int n : {1, 2, 4, 5}) {
        write_file_at(base + "." + std::to_string(n), "kept log " + std::to_string(n) + "\n");
    }
    fs::create_directory(base + ".3");
    write_server({{"a_pci_cr0", PSID_NONE, OLD}});
    const RunResult r = run({"-s"});
    EXPECT_EQ(r.exit_status, 0);
    for (const int n : {1, 2, 4, 5}) {
        EXPECT_EQ(read_file(base + "." + std::to_string(n)), "kept log " + std::to_string(n) + "\n") << n;
    }
    EXPECT_TRUE(fs::is_directory(base + ".3"));
    EXPECT_FALSE(fs::exists(base + ".6"));
    const std::string text = log();
    EXPECT_TRUE(text.starts_with("the last run's log\n[ERROR]     [")) << text;
    EXPECT_EQ(count_of(text, "] The earlier log could not be kept aside (Is a directory); this run's log follows it\n"),
              1)
        << text;
    EXPECT_TRUE(has(text, "Return Value from flash utility 0\n")) << text;
    fs::remove_all(base + ".3", ignored);
    for (const int n : {1, 2, 4, 5}) {
        fs::remove(base + "." + std::to_string(n), ignored);
    }
}

// In a folder the run may not write, the lock cannot be taken and no log
// can be moved: the earlier log, which the run's user may write, is
// appended to, not emptied.
TEST_F(UnattendedTest, ReadOnlyFolderKeepsTheEarlierLog) {
    if (on_windows()) {
        GTEST_SKIP() << "on Windows the lock is a named mutex";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the log must belong to another account than the folder";
    }
    as_unprivileged_ = true;
    write_server({{"a_pci_cr0", PSID_NONE, OLD}});
    write_file_at(log_path(), "the last run's log\n");
    ASSERT_EQ(::chown(log_path().c_str(), 65534, 65534), 0);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const RunResult r = run({"-s"});
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dir_ / "C:\\corvan.lock"));
    EXPECT_FALSE(fs::exists(log_path().string() + ".1"));
    const std::string text = log();
    EXPECT_TRUE(text.starts_with("the last run's log\n[ERROR]     [")) << text;
    EXPECT_EQ(count_of(text, "] The earlier log could not be kept aside (the run lock is not held); this run's log "
                             "follows it\n"),
              1)
        << text;
    EXPECT_EQ(count_of(text, "] The run lock could not be taken (Permission denied); this run is not kept apart from "
                             "others\n"),
              1)
        << text;
    EXPECT_TRUE(has(text, "Return Value from flash utility 0\n")) << text;
}

namespace {

// Sets an environment variable for the runs of one test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

}  // namespace

// A folder the run may not write holds the log (which it may): a burn's
// output then cannot go into a file beside the log, and the burn is not
// refused for that. The simulated server lies outside the folder.
TEST_F(UnattendedTest, ReadOnlyFolderStillBurns) {
    if (on_windows()) {
        GTEST_SKIP() << "on Windows the lock is a named mutex";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the log must belong to another account than the folder";
    }
    as_unprivileged_ = true;
    write_server({{"a_pci_cr0", PSID_A, OLD}});
    write_image(0, PSID_A, NEW);
    const fs::path outside = dir_.string() + ".outside";
    fs::create_directory(outside);
    fs::copy_file(dir_ / "server.sim", outside / "server.sim");
    for (const fs::path& owned : {outside, outside / "server.sim"}) {
        ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
    }
    write_file_at(log_path(), "");
    ASSERT_EQ(::chown(log_path().c_str(), 65534, 65534), 0);
    RunResult r;
    {
        const ScopedEnv server("VENDOR_SIM_SERVER", (outside / "server.sim").c_str());
        const ScopedEnv journal("VENDOR_SIM_JOURNAL", (outside / "vendor_sim.journal").c_str());
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        r = run({"-s"});
        fs::permissions(dir_, fs::perms::owner_all);
    }
    const std::string text = log();
    fs::remove_all(outside);
    EXPECT_EQ(r.exit_status, 2) << text;
    EXPECT_TRUE(has(text, "Burn of a_pci_cr0 with " + catalogue_name(0) + ": flash tool status 0\n")) << text;
    EXPECT_TRUE(has(text, "Flash tool output of the burn of a_pci_cr0:\n")) << text;
}

// A full disk under the log: the burns happen all the same, and standard
// error says the log lacks them, silent run or not. The disk is a small
// tmpfs over the test's folder, mounted where only this test process and
// its children see it (a mount namespace of its own); everything but the
// log and the lock lies outside it.
TEST_F(UnattendedTest, LogOnAFullDiskIsSaidOnStandardError) {
    if (on_windows()) {
        GTEST_SKIP() << "a file system cannot be mounted for a Windows program under wine";
    }
    write_server({{"a_pci_cr0", PSID_A, OLD}, {"b_pci_cr1", PSID_B, OLD}});
    write_image(0, PSID_A, NEW);
    write_image(1, PSID_B, NEW);
    const fs::path outside = dir_.string() + ".outside";
    fs::create_directory(outside);
    fs::copy(dir_, outside);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0) {
        fs::remove_all(outside);
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    }
    for (const std::string& name : {catalogue_name(0), catalogue_name(1), std::string(".stdin"),
                                   std::string(".stdout"), std::string(".stderr")}) {
        fs::create_symlink(outside / name, dir_ / name);
    }
    const ScopedEnv server("VENDOR_SIM_SERVER", (outside / "server.sim").c_str());
    const ScopedEnv journal("VENDOR_SIM_JOURNAL", (outside / "vendor_sim.journal").c_str());
    {
        std::ofstream filler(dir_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
            filler.flush();
        }
    }
    const RunResult r = run({"-s"});
    const std::string text = log();
    ::umount2(dir_.c_str(), MNT_DETACH);
    const std::string sim = read_file(outside / "server.sim");
    fs::remove_all(outside);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(has(sim, "adapter a_pci_cr0 psid=" + PSID_A + " fw=" + NEW)) << sim;
    EXPECT_TRUE(has(sim, "adapter b_pci_cr1 psid=" + PSID_B + " fw=" + NEW)) << sim;
    EXPECT_EQ(r.err, "The log C:\\ravuvido.log could not be written (No space left on device); this run's burns are "
                     "not all in it\n");
    EXPECT_FALSE(has(text, "Burn of")) << text;
}

TEST_F(UnattendedTest, QueryThatNeverEndsIsStoppedAndTheNextAdapterStillRead) {
    const ScopedEnv limit("CORVAN_QUERY_TIMEOUT", "2");
    write_server({{"a_pci_cr0", PSID_A, OLD}, {"b_pci_cr1", PSID_B, OLD}}, "fault sleep query:a_pci_cr0 forever\n");
    write_image(0, PSID_A, NEW);
    write_image(1, PSID_B, NEW);
    const RunResult r = run({"-s"});
    EXPECT_EQ(r.exit_status, 2);
    const std::string text = log();
    // Stopped once: its other properties are not asked for.
    EXPECT_EQ(count_of(text, "] ravuvido.exe -d a_pci_cr0 q did not end within 2 s and was stopped\n"), 1) << text;
    EXPECT_EQ(count_of(text, "did not end within"), 1) << text;
    const std::vector<std::string> runs = journal();
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "ravuvido.exe [-d] [a_pci_cr0] [q]"), 1);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "ravuvido.exe [-d] [b_pci_cr1] [q]"), 3);
    EXPECT_TRUE(has(text, "FW_Version  or PSID not found for this devicea_pci_cr0\n"));
    EXPECT_EQ(adapter_fw("a_pci_cr0"), OLD);
    EXPECT_EQ(adapter_fw("b_pci_cr1"), NEW);
}

// A tool that has printed its answer and closed its output but runs on
// costs seconds, not the limit: the run, which makes three such queries
// under the default limit of 300 s, is bounded here at half of one.
TEST_F(UnattendedTest, QueryThatLingersAfterItsAnswerCostsSeconds) {
    write_server({{"a_pci_cr0", PSID_A, OLD}}, "fault linger query:a_pci_cr0 forever\n");
    write_image(0, PSID_A, NEW);
    const pid_t corvan = start({"-s"});
    const std::optional<RunResult> r = finish_within(corvan, std::chrono::seconds(150));
    ASSERT_TRUE(r.has_value()) << "still running after 150 s";
    EXPECT_EQ(r->exit_status, 2);
    // The PSID line comes last, so that query always sees the tool linger;
    // the others stop reading early, and the tool may end by its broken
    // pipe before it lingers.
    // Stopped for lingering after the grace docs/unattended-runs.md gives,
    // not at the limit: its answer came.
    EXPECT_GE(count_of(log(), "] ravuvido.exe -d a_pci_cr0 q lingered 5 s after its output and was stopped\n"), 1)
        << log();
    EXPECT_FALSE(has(log(), "did not end within")) << log();
    EXPECT_EQ(adapter_fw("a_pci_cr0"), NEW);
}

// The operator's answers are corvan's: a query tool that reads its standard
// input finds nothing there.
TEST_F(UnattendedTest, QueryToolThatReadsStandardInputLeavesTheAnswers) {
    write_server({{"a_pci_cr0", PSID_A, NEW}, {"b_pci_cr1", PSID_B, NEW}}, "fault read-stdin query\nfault read-stdin mst\n");
    write_image(0, PSID_A, NEW);
    write_image(1, PSID_B, NEW);
    const RunResult r = run({}, "y\ny\n");
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(burns().size(), 2u);
}

TEST_F(UnattendedTest, ListingThatClosesItsOutputAndRunsOnIsStopped) {
    const ScopedEnv limit("CORVAN_QUERY_TIMEOUT", "2");
    write_server({{"a_pci_cr0", PSID_A, OLD}}, "fault linger mst forever\n");
    write_image(0, PSID_A, NEW);
    const RunResult r = run({"-s"});
    // What it printed before is used as it stands.
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(has(log(), "] mst.exe status did not end within 2 s and was stopped\n")) << log();
    EXPECT_EQ(adapter_fw("a_pci_cr0"), NEW);
}

TEST_F(UnattendedTest, SecondRunWhileTheFirstBurnsEndsWithFour) {
    write_server({{"a_pci_cr0", PSID_A, OLD}}, "fault sleep burn 4\n");
    write_image(0, PSID_A, NEW);
    const pid_t first = start({"-s"}, "", ".first");
    ASSERT_TRUE(wait_for_burn_to_start());
    const RunResult second = run({"-s"});
    EXPECT_EQ(second.exit_status, 4);
    EXPECT_TRUE(refused_by_burn_of(second.err, "a_pci_cr0"));
    const RunResult r = finish(first);
    EXPECT_EQ(r.exit_status, 2);
    // The first run's log is whole: it begins with its report path line and
    // ends with its own last message.
    const std::string text = log();
    EXPECT_EQ(text.rfind("[ERROR]     [", 0), 0u) << text;
    EXPECT_TRUE(has(text, "Burn of a_pci_cr0 with " + catalogue_name(0) + ": flash tool status 0\n"));
    EXPECT_TRUE(text.ends_with("Return Value from flash utility 2\n\n")) << text;
    EXPECT_EQ(burns().size(), 1u);
}

// Any account may make an object under one of the lock's names first. A
// run then does nothing, as when another run holds the lock, but says that
// the object is not corvan's and whose it is. The squatter holds the name
// and runs corvan.exe meanwhile.
TEST_F(UnattendedTest, SquattedLockNameStopsTheRunAndNamesTheObject) {
    const char* squatter = std::getenv("CORVAN_SQUATTER");
    if (!on_windows() || squatter == nullptr || *squatter == '\0') {
        GTEST_SKIP() << "the named objects are Windows'; CORVAN_SQUATTER names the squatter";
    }
    write_server({{"a_pci_cr0", PSID_A, OLD}});
    write_image(0, PSID_A, NEW);
    write_file_at(log_path(), "the last run's log\n");
    struct Case {
        const char* kind;
        const char* object;
    };
    const std::vector<Case> cases = {
        {"mutex", "Global\\corvan-firmware-update"},     // a descriptor that grants nothing
        {"event", "Global\\corvan-firmware-burn"},       // made first, the maker's own descriptor
        {"semaphore", "Global\\corvan-firmware-update"},  // another kind under the mutex's name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        RunResult r;
        {
            const ScopedEnv squatting("CORVAN_LAUNCHER", ("wine " + std::string(squatter) + " " + c.kind).c_str());
            r = run({"-s"});
        }
        EXPECT_EQ(r.exit_status, 4) << r.err;
        EXPECT_EQ(r.out, "");
        // The squatter runs as this account, which can read the owner.
        const std::string head = std::string("The run lock ") + c.object +
                                 " is held by an object that is not corvan's (owner S-1-";
        EXPECT_TRUE(r.err.starts_with(head) && r.err.ends_with("); nothing was done.\n") &&
                    r.err.find('\n') == r.err.size() - 1)
            << r.err;
    }
    EXPECT_EQ(log(), "the last run's log\n");
    EXPECT_FALSE(fs::exists(log_path().string() + ".1"));
    EXPECT_TRUE(journal().empty());
    // The name free again: the next run goes ahead.
    EXPECT_EQ(run({"-s"}).exit_status, 2);
}

TEST_F(UnattendedTest, InterruptDuringABurnWaitsForItAndStops) {
    if (on_windows()) {
        GTEST_SKIP() << "wine does not turn a POSIX SIGINT into a console control event for the program";
    }
    // A terminal's Ctrl-C and quit key, a request to end, a closed terminal
    // or ssh session.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal_number);
        write_server({{"a_pci_cr0", PSID_A, OLD}, {"b_pci_cr1", PSID_B, OLD}}, "fault sleep burn 2\n");
        write_image(0, PSID_A, NEW);
        write_image(1, PSID_B, NEW);
        std::filesystem::remove(dir_ / "vendor_sim.journal");
        const pid_t corvan = start({"-s", "-d", "r.xml"});
        ASSERT_TRUE(wait_for_burn_to_start());
        // As a terminal's Ctrl-C does: to the whole process group.
        ASSERT_EQ(::kill(-corvan, signal_number), 0);
        const RunResult r = finish(corvan);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(adapter_fw("a_pci_cr0"), NEW);  // the burn finished
        EXPECT_EQ(adapter_fw("b_pci_cr1"), OLD);  // the next was not burnt
        EXPECT_EQ(burns().size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "r.xml"));  // no report
        const std::string text = log();
        const std::size_t burn_line = text.find("] Burn of a_pci_cr0 with " + catalogue_name(0) + ": flash tool status 0\n");
        ASSERT_NE(burn_line, std::string::npos) << text;
        EXPECT_NE(text.find("[ERROR]     [", burn_line), std::string::npos);
        EXPECT_NE(text.find("] Interrupted: the run stops after this burn\n", burn_line), std::string::npos) << text;
    }
}

// An interrupt outside a burn ends corvan as it always has (130 in a shell),
// and the listing it was waiting for ends with it.
TEST_F(UnattendedTest, InterruptDuringAHangingListingLeavesNothingRunning) {
    if (on_windows()) {
        GTEST_SKIP() << "wine does not turn a POSIX SIGINT into a console control event for the program";
    }
    write_server({{"a_pci_cr0", PSID_A, OLD}}, "fault sleep mst forever\n");
    write_image(0, PSID_A, NEW);
    const pid_t corvan = start({"-s", "-d", "r.xml"});
    for (int tries = 0; tries < 600 && journal().empty(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(journal().empty());
    ASSERT_EQ(::kill(-corvan, SIGINT), 0);
    const RunResult r = finish(corvan);
    EXPECT_EQ(r.exit_status, 128 + SIGINT);
    EXPECT_TRUE(wait_until_no_process_runs_here()) << "a tool is still running in " << dir_;
    EXPECT_EQ(journal().size(), 1u);
    EXPECT_FALSE(fs::exists(dir_ / "r.xml"));
}

namespace {

// Waits (at most a minute) until `condition` holds, looking every 10 ms.
bool within_a_minute(const std::function<bool()>& condition) {
    for (int tries = 0; tries < 6000; ++tries) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Names in `dir` that begin with `prefix`.
std::vector<std::string> names_beginning(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

}  // namespace

// The quit key ends corvan outside a burn as Ctrl-C does (131 in a shell),
// and the query it was waiting for, which runs in a process group of its
// own, ends with it.
TEST_F(UnattendedTest, QuitDuringAHangingQueryLeavesNothingRunning) {
    if (on_windows()) {
        GTEST_SKIP() << "wine does not turn a POSIX signal into a console control event for the program";
    }
    write_server({{"a_pci_cr0", PSID_A, OLD}}, "fault sleep query:a_pci_cr0 forever\n");
    write_image(0, PSID_A, NEW);
    const pid_t corvan = start({"-s", "-d", "r.xml"});
    ASSERT_TRUE(within_a_minute([&] {
        const std::vector<std::string> runs = journal();
        return std::find(runs.begin(), runs.end(), "ravuvido.exe [-d] [a_pci_cr0] [q]") != runs.end();
    }));
    ASSERT_EQ(::kill(-corvan, SIGQUIT), 0);
    const RunResult r = finish(corvan);
    EXPECT_EQ(r.exit_status, 128 + SIGQUIT);
    EXPECT_TRUE(wait_until_no_process_runs_here()) << "a tool is still running in " << dir_;
    EXPECT_FALSE(fs::exists(dir_ / "r.xml"));
}

// A launcher that holds corvan's first fsync (the temporary report's) back
// for three seconds, while the temporary file exists. -I4: strace itself
// takes no signal; it ends as corvan ends.
constexpr const char* HOLD_FIRST_FSYNC =
    "strace -qq -I4 -o /dev/null -e trace=fsync -e inject=fsync:delay_enter=3s:when=1";

// The quit key during the report's write: the temporary report is removed
// and no report is left, as after Ctrl-C. strace holds the write's flush to
// disk (corvan's first fsync) back for a few seconds, while the temporary
// file exists; the signal reaches corvan meanwhile.
TEST_F(UnattendedTest, QuitDuringTheReportWriteLeavesNoReport) {
    if (on_windows()) {
        GTEST_SKIP() << "wine does not turn a POSIX signal into a console control event for the program";
    }
    if (const char* own = std::getenv("CORVAN_LAUNCHER"); own != nullptr && *own != '\0') {
        GTEST_SKIP() << "corvan runs under a launcher of its own";
    }
    write_server({{"a_pci_cr0", PSID_A, NEW}});
    write_image(0, PSID_A, NEW);
    const ScopedEnv launcher("CORVAN_LAUNCHER", HOLD_FIRST_FSYNC);
    const pid_t corvan = start({"-s", "-d", "r.xml"});
    ASSERT_TRUE(within_a_minute([&] { return !names_beginning(dir_, "r.xml.tmp").empty(); }));
    ASSERT_EQ(::kill(-corvan, SIGQUIT), 0);
    const RunResult r = finish(corvan);
    EXPECT_EQ(r.exit_status, 128 + SIGQUIT);
    EXPECT_EQ(names_beginning(dir_, "r.xml"), std::vector<std::string>{});
}

// SIGKILL cannot be caught, but the query tool corvan was waiting for is
// stopped all the same, with everything it started, by a watcher outside
// corvan: it does not run on for its limit, let alone for ever.
TEST_F(UnattendedTest, KilledDuringAHangingQueryLeavesNothingRunning) {
    if (on_windows()) {
        GTEST_SKIP() << "the tool's job object ends with corvan's last handle; wine keeps its own processes";
    }
    write_server({{"a_pci_cr0", PSID_A, OLD}}, "fault sleep query:a_pci_cr0 forever\n");
    write_image(0, PSID_A, NEW);
    const pid_t corvan = start({"-s"});
    ASSERT_TRUE(within_a_minute([&] {
        const std::vector<std::string> runs = journal();
        return std::find(runs.begin(), runs.end(), "ravuvido.exe [-d] [a_pci_cr0] [q]") != runs.end();
    }));
    ASSERT_EQ(::kill(corvan, SIGKILL), 0);
    const RunResult r = finish(corvan);
    EXPECT_EQ(r.exit_status, 128 + SIGKILL);
    EXPECT_TRUE(wait_until_no_process_runs_here()) << "a tool is still running in " << dir_;
}

// A run killed while it wrote its report leaves the temporary file; the
// next run, holding the lock, removes it before it writes its own.
TEST_F(UnattendedTest, TemporaryReportOfAKilledRunIsRemovedByTheNext) {
    if (on_windows()) {
        GTEST_SKIP() << "the write is held back with strace";
    }
    if (const char* own = std::getenv("CORVAN_LAUNCHER"); own != nullptr && *own != '\0') {
        GTEST_SKIP() << "corvan runs under a launcher of its own";
    }
    write_server({{"a_pci_cr0", PSID_A, NEW}});
    write_image(0, PSID_A, NEW);
    {
        const ScopedEnv launcher("CORVAN_LAUNCHER", HOLD_FIRST_FSYNC);
        const pid_t corvan = start({"-s", "-d", "r.xml"});
        ASSERT_TRUE(within_a_minute([&] { return !names_beginning(dir_, "r.xml.tmp").empty(); }));
        // Corvan and strace alike.
        ASSERT_EQ(::kill(-corvan, SIGKILL), 0);
        finish(corvan);
    }
    ASSERT_EQ(names_beginning(dir_, "r.xml").size(), 1u);
    const RunResult r = run({"-s", "-d", "r.xml"});
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(names_beginning(dir_, "r.xml"), std::vector<std::string>{"r.xml"});
}

// A listing or query tool that ends but leaves a child holding its output:
// a reader that reads to the end of the output (the listing; a query whose
// property is missing) waits the linger grace for the child, not the limit
// of 300 s (the run is bounded here at half of one), and no child of a tool
// outlives the run.
// A query tool's child that leaves its group and session (setsid) and holds
// its output is ended with the query all the same: nothing of the tool's is
// left when the run ends.
TEST_F(UnattendedTest, ChildOfAQueryInASessionOfItsOwnEndsWithIt) {
    if (on_windows()) {
        GTEST_SKIP() << "the simulated tools leave a daemon on POSIX only";
    }
    write_server({{"a_pci_cr0", PSID_A, OLD}}, "fault daemon query:a_pci_cr0 forever\n");
    write_image(0, PSID_A, NEW);
    const pid_t corvan = start({"-c", "-s"});
    const std::optional<RunResult> r = finish_within(corvan, std::chrono::seconds(150));
    ASSERT_TRUE(r.has_value()) << "still running after 150 s";
    EXPECT_EQ(r->exit_status, 1);
    const std::string text = log();
    EXPECT_FALSE(has(text, "did not end within")) << text;
    // Ended with its query, before corvan's end. (A daemon ended before it
    // could write its record leaves the one before it, or none.)
    const long daemon = std::stol("0" + read_file(dir_ / "vendor_sim.daemon"));
    if (daemon > 0) {
        EXPECT_NE(::kill(static_cast<pid_t>(daemon), 0), 0) << "the query's daemon " << daemon << " outlived the run";
    }
    EXPECT_TRUE(wait_until_no_process_runs_here()) << "a tool's daemon is still running in " << dir_;
}

TEST_F(UnattendedTest, ChildrenAToolLeavesAreStoppedAfterTheGrace) {
    if (on_windows()) {
        GTEST_SKIP() << "the simulated tools leave children on POSIX only";
    }
    write_server({{"a_pci_cr0", PSID_A, OLD}},
                 "fault leave-child mst forever\nfault leave-child query:a_pci_cr0 forever\n"
                 "fault missing a_pci_cr0 devid\n");
    write_image(0, PSID_A, NEW);
    const pid_t corvan = start({"-s"});
    const std::optional<RunResult> r = finish_within(corvan, std::chrono::seconds(150));
    ASSERT_TRUE(r.has_value()) << "still running after 150 s";
    EXPECT_EQ(r->exit_status, 2);
    EXPECT_EQ(adapter_fw("a_pci_cr0"), NEW);
    const std::string text = log();
    EXPECT_EQ(count_of(text, "] mst.exe status lingered 5 s after its output and was stopped\n"), 1) << text;
    EXPECT_EQ(count_of(text, "] ravuvido.exe -d a_pci_cr0 q lingered 5 s after its output and was stopped\n"), 1)
        << text;
    EXPECT_FALSE(has(text, "did not end within")) << text;
    EXPECT_TRUE(wait_until_no_process_runs_here()) << "a child of a tool is still running in " << dir_;
}
