#pragma once
// Console and log output. Every message of the program goes through
// print_message; the log gets one time-stamped, tagged line per write_log.

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

// Where the run's messages go: the console, unless the run is silent, and
// the log.
struct MessageSink {
    // The log; none until main opens it (nothing is logged then). The update
    // from a report puts a stream reopened for appending in its place.
    std::FILE* log_file = nullptr;
    // Where the log lies, as standard error names it when it fails.
    std::string log_path;
    // opt_silent: messages reach the log only.
    bool silent = false;
    // Lines the log did not take (a write or flush that failed). Counted by
    // every write through the sink, which the callers hold as const: the
    // count is the sink's own record of itself, not a part of the run that
    // they change.
    mutable int failed_log_writes = 0;
};

inline constexpr std::string_view LOG_TAG_DEBUG = "DEBUG LOG: ";
inline constexpr std::string_view LOG_TAG_ERROR = "[ERROR]    ";

// Formats like printf into a text of at most MAX_TEXT_LENGTH characters (the
// rest is cut, as a TEXT_BUFFER_SIZE buffer would cut it).
std::string compose(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Logs `text` with LOG_TAG_ERROR into the run's log (write_log); never
// shown on the console.
void log_error(const MessageSink& output, std::string_view text);

// Shows `text` and a line feed on standard output unless the run is silent,
// and always logs it with LOG_TAG_DEBUG (write_log). The text is never a
// format.
void print_message(const MessageSink& output, std::string_view text);

// Writes "<tag> [<time>] <text>\n" to `stream` and flushes it. Does nothing
// when there is no stream. Returns false when the write or the flush
// failed, with errno saying why.
bool write_log(std::FILE* stream, std::string_view tag, std::string_view text);

// What sets a line a tool printed apart from corvan's records in the log: a
// record has exactly one blank after its time, a tool's line this mark
// more, so that no line of a tool's output reads as a record. Readers of
// the log (the fleet's controller, administrators' scripts) rely on it.
inline constexpr std::string_view TOOL_LINE_MARK = "  ";

// Writes the record `text` (one line, no line feed) and then each line of
// `tool_lines` (each ending in a line feed, as safe_lines gives them) as
// "<tag> [<time>] " TOOL_LINE_MARK "<line>\n", all with the one time, then
// an empty line; in one write, flushed. Failures count as write_log's do.
void write_log_with_tool_lines(const MessageSink& output, std::string_view tag, std::string_view text,
                               std::string_view tool_lines);

// The same into the run's log, output.log_file. A line the log does not
// take is counted in output.failed_log_writes; the first one also puts
// "The log <path> could not be written (<reason>); this run's burns are not
// all in it\n" on standard error, silent run or not, for the log can no
// longer tell.
void write_log(const MessageSink& output, std::string_view tag, std::string_view text);

// Where a failure to open the log is said to come from. The two places are
// fixed texts that administrators' scripts match on, not real source
// locations: they stay as they are whatever the code around them becomes.
enum class LogOpenSite {
    start_of_run,        // main opens the log afresh
    update_from_report,  // the update from a report reopens it for appending
};

// Writes "FWUPG_ERROR: could not open <path> (<errno>), <place>,<line>\n" to
// standard error, the one message that cannot go to the log.
void report_log_open_failure(const std::string& path, int error_number, LogOpenSite site);

// The fixed usage text, line by line through print_message.
void print_usage(const MessageSink& output);

// "Www Mmm DD hh:mm:ss YYYY" with English names and a two-digit day.
std::string format_log_time(const std::tm& local_time);
