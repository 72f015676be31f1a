// The burn: what it reads, where its output goes, what it keeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process_support.h"

#ifdef _WIN32
#include <cstdint>

#include "platform/unique_handle_win32.h"
#endif

using namespace process_test;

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

// The output goes into a file of its own, readable by corvan's account
// alone, that is there until the burn's entry is logged and gone after.
TEST(Burn, OutputFileIsPrivateAndGoneOnceLogged) {
    HelperFiles files;
    for (const auto output : {platform::BurnOutput::Console, platform::BurnOutput::Kept}) {
        const std::string path = files.file(output == platform::BurnOutput::Kept ? "log.burning-1" : "log.burning-2");
        StandardStreams streams("", files.file("console"));
        bool logged = false;
        platform::BurnNotices notices;
        notices.ended = [&](const platform::BurnResult& result) {
            logged = true;
            EXPECT_EQ(result.status, 0);
            std::ifstream in(path, std::ios::binary);
            const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            EXPECT_EQ(written, "said\n");
#ifndef _WIN32
            EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
        };
        platform::run_burn(helper({"line=said"}), output, platform::BurnGuard(), notices, "dev", path);
        EXPECT_TRUE(logged);
        // Windows removes a file once no process holds it; a console host
        // started for the burn may end a moment after it.
        for (int tries = 0; tries < 200 && fs::exists(path); ++tries) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(fs::exists(path));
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

// A burn that cannot be given the run lock's guard is not started, in either
// form: should corvan end meanwhile, another run could start beside it.
TEST(Burn, GuardThatCannotBeHandedOnStartsNoBurn) {
    HelperFiles files;
    const CommandWords words = helper({"pid-to=" + files.file("ran")});
    for (const auto output : {platform::BurnOutput::Console, platform::BurnOutput::Kept}) {
        const platform::BurnResult result = platform::run_burn(words, output, guard_that_cannot_be_handed_on());
        EXPECT_EQ(result.status, platform::START_FAILED);
        EXPECT_NE(result.guard_not_handed_on, "");
        EXPECT_EQ(result.output, "");
        EXPECT_FALSE(fs::exists(files.file("ran")));
    }
    // Without a guard there is nothing to hand on, and the burn runs.
    EXPECT_EQ(platform::run_burn(words, platform::BurnOutput::Kept).status, 0);
    EXPECT_TRUE(fs::exists(files.file("ran")));
}

#ifdef _WIN32
// A tool inherits its standard handles (and a burn the run lock's event),
// nothing else: an inheritable handle of corvan's that no one gave it
// (a log, another tool's pipe) would keep that open as long as the tool,
// and whatever it started, runs. The same handle given on purpose is there.
TEST(Burn, NoOtherHandleOfCorvansIsInherited) {
    // A value no handle of a newly started helper has: above hundreds of
    // handles of this process's own, none of them inheritable.
    std::vector<platform::UniqueHandle> padding;
    for (int i = 0; i < 400; ++i) {
        padding.emplace_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }
    const platform::UniqueHandle stray(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(stray.get(), nullptr);
    ASSERT_TRUE(SetHandleInformation(stray.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(stray.get()));
    const CommandWords words = helper({"handle-held=" + value});
    const std::string not_held = "handle " + value + " not held\n";
    EXPECT_EQ(burn_kept(words).output, not_held);
    EXPECT_EQ(read_all(words).output, not_held);
    EXPECT_EQ(read_all(words, ErrorOutput::Separate, std::chrono::milliseconds(20s)).output, not_held);
}
#endif

// What a run finds of burns whose runs were ended before them: each output
// is set aside under a name the next burn will not take, and one whose
// set-aside name is taken already stays where it is, so that no output
// ever replaces another.
TEST(Burn, OrphanedOutputsAreSetAsideWithoutReplacingAnother) {
    HelperFiles files;
    const std::string log = files.file("corvan.log");
    const auto write = [](const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    write(log + ".burning-41-1", "alone\n");
    write(log + ".burning-42-1", "later\n");
    write(log + ".burn-output-42-1", "earlier\n");
    // Not a burn output's name, or not a file: left alone.
    write(log + ".burning-43-x", "other\n");
    fs::create_directory(log + ".burning-44-1");

    std::vector<std::string> found = platform::set_aside_orphaned_burn_outputs(log);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{log + ".burn-output-41-1", log + ".burning-42-1"}));
    EXPECT_EQ(read(log + ".burn-output-41-1"), "alone\n");
    EXPECT_FALSE(fs::exists(log + ".burning-41-1"));
    EXPECT_EQ(read(log + ".burn-output-42-1"), "earlier\n");
    EXPECT_EQ(read(log + ".burning-42-1"), "later\n");
    EXPECT_EQ(read(log + ".burning-43-x"), "other\n");
    EXPECT_TRUE(fs::is_directory(log + ".burning-44-1"));
}
