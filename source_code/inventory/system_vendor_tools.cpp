// The vendor tools run for real, through the platform layer.

#include <string>

#include "inventory/vendor_tools.h"
#include "platform/line_reader.h"
#include "platform/process.h"

namespace {

bool read_lines(const platform::CommandWords& words, platform::ErrorOutput errors, const LineVisitor& take_line) {
    auto tool = platform::OutputPipe::open(words, errors);
    if (!tool) {
        return false;
    }
    platform::LineReader reader(*tool);
    std::string line;
    while (reader.next_line(line)) {
        if (!take_line(line)) {
            break;
        }
    }
    // The exit status of a reading tool is not looked at.
    tool->close();
    return true;
}

class SystemVendorTools final : public VendorTools {
public:
    bool listing(const platform::CommandWords& words, const LineVisitor& take_line) override {
        return read_lines(words, platform::ErrorOutput::Separate, take_line);
    }

    bool query(const platform::CommandWords& words, const LineVisitor& take_line) override {
        return read_lines(words, platform::ErrorOutput::MergedIntoOutput, take_line);
    }

    int burn(const platform::CommandWords& words, BurnForm form) override {
        return form == BurnForm::Hidden ? platform::run_hidden(words)
                                        : platform::run_console(words, platform::ErrorOutput::MergedIntoOutput);
    }
};

}  // namespace

VendorTools& system_vendor_tools() {
    static SystemVendorTools tools;
    return tools;
}
