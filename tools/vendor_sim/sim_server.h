#pragma once
// Shared by the simulated vendor tools (mst.exe, ravuvido.exe): the server
// description file, image files, fault knobs, the journal and line output.
// Everything is read once per run; the tools are started hundreds of times in
// benchmarks, so nothing here does work before main asks for it.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vendor_sim {

// Upper bound for `fault long-line` so a typo cannot fill the disk.
inline constexpr std::size_t MAX_LONG_LINE = 16 * 1024 * 1024;

// Column at which query values start (key, ':' and blanks fill the rest).
inline constexpr std::size_t VALUE_COLUMN = 23;

enum class Stream { out, err };

// How long a sleep or linger knob keeps a tool running.
struct Wait {
    std::optional<unsigned> seconds;  // nothing: forever
};

// Properties of an adapter or an image file; an absent one is never printed.
struct Properties {
    std::optional<std::string> psid;
    std::optional<std::string> fw;
    std::optional<std::string> devid;
};

struct Adapter {
    std::string name;
    // A second name the adapter answers to, as the Linux tools list one
    // adapter through two devices (also=NAME); listed right after the first.
    std::optional<std::string> also;
    // The PCI address the Linux listing gives (pci=...); by default one of
    // the adapter's own from its place in the file.
    std::optional<std::string> pci;
    Properties properties;
    std::size_t line_index = 0;  // the `adapter` line in Server::lines
};

// A line of the status listing's device part: an adapter's, or a `listing`
// line's text printed as it is.
struct StatusLine {
    std::string text;
    std::optional<std::size_t> adapter;  // index into Server::adapters
};

// Fault knobs. TOOL keys are "mst", "query" or "burn"; when a knob is given
// more than once for the same key, the last line counts.
struct Faults {
    bool crlf = false;
    bool stderr_only = false;
    std::set<std::pair<std::string, std::string>> missing;  // (target, key)
    std::map<std::string, int> burn_fail;                   // adapter -> status
    std::map<std::string, std::size_t> long_line;           // tool -> length
    std::set<std::string> binary;
    std::set<std::string> no_final_newline;
    std::set<std::string> kill;
    std::map<std::string, int> exit_status;  // tool -> status
    std::map<std::string, Wait> sleep;        // tool -> wait before anything else
    std::map<std::string, Wait> linger;       // tool -> wait after closing its output
    std::map<std::string, Wait> leave_child;  // tool -> wait of a child left holding its output
    std::set<std::string> read_input;         // tools that read standard input to its end
    std::set<std::string> close_fds;          // tools that close every descriptor above 2
    std::set<std::string> stop;               // tools that stop themselves (SIGSTOP) once
    std::map<std::string, Wait> daemon;       // tool -> how long the process it leaves runs
};

struct Server {
    std::string path;
    // The file split at '\n', each entry without its '\n' (a '\r' stays), so
    // that writing them back joined by '\n' reproduces the file byte for byte.
    std::vector<std::string> lines;
    std::vector<Adapter> adapters;
    std::vector<StatusLine> status_lines;  // `mst.exe status` device lines
    Faults faults;
    // `form linux`: the status tool lists in the form of the vendor's Linux
    // tools (/dev/mst/ devices with detail lines).
    bool linux_forms = false;

    // The first adapter called `name`, or nullptr.
    Adapter* find_adapter(std::string_view name);
};

// The name the tool was started by: `windows_name` ("mst.exe"), or the Linux
// tools' name without ".exe" when the program's own name is that one (a
// link or copy named "mst"), so the journal shows which name a caller ran.
std::string_view called_name(const char* argv0, std::string_view windows_name);

// Switches stdout/stderr to binary mode on Windows so line ends are exactly
// what the tools write. Call first in main.
void prepare_streams();

// Appends "<tool> [arg1] [arg2] ...\n" to the journal (VENDOR_SIM_JOURNAL or
// vendor_sim.journal) with one write in append mode. Failures are ignored.
void append_journal(std::string_view tool, int argc, char** argv);

// Reads VENDOR_SIM_SERVER or server.sim. A missing or unreadable file gives a
// server without adapters, listings or faults.
Server load_server();

// Replaces the fw= word of `adapter`'s line (or appends one) and rewrites the
// server file through a temporary file and a rename; every other line stays
// as it was. Returns false when the file could not be written.
bool store_fw(Server& server, const Adapter& adapter, const std::string& fw);

// Reads an image file of key=value words; nullopt when it cannot be read.
std::optional<Properties> read_image(const std::string& path);

// Collects the lines a tool prints and writes them in order on flush(),
// applying the crlf and no-final-newline knobs.
class Output {
public:
    Output(const Faults& faults, std::string_view tool);

    void line(Stream stream, std::string_view text);

    // The long-line and binary noise lines configured for this tool, if any.
    void noise(Stream stream);

    // Writes every collected line; the last one lacks its line end when the
    // tool has no-final-newline. Call once, before the process ends.
    void flush();

private:
    struct Pending {
        Stream stream;
        std::string text;
    };
    const Faults& faults_;
    std::string tool_;
    std::vector<Pending> pending_;
};

// Ends the process at once without any cleanup when `tool` has the kill knob;
// returns otherwise.
void kill_if_asked(const Faults& faults, std::string_view tool);

// Waits as the sleep knob asks for `tool` (before the tool prints or changes
// anything); returns at once without it.
void sleep_if_asked(const Faults& faults, std::string_view tool);

// With the read-stdin knob for `tool`: reads standard input to its end and
// drops it, as a tool waiting for a keypress would take what is typed.
void read_input_if_asked(const Faults& faults, std::string_view tool);

// With the linger knob for `tool`: flushes and closes standard output and
// standard error, then waits as asked, so the reader sees the end of the
// output while the process runs on. Returns at once without it.
void linger_if_asked(const Faults& faults, std::string_view tool);

// With the leave-child knob for `tool` (POSIX only): starts a child that
// keeps standard output and standard error open and waits as asked, and
// returns at once, so the tool ends while its output goes on. Returns at
// once without it, and on Windows.
void leave_child_if_asked(const Faults& faults, std::string_view tool);

// With the close-fds knob for `tool` (POSIX): closes every descriptor
// above standard error, as a tool that cleans up what it inherited does.
// Returns at once without it, and on Windows.
void close_descriptors_if_asked(const Faults& faults, std::string_view tool);

// With the stop knob for `tool` (POSIX): stops the process (SIGSTOP), as
// job control or a debugger would; it goes on when continued. Returns at
// once without it, and on Windows.
void stop_if_asked(const Faults& faults, std::string_view tool);

// With the daemon knob for `tool` (POSIX): starts a process in a session of
// its own that keeps every descriptor the tool has, writes its process id
// into `vendor_sim.daemon` in the working directory and waits as asked, as
// a helper service a flash tool starts would. Returns at once without it,
// and on Windows.
void leave_daemon_if_asked(const Faults& faults, std::string_view tool);

// The status of a run that went well: the exit knob's status, else 0.
int normal_status(const Faults& faults, std::string_view tool);

}  // namespace vendor_sim
