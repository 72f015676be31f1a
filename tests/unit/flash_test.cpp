#include "firmware/flash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bounds.h"

TEST(FlashNeedsQuestion, OnlyInAnAttendedRunAndOnlyWhenTheImageIsNotNewer) {
    struct Case {
        bool silent, force, same, newer;
        bool asked;
    };
    const std::vector<Case> cases = {
        {1, 0, 1, 0, false},  // silent answers by itself, even for the same version
        {0, 1, 1, 0, false},  // so does forced
        {1, 1, 0, 0, false},
        {0, 0, 0, 1, false},  // newer image: burnt without a question
        {0, 0, 1, 0, true},   // same version
        {0, 0, 1, 1, true},   // a same version seen earlier still asks
        {0, 0, 0, 0, true},   // older image
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.silent << c.force << c.same << c.newer);
        EXPECT_EQ(flash_needs_question(c.silent, c.force, c.same, c.newer), c.asked);
    }
}

TEST(ClassifyAnswer, ExactlyOneLetterWithOrWithoutLineFeed) {
    const std::vector<std::pair<std::string, Answer>> cases = {
        {"y", Answer::Yes},    {"Y\n", Answer::Yes},    {"y\n", Answer::Yes},    {"n", Answer::No},
        {"N\n", Answer::No},   {"yes\n", Answer::Wrong}, {" y\n", Answer::Wrong}, {"y \n", Answer::Wrong},
        {"\n", Answer::Wrong}, {"", Answer::Wrong},       {"y\n\n", Answer::Wrong}, {"y\r\n", Answer::Wrong},
    };
    for (const auto& [line, answer] : cases) {
        EXPECT_EQ(classify_answer(line), answer) << "[" << line << "]";
    }
}

// Each case is the whole input; `lines` is what successive reads give.
TEST(ReadAnswerLine, ReadsOneWholeLineAndNothingOfTheNext) {
    struct Line {
        std::string text;
        bool whole;
    };
    struct Case {
        std::string name;
        std::string input;
        std::vector<Line> lines;
    };
    const std::string fits(MAX_TEXT_LENGTH - 1, 'x');  // with its line feed it fills the buffer
    const std::string too_long(MAX_TEXT_LENGTH, 'x');
    const std::vector<Case> cases = {
        {"two answers", "y\nn\n", {{"y\n", true}, {"n\n", true}}},
        {"last line without line feed", "y", {{"y", true}}},
        {"empty line", "\n", {{"\n", true}}},
        {"nothing", "", {}},
        {"NUL inside", std::string("y\0junk\ny\n", 9), {{std::string("y\0junk\n", 7), false}, {"y\n", true}}},
        {"NUL alone", std::string("\0\n", 2), {{std::string("\0\n", 2), false}}},
        {"longest line", fits + "\ny\n", {{fits + "\n", true}, {"y\n", true}}},
        {"one character too long", too_long + "\ny\n", {{too_long, false}, {"y\n", true}}},
        {"far too long", too_long + too_long + "y\nn\n", {{too_long, false}, {"n\n", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* input = std::tmpfile();
        ASSERT_NE(input, nullptr);
        std::fwrite(c.input.data(), 1, c.input.size(), input);
        std::rewind(input);
        for (const Line& expected : c.lines) {
            const std::optional<AnswerLine> line = read_answer_line(input);
            ASSERT_TRUE(line.has_value());
            EXPECT_EQ(line->text, expected.text);
            EXPECT_EQ(line->whole, expected.whole);
        }
        EXPECT_FALSE(read_answer_line(input).has_value());
        std::fclose(input);
    }
}

TEST(BurnOutputForLog, TheEndOfWhatTheToolSaidAsTheLogShowsIt) {
    const auto lines = [](std::size_t count, const std::string& text) {
        std::string all;
        for (std::size_t i = 0; i < count; ++i) {
            all += text + std::to_string(i) + "\n";
        }
        return all;
    };
    const std::string long_line(BURN_OUTPUT_LOG_BYTES + 10, 'x');
    struct Case {
        const char* name;
        std::string output;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"nothing", "", ""},
        {"lines as they are", "one\ntwo\n", "one\ntwo\n"},
        {"last line without a line feed gets one", "one\ntwo", "one\ntwo\n"},
        {"CR before a line feed dropped", "one\r\ntwo\r\n", "one\ntwo\n"},
        {"other control characters shown as ?", "a\tb\x01\x1b[0m\rc\x7f\n", "a\tb??[0m?c?\n"},
        {"NUL shown as ?", std::string("a\0b\n", 4), "a?b\n"},
        {"UTF-8 above ASCII kept", "caf\xc3\xa9\n", "caf\xc3\xa9\n"},
        {"C1 controls shown as ?, raw or encoded", "a\x9b" "2Jb\xc2\x9b" "8m\n", "a?2Jb?8m\n"},
        {"bytes that are not UTF-8 shown as ?", "caf\xe9\n\xff\n", "caf?\n?\n"},
        {"exactly the lines kept", lines(BURN_OUTPUT_LOG_LINES, "l"), lines(BURN_OUTPUT_LOG_LINES, "l")},
        {"only the last lines", "first\n" + lines(BURN_OUTPUT_LOG_LINES, "l"), lines(BURN_OUTPUT_LOG_LINES, "l")},
        {"only the last bytes", "first\n" + long_line + "\n", long_line.substr(11) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logged = burn_output_for_log(c.output);
        EXPECT_EQ(logged, c.logged);
        EXPECT_LE(logged.size(), BURN_OUTPUT_LOG_BYTES);
    }
}
