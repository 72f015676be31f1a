#include "output.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bounds.h"
#include "platform/console_text.h"
#include "platform/local_time.h"

namespace {

constexpr std::array<const char*, 7> USAGE_LINES = {
    "USAGE: corvan [ -s ] [ -s [ -F ] ] [ -y ] [ -d ] [ -c ] [ -h ]\n",
    "\t With no option, interactively upgrade firmware. \n",
    "\t -s  Silently upgrade firmware.\n",
    "\t -y  Assume default repsonse for all prompts.\n",
    "\t -d  Generates NIC Discovery xml file for currently installed version.\n",
    "\t -c  Display currently installed firmware information.\n",
    "\t -h  Display this help menu.\n",
};

constexpr std::array<const char*, 7> DAY_NAMES = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> MONTH_NAMES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct SourcePlace {
    const char* file;
    int line;
};

// Fixed texts, by LogOpenSite; see output.h.
constexpr std::array<SourcePlace, 2> LOG_OPEN_PLACES = {{
    {".\\source_code\\vazezozo_d", 100},   // start_of_run
    {".\\source_code\\vazezozo_d", 1487},  // update_from_report
}};

}  // namespace

std::string compose(const char* format, ...) {
    std::array<char, TEXT_BUFFER_SIZE> buffer{};
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    if (written < 0) {
        return {};
    }
    return std::string(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(written), MAX_TEXT_LENGTH));
}

std::string format_log_time(const std::tm& t) {
    // Formatted by hand: ctime pads the day with a blank on some C libraries,
    // and the log has always carried a zero-padded day.
    const auto day_name = DAY_NAMES.at(static_cast<std::size_t>(t.tm_wday % 7));
    const auto month_name = MONTH_NAMES.at(static_cast<std::size_t>(t.tm_mon % 12));
    return compose("%s %s %02d %02d:%02d:%02d %d", day_name, month_name, t.tm_mday, t.tm_hour, t.tm_min,
                   t.tm_sec, t.tm_year + 1900);
}

namespace {

void append_record(std::string& lines, std::string_view tag, std::string_view time_text, std::string_view text) {
    lines.append(tag).append(" [").append(time_text).append("] ").append(text).push_back('\n');
}

bool write_whole(std::FILE* stream, const std::string& lines) {
    // Both looked at: lines that fit the stream's buffer fail only in the
    // flush.
    const bool written = std::fwrite(lines.data(), 1, lines.size(), stream) == lines.size();
    return std::fflush(stream) == 0 && written;
}

void count_failed_write(const MessageSink& output) {
    const int error_number = errno;
    if (output.failed_log_writes++ == 0) {
        std::fprintf(stderr, "The log %s could not be written (%s); this run's burns are not all in it\n",
                     output.log_path.c_str(), std::strerror(error_number));
        std::fflush(stderr);
    }
}

}  // namespace

bool write_log(std::FILE* stream, std::string_view tag, std::string_view text) {
    if (stream == nullptr) {
        return true;
    }
    std::string line;
    append_record(line, tag, format_log_time(platform::local_time_now()), text);
    return write_whole(stream, line);
}

void write_log_with_tool_lines(const MessageSink& output, std::string_view tag, std::string_view text,
                               std::string_view tool_lines) {
    if (output.log_file == nullptr) {
        return;
    }
    const std::string time_text = format_log_time(platform::local_time_now());
    std::string lines;
    append_record(lines, tag, time_text, text);
    std::string marked;
    while (!tool_lines.empty()) {
        const std::size_t end = tool_lines.find('\n');
        const std::string_view line = tool_lines.substr(0, end);
        marked.assign(TOOL_LINE_MARK).append(line);
        append_record(lines, tag, time_text, marked);
        tool_lines.remove_prefix(end == std::string_view::npos ? tool_lines.size() : end + 1);
    }
    lines.push_back('\n');
    if (!write_whole(output.log_file, lines)) {
        count_failed_write(output);
    }
}

void write_log(const MessageSink& output, std::string_view tag, std::string_view text) {
    if (write_log(output.log_file, tag, text)) {
        return;
    }
    count_failed_write(output);
}

void log_error(const MessageSink& output, std::string_view text) { write_log(output, LOG_TAG_ERROR, text); }

void print_message(const MessageSink& output, std::string_view text) {
    if (!output.silent) {
        platform::write_text(stdout, text);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    write_log(output, LOG_TAG_DEBUG, text);
}

void print_usage(const MessageSink& output) {
    for (const char* line : USAGE_LINES) {
        print_message(output, line);
    }
}

void report_log_open_failure(const std::string& path, int error_number, LogOpenSite site) {
    const SourcePlace& place = LOG_OPEN_PLACES[static_cast<std::size_t>(site)];
    platform::write_text(stderr, compose("FWUPG_ERROR: could not open %s (%d), %s,%d\n", path.c_str(), error_number,
                                         place.file, place.line));
}
