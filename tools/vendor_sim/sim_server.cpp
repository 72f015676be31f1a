#include "sim_server.h"

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vendor_sim {

namespace {

constexpr std::string_view DEFAULT_SERVER_PATH = "server.sim";
constexpr std::string_view DEFAULT_JOURNAL_PATH = "vendor_sim.journal";
constexpr std::string_view BLANKS = " \t";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string path_from_env(const char* variable, std::string_view fallback)
{
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
        return value;
    }
    return std::string(fallback);
}

std::optional<std::string> read_file(const std::string& path)
{
    std::FILE* raw = std::fopen(path.c_str(), "rb");
    if (raw == nullptr) {
        return std::nullopt;
    }
    const std::unique_ptr<std::FILE, FileCloser> file(raw);
    std::string content;
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, raw)) > 0) {
        content.append(buffer, count);
    }
    // A directory opens fine on POSIX but fails to read.
    if (std::ferror(raw) != 0) {
        return std::nullopt;
    }
    return content;
}

std::vector<std::string> split_lines(const std::string& content)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start));
            return lines;
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
}

std::string_view without_cr(std::string_view line)
{
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t start = line.find_first_not_of(BLANKS);
    while (start != std::string_view::npos) {
        std::size_t end = line.find_first_of(BLANKS, start);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        words.push_back(line.substr(start, end - start));
        start = line.find_first_not_of(BLANKS, end);
    }
    return words;
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Applies one psid=/fw=/devid= word; other words are ignored.
void apply_property(Properties& properties, std::string_view word)
{
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) {
        return;
    }
    const std::string_view key = word.substr(0, equals);
    std::string value(word.substr(equals + 1));
    if (key == "psid") {
        properties.psid = std::move(value);
    } else if (key == "fw") {
        properties.fw = std::move(value);
    } else if (key == "devid") {
        properties.devid = std::move(value);
    }
}

// A whole number of seconds or "forever".
std::optional<Wait> parse_wait(std::string_view text)
{
    if (text == "forever") {
        return Wait{};
    }
    if (const auto seconds = parse_number<unsigned>(text)) {
        return Wait{*seconds};
    }
    return std::nullopt;
}

void wait(const Wait& how_long)
{
    if (how_long.seconds) {
        std::this_thread::sleep_for(std::chrono::seconds(*how_long.seconds));
        return;
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

void parse_fault(Faults& faults, const std::vector<std::string_view>& words)
{
    if (words.size() < 2) {
        return;
    }
    const std::string_view knob = words[1];
    const std::size_t arguments = words.size() - 2;
    if (knob == "crlf") {
        faults.crlf = true;
    } else if (knob == "stderr-only") {
        faults.stderr_only = true;
    } else if (knob == "missing" && arguments == 2) {
        faults.missing.emplace(std::string(words[2]), std::string(words[3]));
    } else if (knob == "burn-fail" && arguments == 2) {
        if (const auto status = parse_number<int>(words[3])) {
            faults.burn_fail[std::string(words[2])] = *status;
        }
    } else if (knob == "long-line" && arguments == 2) {
        const auto length = parse_number<std::size_t>(words[3]);
        if (length && *length <= MAX_LONG_LINE) {
            faults.long_line[std::string(words[2])] = *length;
        }
    } else if (knob == "binary" && arguments == 1) {
        faults.binary.emplace(words[2]);
    } else if (knob == "no-final-newline" && arguments == 1) {
        faults.no_final_newline.emplace(words[2]);
    } else if (knob == "read-stdin" && arguments == 1) {
        faults.read_input.emplace(words[2]);
    } else if (knob == "close-fds" && arguments == 1) {
        faults.close_fds.emplace(words[2]);
    } else if (knob == "stop" && arguments == 1) {
        faults.stop.emplace(words[2]);
    } else if (knob == "kill" && arguments == 1) {
        faults.kill.emplace(words[2]);
    } else if (knob == "exit" && arguments == 2) {
        if (const auto status = parse_number<int>(words[3])) {
            faults.exit_status[std::string(words[2])] = *status;
        }
    } else if ((knob == "sleep" || knob == "linger" || knob == "leave-child" || knob == "daemon") && arguments == 2) {
        if (const auto how_long = parse_wait(words[3])) {
            auto& waits = knob == "sleep"         ? faults.sleep
                          : knob == "linger"      ? faults.linger
                          : knob == "leave-child" ? faults.leave_child
                                                  : faults.daemon;
            waits[std::string(words[2])] = *how_long;
        }
    }
}

void parse_line(Server& server, std::size_t index)
{
    const std::string_view line = without_cr(server.lines[index]);
    const std::vector<std::string_view> words = split_words(line);
    if (words.empty() || words[0].front() == '#') {
        return;
    }
    if (words[0] == "adapter" && words.size() >= 2) {
        Adapter adapter;
        adapter.name = std::string(words[1]);
        adapter.line_index = index;
        for (std::size_t i = 2; i < words.size(); ++i) {
            if (words[i].starts_with("also=")) {
                adapter.also = std::string(words[i].substr(5));
            } else if (words[i].starts_with("pci=")) {
                adapter.pci = std::string(words[i].substr(4));
            } else {
                apply_property(adapter.properties, words[i]);
            }
        }
        server.status_lines.push_back({adapter.name, server.adapters.size()});
        server.adapters.push_back(std::move(adapter));
    } else if (words[0] == "listing") {
        // The text is kept raw, blanks and all, after exactly one separator.
        const std::size_t text_start =
            static_cast<std::size_t>(words[0].data() - line.data()) + words[0].size() + 1;
        server.status_lines.push_back({std::string(text_start < line.size() ? line.substr(text_start) : ""), {}});
    } else if (words[0] == "fault") {
        parse_fault(server.faults, words);
    } else if (words[0] == "form" && words.size() == 2) {
        server.linux_forms = words[1] == "linux";
    }
}

// `line` (an `adapter` line) with its fw= word set to `fw`, or with
// " fw=<fw>" added after the adapter name; blanks, other words and a trailing
// '\r' stay.
std::string with_fw(const std::string& line, const std::string& fw)
{
    const std::string_view content = without_cr(line);
    const std::string_view tail = std::string_view(line).substr(content.size());
    const std::vector<std::string_view> words = split_words(content);
    for (const std::string_view word : words) {
        if (word.substr(0, 3) == "fw=") {
            const std::size_t value_start = static_cast<std::size_t>(word.data() - content.data()) + 3;
            const std::size_t value_end = value_start + word.size() - 3;
            std::string result(content.substr(0, value_start));
            result += fw;
            result += content.substr(value_end);
            result += tail;
            return result;
        }
    }
    const std::size_t name_end = static_cast<std::size_t>(words[1].data() - content.data()) + words[1].size();
    std::string result(content.substr(0, name_end));
    result += " fw=";
    result += fw;
    result += content.substr(name_end);
    result += tail;
    return result;
}

std::string_view line_end(const Faults& faults)
{
    return faults.crlf ? "\r\n" : "\n";
}

std::FILE* handle(Stream stream)
{
    return stream == Stream::out ? stdout : stderr;
}

}  // namespace

Adapter* Server::find_adapter(std::string_view name)
{
    for (Adapter& adapter : adapters) {
        if (adapter.name == name || adapter.also == name) {
            return &adapter;
        }
    }
    return nullptr;
}

std::string_view called_name(const char* argv0, std::string_view windows_name)
{
    std::string_view own(argv0 == nullptr ? "" : argv0);
    const std::size_t slash = own.find_last_of("/\\");
    if (slash != std::string_view::npos) {
        own.remove_prefix(slash + 1);
    }
    const std::string_view linux_name = windows_name.substr(0, windows_name.size() - 4);
    return own == linux_name ? linux_name : windows_name;
}

void prepare_streams()
{
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
}

void append_journal(std::string_view tool, int argc, char** argv)
{
    std::string entry(tool);
    for (int i = 1; i < argc; ++i) {
        entry += " [";
        entry += argv[i];
        entry += ']';
    }
    entry += '\n';
    const std::string path = path_from_env("VENDOR_SIM_JOURNAL", DEFAULT_JOURNAL_PATH);
    std::FILE* raw = std::fopen(path.c_str(), "ab");
    if (raw == nullptr) {
        return;
    }
    const std::unique_ptr<std::FILE, FileCloser> file(raw);
    // Unbuffered, so the whole line goes out in one write and runs started
    // side by side never interleave parts of their lines.
    std::setvbuf(raw, nullptr, _IONBF, 0);
    std::fwrite(entry.data(), 1, entry.size(), raw);
}

Server load_server()
{
    Server server;
    server.path = path_from_env("VENDOR_SIM_SERVER", DEFAULT_SERVER_PATH);
    const std::optional<std::string> content = read_file(server.path);
    if (!content) {
        return server;
    }
    server.lines = split_lines(*content);
    for (std::size_t i = 0; i < server.lines.size(); ++i) {
        parse_line(server, i);
    }
    return server;
}

bool store_fw(Server& server, const Adapter& adapter, const std::string& fw)
{
    std::string& line = server.lines[adapter.line_index];
    line = with_fw(line, fw);
    std::string content;
    for (std::size_t i = 0; i < server.lines.size(); ++i) {
        if (i > 0) {
            content += '\n';
        }
        content += server.lines[i];
    }
    const std::string temporary = server.path + ".tmp";
    {
        std::FILE* raw = std::fopen(temporary.c_str(), "wb");
        if (raw == nullptr) {
            return false;
        }
        std::unique_ptr<std::FILE, FileCloser> file(raw);
        const bool written = std::fwrite(content.data(), 1, content.size(), raw) == content.size();
        if (std::fclose(file.release()) != 0 || !written) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    // std::filesystem::rename replaces an existing target on Windows too,
    // where std::rename would refuse.
    std::error_code error;
    std::filesystem::rename(temporary, server.path, error);
    if (error) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

std::optional<Properties> read_image(const std::string& path)
{
    const std::optional<std::string> content = read_file(path);
    if (!content) {
        return std::nullopt;
    }
    Properties properties;
    for (const std::string& line : split_lines(*content)) {
        const std::vector<std::string_view> words = split_words(without_cr(line));
        if (words.empty() || words[0].front() == '#') {
            continue;
        }
        for (const std::string_view word : words) {
            apply_property(properties, word);
        }
    }
    return properties;
}

Output::Output(const Faults& faults, std::string_view tool) : faults_(faults), tool_(tool) {}

void Output::line(Stream stream, std::string_view text)
{
    pending_.push_back({stream, std::string(text)});
}

void Output::noise(Stream stream)
{
    if (const auto found = faults_.long_line.find(tool_); found != faults_.long_line.end()) {
        line(stream, std::string(found->second, 'x'));
    }
    if (faults_.binary.count(tool_) != 0) {
        std::string bytes;
        for (int byte = 0x01; byte <= 0xff; ++byte) {
            if (byte != '\n' && (byte < 0x20 || byte >= 0x80)) {
                bytes += static_cast<char>(byte);
            }
        }
        bytes += '\0';
        line(stream, bytes);
    }
}

void Output::flush()
{
    const bool cut_last = faults_.no_final_newline.count(tool_) != 0;
    const std::string_view end = line_end(faults_);
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        const Pending& pending = pending_[i];
        std::FILE* stream = handle(pending.stream);
        std::fwrite(pending.text.data(), 1, pending.text.size(), stream);
        if (!(cut_last && i + 1 == pending_.size())) {
            std::fwrite(end.data(), 1, end.size(), stream);
        }
        // Keeps the order of lines when both streams go to one place.
        std::fflush(stream);
    }
    pending_.clear();
}

void kill_if_asked(const Faults& faults, std::string_view tool)
{
    if (faults.kill.count(std::string(tool)) == 0) {
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 3);
#else
    std::raise(SIGKILL);
#endif
    std::abort();  // not reached
}

void sleep_if_asked(const Faults& faults, std::string_view tool)
{
    if (const auto found = faults.sleep.find(std::string(tool)); found != faults.sleep.end()) {
        wait(found->second);
    }
}

void read_input_if_asked(const Faults& faults, std::string_view tool)
{
    if (faults.read_input.count(std::string(tool)) == 0) {
        return;
    }
    char buffer[4096];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
}

void linger_if_asked(const Faults& faults, std::string_view tool)
{
    const auto found = faults.linger.find(std::string(tool));
    if (found == faults.linger.end()) {
        return;
    }
    // Both streams may be one pipe; closing the second copy of it then just
    // fails.
    std::fclose(stdout);
    std::fclose(stderr);
    wait(found->second);
}

void leave_child_if_asked(const Faults& faults, std::string_view tool)
{
#ifdef _WIN32
    (void)faults;
    (void)tool;
#else
    const auto found = faults.leave_child.find(std::string(tool));
    if (found == faults.leave_child.end()) {
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (::fork() == 0) {
        wait(found->second);
        ::_exit(0);
    }
#endif
}

void close_descriptors_if_asked(const Faults& faults, std::string_view tool)
{
#ifndef _WIN32
    if (faults.close_fds.count(std::string(tool)) == 0) {
        return;
    }
    const long most = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (most > 0 && most < 65536 ? most : 65536); ++fd) {
        ::close(fd);
    }
#else
    (void)faults;
    (void)tool;
#endif
}

void stop_if_asked(const Faults& faults, std::string_view tool)
{
#ifndef _WIN32
    if (faults.stop.count(std::string(tool)) != 0) {
        std::raise(SIGSTOP);
    }
#else
    (void)faults;
    (void)tool;
#endif
}

void leave_daemon_if_asked(const Faults& faults, std::string_view tool)
{
#ifndef _WIN32
    const auto found = faults.daemon.find(std::string(tool));
    if (found == faults.daemon.end()) {
        return;
    }
    std::fflush(nullptr);
    if (::fork() != 0) {
        return;
    }
    ::setsid();
    if (std::FILE* record = std::fopen("vendor_sim.daemon", "w")) {
        std::fprintf(record, "%ld\n", static_cast<long>(::getpid()));
        std::fclose(record);
    }
    wait(found->second);
    std::_Exit(0);
#else
    (void)faults;
    (void)tool;
#endif
}

int normal_status(const Faults& faults, std::string_view tool)
{
    const auto found = faults.exit_status.find(std::string(tool));
    return found == faults.exit_status.end() ? 0 : found->second;
}

}  // namespace vendor_sim
