// A tool run with its watchdog: output, status, the time limit and the
// linger after the output.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process_support.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

using namespace process_test;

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

// A tool that is where it belongs has nothing to say of a job: with a
// limit it is in a job of its own (Windows), without one in none.
TEST(Process, ToolInItsJobHasNothingToSayOfIt) {
    for (const auto limit : {platform::NO_TIME_LIMIT, std::chrono::milliseconds(20s)}) {
        SCOPED_TRACE(limit.count());
        auto pipe = OutputPipe::open(helper({"line=x"}), ErrorOutput::Separate, limit);
        ASSERT_NE(pipe, nullptr);
        EXPECT_EQ(pipe->outside_its_job(), "");
        pipe->close();
        EXPECT_EQ(pipe->outside_its_job(), "");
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

#if !defined(_WIN32)

// A tool that ends while a child it started holds its output on: the child
// gets the linger grace, not the rest of the limit, and is then stopped
// with the tool's group; the answer read before stays the caller's.
TEST(Process, ChildHoldingTheOutputOfAnEndedToolIsStoppedAfterTheGrace) {
    HelperFiles files;
    const Outcome outcome =
        read_all(helper({"line=answer", "background", "pid-to=" + files.file("child"), "sleep=600000"}),
                 ErrorOutput::MergedIntoOutput, std::chrono::milliseconds(600s));
    EXPECT_EQ(outcome.output, "answer\n");
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_FALSE(outcome.stopped_at_limit);
    EXPECT_EQ(outcome.status, platform::STOPPED_STATUS);
    EXPECT_TRUE(ends_soon(files.text("child")));
}

// A child that let go of the output does not hold the run up, but does not
// outlive its tool either.
TEST(Process, ChildLeftRunningEndsWithItsTool) {
    HelperFiles files;
    const Outcome outcome = read_all(
        helper({"line=answer", "background", "pid-to=" + files.file("child"), "close-output", "sleep=600000"}),
        ErrorOutput::MergedIntoOutput, std::chrono::milliseconds(600s));
    EXPECT_EQ(outcome.output, "answer\n");
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(ends_soon(files.text("child")));
}

// SIGKILL cannot be caught: the watcher outside the reading process stops
// the tool and what it started once the reader is gone.
TEST(Process, KilledReaderLeavesNoToolRunning) {
    HelperFiles files;
    const std::string tool = files.file("tool");
    const std::string child = files.file("child");
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        // A tool that hangs, and one that has ended but left a child.
        auto hanging = OutputPipe::open(helper({"pid-to=" + tool, "sleep=600000"}), ErrorOutput::Separate,
                                        std::chrono::milliseconds(600s));
        auto pipe = OutputPipe::open(helper({"background", "pid-to=" + child, "sleep=600000"}),
                                     ErrorOutput::Separate, std::chrono::milliseconds(600s));
        char buffer[64];
        while (pipe && pipe->read_some(buffer, sizeof buffer) > 0) {
        }
        ::_exit(0);
    }
    for (int i = 0; i < 1000 && (files.text("child").empty() || files.text("tool").empty()); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(files.text("child").empty());
    ASSERT_FALSE(files.text("tool").empty());
    ::kill(reader, SIGKILL);
    int status = 0;
    ::waitpid(reader, &status, 0);
    EXPECT_TRUE(ends_soon(files.text("tool")));
    EXPECT_TRUE(ends_soon(files.text("child")));
}

#endif
