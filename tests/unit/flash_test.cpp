#include "firmware/flash.h"

#include <gtest/gtest.h>

TEST(FlashNeedsQuestion, OnlyInAnAttendedRunAndOnlyWhenTheImageIsNotNewer) {
    struct Case {
        int silent, force, same, newer;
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
