// The least a program can do to run the same vendor-tool invocations as a
// corvan run: reads the simulator's journal of that run (lines
// "tool [arg] [arg]..."), then starts each command in turn through corvan's
// own platform layer (platform::OutputPipe, no time limit), reads its output
// (standard output and error, through one pipe) to the end, discards it and
// waits for the tool. With --shell every command goes through "sh -c"
// instead, as a design built on command lines would start it.
//
//   replay_driver [--shell] JOURNAL
//
// Exits 0 when every command could be started and waited for, 1 otherwise,
// 2 on a usage or journal error. The tools' own exit statuses are ignored.

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tool_run.h"

namespace {

constexpr std::size_t READ_CHUNK = 4096;
constexpr std::string_view SHELL_SAFE =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.,:/=+@%";

using Words = std::vector<std::string>;

// "tool [a] [b]" gives {"tool", "a", "b"}; an argument is everything between
// " [" and the "]" that ends the line or precedes the next " [".
bool parse_line(std::string_view line, Words& words) {
    words.clear();
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    const std::size_t first = line.find(" [");
    words.emplace_back(line.substr(0, first));
    if (words.front().empty()) {
        return false;
    }
    if (first == std::string_view::npos) {
        return true;
    }
    std::string_view rest = line.substr(first + 2);
    for (;;) {
        const std::size_t end = rest.find("] [");
        if (end == std::string_view::npos) {
            if (rest.empty() || rest.back() != ']') {
                return false;
            }
            words.emplace_back(rest.substr(0, rest.size() - 1));
            return true;
        }
        words.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 3);
    }
}

std::string shell_quoted(const std::string& word) {
    if (!word.empty() && word.find_first_not_of(SHELL_SAFE) == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

Words through_shell(const Words& words) {
    std::string line;
    for (const std::string& word : words) {
        line += (line.empty() ? "" : " ") + shell_quoted(word);
    }
    return {"sh", "-c", line};
}

// Starts the command with its output in a pipe, drains the pipe, waits.
bool run(const Words& words) {
    std::string failure;
    const auto tool = platform::OutputPipe::open(words, platform::ErrorOutput::MergedIntoOutput,
                                                 platform::NO_TIME_LIMIT, &failure);
    if (!tool) {
        std::fprintf(stderr, "replay_driver: %s not started: %s\n", words.empty() ? "(nothing)" : words[0].c_str(),
                     failure.c_str());
        return false;
    }
    std::array<char, READ_CHUNK> buffer{};
    while (tool->read_some(buffer.data(), buffer.size()) > 0) {
    }
    return tool->close() != platform::START_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const bool shell = !args.empty() && args.front() == "--shell";
    if (args.size() != (shell ? 2u : 1u)) {
        std::fprintf(stderr, "usage: replay_driver [--shell] JOURNAL\n");
        return 2;
    }
    std::ifstream journal{std::string(args.back())};
    if (!journal) {
        std::fprintf(stderr, "replay_driver: cannot open %s\n", argv[argc - 1]);
        return 2;
    }
    std::vector<Words> commands;
    Words words;
    for (std::string line; std::getline(journal, line);) {
        if (line.empty()) {
            continue;
        }
        if (!parse_line(line, words)) {
            std::fprintf(stderr, "replay_driver: cannot read journal line: %s\n", line.c_str());
            return 2;
        }
        commands.push_back(shell ? through_shell(words) : words);
    }

    int failed = 0;
    for (const Words& command : commands) {
        if (!run(command)) {
            ++failed;
        }
    }
    if (failed != 0) {
        std::fprintf(stderr, "replay_driver: %d command(s) could not be run\n", failed);
        return 1;
    }
    return 0;
}
