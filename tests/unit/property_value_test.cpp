#include "inventory/property_value.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "bounds.h"

namespace {

using namespace std::string_view_literals;

struct ExtractCase {
    std::string_view line;
    std::string_view key;
    std::string_view value;
    std::size_t taken;
};

std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default: out += c;
        }
    }
    return out;
}

TEST(ExtractPropertyValue, TakesEverythingButBlanksAfterTheKey) {
    const ExtractCase cases[] = {
        {"PSID:            ZK_0000000101\n", "PSID", "ZK_0000000101", 14},
        {"FW Version:   2.42.5000\n", "FW Version", "2.42.5000", 10},
        {"Device ID:  4099\n", "Device ID", "4099", 5},
        // The last line of the output may lack its line feed: nothing is cut.
        {"Device ID:  4099", "Device ID", "4099", 4},
        {"PSID:ABC", "PSID", "ABC", 3},
        // Blanks inside the value go too; tabs stay.
        {"PSID: Z K\t1\n", "PSID", "ZK\t1", 5},
        {"PSID:\tX\t\n", "PSID", "\tX\t", 4},
        // Only blanks: the line feed is taken and then dropped.
        {"PSID:     \n", "PSID", "", 1},
        {"PSID:     ", "PSID", "", 0},
        {"PSID: \n\n", "PSID", "\n", 2},
        // A carriage return is an ordinary character.
        {"PSID: AB\r\n", "PSID", "AB\r", 4},
        // NUL bytes are ordinary characters as well.
        {"PSID: A\0B\n"sv, "PSID", "A\0B"sv, 4},
        // Too short to reach the value.
        {"PSID:", "PSID", "", 0},
        {"PSID", "PSID", "", 0},
        {"", "PSID", "", 0},
        // The start is counted from the line's beginning, not from the key.
        {"xx PSID: ABC\n", "PSID", "ID:ABC", 7},
        // The character right after the key is skipped whatever it is.
        {"PSIDxABC\n", "PSID", "ABC", 4},
        {"PSID::ABC\n", "PSID", ":ABC", 5},
        // An empty key starts the value at the line's second character.
        {"PSID: ABC\n", "", "SID:ABC", 8},
    };
    for (const ExtractCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "line \"" << printable(c.line) << "\" key \"" << std::string(c.key)
                                        << "\"");
        const ExtractedValue extracted = extract_property_value(c.line, c.key);
        EXPECT_EQ(extracted.value, c.value);
        EXPECT_EQ(extracted.characters_taken, c.taken);
    }
}

TEST(ExtractPropertyValue, LongValueKeepsItsFirstCharacters) {
    struct LengthCase {
        std::size_t length;
        bool line_feed;
    };
    const LengthCase cases[] = {
        {MAX_VALUE_LENGTH - 1, true}, {MAX_VALUE_LENGTH, true},  {MAX_VALUE_LENGTH + 1, true},
        {100, true},                  {100, false},              {MAX_VALUE_LENGTH, false},
        {MAX_VALUE_LENGTH + 1, false}, {MAX_TEXT_LENGTH - 6, false},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "value length " << c.length << (c.line_feed ? " with" : " without")
                                        << " line feed");
        std::string full_value;
        for (std::size_t i = 0; i < c.length; ++i) {
            full_value += static_cast<char>('A' + i % 26);
        }
        const std::string line = "PSID: " + full_value + (c.line_feed ? "\n" : "");
        const ExtractedValue extracted = extract_property_value(line, "PSID");
        EXPECT_EQ(extracted.value, full_value.substr(0, MAX_VALUE_LENGTH));
        EXPECT_LE(extracted.value.size(), MAX_VALUE_LENGTH);
        EXPECT_EQ(extracted.characters_taken, c.length + (c.line_feed ? 1 : 0));
    }
}

TEST(ExtractPropertyValue, BlanksDoNotCountTowardsTheLimit) {
    std::string spaced;
    std::string packed;
    for (std::size_t i = 0; i < 2 * MAX_VALUE_LENGTH; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        spaced += c;
        spaced += ' ';
        packed += c;
    }
    const ExtractedValue extracted = extract_property_value("PSID: " + spaced + "\n", "PSID");
    EXPECT_EQ(extracted.value, packed.substr(0, MAX_VALUE_LENGTH));
    EXPECT_EQ(extracted.characters_taken, packed.size() + 1);
}

}  // namespace
