// Interrupts: the clean-up outside a burn, the shield during one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/interrupts.h"
#include "process_support.h"

using namespace process_test;

#ifndef _WIN32

namespace {

// The signals that end corvan from outside but SIGKILL: an interrupt, a
// request to end, a closed terminal or ssh session, the quit key.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs, in a death test's child, a burn whose tool sends `signal_number`
// to corvan, and ends with 0 when the burn ran to its end (status 6) and
// the result tells of an interrupt as `noted` says, else with 1.
[[noreturn]] void burn_through(int signal_number, platform::BurnOutput output, bool noted) {
    start_death_test_child();
    const platform::BurnResult result = platform::run_burn(
        helper({"interrupt-corvan=" + std::to_string(signal_number), "sleep=200", "exit=6"}), output);
    std::_Exit(result.status == 6 && result.interrupted == noted ? 0 : 1);
}

// Runs, in a death test's child, a tool that ignores interrupts and hangs,
// records a temporary file as the file layer does, raises `signal_number`,
// and ends with 2 should it live on.
[[noreturn]] void interrupt_a_tool_and_a_file(int signal_number, std::chrono::milliseconds limit,
                                              const HelperFiles& files, const std::string& temporary) {
    start_death_test_child();
    platform::handle_interrupts();
    auto pipe = OutputPipe::open(helper({"ignore-interrupts", "pid-to=" + files.file("tool"), "line=ready", HANGS}),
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
    std::raise(signal_number);
    std::_Exit(2);
}

}  // namespace

// The table itself: every signal that ends corvan is in it, cleans up
// outside a burn and is only noted during one; each entry, raised outside a
// burn and during one, does what it says.
TEST(InterruptTableDeathTest, EachEntryDoesWhatItSays) {
    for (const int signal_number : ENDING_SIGNALS) {
        const auto* entry = std::find_if(std::begin(platform::HANDLED_INTERRUPTS), std::end(platform::HANDLED_INTERRUPTS),
                                         [&](const auto& e) { return e.signal == signal_number; });
        ASSERT_NE(entry, std::end(platform::HANDLED_INTERRUPTS)) << signal_number;
        EXPECT_EQ(entry->outside_a_burn, platform::OnInterrupt::CleanUpAndEnd) << entry->name;
        EXPECT_EQ(entry->during_a_burn, platform::OnInterrupt::Noted) << entry->name;
    }
    for (const platform::HandledInterrupt& entry : platform::HANDLED_INTERRUPTS) {
        SCOPED_TRACE(entry.name);
        // What a burn shields corvan from would otherwise end it.
        if (entry.during_a_burn == platform::OnInterrupt::Noted) {
            EXPECT_EQ(entry.outside_a_burn, platform::OnInterrupt::CleanUpAndEnd);
        }
        HelperFiles files;
        const std::string temporary = files.file("report.xml.tmp0123");
        switch (entry.outside_a_burn) {
        case platform::OnInterrupt::CleanUpAndEnd:
            EXPECT_EXIT(interrupt_a_tool_and_a_file(entry.signal, LIMIT, files, temporary),
                        testing::KilledBySignal(entry.signal), "");
            EXPECT_TRUE(ends_soon(files.text("tool")));
            EXPECT_FALSE(fs::exists(temporary));
            break;
        case platform::OnInterrupt::Ignored:
            EXPECT_EXIT(
                {
                    start_death_test_child();
                    platform::handle_interrupts();
                    std::raise(entry.signal);
                    std::_Exit(7);
                },
                testing::ExitedWithCode(7), "");
            break;
        default:
            ADD_FAILURE() << "no such action outside a burn on POSIX";
        }
        const bool noted = entry.during_a_burn == platform::OnInterrupt::Noted;
        EXPECT_TRUE(noted || entry.during_a_burn == platform::OnInterrupt::Ignored);
        for (const auto output : {platform::BurnOutput::Console, platform::BurnOutput::Kept}) {
            EXPECT_EXIT(
                {
                    platform::handle_interrupts();
                    burn_through(entry.signal, output, noted);
                },
                testing::ExitedWithCode(0), "");
        }
    }
}

TEST(InterruptShield, BurnRunsThroughAnInterrupt) {
    for (const int signal_number : ENDING_SIGNALS) {
        SCOPED_TRACE(signal_number);
        const CommandWords words = helper({"interrupt-corvan=" + std::to_string(signal_number), "sleep=200", "exit=6"});
        const platform::BurnResult console = platform::run_burn(words, platform::BurnOutput::Console);
        EXPECT_EQ(console.status, 6);
        EXPECT_TRUE(console.interrupted);
        const platform::BurnResult kept = burn_kept(words);
        EXPECT_EQ(kept.status, 6);
        EXPECT_TRUE(kept.interrupted);
    }
}

TEST(InterruptShield, QuietBurnIsNotInterrupted) {
    const platform::BurnResult result = platform::run_burn(helper({"sleep=100"}), platform::BurnOutput::Console);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.interrupted);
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
    for (const int signal_number : ENDING_SIGNALS) {
        EXPECT_EXIT(
            {
                start_death_test_child();
                { platform::InterruptShield shield; }
                std::raise(signal_number);
                std::_Exit(0);
            },
            testing::KilledBySignal(signal_number), "");
    }
}

// What an interrupt outside a burn leaves: neither the running tool (which
// ignores the interrupt itself) nor the temporary file being written, as a
// report is written. The run itself still ends by the signal.
TEST(InterruptCleanupDeathTest, InterruptStopsTheToolAndRemovesTheTemporaryFile) {
    for (const int signal_number : ENDING_SIGNALS) {
        for (const auto limit : {std::chrono::milliseconds(LIMIT), platform::NO_TIME_LIMIT}) {
            SCOPED_TRACE(std::to_string(signal_number) + ", limit " + std::to_string(limit.count()));
            HelperFiles files;
            const std::string temporary = files.file("report.xml.tmp0123");
            EXPECT_EXIT(interrupt_a_tool_and_a_file(signal_number, limit, files, temporary),
                        testing::KilledBySignal(signal_number), "");
            EXPECT_TRUE(ends_soon(files.text("tool")));
            EXPECT_FALSE(fs::exists(temporary));
        }
    }
}

// An interrupt that corvan was started to ignore stays ignored.
TEST(InterruptCleanupDeathTest, IgnoredInterruptStaysIgnored) {
    for (const int signal_number : ENDING_SIGNALS) {
        EXPECT_EXIT(
            {
                start_death_test_child();
                std::signal(signal_number, SIG_IGN);
                platform::handle_interrupts();
                std::raise(signal_number);
                std::_Exit(7);
            },
            testing::ExitedWithCode(7), "");
    }
}

// During a burn the shield has the interrupt, and afterwards the clean-up
// is back in place.
TEST(InterruptCleanupDeathTest, ShieldTakesTheInterruptAndGivesItBack) {
    EXPECT_EXIT(
        {
            start_death_test_child();
            platform::handle_interrupts();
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

}  // namespace

// The table itself: every event that the shield takes during a burn cleans
// up and ends corvan outside one.
TEST(InterruptTable, WhatEndsCorvanOutsideABurnIsWhatABurnIsShieldedFrom) {
    const DWORD events[] = {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT};
    for (const DWORD event : events) {
        const auto* entry = std::find_if(std::begin(platform::HANDLED_INTERRUPTS), std::end(platform::HANDLED_INTERRUPTS),
                                         [&](const auto& e) { return e.event == event; });
        ASSERT_NE(entry, std::end(platform::HANDLED_INTERRUPTS)) << event;
        EXPECT_EQ(entry->outside_a_burn, platform::OnInterrupt::CleanUpAndEnd) << entry->name;
        // Ctrl-C and Ctrl-Break leave corvan be; the others let Windows end
        // it, so the log is told at once: a closed console leaves the burn
        // running, a logoff or shutdown ends it with the session.
        EXPECT_EQ(entry->during_a_burn, event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT
                                            ? platform::OnInterrupt::Noted
                                        : event == CTRL_CLOSE_EVENT ? platform::OnInterrupt::NotedWithLastWords
                                                                    : platform::OnInterrupt::NotedEndingTheBurn)
            << entry->name;
    }
    EXPECT_EQ(std::size(platform::HANDLED_INTERRUPTS), std::size(events));
}

// In session 0 a logoff is some user's, never corvan's: it is ignored
// outside a burn and during one. Everything else is as in any session.
TEST(InterruptTable, SessionZeroIgnoresOnlyTheLogoff) {
    for (const platform::HandledInterrupt& entry : platform::HANDLED_INTERRUPTS) {
        SCOPED_TRACE(entry.name);
        for (const bool during_a_burn : {false, true}) {
            const platform::OnInterrupt elsewhere = platform::on_interrupt(entry, during_a_burn, false);
            EXPECT_EQ(elsewhere, during_a_burn ? entry.during_a_burn : entry.outside_a_burn);
            EXPECT_EQ(platform::on_interrupt(entry, during_a_burn, true),
                      entry.event == CTRL_LOGOFF_EVENT ? platform::OnInterrupt::Ignored : elsewhere);
        }
    }
}

// Ctrl-C reaches every program attached to the console: the shield keeps
// this one alive, and the burn's own process group has Ctrl-C turned off.
// The checks run in a child, which ends with SURVIVED when they all held.
// (wine delivers no Ctrl-Break raised for the whole console, so Ctrl-Break
// is not raised here.)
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
                std::thread interrupt([] {
                    Sleep(500);
                    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
                });
                const platform::BurnResult result =
                    platform::run_burn(words, hidden ? platform::BurnOutput::Kept : platform::BurnOutput::Console);
                interrupt.join();
                if (result.status != 6 || !result.interrupted) {
                    std::fprintf(stderr, "%s burn: status %d, interrupt noted %d\n", hidden ? "hidden" : "console",
                                 result.status, result.interrupted);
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
    const platform::BurnResult result = burn_kept(helper({"sleep=100"}));
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.interrupted);
}

// What an interrupt outside a burn leaves: neither the running tool (which
// ignores Ctrl-C itself) nor the temporary file being written, as a report
// is written; corvan ends with STATUS_CONTROL_C_EXIT.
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
            platform::handle_interrupts();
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
