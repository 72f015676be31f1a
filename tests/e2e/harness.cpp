/*
 * Runs the corvan binary as a child process inside a fresh temporary directory made for each test,
 * and reads back what it left there: its console output, its log, the simulator's journal of tool
 * runs and the simulated server file. Tests first describe the server and images with write_server
 * and write_image, then call run, which is start followed by finish. start forks the child with
 * its own process group and, depending on the Console mode, a pseudo-terminal, a pipe into head or
 * plain files. The maps started_tags_, console_readers_ and started_exits_ are keyed by pid and
 * shared between start, finish and finish_within, so each started pid must be finished exactly
 * once.
 */
#include "harness.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "firmware/catalogue.h"

namespace fs = std::filesystem;

namespace {

// A variable set to the empty string counts as unset, so the fallback is returned in both cases.
std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// Drops only the CR of a CR LF pair, so "a\r\nb\r" becomes "a\nb\r"; this lets output from Windows
// programs be compared against "\n" expectations.
std::string normalise_line_ends(std::string text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        result.push_back(text[i]);
    }
    return result;
}

// A file that cannot be opened yields no characters, so a missing journal or output file reads as
// an empty string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The user and group id of nobody.
constexpr uid_t NOBODY = 65534;

// "/a/b" as wine's drive Z: names it.
std::string windows_path(const std::string& posix_path) {
    // For example "/tmp/x" becomes "Z:\tmp\x".
    std::string result = "Z:" + posix_path;
    std::replace(result.begin(), result.end(), '/', '\\');
    return result;
}

}  // namespace

// Counts matches that do not overlap, because the search resumes after each whole match: "aaaa"
// holds "aa" twice, not three times.
int count_of(const std::string& text, const std::string& needle) {
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

bool CorvanTest::on_windows() { return env_or("CORVAN_E2E_WINDOWS", "") == "1"; }

// err must begin with the refusal message; on Windows nothing may follow it, elsewhere exactly one
// holder line with a pid that has no leading zero, naming the device.
testing::AssertionResult CorvanTest::refused_by_burn_of(const std::string& err, const std::string& device) {
    const std::string message = "Another corvan run is in progress on this server; nothing was done.\n";
    if (err.rfind(message, 0) != 0) {
        return testing::AssertionFailure() << "no refusal first: " << err;
    }
    const std::string holder = err.substr(message.size());
    if (on_windows()) {
        return holder.empty() ? testing::AssertionSuccess() : testing::AssertionFailure() << "more: " << err;
    }
    const std::regex line("The run lock is held by process [1-9][0-9]*, which burns " + device + "\\.\n");
    if (!std::regex_match(holder, line)) {
        return testing::AssertionFailure() << "no holder line for " << device << ": " << err;
    }
    return testing::AssertionSuccess();
}

// Only mst.exe is copied into a private folder that start() then puts on PATH, so the status query
// works while the flash tool cannot be found.
void CorvanTest::use_status_tool_only() {
    const fs::path tools = dir_ / "status-tool-only";
    fs::create_directories(tools);
    fs::copy_file(fs::path(env_or("VENDOR_SIM_BIN_DIR", CORVAN_DEFAULT_SIM_DIR)) / "mst.exe", tools / "mst.exe",
                  fs::copy_options::overwrite_existing);
    tool_dir_ = tools.string();
}

// at() throws for an index outside IMAGE_FILES rather than reading past it.
std::string CorvanTest::catalogue_name(int index) { return std::string(IMAGE_FILES.at(static_cast<std::size_t>(index)).file_name); }

void CorvanTest::SetUp() {
    std::string pattern = (fs::temp_directory_path() / "corvan-e2e-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the string's own buffer is passed.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::error_code ignored;
    fs::remove(log_path(), ignored);
    fs::remove(default_report_path(), ignored);
}

// A failed test keeps its directory and prints its path so the files can be inspected.
void CorvanTest::TearDown() {
    std::error_code ignored;
    if (!HasFailure()) {
        fs::remove_all(dir_, ignored);
    } else {
        std::cerr << "kept test directory " << dir_ << "\n";
    }
}

void CorvanTest::write_file(const std::string& name, const std::string& content) {
    std::ofstream out(dir_ / name, std::ios::binary);
    out << content;
}

void CorvanTest::write_file_at(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Relative paths are taken inside the test directory.
std::string CorvanTest::read_file(const fs::path& path) const { return slurp(path.is_absolute() ? path : dir_ / path); }

// One "adapter" line per entry, leaving out empty fields; extra_lines are appended verbatim, which
// is how tests add "listing" and "fault" lines.
void CorvanTest::write_server(const std::vector<SimAdapter>& adapters, const std::string& extra_lines) {
    std::string text;
    for (const SimAdapter& a : adapters) {
        text += "adapter " + a.name;
        if (!a.psid.empty()) text += " psid=" + a.psid;
        if (!a.fw.empty()) text += " fw=" + a.fw;
        if (!a.devid.empty()) text += " devid=" + a.devid;
        text += "\n";
    }
    write_file("server.sim", text + extra_lines);
}

// The devid line is written even when devid is empty.
void CorvanTest::write_image(int index, const std::string& psid, const std::string& fw, const std::string& devid) {
    write_file(catalogue_name(index), "psid=" + psid + "\nfw=" + fw + "\ndevid=" + devid + "\n");
}

fs::path CorvanTest::log_path() const { return dir_ / env_or("CORVAN_E2E_LOG", "C:\\ravuvido.log"); }

fs::path CorvanTest::default_report_path() const {
    return dir_ / env_or("CORVAN_E2E_DEFAULT_REPORT", "C:\\nicdiscovery.xml");
}

bool CorvanTest::for_linux_servers() { return env_or("CORVAN_E2E_LINUX", "") == "1"; }

std::string CorvanTest::log() const { return normalise_line_ends(slurp(log_path())); }

// One entry per journal line; after a test removes the journal, this returns an empty vector,
// which is how each case starts with a clean record.
std::vector<std::string> CorvanTest::journal() const {
    std::vector<std::string> lines;
    std::istringstream in(normalise_line_ends(slurp(dir_ / "vendor_sim.journal")));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A burn is a journal line whose last argument is "[b]".
std::vector<std::string> CorvanTest::burns() const {
    std::vector<std::string> result;
    for (const std::string& line : journal()) {
        if (line.ends_with(" [b]")) {
            result.push_back(line);
        }
    }
    return result;
}

// Polls 600 times at 100 ms, so it gives up after about a minute.
bool CorvanTest::wait_for_burn_to_start() const {
    for (int tries = 0; tries < 600; ++tries) {
        if (!burns().empty()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The trailing space in the prefix keeps "a" from matching "a_pci_cr0". For "adapter a psid=P
// fw=2.1 devid=x", at points at " fw=" and the value runs from at+4 to the next space, giving
// "2.1".
std::string CorvanTest::adapter_fw(const std::string& name) const {
    std::istringstream in(slurp(dir_ / "server.sim"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("adapter " + name + " ", 0) == 0) {
            const std::size_t at = line.find(" fw=");
            if (at == std::string::npos) return "";
            const std::size_t end = line.find(' ', at + 4);
            return line.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
        }
    }
    return "";
}

RunResult CorvanTest::run(const std::vector<std::string>& args, const std::string& input, Console console) {
    return finish(start(args, input, "", console));
}

pid_t CorvanTest::start(const std::vector<std::string>& args, const std::string& input, const std::string& tag,
                        Console console) {
    // The tag suffixes the stdin, stdout and stderr file names, so runs started side by side do
    // not share files.
    write_file(".stdin" + tag, input);
    const std::string launcher = env_or("CORVAN_LAUNCHER", "");
    const std::string corvan = env_or("CORVAN_BIN", CORVAN_DEFAULT_BIN);
    const std::string sim_dir =
        tool_dir_.empty() ? env_or("VENDOR_SIM_BIN_DIR", CORVAN_DEFAULT_SIM_DIR) : tool_dir_;

    // argv is the launcher's whitespace-separated words, then the binary, then args; the char
    // pointers point into words, which live until the exec.
    std::vector<std::string> words;
    std::istringstream launcher_words(launcher);
    for (std::string word; launcher_words >> word;) words.push_back(word);
    words.push_back(corvan);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const std::string system_path = env_or("PATH", "/usr/bin:/bin");
    // With tools_on_path_ false, the simulator folder is left off PATH and only the system PATH
    // remains.
    const std::string path = tools_on_path_ ? sim_dir + ":" + system_path : system_path;
    int pipe_ends[2] = {-1, -1};
    pid_t reader = -1;
    int terminal = -1;
    if (console == Console::terminal) {
        int controller = -1;
        // Terminal mode: the child gets the pty's terminal side, and a reader process drains the
        // controller side.
        if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0) return -1;
        termios settings{};
        ::tcgetattr(terminal, &settings);
        settings.c_lflag |= TOSTOP;
        ::tcsetattr(terminal, TCSANOW, &settings);
        // Typed ahead: what corvan or its tools read comes from here.
        const std::string typed = slurp(dir_ / (".stdin" + tag));
        // The input is written to the controller before the child starts, so it is read as if
        // typed ahead.
        if (::write(controller, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) return -1;
        // The reader copies everything shown on the terminal into the .stdout file until read
        // fails.
        reader = ::fork();
        if (reader == 0) {
            const int out = ::open((dir_ / (".stdout" + tag)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0) _exit(126);
            ::close(terminal);
            char buffer[4096];
            ssize_t got = 0;
            // EIO once no process has the terminal open any more.
            while ((got = ::read(controller, buffer, sizeof buffer)) > 0) {
                if (::write(out, buffer, static_cast<std::size_t>(got)) != got) _exit(1);
            }
            _exit(0);
        }
        ::close(controller);
    }
    if (console == Console::head_600) {
        // head copies the first 600 bytes into .stdout and then exits, closing the pipe's read
        // end, so later writes by corvan fail.
        if (::pipe(pipe_ends) != 0) return -1;
        reader = ::fork();
        if (reader == 0) {
            const int out = ::open((dir_ / (".stdout" + tag)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0) _exit(126);
            ::dup2(pipe_ends[0], 0);
            ::dup2(out, 1);
            ::close(pipe_ends[0]);
            ::close(pipe_ends[1]);
            ::execlp("head", "head", "-c", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir_.c_str()) != 0) _exit(126);
        // A process group of its own, so a test can interrupt it as a
        // terminal would, without reaching the test program; on a terminal
        // a session too, whose controlling terminal it is.
        if (console == Console::terminal) {
            ::setsid();
            // After setsid, TIOCSCTTY makes the pty the child's controlling terminal; without it,
            // job-control signals would not reach the run.
            if (::ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(126);
        } else {
            ::setpgid(0, 0);
        }
        const int in = console == Console::terminal ? terminal : ::open((".stdin" + tag).c_str(), O_RDONLY);
        const int out = console == Console::head_600   ? pipe_ends[1]
                        : console == Console::terminal ? terminal
                                                       : ::open((".stdout" + tag).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open((".stderr" + tag).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (console == Console::head_600) {
            ::close(pipe_ends[0]);
            ::close(pipe_ends[1]);
        }
        if (console == Console::terminal) {
            ::close(terminal);
        }
        // Descriptor 1 is closed only after the dup2 calls, so the program starts with standard
        // output closed.
        if (console == Console::closed) {
            ::close(1);
        }
        ::setenv("PATH", path.c_str(), 1);
        // Windows programs under wine do not see the POSIX PATH; WINEPATH
        // adds folders to theirs.
        if (on_windows()) {
            if (tools_on_path_) {
                ::setenv("WINEPATH", windows_path(sim_dir).c_str(), 1);
            } else {
                ::unsetenv("WINEPATH");
            }
        }
        // The drop to nobody happens only when asked for and when running as root; if it fails,
        // the child exits with 126 instead of running privileged.
        if (as_unprivileged_ && ::geteuid() == 0 && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) {
            _exit(126);
        }
        ::execvp(argv[0], argv.data());
        // 127 means exec failed and 126 means setup failed, following the shell's convention.
        _exit(127);
    }
    // Calling setpgid in both parent and child means the group exists whichever process runs
    // first.
    if (console != Console::terminal) {
        ::setpgid(pid, pid);  // also here, so it holds before start() returns
    }
    started_tags_[pid] = tag;
    // The parent drops its copies of the terminal or pipe, so the reader sees the end once the run
    // and its tools close theirs.
    if (reader > 0) {
        if (console == Console::terminal) {
            ::close(terminal);
        } else {
            ::close(pipe_ends[0]);
            ::close(pipe_ends[1]);
        }
        console_readers_[pid] = reader;
    }
    return pid;
}

RunResult CorvanTest::finish(pid_t pid) {
    const std::string tag = started_tags_[pid];
    started_tags_.erase(pid);
    RunResult result;
    int status = 0;
    if (const auto reaped = started_exits_.find(pid); reaped != started_exits_.end()) {
        status = reaped->second;
        started_exits_.erase(reaped);
    } else {
        // A pid already reaped by finish_within is taken from started_exits_ instead, since a
        // second waitpid on it would fail.
        while (::waitpid(pid, &status, 0) < 0) {
        }
    }
    if (const auto reader = console_readers_.find(pid); reader != console_readers_.end()) {
        // A terminal's reader ends when no process holds the terminal; one
        // a run left behind (a stopped burn) gets a few seconds.
        int reader_status = 0;
        // The reader gets up to 100 tries at 100 ms, then is killed; the final wait retries only
        // on EINTR.
        for (int tries = 0; tries < 100 && ::waitpid(reader->second, &reader_status, WNOHANG) == 0; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(reader->second, SIGKILL);
        while (::waitpid(reader->second, &reader_status, 0) < 0 && errno == EINTR) {
        }
        console_readers_.erase(reader);
    }
    // A death by signal maps to 128 plus the signal number, as a shell reports it: SIGKILL gives
    // 137.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = normalise_line_ends(slurp(dir_ / (".stdout" + tag)));
    result.err = normalise_line_ends(slurp(dir_ / (".stderr" + tag)));
    return result;
}

// Polls every 50 ms; on timeout it kills the whole process group through the negative pid, reaps
// it through finish and returns nullopt.
std::optional<RunResult> CorvanTest::finish_within(pid_t pid, std::chrono::seconds most) {
    const auto deadline = std::chrono::steady_clock::now() + most;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            // Reaped: finish() must not wait for it again.
            started_exits_[pid] = status;
            return finish(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid, SIGKILL);
    finish(pid);
    return std::nullopt;
}

bool CorvanTest::wait_until_no_process_runs_here() const {
    // The cwd links in /proc hold resolved paths, so the directory is canonicalised before
    // comparing. The scan runs up to 100 times at 50 ms, about five seconds.
    const fs::path here = fs::canonical(dir_);
    for (int tries = 0; tries < 100; ++tries) {
        bool found = false;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
            std::error_code unreadable;
            const fs::path cwd = fs::read_symlink(entry.path() / "cwd", unreadable);
            if (!unreadable && cwd == here) {
                // A zombie keeps no working folder; one still listed runs.
                found = true;
                break;
            }
        }
        if (!found) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}
