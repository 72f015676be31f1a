#pragma once
// Runs the built corvan in a fresh temporary directory with the simulated
// vendor tools first on PATH, and reads back what it left: console output,
// exit status, the log, the report and the simulator's journal.
//
// The same suite runs the Windows build under wine. Environment:
//   CORVAN_BIN          the corvan to run (default: the native build)
//   CORVAN_LAUNCHER     a program to start it with, e.g. "wine" or
//                       "valgrind -q ..." (words split at blanks; default none)
//   CORVAN_E2E_WINDOWS  "1" when CORVAN_BIN is a Windows program
//   VENDOR_SIM_BIN_DIR  folder of mst.exe and ravuvido.exe (default: native)
//   CORVAN_E2E_LOG      where the log lands (default: "C:\ravuvido.log" in
//                       the working directory, which is where a POSIX build
//                       writes it); a relative path is taken in the test's
//                       working directory
//   CORVAN_E2E_DEFAULT_REPORT  likewise for the default report path
//   CORVAN_E2E_LINUX    "1" when CORVAN_BIN is a corvan for Linux servers
//                       (scripts/linux-e2e.sh); only LinuxFormTest runs it

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct RunResult {
    int exit_status = -1;
    std::string out;  // standard output, line ends normalised to LF
    std::string err;  // standard error, likewise
};

struct SimAdapter {
    std::string name;
    std::string psid;
    std::string fw;
    std::string devid = "4099";
};

class CorvanTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // server.sim: adapters first, then any further lines (listing, fault).
    void write_server(const std::vector<SimAdapter>& adapters, const std::string& extra_lines = "");
    // Writes catalogue image `index` (0..13) carrying `psid` and `fw`.
    void write_image(int index, const std::string& psid, const std::string& fw, const std::string& devid = "4099");
    void write_file(const std::string& name, const std::string& content);
    // Like write_file, at any path.
    static void write_file_at(const std::filesystem::path& path, const std::string& content);
    std::string read_file(const std::filesystem::path& path) const;

    // Where corvan's standard output goes.
    enum class Console {
        file,     // captured into RunResult::out
        closed,   // descriptor 1 closed before corvan starts
        head_600,  // a pipe to `head -c 600`, whose output is RunResult::out
        // (POSIX) a pseudo terminal, corvan's controlling terminal and its
        // standard input and output, set to `stty tostop`; the input is
        // typed into it, and what it shows is RunResult::out
        terminal
    };
    RunResult run(const std::vector<std::string>& args, const std::string& input = "", Console console = Console::file);
    // run() in two halves, for runs that overlap or are interrupted: start()
    // returns the process (the leader of a process group of its own) at
    // once; finish() waits for it. Runs that overlap need distinct tags,
    // which keep their standard streams apart.
    pid_t start(const std::vector<std::string>& args, const std::string& input = "", const std::string& tag = "",
                Console console = Console::file);
    RunResult finish(pid_t pid);
    // finish(), unless the run is still going after `most`: then it is
    // killed (with its process group) and nothing is returned.
    std::optional<RunResult> finish_within(pid_t pid, std::chrono::seconds most);
    // True once no process has the test directory as its working folder
    // (looked for over a few seconds; Linux /proc).
    bool wait_until_no_process_runs_here() const;

    std::string log() const;
    std::filesystem::path log_path() const;
    std::filesystem::path default_report_path() const;
    std::vector<std::string> journal() const;
    // Journal lines of burns only.
    std::vector<std::string> burns() const;
    // Waits (at most a minute) until the journal shows a burn.
    bool wait_for_burn_to_start() const;
    // The simulator's current firmware version of an adapter.
    std::string adapter_fw(const std::string& name) const;

    static bool on_windows();
    static bool for_linux_servers();
    // Whether `err` is what a run refused while a burn of `device` holds the
    // run lock writes on standard error: the message, then (POSIX, where the
    // lock file names its holder) the guardian and the adapter.
    static testing::AssertionResult refused_by_burn_of(const std::string& err, const std::string& device);

public:
    static std::string catalogue_name(int index);

protected:

    std::filesystem::path dir_;
    // Cleared to run with the simulated tools missing from PATH.
    bool tools_on_path_ = true;
    // Puts only the status tool on PATH (the flash tool is missing).
    void use_status_tool_only();
    std::string tool_dir_;  // overrides the simulated tools' folder when set
    // Set to run corvan (and the tools it starts) as the unprivileged user
    // nobody when the tests run as root, whom no file permission stops.
    bool as_unprivileged_ = false;

private:
    std::map<pid_t, std::string> started_tags_;
    std::map<pid_t, pid_t> console_readers_;  // a run's `head`, by the run
    std::map<pid_t, int> started_exits_;      // wait statuses of runs reaped early
};

// Firmware versions and boards the scenarios are built from.
inline const std::string OLD = "2.40.7000";
inline const std::string NEW = "2.42.5000";
inline const std::string PSID_A = "ZK_1000110019";  // catalogue image 0
inline const std::string PSID_B = "ZK_1000120029";  // catalogue image 1
inline const std::string PSID_NONE = "ZK_9999999999";  // no image has it

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts the occurrences of `needle` in `text`.
int count_of(const std::string& text, const std::string& needle);
