#include "output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bounds.h"
#include "test_support.h"

TEST(FormatLogTime, PadsTheDayWithZeroAndUsesEnglishNames) {
    struct Case {
        std::tm time;
        std::string text;
    };
    auto at = [](int year, int month, int day, int wday, int h, int m, int s) {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_wday = wday;
        t.tm_hour = h;
        t.tm_min = m;
        t.tm_sec = s;
        return t;
    };
    const std::vector<Case> cases = {
        {at(2026, 12, 3, 4, 7, 5, 9), "Thu Dec 03 07:05:09 2026"},
        {at(2025, 1, 31, 5, 23, 59, 59), "Fri Jan 31 23:59:59 2025"},
        {at(2024, 6, 9, 0, 0, 0, 0), "Sun Jun 09 00:00:00 2024"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_log_time(c.time), c.text);
        EXPECT_EQ(format_log_time(c.time).size(), 24u);
    }
}

TEST(WriteLog, LineHasTagTimeAndTextWithItsOwnNewlines) {
    ProgramState state;
    LogCapture log(state);
    write_log(state.output.log_file, LOG_TAG_DEBUG, "hello\n");
    write_log(state.output.log_file, LOG_TAG_ERROR, "");
    write_log(state.output.log_file, LOG_TAG_DEBUG, "100% sure %s");
    const std::string text = log.text();
    // "DEBUG LOG: " + " [" + 24 characters of time + "] " + text + "\n"
    ASSERT_GE(text.size(), 40u);
    EXPECT_EQ(text.substr(0, 13), "DEBUG LOG:  [");
    EXPECT_EQ(text.substr(37, 9), "] hello\n\n");
    const std::size_t second = text.find("[ERROR]     [");
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(text.substr(second + 37, 3), "] \n");
    EXPECT_NE(text.find("] 100% sure %s\n"), std::string::npos);
}

// Every line a tool printed carries the mark after the record's blank, so
// that none reads as a record of corvan's, a forged one least of all; the
// entry keeps the empty line that ends every record.
TEST(WriteLog, ToolLinesAreSetApartFromRecords) {
    ProgramState state;
    LogCapture log(state);
    const std::string forged = "DEBUG LOG:  [Mon Dec 14 10:55:19 2026] Burn of x with y: flash tool status 0";
    write_log_with_tool_lines(state.output, LOG_TAG_ERROR, "Flash tool output of the burn of x:",
                              "-E- failed\n\n" + forged + "\n");
    const std::string text = log.text();
    const std::vector<std::string> lines = {
        "Flash tool output of the burn of x:", "  -E- failed", "  ", "  " + forged, ""};
    std::size_t at = 0;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << text;
        const std::string got = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) {
            EXPECT_EQ(got, "");
            continue;
        }
        // "[ERROR]    " + " [" + 24 characters of time + "] "
        ASSERT_GE(got.size(), 39u) << got;
        EXPECT_EQ(got.substr(0, 13), "[ERROR]     [");
        EXPECT_EQ(got.substr(37, 2), "] ");
        EXPECT_EQ(got.substr(39), line);
    }
    EXPECT_EQ(at, text.size()) << text;
}

TEST(WriteLog, NothingWithoutALog) {
    const MessageSink output;
    write_log(output, LOG_TAG_DEBUG, "x");
    testing::internal::CaptureStdout();
    print_message(output, "shown\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown\n\n");
}

TEST(PrintMessage, SilentRunStillLogs) {
    ProgramState state;
    LogCapture log(state);
    state.output.silent = true;
    testing::internal::CaptureStdout();
    print_message(state.output, "quiet\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(log.text().find("] quiet\n\n"), std::string::npos);

    state.output.silent = false;
    testing::internal::CaptureStdout();
    print_message(state.output, "loud %d\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "loud %d\n\n");
}

TEST(Compose, CutsAtTheBufferSize) {
    const std::string long_text(TEXT_BUFFER_SIZE + 100, 'a');
    EXPECT_EQ(compose("%s", long_text.c_str()).size(), MAX_TEXT_LENGTH);
    EXPECT_EQ(compose("[%d] %s", 3, "x"), "[3] x");
}

// A log that takes no line (here a stream open only for reading, as a full
// disk would refuse it): every line is counted, and standard error says it
// once, silent run or not.
TEST(WriteLog, ALogThatCannotBeWrittenIsSaidOnceOnStandardError) {
    const ScratchDir dir;
    const std::filesystem::path path = dir.path() / "run.log";
    write_file(path, "");
    MessageSink output;
    output.log_file = std::fopen(path.string().c_str(), "rb");
    ASSERT_NE(output.log_file, nullptr);
    output.log_path = "C:\\run.log";
    output.silent = true;
    testing::internal::CaptureStderr();
    write_log(output, LOG_TAG_DEBUG, "Burn of a_pci_cr0 with fw.bin started\n");
    print_message(output, "quiet\n");
    log_error(output, "lost too\n");
    write_log_with_tool_lines(output, LOG_TAG_DEBUG, "Flash tool output of the burn of a_pci_cr0:", "line\n");
    const std::string said = testing::internal::GetCapturedStderr();
    std::fclose(output.log_file);
    EXPECT_EQ(output.failed_log_writes, 4);
    const std::string start = "The log C:\\run.log could not be written (";
    EXPECT_TRUE(said.starts_with(start)) << said;
    EXPECT_GT(said.size(), start.size() + 2) << "no reason given: " << said;
    EXPECT_TRUE(said.ends_with("); this run's burns are not all in it\n")) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

TEST(WriteLog, AWrittenLogCountsNothing) {
    ProgramState state;
    LogCapture log(state);
    testing::internal::CaptureStderr();
    write_log(state.output, LOG_TAG_DEBUG, "fine\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(state.output.failed_log_writes, 0);
}
