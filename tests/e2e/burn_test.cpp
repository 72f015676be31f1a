// Burns: what a silent burn's tool said reaches the log and nothing else,
// and a burn outlives the corvan that started it, keeping other runs out
// until it has ended.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the runs of one test, and puts back what
// was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* previous = std::getenv(name)) {
            previous_ = previous;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// The children of `parent` (Linux /proc) whose process leads a session of
// its own (a guardian) or not (the watcher).
std::vector<pid_t> children_of(pid_t parent, bool session_leaders) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t end = text.rfind(')');
        if (end == std::string::npos) {
            continue;
        }
        char state = 0;
        long ppid = 0;
        std::istringstream(text.substr(end + 1)) >> state >> ppid;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (ppid == parent && state != 'Z' && (::getsid(pid) == pid) == session_leaders) {
            found.push_back(pid);
        }
    }
    return found;
}

}  // namespace

class BurnTest : public CorvanTest {
protected:
    // Waits (at most `seconds`) until the adapter has `fw`.
    bool wait_for_fw(const std::string& adapter, const std::string& fw, int seconds) const {
        for (int tries = 0; tries < seconds * 10; ++tries) {
            if (adapter_fw(adapter) == fw) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return adapter_fw(adapter) == fw;
    }

    // How long a slow burn takes: wine needs longer to start a program than
    // the checks between the burn's start and its end take here.
    static int slow_burn_seconds() { return on_windows() ? 4 : 2; }

    static std::string started_line(const std::string& device, int image) {
        return "] Burn of " + device + " with " + catalogue_name(image) + " started\n";
    }
    static std::string status_line(const std::string& device, int image) {
        return "] Burn of " + device + " with " + catalogue_name(image) + ": flash tool status ";
    }
};

TEST_F(BurnTest, SilentBurnOutputGoesToTheLogOnly) {
    const std::string two_lines =
        "Burning FS2 FW image without signatures - OK\nRestoring signature                     - OK\n";
    struct Case {
        const char* name;
        std::string knob;
        int status;
        std::string tag;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"succeeds", "", 0, "DEBUG LOG: ", two_lines},
        // Fails after printing two lines on standard output.
        {"fails after two lines", "fault exit burn 7\n", 7, "[ERROR]    ", two_lines},
        // Says why on standard error.
        {"fails on standard error", "fault burn-fail a_pci_cr0 5\n", 5, "[ERROR]    ", "-E- Burning failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_server({{"a_pci_cr0", PSID_A, OLD}}, c.knob);
        write_image(0, PSID_A, NEW);
        const RunResult r = run({"-s"});
        EXPECT_EQ(r.exit_status, c.status == 0 ? 2 : 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        const std::string text = log();
        const std::string status = status_line("a_pci_cr0", 0) + std::to_string(c.status) + "\n\n";
        const std::size_t started = text.find(started_line("a_pci_cr0", 0));
        const std::size_t ended = text.find(status);
        ASSERT_NE(started, std::string::npos) << text;
        ASSERT_NE(ended, std::string::npos) << text;
        EXPECT_LT(started, ended);
        // Right after the status line, one entry with all the tool said.
        const std::string entry = c.tag + " [";
        EXPECT_EQ(text.substr(ended + status.size(), entry.size()), entry) << text;
        const std::string header = "] Flash tool output of the burn of a_pci_cr0:\n";
        const std::size_t output = text.find(header, ended);
        ASSERT_NE(output, std::string::npos) << text;
        // Each line the tool printed is a line of the entry, set apart by
        // two blanks after the record's one; an empty line ends the entry.
        std::string lines;
        std::size_t at = output + header.size();
        for (std::size_t end = text.find('\n', at); end != std::string::npos && end > at; end = text.find('\n', at)) {
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            // "<tag> [" + 24 characters of time + "]   "
            ASSERT_GT(line.size(), 40u) << line;
            EXPECT_EQ(line.substr(0, entry.size()), entry) << line;
            EXPECT_EQ(line.substr(entry.size() + 24, 4), "]   ") << line;
            lines += line.substr(entry.size() + 28) + "\n";
        }
        EXPECT_EQ(lines, c.output) << text;
        EXPECT_EQ(text.substr(at, 1), "\n") << text;
        EXPECT_EQ(count_of(text, "Flash tool output"), 1);
    }
}

// The interactive burn keeps its output on the console, and out of the log.
TEST_F(BurnTest, InteractiveBurnOutputStaysOnTheConsole) {
    write_server({{"a_pci_cr0", PSID_A, OLD}});
    write_image(0, PSID_A, NEW);
    const RunResult r = run({"-f"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(has(r.out, "Burning FS2 FW image without signatures - OK\n")) << r.out;
    const std::string text = log();
    EXPECT_TRUE(has(text, started_line("a_pci_cr0", 0))) << text;
    EXPECT_FALSE(has(text, "Flash tool output")) << text;
    EXPECT_FALSE(has(text, "Burning FS2")) << text;
}

// Killing corvan does not end its burn, and the burn keeps the run lock: a
// run meanwhile does nothing, the first run after it goes ahead. A flash
// tool that closes every descriptor it was given changes nothing of that.
TEST_F(BurnTest, BurnOfAKilledRunKeepsOtherRunsOut) {
    for (const std::string fault : {"", "fault close-fds burn\n"}) {
        SCOPED_TRACE(fault);
        write_server({{"a_pci_cr0", PSID_A, OLD}},
                     fault + "fault sleep burn " + std::to_string(slow_burn_seconds()) + "\n");
        write_image(0, PSID_A, NEW);
        fs::remove(dir_ / "vendor_sim.journal");
        const pid_t first = start({"-s"}, "", ".first");
        ASSERT_TRUE(wait_for_burn_to_start());
        // Only corvan: the burn runs in a process group of its own.
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        EXPECT_EQ(finish(first).exit_status, 128 + SIGKILL);
        const std::size_t tool_runs = journal().size();

        const RunResult meanwhile = run({"-s"});
        EXPECT_EQ(meanwhile.exit_status, 4);
        EXPECT_TRUE(refused_by_burn_of(meanwhile.err, "a_pci_cr0"));
        EXPECT_EQ(journal().size(), tool_runs);
        EXPECT_EQ(adapter_fw("a_pci_cr0"), OLD) << "the burn ended before the second run was refused";

        // The orphaned burn completes; until it has ended every run is refused.
        ASSERT_TRUE(wait_for_fw("a_pci_cr0", NEW, 30));
        std::optional<RunResult> after;
        for (int tries = 0; tries < 50 && !after; ++tries) {
            RunResult r = run({"-s", "-c"});
            if (r.exit_status == 4) {
                EXPECT_EQ(journal().size(), tool_runs);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            } else {
                after = r;
            }
        }
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->exit_status, 1);  // -c with an adapter found
        EXPECT_GT(journal().size(), tool_runs);
        EXPECT_EQ(burns().size(), 1u);

        // The orphaned burn wrote all it had to say, after corvan's end,
        // into its output file; the next run's log says where that is.
        const std::string prefix = log_path().filename().string() + ".burn-output-";
        std::vector<fs::path> kept;
        for (const auto& entry : fs::directory_iterator(log_path().parent_path())) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0) {
                kept.push_back(entry.path());
            }
        }
        ASSERT_EQ(kept.size(), 1u);
        std::string said = read_file(kept[0]);
        said.erase(std::remove(said.begin(), said.end(), '\r'), said.end());
        EXPECT_EQ(said,
                  "Burning FS2 FW image without signatures - OK\nRestoring signature                     - OK\n");
        const std::string text = log();
        const std::string where = "] The output of a burn whose run was ended first is in ";
        const std::size_t line = text.find(where);
        ASSERT_NE(line, std::string::npos) << text;
        const std::string named = text.substr(line + where.size(), text.find('\n', line) - line - where.size());
        EXPECT_NE(named.find(".burn-output-"), std::string::npos) << named;
        fs::remove(kept[0]);
    }
}

// What a burn leaves running keeps nothing: a helper started by the flash
// tool in a session of its own, holding every descriptor the tool had, does
// not keep the next run out once the burn has ended (POSIX; a Windows burn
// hands its helpers nothing of the lock).
TEST_F(BurnTest, WhatABurnLeavesRunningDoesNotKeepTheLock) {
    if (on_windows()) {
        GTEST_SKIP() << "the daemon knob is POSIX only";
    }
    write_server({{"a_pci_cr0", PSID_A, OLD}}, "fault daemon burn 60\n");
    write_image(0, PSID_A, NEW);
    const RunResult burnt = run({"-s"});
    EXPECT_EQ(burnt.exit_status, 2);
    std::string daemon;
    for (int tries = 0; tries < 100 && daemon.empty(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        daemon = read_file("vendor_sim.daemon");
    }
    ASSERT_FALSE(daemon.empty());
    const RunResult next = run({"-s", "-c"});
    ::kill(static_cast<pid_t>(std::stol(daemon)), SIGKILL);
    EXPECT_EQ(next.exit_status, 1) << next.err;  // -c with an adapter found
    EXPECT_EQ(next.err, "");
}

// An interactive burn on a terminal set to `stty tostop` that reads the
// terminal and writes to it runs to its end: job control never stops it.
TEST_F(BurnTest, InteractiveBurnOnATerminalIsNotStoppedByJobControl) {
    if (on_windows()) {
        GTEST_SKIP() << "job control is POSIX";
    }
    write_server({{"a_pci_cr0", PSID_A, OLD}}, "fault read-stdin burn\n");
    write_image(0, PSID_A, NEW);
    // Ctrl-D at the start of a line: the end of the terminal's input.
    const pid_t pid = start({"-f"}, "\x04", "", Console::terminal);
    const std::optional<RunResult> r = finish_within(pid, std::chrono::seconds(60));
    ASSERT_TRUE(r.has_value()) << "the run did not end";
    EXPECT_EQ(r->exit_status, 2) << r->out;
    EXPECT_TRUE(has(r->out, "Burning FS2 FW image without signatures - OK")) << r->out;
    EXPECT_EQ(adapter_fw("a_pci_cr0"), NEW);
    EXPECT_FALSE(has(log(), "was stopped")) << log();
}

// A burn stopped all the same (a debugger, a signal sent to it) is
// continued at once, and the log says so.
TEST_F(BurnTest, StoppedBurnIsContinuedAndLogged) {
    if (on_windows()) {
        GTEST_SKIP() << "job control is POSIX";
    }
    write_server({{"a_pci_cr0", PSID_A, OLD}}, "fault stop burn\n");
    write_image(0, PSID_A, NEW);
    const pid_t pid = start({"-s"});
    const std::optional<RunResult> r = finish_within(pid, std::chrono::seconds(60));
    ASSERT_TRUE(r.has_value()) << "the run did not end";
    EXPECT_EQ(r->exit_status, 2);
    EXPECT_EQ(adapter_fw("a_pci_cr0"), NEW);
    const std::string text = log();
    EXPECT_EQ(count_of(text, "] The flash tool was stopped (SIGSTOP) and was continued\n"), 1) << text;
}

// A caller that ends its job object (a timeout, a dropped connection) ends
// corvan, but not a burn that could leave the job; one that could not is
// said so in the log before it starts. The launcher runs corvan.exe in a job
// and ends the job once the burn has started.
TEST_F(BurnTest, BurnOutlivesTheCallersJob) {
    const char* launcher = std::getenv("CORVAN_JOB_LAUNCHER");
    if (!on_windows() || launcher == nullptr || *launcher == '\0') {
        GTEST_SKIP() << "job objects are Windows'; CORVAN_JOB_LAUNCHER names the launcher";
    }
    const std::string job_line = "] The burn runs inside the caller's job and can be ended with it\n";
    for (const std::string mode : {"breakaway", "confined"}) {
        SCOPED_TRACE(mode);
        write_server({{"a_pci_cr0", PSID_A, OLD}}, "fault sleep burn " + std::to_string(slow_burn_seconds()) + "\n");
        write_image(0, PSID_A, NEW);
        fs::remove(dir_ / "vendor_sim.journal");
        RunResult r;
        {
            const ScopedEnv in_a_job("CORVAN_LAUNCHER", "wine " + std::string(launcher) + " " + mode +
                                                            " vendor_sim.journal");
            r = run({"-s"});
        }
        EXPECT_EQ(r.exit_status, 0) << "the launcher ended the job during the burn: " << r.err;
        const std::string text = log();
        EXPECT_TRUE(has(text, started_line("a_pci_cr0", 0))) << text;
        EXPECT_FALSE(has(text, status_line("a_pci_cr0", 0))) << "corvan lived to the burn's end\n" << text;
        if (mode == "breakaway") {
            EXPECT_FALSE(has(text, job_line)) << text;
            EXPECT_TRUE(wait_for_fw("a_pci_cr0", NEW, 30));
        } else {
            EXPECT_EQ(count_of(text, job_line), 1) << text;
            std::this_thread::sleep_for(std::chrono::seconds(slow_burn_seconds() + 2));
            EXPECT_EQ(adapter_fw("a_pci_cr0"), OLD);
        }
        // Nothing of the burn is left to keep the next run out.
        for (int tries = 0; tries < 50 && run({"-s", "-c"}).exit_status == 4; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
}

// A run ended at each step of a burn's start never leaves a burn that holds
// nothing: the flash tool is made suspended and runs only once it holds the
// run lock's event. Ended after the tool was made, the run leaves a tool
// that never runs and holds nothing: the next run goes ahead and is the
// only one to burn. Ended after the hand-on, it leaves a suspended tool
// that holds the lock: every run is refused until the tool is ended, and
// nothing is burnt. Ended once the tool runs, the burn goes on to its end
// and keeps the next run out until then. The helper stands in for corvan.
TEST_F(BurnTest, RunEndedDuringABurnsStartLeavesNoBurnBesideAnother) {
    const char* helper = std::getenv("CORVAN_BURN_STEP");
    if (!on_windows() || helper == nullptr || *helper == '\0') {
        GTEST_SKIP() << "the suspended start is Windows'; CORVAN_BURN_STEP names the helper";
    }
    struct Case {
        const char* step;
        bool holds_the_lock;
        bool tool_runs;
    };
    const std::vector<Case> cases = {
        {"made", false, false},
        {"guarded", true, false},
        {"running", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        write_server({{"a_pci_cr0", PSID_A, OLD}}, "fault sleep burn " + std::to_string(slow_burn_seconds()) + "\n");
        write_image(0, PSID_A, NEW);
        fs::remove(dir_ / "vendor_sim.journal");
        RunResult ended;
        {
            const ScopedEnv helper_instead("CORVAN_BIN", helper);
            ended = run({c.step, "ravuvido.exe", "-d", "a_pci_cr0", "-s", "-y", "-i", catalogue_name(0), "b"});
        }
        ASSERT_EQ(ended.exit_status, 1) << ended.err;
        const std::string tool = ended.out.substr(0, ended.out.find_first_of("\r\n"));
        ASSERT_FALSE(tool.empty());

        const RunResult second = run({"-s"});
        if (c.holds_the_lock) {
            EXPECT_EQ(second.exit_status, 4) << second.err;
            EXPECT_TRUE(refused_by_burn_of(second.err, "a_pci_cr0"));
        } else {
            EXPECT_EQ(second.exit_status, 2) << second.err;
            EXPECT_EQ(adapter_fw("a_pci_cr0"), NEW);
        }
        if (c.tool_runs) {
            ASSERT_TRUE(wait_for_fw("a_pci_cr0", NEW, 30));
        } else {
            // Never resumed: ended here, as an administrator would by the PID
            // the log gives.
            const ScopedEnv helper_instead("CORVAN_BIN", helper);
            EXPECT_EQ(run({"end", tool}).exit_status, 0);
        }
        // At most one burn ran, whoever ran it: none when the lock was held
        // by a tool that never ran. The next run goes ahead once nothing
        // holds the lock.
        EXPECT_EQ(burns().size(), c.holds_the_lock && !c.tool_runs ? 0u : 1u);
        EXPECT_EQ(adapter_fw("a_pci_cr0"), c.holds_the_lock && !c.tool_runs ? OLD : NEW);
        std::optional<RunResult> after;
        for (int tries = 0; tries < 50 && !after; ++tries) {
            RunResult r = run({"-s", "-c"});
            if (r.exit_status == 4) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            } else {
                after = r;
            }
        }
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->exit_status, 1);
    }
}

// The lock stays with the burn whatever process of the run dies mid-burn:
// a run meanwhile is refused naming the burn's adapter, the first run after
// the burn goes ahead; a corvan whose guardian was killed waits for the
// burn and logs that its status is unknown (POSIX: the guardian and the
// watcher are processes of corvan's there).
TEST_F(BurnTest, KilledProcessesOfARunLeaveTheLockWithTheBurn) {
    if (on_windows()) {
        GTEST_SKIP() << "a Windows burn has no guardian";
    }
    struct Case {
        const char* name;
        bool corvan;
        bool guardian;
        bool watcher;
    };
    const std::vector<Case> cases = {
        {"the guardian", false, true, false},
        {"the watcher", false, false, true},
        {"all of them at once", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_server({{"a_pci_cr0", PSID_A, OLD}}, "fault sleep burn 3\n");
        write_image(0, PSID_A, NEW);
        fs::remove(dir_ / "vendor_sim.journal");
        const pid_t first = start({"-s"}, "", ".first");
        ASSERT_TRUE(wait_for_burn_to_start());
        std::vector<pid_t> victims;
        for (const pid_t guardian : children_of(first, true)) {
            if (c.guardian) {
                victims.push_back(guardian);
            }
        }
        for (const pid_t watcher : children_of(first, false)) {
            if (c.watcher) {
                victims.push_back(watcher);
            }
        }
        ASSERT_EQ(victims.size(), std::size_t{c.guardian} + std::size_t{c.watcher});
        if (c.corvan) {
            victims.push_back(first);
        }
        for (const pid_t victim : victims) {
            ::kill(victim, SIGKILL);
        }
        const RunResult meanwhile = run({"-s"});
        EXPECT_EQ(meanwhile.exit_status, 4);
        EXPECT_TRUE(refused_by_burn_of(meanwhile.err, "a_pci_cr0"));
        const RunResult ended = finish(first);
        // A corvan left alive ends only once the burn has.
        if (!c.corvan) {
            EXPECT_EQ(adapter_fw("a_pci_cr0"), NEW);
            const std::string text = log();
            EXPECT_EQ(has(text, "] Burn of a_pci_cr0 with " + catalogue_name(0) +
                                    ": the burn's guardian was lost; corvan waited for the flash tool to end, its "
                                    "status is unknown\n"),
                      c.guardian)
                << text;
            EXPECT_EQ(has(text, status_line("a_pci_cr0", 0) + "0\n"), !c.guardian) << text;
        } else {
            EXPECT_EQ(ended.exit_status, 128 + SIGKILL);
        }
        ASSERT_TRUE(wait_for_fw("a_pci_cr0", NEW, 30));
        std::optional<RunResult> after;
        for (int tries = 0; tries < 50 && !after; ++tries) {
            RunResult r = run({"-s", "-c"});
            if (r.exit_status == 4) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            } else {
                after = r;
            }
        }
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->exit_status, 1);
        EXPECT_EQ(burns().size(), 1u);
    }
}
