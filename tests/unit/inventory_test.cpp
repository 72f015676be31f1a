// Which line of a query's output a property comes from, through a fake of
// the vendor tools.

#include "inventory/inventory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_vendor_tools.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

TEST(QueryFwProperty, TakesTheFirstLineHoldingTheKey) {
    struct Case {
        const char* name;
        std::vector<std::string> output;
        int result;
        std::optional<std::string> value;
        std::size_t lines_read;  // the query stops at the first key line
    };
    const std::vector<Case> cases = {
        {"plain", {"Image type: FS2\n", "PSID:    ZK_1\n", "PSID:    ZK_2\n"}, 1, "ZK_1", 2},
        // The value is counted from the line's start, wherever the key stood.
        {"key inside a line", {"  board PSID: ZK_3\n"}, 1, "rdPSID:ZK_3", 1},
        {"letter case matters", {"psid: ZK_1\n", "Psid: ZK_2\n"}, 0, std::nullopt, 2},
        {"a NUL byte does not end the line", {"x\0PSID: ZK_4\n"s}, 1, "D:ZK_4", 1},
        {"a NUL inside the key hides it", {"PS\0ID: ZK_5\n"s}, 0, std::nullopt, 1},
        {"key line without a value ends the search", {"PSID", "PSID: ZK_6\n"}, 0, std::nullopt, 1},
        {"no output", {}, 0, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramState state;
        LogCapture log(state);
        FakeVendorTools tools;
        // Counts how far the query read by giving every line a marker.
        std::size_t read = 0;
        struct Counting final : VendorTools {
            FakeVendorTools& inner;
            std::size_t& read;
            Counting(FakeVendorTools& t, std::size_t& r) : inner(t), read(r) {}
            bool listing(const platform::CommandWords& w, const LineVisitor& v) override { return inner.listing(w, v); }
            QueryRun query(const platform::CommandWords& w, const LineVisitor& v) override {
                return inner.query(w, [&](const std::string& line) {
                    ++read;
                    return v(line);
                });
            }
            platform::BurnResult burn(const platform::CommandWords& w, platform::BurnOutput o, const std::string& d,
                                      const BurnLogger& l) override {
                return inner.burn(w, o, d, l);
            }
        } counting(tools, read);
        tools.raw_query_output["img.bin"] = c.output;
        std::optional<std::string> value;
        EXPECT_EQ(query_fw_property(state.output, counting, "img.bin", value, "PSID", QueryTarget::Image),
                  c.result == 1);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(read, c.lines_read);
        ASSERT_EQ(tools.runs.size(), 1u);
        EXPECT_EQ(tools.runs[0].words, (platform::CommandWords{"ravuvido.exe", "-i", "img.bin", "q"}));
    }
}

}  // namespace

namespace {

TEST(QueryTimeLimit, WholeSecondsOrTheDefault) {
    const std::vector<std::pair<const char*, int>> cases = {
        {nullptr, 300}, {"", 300},  {"2", 2},     {"0", 0},        {"000", 0},     {"0300", 300},
        {"-5", 300},    {"+5", 300}, {" 5", 300}, {"5 ", 300},     {"1.5", 300},   {"5s", 300},
        {"abc", 300},   {"999999999", 999999999}, {"99999999999999999999999", 999999999},
    };
    for (const auto& [value, seconds] : cases) {
        EXPECT_EQ(query_time_limit_seconds(value), seconds) << (value == nullptr ? "(unset)" : value);
    }
}

}  // namespace
