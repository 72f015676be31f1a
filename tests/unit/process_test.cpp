// The process layer on its own, against a stand-in tool (helpers/
// process_helper.cpp) whose behaviour each test spells out in its arguments.

#include "platform/process.h"
#include "platform/interrupt_cleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <iterator>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::CommandWords;
using platform::ErrorOutput;
using platform::OutputPipe;

// Long enough that a tool which was not stopped shows in the result (its
// own status instead of STOPPED_STATUS), not as a test that seems to hang.
constexpr const char* HANGS = "sleep=30000";
// Room enough for a tool to start and print its first line before the limit,
// even for several tools starting at once under wine on a busy machine.
constexpr auto LIMIT = 3s;

CommandWords helper(std::initializer_list<std::string> actions) {
    CommandWords words{PROCESS_HELPER};
    words.insert(words.end(), actions);
    return words;
}

struct Outcome {
    std::string output;
    int status = platform::START_FAILED;
    bool timed_out = false;
    bool stopped_at_limit = false;
};

Outcome read_to_end(OutputPipe& pipe) {
    Outcome outcome;
    char buffer[512];
    while (const std::size_t got = pipe.read_some(buffer, sizeof buffer)) {
        outcome.output.append(buffer, got);
    }
    outcome.status = pipe.close();
    outcome.timed_out = pipe.timed_out();
    outcome.stopped_at_limit = pipe.stopped_at_limit();
    return outcome;
}

Outcome read_all(const CommandWords& words, ErrorOutput errors = ErrorOutput::Separate,
                 std::chrono::milliseconds limit = platform::NO_TIME_LIMIT) {
    auto pipe = OutputPipe::open(words, errors, limit);
    if (!pipe) {
        ADD_FAILURE() << "the helper did not start";
        return {};
    }
    return read_to_end(*pipe);
}

int burn_on_console(const CommandWords& words) {
    return platform::run_burn(words, platform::BurnOutput::Console).status;
}

platform::BurnResult burn_kept(const CommandWords& words) {
    return platform::run_burn(words, platform::BurnOutput::Kept);
}

// A folder for the files the helper writes, named for this process so that
// test runs side by side never share one.
class HelperFiles {
public:
    HelperFiles() {
#ifdef _WIN32
        const auto id = GetCurrentProcessId();
#else
        const auto id = ::getpid();
#endif
        static int made = 0;
        path_ = fs::temp_directory_path() / ("corvan_process_" + std::to_string(id) + "_" + std::to_string(++made));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~HelperFiles() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    HelperFiles(const HelperFiles&) = delete;
    HelperFiles& operator=(const HelperFiles&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string text(const std::string& name) const {
        std::ifstream in(path_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    fs::path path_;
};

// Whether the process `pid` is gone (or only a zombie) within 10 s. The
// stopped tool's background child must not live on for its 30 s.
bool ends_soon(const std::string& pid_text) {
    if (pid_text.empty()) {
        return false;
    }
#ifdef _WIN32
    const DWORD pid = std::stoul(pid_text);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return true;
    }
    const bool ended = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    const pid_t pid = std::stoi(pid_text);
    for (int i = 0; i < 1000; ++i) {
        if (::kill(pid, 0) != 0) {
            return true;
        }
        std::ifstream stat("/proc/" + pid_text + "/stat");
        std::string skip, state;
        if (stat >> skip >> skip >> state && state == "Z") {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
#endif
}

}  // namespace

TEST(Process, ProgramThatCannotBeStarted) {
    const std::vector<CommandWords> commands = {
        {"corvan-no-such-tool.exe"},
        {"corvan-no-such-tool.exe", "q"},
        {""},
        {},
    };
    for (const CommandWords& words : commands) {
        SCOPED_TRACE(words.empty() ? "(no words)" : "'" + words.front() + "'");
        EXPECT_EQ(OutputPipe::open(words, ErrorOutput::Separate), nullptr);
        EXPECT_EQ(OutputPipe::open(words, ErrorOutput::MergedIntoOutput, LIMIT), nullptr);
        EXPECT_EQ(burn_on_console(words), platform::START_FAILED);
        EXPECT_EQ(burn_kept(words).status, platform::START_FAILED);
        EXPECT_EQ(burn_kept(words).output, "");
    }
}

TEST(Process, OutputAndStatus) {
    struct Case {
        const char* name;
        CommandWords words;
        ErrorOutput errors;
        std::string output;
        int status;
    };
    const std::vector<Case> cases = {
        {"lines", helper({"line=one", "line=two"}), ErrorOutput::Separate, "one\ntwo\n", 0},
        {"nothing at all", helper({}), ErrorOutput::Separate, "", 0},
        {"no final line feed", helper({"line=one", "out=last"}), ErrorOutput::Separate, "one\nlast", 0},
        {"zero-length write between lines", helper({"line=a", "empty-write", "line=b"}), ErrorOutput::Separate,
         "a\nb\n", 0},
        // Windows hands a zero-length write to the reader as a read of
        // nothing, which must not pass for the end of the output.
        {"zero-length write first", helper({"empty-write", "sleep=200", "line=after"}), ErrorOutput::Separate,
         "after\n", 0},
        {"standard error merged", helper({"line=out", "err=err"}), ErrorOutput::MergedIntoOutput, "out\nerr\n", 0},
        {"standard error kept separate", helper({"line=out", "err=err"}), ErrorOutput::Separate, "out\n", 0},
        {"exit status", helper({"line=x", "exit=7"}), ErrorOutput::Separate, "x\n", 7},
        // The output ends only when the last holder of the pipe lets go.
        {"background child holding the pipe", helper({"line=early", "background", "sleep=300", "line=late"}),
         ErrorOutput::Separate, "early\nlate\n", 0},
        // close() waits for the process, not only for the end of the output.
        {"output closed before the end", helper({"line=x", "close-output", "sleep=300", "exit=3"}),
         ErrorOutput::MergedIntoOutput, "x\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto limit : {platform::NO_TIME_LIMIT, std::chrono::milliseconds(20s)}) {
            SCOPED_TRACE(limit.count());
            const Outcome outcome = read_all(c.words, c.errors, limit);
            EXPECT_EQ(outcome.output, c.output);
            EXPECT_EQ(outcome.status, c.status);
            EXPECT_FALSE(outcome.timed_out);
        }
    }
}

TEST(Process, CloseTwiceAndReadAfterClose) {
    auto pipe = OutputPipe::open(helper({"exit=5"}), ErrorOutput::Separate);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->close(), 5);
    EXPECT_EQ(pipe->close(), 5);
    char buffer[16];
    EXPECT_EQ(pipe->read_some(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(pipe->timed_out());
}

// corvan ignores SIGPIPE for itself; a tool must still end by it when the
// reader stops early, or a tool with much to say would write on for nothing.
TEST(Process, ToolWritingOnAfterTheReaderLeft) {
#ifndef _WIN32
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
#endif
    for (const auto limit : {platform::NO_TIME_LIMIT, std::chrono::milliseconds(20s)}) {
        auto pipe = OutputPipe::open(helper({"fill=4096", "exit=4"}), ErrorOutput::Separate, limit);
        ASSERT_NE(pipe, nullptr);
        char buffer[16];
        EXPECT_GT(pipe->read_some(buffer, sizeof buffer), 0u);
#ifdef _WIN32
        // No signals: the failed write ends the fill, the tool its run.
        EXPECT_EQ(pipe->close(), 4);
#else
        EXPECT_EQ(pipe->close(), 128 + SIGPIPE);
#endif
        EXPECT_FALSE(pipe->timed_out());
    }
#ifndef _WIN32
    ::sigaction(SIGPIPE, &previous, nullptr);
#endif
}

TEST(Process, ToolEndedAbnormally) {
    struct Case {
        std::string action;
        int status;
    };
#ifdef _WIN32
    // An unhandled exception ends a process with the exception's code.
    const std::vector<Case> cases = {
        {"exit=0xC0000005", static_cast<int>(0xC0000005u)},
        {"exit=0xC000013A", static_cast<int>(0xC000013Au)},
    };
#else
    const std::vector<Case> cases = {
        {"signal=" + std::to_string(SIGKILL), 128 + SIGKILL},
        {"signal=" + std::to_string(SIGSEGV), 128 + SIGSEGV},
        {"signal=" + std::to_string(SIGTERM), 128 + SIGTERM},
    };
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const Outcome outcome = read_all(helper({"line=before", c.action, "line=after"}));
        EXPECT_EQ(outcome.output, "before\n");
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_NE(outcome.status, platform::START_FAILED);
        EXPECT_EQ(burn_on_console(helper({c.action})), c.status);
        EXPECT_EQ(burn_kept(helper({c.action})).status, c.status);
    }
}

TEST(Process, TimeLimit) {
    HelperFiles files;
    struct Case {
        const char* name;
        CommandWords words;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"hangs after some output", helper({"line=first", HANGS}), "first\n"},
        {"hangs before any output", helper({HANGS, "line=late"}), ""},
        {"no final line feed, then hangs", helper({"out=partial", HANGS}), "partial"},
        // Output ended, process still running: not ended either.
        {"closes its output and keeps running", helper({"line=first", "close-output", HANGS}), "first\n"},
        {"leaves a background child holding the pipe",
         helper({"line=early", "background", "pid-to=" + files.file("child"), HANGS, "line=late"}), "early\n"},
    };
    // Started together, so that their limits run out together, and read
    // side by side: output still unread at the limit is not read any more.
    std::vector<std::unique_ptr<OutputPipe>> pipes;
    for (const Case& c : cases) {
        pipes.push_back(OutputPipe::open(c.words, ErrorOutput::MergedIntoOutput, LIMIT));
        ASSERT_NE(pipes.back(), nullptr) << c.name;
    }
    std::vector<Outcome> outcomes(cases.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        readers.emplace_back([&, i] { outcomes[i] = read_to_end(*pipes[i]); });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Outcome& outcome = outcomes[i];
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_TRUE(outcome.timed_out);
        EXPECT_TRUE(outcome.stopped_at_limit);
        EXPECT_EQ(outcome.status, platform::STOPPED_STATUS);
    }
    // Stopping reaches what the tool started, not only the tool.
    EXPECT_TRUE(ends_soon(files.text("child")));
}

// A tool that never stops printing is stopped at its limit all the same,
// though the pipe is never empty when it is read.
TEST(Process, FloodingToolIsStoppedAtTheLimit) {
    const Outcome outcome = read_all(helper({"flood"}), ErrorOutput::Separate, LIMIT);
    EXPECT_FALSE(outcome.output.empty());
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_TRUE(outcome.stopped_at_limit);
    EXPECT_EQ(outcome.status, platform::STOPPED_STATUS);
}

// Once its output has ended, or its reader has had enough, a tool has
// LINGER_AFTER_OUTPUT left, however far its limit is: it is then stopped,
// but not at the limit. Both run side by side.
TEST(Process, ToolLingeringAfterItsOutputIsStoppedBeforeTheLimit) {
    const auto limit = std::chrono::milliseconds(600s);
    const std::vector<CommandWords> tools = {
        helper({"line=answer", HANGS}),
        helper({"line=answer", "close-output", HANGS}),
    };
    std::vector<Outcome> outcomes(tools.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        readers.emplace_back([&, i] {
            auto pipe = OutputPipe::open(tools[i], ErrorOutput::MergedIntoOutput, limit);
            ASSERT_NE(pipe, nullptr);
            if (i == 0) {
                // The reader has its line and stops reading.
                char buffer[64];
                outcomes[i].output.assign(buffer, pipe->read_some(buffer, sizeof buffer));
                outcomes[i].status = pipe->close();
                outcomes[i].timed_out = pipe->timed_out();
                outcomes[i].stopped_at_limit = pipe->stopped_at_limit();
            } else {
                outcomes[i] = read_to_end(*pipe);
            }
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (const Outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.output, "answer\n");
        EXPECT_TRUE(outcome.timed_out);
        EXPECT_FALSE(outcome.stopped_at_limit);
        EXPECT_EQ(outcome.status, platform::STOPPED_STATUS);
    }
}

// A caller that has what it needs stops reading and closes; the limit still
// holds for the wait in close().
TEST(Process, TimeLimitCoversTheWaitInClose) {
    auto pipe = OutputPipe::open(helper({"line=wanted", HANGS}), ErrorOutput::Separate, LIMIT);
    ASSERT_NE(pipe, nullptr);
    char buffer[64];
    EXPECT_GT(pipe->read_some(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(pipe->timed_out());
    EXPECT_EQ(pipe->close(), platform::STOPPED_STATUS);
    EXPECT_TRUE(pipe->timed_out());
    EXPECT_EQ(pipe->close(), platform::STOPPED_STATUS);
    EXPECT_EQ(pipe->read_some(buffer, sizeof buffer), 0u);
}

// A limit of zero or less is none: the tool runs past what a limit of a
// millisecond would have allowed.
TEST(Process, NoTimeLimit) {
    for (const auto limit : {std::chrono::milliseconds(0), std::chrono::milliseconds(-5)}) {
        const Outcome outcome = read_all(helper({"sleep=300", "line=done", "exit=2"}), ErrorOutput::Separate, limit);
        EXPECT_EQ(outcome.output, "done\n");
        EXPECT_EQ(outcome.status, 2);
        EXPECT_FALSE(outcome.timed_out);
    }
}

namespace {

// Points this process's standard input at a pipe holding `input` and its
// standard output at the file `output`, for as long as it lives: what a
// burn reads and shows, seen from outside.
class StandardStreams {
public:
    StandardStreams(const std::string& input, const std::string& output) {
        std::fflush(stdout);
#ifdef _WIN32
        saved_input_ = GetStdHandle(STD_INPUT_HANDLE);
        saved_output_ = GetStdHandle(STD_OUTPUT_HANDLE);
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        HANDLE write_end = nullptr;
        CreatePipe(&input_, &write_end, &sa, 0);
        DWORD written = 0;
        WriteFile(write_end, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
        CloseHandle(write_end);
        output_ = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        SetStdHandle(STD_INPUT_HANDLE, input_);
        SetStdHandle(STD_OUTPUT_HANDLE, output_);
#else
        saved_input_ = ::dup(STDIN_FILENO);
        saved_output_ = ::dup(STDOUT_FILENO);
        int fds[2];
        if (::pipe(fds) == 0) {
            (void)!::write(fds[1], input.data(), input.size());
            ::close(fds[1]);
            ::dup2(fds[0], STDIN_FILENO);
            ::close(fds[0]);
        }
        const int file = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(file, STDOUT_FILENO);
        ::close(file);
#endif
    }
    ~StandardStreams() {
        std::fflush(stdout);
#ifdef _WIN32
        SetStdHandle(STD_INPUT_HANDLE, saved_input_);
        SetStdHandle(STD_OUTPUT_HANDLE, saved_output_);
        CloseHandle(input_);
        CloseHandle(output_);
#else
        ::dup2(saved_input_, STDIN_FILENO);
        ::dup2(saved_output_, STDOUT_FILENO);
        ::close(saved_input_);
        ::close(saved_output_);
#endif
    }
    StandardStreams(const StandardStreams&) = delete;
    StandardStreams& operator=(const StandardStreams&) = delete;

private:
#ifdef _WIN32
    HANDLE saved_input_ = nullptr, saved_output_ = nullptr, input_ = nullptr, output_ = nullptr;
#else
    int saved_input_ = -1, saved_output_ = -1;
#endif
};

// Whether the process `pid_text` names is still running, and ends it.
bool still_running_then_end(const std::string& pid_text) {
    if (pid_text.empty()) {
        return false;
    }
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(pid_text));
    if (process == nullptr) {
        return false;
    }
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    TerminateProcess(process, 1);
    CloseHandle(process);
    return running;
#else
    const pid_t pid = std::stoi(pid_text);
    std::ifstream stat("/proc/" + pid_text + "/stat");
    std::string skip, state;
    const bool running = ::kill(pid, 0) == 0 && stat >> skip >> skip >> state && state != "Z";
    ::kill(pid, SIGKILL);
    return running;
#endif
}

}  // namespace

// The interactive burn reads corvan's standard input and shows its output
// and error output on corvan's standard output; the silent one reads the
// null device and shows nothing, its output and error output kept instead.
TEST(Burn, WhatItReadsAndWhereItsOutputGoes) {
    HelperFiles files;
    const CommandWords words = helper({"read-input", "line=out", "err=err", "line=more", "exit=3"});
    platform::BurnResult console;
    platform::BurnResult kept;
    {
        StandardStreams streams("abc", files.file("console-of-interactive"));
        console = platform::run_burn(words, platform::BurnOutput::Console);
    }
    {
        StandardStreams streams("abc", files.file("console-of-silent"));
        kept = platform::run_burn(words, platform::BurnOutput::Kept);
    }
    EXPECT_EQ(console.status, 3);
    EXPECT_EQ(console.output, "");
    EXPECT_EQ(files.text("console-of-interactive"), "input=3\nout\nerr\nmore\n");
    EXPECT_EQ(kept.status, 3);
    EXPECT_EQ(kept.output, "input=0\nout\nerr\nmore\n");
    EXPECT_EQ(files.text("console-of-silent"), "");
}

TEST(Burn, KeptOutput) {
    struct Case {
        const char* name;
        CommandWords words;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"nothing", helper({}), ""},
        {"no final line feed", helper({"line=one", "out=last"}), "one\nlast"},
        {"output closed before the end", helper({"line=x", "close-output", "sleep=300"}), "x\n"},
        // Only the end is kept of a tool with much to say.
        {"more than is kept", helper({"fill=40", "line=last"}), [] {
             std::string all;
             for (int i = 0; i < 40; ++i) {
                 all += std::string(1023, 'x') + "\n";
             }
             all += "last\n";
             return all.substr(all.size() - platform::BURN_OUTPUT_KEPT_BYTES);
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::BurnResult result = burn_kept(c.words);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output.size(), c.output.size());
        EXPECT_EQ(result.output, c.output);
    }
}

// A burn that leaves a process behind holding its output is over when the
// burn itself has ended: corvan must not wait for what it left.
TEST(Burn, ProcessLeftBehindIsNotWaitedFor) {
    HelperFiles files;
    const platform::BurnResult result =
        burn_kept(helper({"line=early", "background", "pid-to=" + files.file("child"), "sleep=30000"}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "early\n");
    std::string child;
    for (int i = 0; i < 500 && child.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        child = files.text("child");
    }
    EXPECT_TRUE(still_running_then_end(child));
}

#ifndef _WIN32

namespace {

// Sets the three signals as corvan has them (SIGPIPE ignored, INT and TERM
// ignored here too, the strongest case) and puts them back afterwards.
class SignalsAsCorvanHasThem {
public:
    SignalsAsCorvanHasThem() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (std::size_t i = 0; i < std::size(SIGNALS); ++i) {
            ::sigaction(SIGNALS[i], &ignore, &previous_[i]);
        }
    }
    ~SignalsAsCorvanHasThem() {
        for (std::size_t i = 0; i < std::size(SIGNALS); ++i) {
            ::sigaction(SIGNALS[i], &previous_[i], nullptr);
        }
    }

private:
    static constexpr int SIGNALS[] = {SIGPIPE, SIGINT, SIGTERM};
    struct sigaction previous_[3] {};
};

}  // namespace

// Reading tools start with SIGPIPE at its default, so that one with much to
// say ends when its reader stops; a burn starts with it ignored, so that it
// never dies of its reader's end (corvan killed, a console pipe gone).
TEST(Process, ToolsStartWithDefaultSignalsAndTheirGroup) {
    HelperFiles files;
    const std::string state = files.file("state");
    const CommandWords words = helper({"state-to=" + state});
    const std::string defaults = "SIGINT=default\nSIGTERM=default\n";
    struct Case {
        const char* name;
        std::function<int()> run;
        const char* group;
        const char* sigpipe;
    };
    const std::vector<Case> cases = {
        {"reading without a limit", [&] { return read_all(words).status; }, "shared", "default"},
        {"reading with a limit",
         [&] { return read_all(words, ErrorOutput::Separate, std::chrono::milliseconds(20s)).status; }, "own",
         "default"},
        {"burn on the console", [&] { return burn_on_console(words); }, "own", "ignored"},
        {"burn with its output kept", [&] { return burn_kept(words).status; }, "own", "ignored"},
    };
    for (const bool as_corvan_has_them : {true, false}) {
        std::optional<SignalsAsCorvanHasThem> corvan_signals;
        if (as_corvan_has_them) {
            corvan_signals.emplace();
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (as_corvan_has_them ? ", signals as corvan has them" : ""));
            std::filesystem::remove(state);
            EXPECT_EQ(c.run(), 0);
            EXPECT_EQ(files.text("state"),
                      std::string("group=") + c.group + "\nSIGPIPE=" + c.sigpipe + "\n" + defaults);
        }
    }
}

TEST(InterruptShield, BurnRunsThroughAnInterrupt) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal_number);
        const CommandWords words = helper({"interrupt-parent=" + std::to_string(signal_number), "sleep=200", "exit=6"});
        {
            platform::InterruptShield shield;
            EXPECT_EQ(burn_on_console(words), 6);
            EXPECT_TRUE(shield.interrupted());
        }
        {
            platform::InterruptShield shield;
            EXPECT_FALSE(shield.interrupted());
            EXPECT_EQ(burn_kept(words).status, 6);
            EXPECT_TRUE(shield.interrupted());
        }
    }
}

TEST(InterruptShield, QuietBurnIsNotInterrupted) {
    platform::InterruptShield shield;
    EXPECT_EQ(burn_on_console(helper({"sleep=100"})), 0);
    EXPECT_FALSE(shield.interrupted());
}

TEST(InterruptShield, PutsBackWhatWasThere) {
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &previous);
    {
        platform::InterruptShield shield;
        struct sigaction during {};
        ::sigaction(SIGTERM, nullptr, &during);
        EXPECT_NE(during.sa_handler, SIG_IGN);
    }
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    ::sigaction(SIGTERM, &previous, nullptr);
}

TEST(InterruptShieldDeathTest, InterruptOutsideAShieldEndsTheProgram) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_EXIT(
            {
                { platform::InterruptShield shield; }
                std::raise(signal_number);
                std::_Exit(0);
            },
            testing::KilledBySignal(signal_number), "");
    }
}

// What an interrupt outside a burn leaves: neither the running tool (which
// ignores the interrupt itself) nor the temporary file being written. The
// run itself still ends by the signal.
TEST(InterruptCleanupDeathTest, InterruptStopsTheToolAndRemovesTheTemporaryFile) {
    for (const auto limit : {std::chrono::milliseconds(LIMIT), platform::NO_TIME_LIMIT}) {
        SCOPED_TRACE(limit.count());
        HelperFiles files;
        const std::string temporary = files.file("report.xml.tmp0123");
        EXPECT_EXIT(
            {
                platform::clean_up_on_interrupt();
                auto pipe = OutputPipe::open(
                    helper({"ignore-interrupts", "pid-to=" + files.file("tool"), "line=ready", HANGS}),
                    ErrorOutput::Separate, limit);
                char buffer[16];
                if (!pipe || pipe->read_some(buffer, sizeof buffer) == 0) {
                    std::_Exit(1);
                }
                {
                    const platform::InterruptHold hold;
                    std::fclose(std::fopen(temporary.c_str(), "wb"));
                    platform::record_temporary_file(temporary);
                }
                std::raise(SIGINT);
                std::_Exit(2);
            },
            testing::KilledBySignal(SIGINT), "");
        EXPECT_TRUE(ends_soon(files.text("tool")));
        EXPECT_FALSE(fs::exists(temporary));
    }
}

// An interrupt that corvan was started to ignore stays ignored.
TEST(InterruptCleanupDeathTest, IgnoredInterruptStaysIgnored) {
    EXPECT_EXIT(
        {
            std::signal(SIGINT, SIG_IGN);
            platform::clean_up_on_interrupt();
            std::raise(SIGINT);
            std::_Exit(7);
        },
        testing::ExitedWithCode(7), "");
}

// During a burn the shield has the interrupt, and afterwards the clean-up
// is back in place.
TEST(InterruptCleanupDeathTest, ShieldTakesTheInterruptAndGivesItBack) {
    EXPECT_EXIT(
        {
            platform::clean_up_on_interrupt();
            {
                platform::InterruptShield shield;
                std::raise(SIGTERM);
                if (!shield.interrupted()) {
                    std::_Exit(1);
                }
            }
            std::raise(SIGTERM);
            std::_Exit(2);
        },
        testing::KilledBySignal(SIGTERM), "");
}

#else  // _WIN32

namespace {

// Exit statuses of a test child that lived on to its end, with its checks
// all held or not. Neither may be 0: that is how wine ends a program on
// Ctrl-C.
constexpr int SURVIVED = 42;
constexpr int SURVIVED_CHECKS_FAILED = 43;

// Gives this process a console of its own, so that the Ctrl-C it raises
// reaches only this process and the tools it starts. Only ever called in a
// death-test child: the runner's console stays untouched, and the child never
// gives the console back (under wine, freeing the last hold on a console
// ends the process).
bool own_console() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    FreeConsole();
    const bool ok = AllocConsole() != 0;
    SetStdHandle(STD_INPUT_HANDLE, input);
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    SetStdHandle(STD_ERROR_HANDLE, error);
    return ok;
}

// Windows runs a console control handler on a thread of its own, a moment
// after the event was raised.
bool interrupt_arrives(const platform::InterruptShield& shield) {
    for (int i = 0; i < 500 && !shield.interrupted(); ++i) {
        Sleep(10);
    }
    return shield.interrupted();
}

}  // namespace

// Ctrl-C reaches every program attached to the console: the shield keeps
// this one alive, and the burn's own process group has Ctrl-C turned off.
// The checks run in a child, which ends with SURVIVED when they all held.
TEST(InterruptShieldDeathTest, BurnRunsThroughCtrlC) {
    EXPECT_EXIT(
        {
            if (!own_console()) {
                std::fputs("no console of its own\n", stderr);
                std::_Exit(1);
            }
            int status_at_end = SURVIVED;
            const CommandWords words = helper({"sleep=1500", "exit=6"});
            for (const bool hidden : {false, true}) {
                platform::InterruptShield shield;
                std::thread interrupt([] {
                    Sleep(500);
                    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
                });
                const int status =
                    hidden ? burn_kept(words).status : burn_on_console(words);
                interrupt.join();
                const bool noted = interrupt_arrives(shield);
                if (status != 6 || !noted) {
                    std::fprintf(stderr, "%s burn: status %d, interrupt noted %d\n", hidden ? "hidden" : "console",
                                 status, noted);
                    status_at_end = SURVIVED_CHECKS_FAILED;
                }
            }
            std::_Exit(status_at_end);
        },
        testing::ExitedWithCode(SURVIVED), "");
}

// Under wine the default action ends the program with status 0, on Windows
// with STATUS_CONTROL_C_EXIT: either way it does not live on.
TEST(InterruptShieldDeathTest, InterruptOutsideAShieldEndsTheProgram) {
    EXPECT_EXIT(
        {
            if (!own_console()) {
                std::_Exit(1);
            }
            { platform::InterruptShield shield; }
            GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
            Sleep(5000);
            std::_Exit(SURVIVED);
        },
        [](int status) { return status != SURVIVED && status != 1; }, "");
}

TEST(InterruptShield, QuietBurnIsNotInterrupted) {
    platform::InterruptShield shield;
    EXPECT_EQ(burn_kept(helper({"sleep=100"})).status, 0);
    EXPECT_FALSE(shield.interrupted());
}

// What an interrupt outside a burn leaves: neither the running tool (which
// ignores Ctrl-C itself) nor the temporary file being written; corvan ends
// with STATUS_CONTROL_C_EXIT.
TEST(InterruptCleanupDeathTest, InterruptStopsTheToolAndRemovesTheTemporaryFile) {
    // The death test's child runs this test again from its start, as a
    // process of its own: the folder's name must not depend on the process.
    const fs::path folder = fs::temp_directory_path() / "corvan_interrupt_cleanup_test";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string tool_pid = (folder / "tool").string();
    const std::string temporary = (folder / "report.xml.tmp0123").string();
    EXPECT_EXIT(
        {
            if (!own_console()) {
                std::_Exit(1);
            }
            platform::clean_up_on_interrupt();
            auto pipe = OutputPipe::open(
                helper({"ignore-interrupts", "pid-to=" + tool_pid, "line=ready", HANGS}),
                ErrorOutput::Separate, LIMIT);
            char buffer[16];
            if (!pipe || pipe->read_some(buffer, sizeof buffer) == 0) {
                std::_Exit(1);
            }
            const std::wstring wide(temporary.begin(), temporary.end());
            HANDLE file = INVALID_HANDLE_VALUE;
            {
                const platform::InterruptHold hold;
                file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
                platform::record_temporary_file(wide);
            }
            if (file == INVALID_HANDLE_VALUE) {
                std::_Exit(1);
            }
            GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
            Sleep(5000);
            std::_Exit(SURVIVED);
        },
        [](int status) { return status == static_cast<int>(STATUS_CONTROL_C_EXIT); }, "");
    std::ifstream pid_file(tool_pid);
    std::string pid_text;
    pid_file >> pid_text;
    EXPECT_TRUE(ends_soon(pid_text));
    EXPECT_FALSE(fs::exists(temporary));
    pid_file.close();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

#endif
