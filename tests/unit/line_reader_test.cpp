#include "platform/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Hands out a text in reads of at most `step` bytes, so pieces and line ends
// fall across read boundaries.
class TextSource : public platform::ByteSource {
public:
    TextSource(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
    std::size_t read_some(char* buffer, std::size_t capacity) override {
        const std::size_t n = std::min({capacity, step_, text_.size() - at_});
        std::copy_n(text_.data() + at_, n, buffer);
        at_ += n;
        return n;
    }

private:
    std::string text_;
    std::size_t step_;
    std::size_t at_ = 0;
};

std::vector<std::string> read_all(const std::string& text, std::size_t step, std::size_t max_piece = MAX_TEXT_LENGTH) {
    TextSource source(text, step);
    platform::LineReader reader(source, max_piece);
    std::vector<std::string> lines;
    std::string line;
    while (reader.next_line(line)) {
        lines.push_back(line);
    }
    EXPECT_TRUE(line.empty());
    return lines;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(LineReader, SplitsLinesAndDropsCrBeforeLf) {
    struct Case {
        std::string text;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a\nb\n", {"a\n", "b\n"}},
        {"last without lf", {"last without lf"}},
        {"crlf\r\nnext\r\n", {"crlf\n", "next\n"}},
        {"lone\rcr\n", {"lone\rcr\n"}},
        {"ends in cr\r", {"ends in cr\r"}},
        {"\r\r\n", {"\r\n"}},
        {"\n\n", {"\n", "\n"}},
        {std::string("nul\0inside\n", 11), {std::string("nul\0inside\n", 11)}},
    };
    for (const Case& c : cases) {
        for (const std::size_t step : {1u, 2u, 3u, 4096u}) {
            SCOPED_TRACE(testing::Message() << c.text << " step " << step);
            EXPECT_EQ(read_all(c.text, step), c.lines);
        }
    }
}

TEST(LineReader, LongLineComesInPiecesOfTheBufferSize) {
    const std::string long_line(MAX_TEXT_LENGTH * 2 + 10, 'x');
    const Lines lines = read_all(long_line + "\nnext\n", 4096);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].size(), MAX_TEXT_LENGTH);
    EXPECT_EQ(lines[1].size(), MAX_TEXT_LENGTH);
    EXPECT_EQ(lines[2], std::string(10, 'x') + "\n");
    EXPECT_EQ(lines[3], "next\n");
}

TEST(LineReader, CrLfCountsAsOneCharacterAtAPieceBoundary) {
    // With pieces of 4, "abc\r\n" is "abc\n": one piece, as a text stream gives it.
    EXPECT_EQ(read_all("abc\r\nd", 1, 4), (Lines{"abc\n", "d"}));
    EXPECT_EQ(read_all("abcd\r\n", 1, 4), (Lines{"abcd", "\n"}));
}
