#pragma once
// The vendor tools: their names, the argument vectors of their commands,
// and the one seam through which the program runs them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/burn.h"
#include "platform/command.h"

// The forms of the vendor's tools a build speaks: their names, and the form
// of the status listing. The arguments and the query output are the same
// in both.
enum class ToolForms {
    windows,       // mst.exe, ravuvido.exe; a listing line holding "pci_cr" names an adapter
    linux_server,  // mst, ravuvido; the listing names /dev/mst/ devices (linux_listing.h)
};

// The forms of this build: CMake's CORVAN_LINUX_SERVER setting.
#if defined(CORVAN_LINUX_SERVER) && CORVAN_LINUX_SERVER
inline constexpr ToolForms BUILD_TOOL_FORMS = ToolForms::linux_server;
#else
inline constexpr ToolForms BUILD_TOOL_FORMS = ToolForms::windows;
#endif

// The tools are found by name on the search path, never by a folder.
constexpr std::string_view status_tool(ToolForms forms) {
    return forms == ToolForms::linux_server ? "mst" : "mst.exe";
}
constexpr std::string_view flash_tool(ToolForms forms) {
    return forms == ToolForms::linux_server ? "ravuvido" : "ravuvido.exe";
}

enum class QueryTarget { Device, Image };

// How long the status listing or a query may take before it is stopped.
inline constexpr int DEFAULT_QUERY_TIME_LIMIT_SECONDS = 300;
// The longest limit taken as given; longer ones are cut to it.
inline constexpr int MAX_QUERY_TIME_LIMIT_SECONDS = 999999999;

// The limit from the value of CORVAN_QUERY_TIMEOUT (null when unset): whole
// seconds written as decimal digits only, 0 meaning no limit; anything else
// (empty, signed, blanks, a fraction, a word) gives the default. main reads
// the variable once and hands the limit to the tools it sets up.
int query_time_limit_seconds(const char* value);

// "mst.exe status" ("mst status" for Linux servers)
platform::CommandWords status_listing_command(ToolForms forms = BUILD_TOOL_FORMS);

// The two commands below have always had to fit a TEXT_BUFFER_SIZE buffer
// as a command line would spell them, shell redirection included; longer
// ones give nothing, and nothing is run for them. Administrators know that
// limit.

// "ravuvido.exe -d NAME q" or "ravuvido.exe -i FILE q" (spelt with " 2>&1"
// behind it); the caller merges standard error into the output that is read.
// For Linux servers the same with "ravuvido".
std::optional<platform::CommandWords> query_command(QueryTarget target, const std::string& name,
                                                    ToolForms forms = BUILD_TOOL_FORMS);
// "ravuvido.exe -d NAME -y -i FILE b" (interactive, spelt with " 2>&1"
// behind it) or "ravuvido.exe -d NAME -s -y -i FILE b" (silent); for Linux
// servers the same with "ravuvido".
std::optional<platform::CommandWords> burn_command(const std::string& device, const std::string& image, bool silent,
                                                   ToolForms forms = BUILD_TOOL_FORMS);

// Takes one line of a tool's output (line feed included; a line longer than
// MAX_TEXT_LENGTH comes in pieces). Returns false to stop reading: the rest
// of the output is not read and the tool is waited for.
using LineVisitor = std::function<bool(const std::string& line)>;

// Logs what a burn came to (VendorTools::burn).
using BurnLogger = std::function<void(const platform::BurnResult& result)>;

enum class QueryRun {
    not_started,       // could not be started: no line was handed over
    ended,             // ran to its end (or was stopped for lingering after its output)
    stopped_at_limit,  // was stopped at the time limit; its lines so far were handed over
};

// What the program asks of the vendor tools, and nothing more. The platform
// layer implements it (SystemVendorTools); tests put a fake in its place
// through ProgramState::vendor_tools and look at the argument vectors it
// was given.
class VendorTools {
public:
    virtual ~VendorTools() = default;

    // Runs the status listing, its error output left on the caller's
    // standard error, and hands each line to `take_line`. Returns false when
    // the listing could not be started (then no line was handed over). The
    // listing and the queries are stopped past the time limit the tools
    // were given (SystemVendorTools), or when they linger more than
    // platform::LINGER_AFTER_OUTPUT after their output, which is logged, as
    // is why one could not be started. Their standard input is the null
    // device.
    virtual bool listing(const platform::CommandWords& words, const LineVisitor& take_line) = 0;

    // Runs a property query, its error output merged into what is read, and
    // hands each line to `take_line`. Says whether it could be started and,
    // if so, whether it was stopped at the time limit.
    virtual QueryRun query(const platform::CommandWords& words, const LineVisitor& take_line) = 0;

    // Runs a burn of adapter `device` to its end (platform::run_burn; the
    // life of a burn is told in platform/burn.h): interactive, its output
    // shown on the console (BurnOutput::Console), or silent, its output kept
    // for the log (BurnOutput::Kept). An interrupt meanwhile is noted in the
    // result. `log_outcome` is called once with the result before burn
    // returns, while interrupts are still only noted.
    virtual platform::BurnResult burn(const platform::CommandWords& words, platform::BurnOutput output,
                                      const std::string& device, const BurnLogger& log_outcome) = 0;
};

