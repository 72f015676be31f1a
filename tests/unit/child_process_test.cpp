// Starting a child, for tool runs and burns alike: what cannot be started,
// how an abnormal end reads, and what a child starts with.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process_support.h"

using namespace process_test;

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
        // Why, as the system words it.
        std::string failure;
        EXPECT_EQ(OutputPipe::open(words, ErrorOutput::Separate, platform::NO_TIME_LIMIT, &failure), nullptr);
        EXPECT_NE(failure, "");
        EXPECT_EQ(burn_on_console(words), platform::START_FAILED);
        EXPECT_EQ(burn_kept(words).status, platform::START_FAILED);
        EXPECT_EQ(burn_kept(words).output, "");
    }
#ifndef _WIN32
    std::string failure;
    EXPECT_EQ(OutputPipe::open({"corvan-no-such-tool.exe"}, ErrorOutput::Separate, LIMIT, &failure), nullptr);
    EXPECT_EQ(failure, std::strerror(ENOENT));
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

#ifndef _WIN32

namespace {

// Ignores SIGPIPE as corvan does, and the four signals that end it as a
// caller may have started it (a background job of a shell under nohup, the
// strongest case), and puts them back afterwards.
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
    static constexpr int SIGNALS[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    struct sigaction previous_[std::size(SIGNALS)] {};
};

}  // namespace

// Reading tools start with SIGPIPE at its default, so that one with much to
// say ends when its reader stops; a burn starts with it ignored, so that it
// never dies of its reader's end (corvan killed, a console pipe gone).
// SIGINT and SIGTERM are at their defaults in every tool; SIGHUP and SIGQUIT
// as corvan was started in a listing or query, at their defaults in a burn.
TEST(Process, ToolsStartWithDefaultSignalsAndTheirGroup) {
    HelperFiles files;
    const std::string state = files.file("state");
    const CommandWords words = helper({"state-to=" + state});
    const std::string defaults = "SIGINT=default\nSIGTERM=default\n";
    const auto as_started = [](bool ignored) {
        const std::string how = ignored ? "ignored" : "default";
        return "SIGHUP=" + how + "\nSIGQUIT=" + how + "\n";
    };
    struct Case {
        const char* name;
        std::function<int()> run;
        const char* group;
        const char* sigpipe;
        bool burn;
    };
    const std::vector<Case> cases = {
        {"reading without a limit", [&] { return read_all(words).status; }, "shared", "default", false},
        {"reading with a limit",
         [&] { return read_all(words, ErrorOutput::Separate, std::chrono::milliseconds(20s)).status; }, "own",
         "default", false},
        {"burn on the console", [&] { return burn_on_console(words); }, "own", "ignored", true},
        {"burn with its output kept", [&] { return burn_kept(words).status; }, "own", "ignored", true},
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
                      std::string("group=") + c.group + "\nSIGPIPE=" + c.sigpipe + "\n" + defaults +
                          as_started(as_corvan_has_them && !c.burn));
        }
    }
}

#endif
