// The vendor tools run for real, through the platform layer.

#include <chrono>
#include <string>

#include "inventory/system_vendor_tools.h"
#include "output.h"
#include "platform/burn.h"
#include "platform/line_reader.h"
#include "platform/tool_run.h"

namespace {

std::string joined(const platform::CommandWords& words) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

}  // namespace

// A listing or query that never ends would hold an unattended run forever;
// past its limit it is stopped and what it printed so far is used.
QueryRun SystemVendorTools::read_lines(const platform::CommandWords& words, platform::ErrorOutput errors,
                                       const LineVisitor& take_line) {
    const int limit = query_limit_seconds_;
    std::string failure;
    auto tool = platform::OutputPipe::open(words, errors, std::chrono::seconds(limit), &failure);
    if (!tool) {
        // The caller's message on standard error is the fixed one
        // administrators know; the log keeps why.
        write_log(output_, LOG_TAG_ERROR, compose("%s could not be started (%s)\n", joined(words).c_str(),
                                                  failure.c_str()));
        return QueryRun::not_started;
    }
    // Stopped at its limit, such a tool would leave what it started running.
    if (!tool->outside_its_job().empty()) {
        write_log(output_, LOG_TAG_ERROR,
                  compose("%s could not be put in a job object (%s); if it is stopped, what it started runs on\n",
                          joined(words).c_str(), tool->outside_its_job().c_str()));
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
    // A tool that gave its answer and then lingered is not one that hung.
    if (tool->stopped_at_limit()) {
        write_log(output_, LOG_TAG_ERROR,
                  compose("%s did not end within %d s and was stopped\n", joined(words).c_str(), limit));
    } else if (tool->timed_out()) {
        const auto grace = std::chrono::duration_cast<std::chrono::seconds>(platform::LINGER_AFTER_OUTPUT);
        write_log(output_, LOG_TAG_ERROR,
                  compose("%s lingered %d s after its output and was stopped\n", joined(words).c_str(),
                          static_cast<int>(grace.count())));
    }
    return tool->stopped_at_limit() ? QueryRun::stopped_at_limit : QueryRun::ended;
}

bool SystemVendorTools::listing(const platform::CommandWords& words, const LineVisitor& take_line) {
    return read_lines(words, platform::ErrorOutput::Separate, take_line) != QueryRun::not_started;
}

QueryRun SystemVendorTools::query(const platform::CommandWords& words, const LineVisitor& take_line) {
    return read_lines(words, platform::ErrorOutput::MergedIntoOutput, take_line);
}

platform::BurnResult SystemVendorTools::burn(const platform::CommandWords& words, platform::BurnOutput output,
                                             const std::string& device, const BurnLogger& log_outcome) {
    // An interrupt must not cut a burn short: it is noted, and the run
    // stops once the burn has ended. Where the system may end corvan
    // before the burn ends, the log says so at once.
    platform::BurnNotices notices;
    notices.last_words = [this](const char* event, bool burn_ends_too) {
        write_log(output_, LOG_TAG_ERROR,
                  burn_ends_too
                      ? compose("%s during a burn: Windows ends the burn with the session\n", event)
                      : compose("%s during a burn: the burn goes on to its end, also if corvan is ended first\n",
                                event));
    };
    notices.stays_in_callers_job = [this] {
        write_log(output_, LOG_TAG_ERROR, "The burn runs inside the caller's job and can be ended with it\n");
    };
    notices.stopped = [this](const char* signal) {
        write_log(output_, LOG_TAG_ERROR, compose("The flash tool was stopped (%s) and was continued\n", signal));
    };
    notices.ended = [this, &log_outcome](const platform::BurnResult& result) {
        if (!result.guard_not_handed_on.empty()) {
            write_log(output_, LOG_TAG_ERROR,
                      compose("Burn not started: the run lock could not be handed on to the flash tool (%s)\n",
                              result.guard_not_handed_on.c_str()));
        }
        if (log_outcome) {
            log_outcome(result);
        }
    };
    return platform::run_burn(words, output, burn_guard_, notices, device, platform::burn_output_path(log_path_));
}
