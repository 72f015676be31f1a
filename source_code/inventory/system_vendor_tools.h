#pragma once
// The vendor tools run for real, through the platform layer.

#include <string>
#include <utility>

#include "inventory/vendor_tools.h"
#include "platform/burn_guard.h"
#include "platform/tool_run.h"

struct MessageSink;

// The implementation over the platform layer. main makes the one of a run.
class SystemVendorTools final : public VendorTools {
public:
    // `query_limit_seconds` bounds the listing and every query; 0 is none.
    // A tool stopped at the limit is logged in the log of `output`, which
    // must outlive the tools. Each burn is given `burn_guard`, the run lock's
    // (platform::RunLockResult).
    // A burn's output goes into the file platform::burn_output_path gives
    // for `log_path` (empty: the temporary folder).
    SystemVendorTools(const MessageSink& output, int query_limit_seconds, platform::BurnGuard burn_guard,
                      std::string log_path = {})
        : output_(output), query_limit_seconds_(query_limit_seconds), burn_guard_(burn_guard),
          log_path_(std::move(log_path)) {}

    bool listing(const platform::CommandWords& words, const LineVisitor& take_line) override;
    QueryRun query(const platform::CommandWords& words, const LineVisitor& take_line) override;
    platform::BurnResult burn(const platform::CommandWords& words, platform::BurnOutput output,
                              const std::string& device, const BurnLogger& log_outcome) override;

private:
    QueryRun read_lines(const platform::CommandWords& words, platform::ErrorOutput errors, const LineVisitor& take_line);

    const MessageSink& output_;
    int query_limit_seconds_;
    platform::BurnGuard burn_guard_;
    std::string log_path_;
};
