/*
 * Checks the version arithmetic that decides what to do with firmware. split_version reads up to
 * three dotted fields into 32-bit values, each from a fixed number of characters.
 * parse_int32_clamped reads one number the way strtol does, clamped to the int32 range.
 * version_composite joins the fields into one number that orders versions, and choose_fw_action
 * names the step from the installed version to the available one. Each test runs a table of cases
 * under SCOPED_TRACE so a failing row shows its input. Texts with an embedded NUL use the sv
 * literal so the bytes after the NUL reach the function.
 */
#include "firmware/version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bounds.h"

namespace {

using namespace std::string_view_literals;

// The two ends of the int32 range that overflowing reads are clamped to.
constexpr std::int32_t INT32_MAX_VALUE = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t INT32_MIN_VALUE = std::numeric_limits<std::int32_t>::min();

struct SplitCase {
    std::string_view text;
    std::int32_t major;
    std::int32_t minor;
    std::int32_t sub;
};

// The rows show the room each field gets: 3 characters for major, 3 for minor and 4 for sub, signs
// and leading blanks included. So "1234.5678.123456" gives 123, 567 and 1234, "1.-234.5" gives a
// minor of -23, and "  12" leaves "  1" for major. Fields past the third are ignored, and a
// missing field is 0.
TEST(SplitVersion, SplitsFieldsLikeTheFixedSizeBuffers) {
    const SplitCase cases[] = {
        {"2.32.5100", 2, 32, 5100},
        {"2.32", 2, 32, 0},
        {"7", 7, 0, 0},
        {"1.2.3.4", 1, 2, 3},
        {"1.2.3.4.5", 1, 2, 3},
        {"", 0, 0, 0},
        {"2a.3b.4c", 2, 3, 4},
        {"...", 0, 0, 0},
        {"1..3", 1, 0, 3},
        {".5", 0, 5, 0},
        // Fields longer than their room keep their first characters.
        {"1234.5678.123456", 123, 567, 1234},
        {"2.32.51009", 2, 32, 5100},
        {"99999.1.1", 999, 1, 1},
        // A later field is unaffected by an earlier one overflowing its room.
        {"12345.6.7", 123, 6, 7},
        // Signs are part of the field and take room.
        {"-1.+2.-300", -1, 2, -300},
        {"-12.3.4", -12, 3, 4},
        {"1.-234.5", 1, -23, 5},
        {"+-1.2.3", 0, 2, 3},
        // Leading blanks count against the room; trailing ones end the number.
        {" 1. 2.  3", 1, 2, 3},
        {"  12.3.4", 1, 3, 4},
        {"1 .2 .3 ", 1, 2, 3},
        {"\t7.\n8.\r9", 7, 8, 9},
        // The text ends at its first NUL byte.
        {"2.3\0.4"sv, 2, 3, 0},
        {"\0"
         "1.2.3"sv,
         0, 0, 0},
        {"2.32.5\0"
         "100"sv,
         2, 32, 5},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "text \"" << std::string(c.text) << "\" size " << c.text.size());
        // Starting at -7 shows that every field is written, even when the text holds no number for
        // it.
        std::int32_t major = -7;
        std::int32_t minor = -7;
        std::int32_t sub = -7;
        EXPECT_EQ(split_version(c.text, major, minor, sub), 0);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(sub, c.sub);
    }
}

struct ParseCase {
    std::string_view text;
    std::int32_t expected;
};

// Leading white space is skipped, and one sign must sit directly before the digits. Otherwise the
// result is 0. A value past either end becomes that end: "2147483648" gives INT32_MAX and
// "-2147483649" gives INT32_MIN.
TEST(ParseInt32Clamped, ReadsLikeStrtolIntoSigned32Bits) {
    const ParseCase cases[] = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"007", 7},
        {" \t\n\v\f\r15", 15},
        {"12abc", 12},
        {"1 2", 1},
        {"", 0},
        {"abc", 0},
        {"+", 0},
        {"-", 0},
        {"- 5", 0},
        {"+-5", 0},
        {"--5", 0},
        {"2147483647", INT32_MAX_VALUE},
        {"2147483648", INT32_MAX_VALUE},
        {"2200000000", INT32_MAX_VALUE},
        {"99999999999999999999999999999999", INT32_MAX_VALUE},
        {"-2147483647", -2147483647},
        {"-2147483648", INT32_MIN_VALUE},
        {"-2147483649", INT32_MIN_VALUE},
        {"-99999999999999999999999999999999", INT32_MIN_VALUE},
        {"00000000000000000000000000000012", 12},
        {"12\0"
         "34"sv,
         12},
        {"\0"
         "34"sv,
         0},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "text \"" << std::string(c.text) << "\"");
        EXPECT_EQ(parse_int32_clamped(c.text), c.expected);
    }
}

// The fields are packed as major, four digits of minor and four digits of sub, then read back. So
// "2.32.5100" gives 200325100 and "2.9.10" gives 200090010, below 200100009 for "2.10.9".
// "21.999.9999" is 2109999999, just under the cap, and anything from 22 up reads as INT32_MAX.
TEST(VersionComposite, JoinsFieldsIntoOneComparableNumber) {
    const ParseCase cases[] = {
        {"2.32.5100", 200325100},
        {"2.10.700", 200100700},
        {"2.10.1000", 200101000},
        {"2.9.10", 200090010},
        {"2.10.9", 200100009},
        {"2.32", 200320000},
        {"2.32.0", 200320000},
        {"0.0.0", 0},
        {"", 0},
        {"garbage", 0},
        {"21.999.9999", 2109999999},
        // Past the int32 range every version reads the same.
        {"22.0.0", INT32_MAX_VALUE},
        {"23.1.1", INT32_MAX_VALUE},
        {"999.999.9999", INT32_MAX_VALUE},
        // A minus sign takes one of the four places and stops the read-back.
        {"1.-2.3", 1},      // "1-0020003"
        {"1.2.-3", 10002},  // "10002-003"
        {"-1.2.3", -100020003},
        {"-99.999.9999", INT32_MIN_VALUE},  // "-9909999999"
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "version \"" << std::string(c.text) << "\"");
        EXPECT_EQ(version_composite(c.text), c.expected);
    }
}

// At the cap, different versions such as 23.1.1 and 22.0.0 compare equal, while below it the order
// holds.
TEST(VersionComposite, OrdersVersionsAroundTheCap) {
    EXPECT_EQ(version_composite("23.1.1"), version_composite("22.0.0"));
    EXPECT_LT(version_composite("21.999.9999"), version_composite("22.0.0"));
    EXPECT_LT(version_composite("2.9.10"), version_composite("2.10.9"));
    EXPECT_LT(version_composite("2.10.700"), version_composite("2.10.1000"));
}

struct ActionCase {
    std::string_view installed;
    std::string_view available;
    std::string_view expected;
};

// An available composite of 0, from an empty text, "0.0.0" or "none", gives "nothing" whatever is
// installed. An empty installed version reads as 0, so any real image is an upgrade. Versions at
// or above the cap compare as rewrites.
TEST(ChooseFwAction, ComparesInstalledWithAvailable) {
    const ActionCase cases[] = {
        {"2.32.5100", "2.32.5100", "rewrite"},
        {"2.10.9", "2.9.10", "downgrade"},
        {"2.9.10", "2.10.9", "upgrade"},
        {"2.10.700", "2.10.1000", "upgrade"},
        {"2.10.1000", "2.10.700", "downgrade"},
        {"2.32.5100", "", "nothing"},
        {"", "", "nothing"},
        {"99.0.0", "", "nothing"},
        {"2.32.5100", "0.0.0", "nothing"},
        {"2.32.5100", "none", "nothing"},
        {"", "2.32.5100", "upgrade"},
        {"2.32", "2.32.0", "rewrite"},
        {"1.2.3.4", "1.2.3", "rewrite"},
        {"22.0.0", "23.1.1", "rewrite"},
        {"21.999.9999", "22.0.0", "upgrade"},
        // A negative composite is not "no version": the comparison decides.
        {"2.32.5100", "-1.2.3", "downgrade"},
    };
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "installed \"" << std::string(c.installed) << "\" available \""
                                        << std::string(c.available) << "\"");
        EXPECT_EQ(choose_fw_action(c.installed, c.available), c.expected);
    }
}

}  // namespace
