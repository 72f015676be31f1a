#include "firmware/flash.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "arguments.h"
#include "exit_status.h"
#include "inventory/device_name.h"
#include "inventory/vendor_tools.h"
#include "output.h"
#include "safe_text.h"

namespace {

// Asks and reads the operator's line: nothing at the end of input.
std::optional<AnswerLine> ask_operator(const MessageSink& output, std::FILE* operator_input) {
    print_message(output, "Would you like to flash the firmware? y/n ");
    std::optional<AnswerLine> line = read_answer_line(operator_input);
    // Logged as a C text would hold it: up to a NUL.
    write_log(output, LOG_TAG_DEBUG, line ? std::string_view(line->text.c_str()) : "(null)");
    return line;
}

}  // namespace

std::optional<AnswerLine> read_answer_line(std::FILE* input) {
    AnswerLine line;
    std::size_t length = 0;
    int c = EOF;
    // Read to the line's end whatever its length, so that nothing of it is
    // left to answer the next question.
    while ((c = std::getc(input)) != EOF) {
        ++length;
        if (length <= MAX_TEXT_LENGTH) {
            line.text.push_back(static_cast<char>(c));
        }
        if (c == '\0' || length > MAX_TEXT_LENGTH) {
            line.whole = false;
        }
        if (c == '\n') {
            break;
        }
    }
    if (length == 0) {
        return std::nullopt;
    }
    return line;
}

std::string burn_output_for_log(std::string_view output) {
    std::string text;
    text.reserve(output.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (!(output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n')) {
            text.push_back(output[i]);
        }
    }
    if (!text.empty() && text.back() != '\n') {
        text.push_back('\n');
    }
    // The start of the last BURN_OUTPUT_LOG_LINES lines: just past the line
    // feed that ends the line before them.
    std::size_t start = text.size();
    for (std::size_t lines = 0; start > 0 && lines <= BURN_OUTPUT_LOG_LINES;) {
        --start;
        if (text[start] == '\n' && ++lines > BURN_OUTPUT_LOG_LINES) {
            ++start;
        }
    }
    start = std::max(start, text.size() > BURN_OUTPUT_LOG_BYTES ? text.size() - BURN_OUTPUT_LOG_BYTES : 0);
    text.erase(0, start);
    return safe_lines(text);
}

bool flash_needs_question(bool silent, bool force, bool same_version_found, bool newer_available) {
    if (silent || force) {
        return false;
    }
    return same_version_found || !newer_available;
}

Answer classify_answer(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    if (line == "y" || line == "Y") {
        return Answer::Yes;
    }
    if (line == "n" || line == "N") {
        return Answer::No;
    }
    return Answer::Wrong;
}

void flash_firmware(const MessageSink& output, const OptionFlags& options, std::FILE* operator_input,
                    VendorTools& tools, const Adapter& adapter, const FirmwareMatch& match, RunOutcome& outcome) {
    const std::string& image_name = match.image_name;
    // An answer given without asking is neither shown nor logged.
    Answer answer = Answer::Yes;
    if (flash_needs_question(options.opt_silent, options.opt_force, match.same, match.newer)) {
        const std::optional<AnswerLine> typed = ask_operator(output, operator_input);
        if (!typed) {
            print_message(output, "Unknown input problem!\nQuit...\n");
            return;
        }
        answer = typed->whole ? classify_answer(typed->text) : Answer::Wrong;
    }
    if (answer == Answer::Wrong) {
        print_message(output, "Wrong User Input\n");
        return;
    }
    if (answer == Answer::No) {
        print_message(output, "Quiting as per User Input...........\n");
        return;
    }

    const std::optional<std::string> device = device_name_for_command(output, adapter.name);
    if (!device) {
        return;
    }
    const bool silent = options.opt_silent;
    const std::optional<platform::CommandWords> command = burn_command(*device, image_name, silent);
    if (!command) {
        print_message(output, compose("Burn refused: the command for adapter %.60s would be too long\n", device->c_str()));
        return;
    }

    // Logged before the tool starts, so that a burn cut short (a power loss)
    // leaves a trace.
    write_log(output, LOG_TAG_DEBUG, compose("Burn of %s with %s started\n", device->c_str(), image_name.c_str()));
    // The status and output lines are logged while the burn's shield still
    // holds: an interrupt right after the burn cannot lose them.
    const auto log_outcome = [&](const platform::BurnResult& burnt) {
        const int status = burnt.status;
        // Every burn leaves its outcome in the log, also in a silent run
        // where nothing else would tell a failed burn from one never tried.
        const std::string_view tag = status == 0 && !burnt.guardian_lost ? LOG_TAG_DEBUG : LOG_TAG_ERROR;
        if (burnt.guardian_lost) {
            // Not a status of the tool's: -1 says a burn could not start.
            write_log(output, tag,
                      compose("Burn of %s with %s: the burn's guardian was lost; corvan waited for the flash tool "
                              "to end, its status is unknown\n",
                              device->c_str(), image_name.c_str()));
        } else {
            write_log(output, tag,
                      compose("Burn of %s with %s: flash tool status %d\n", device->c_str(), image_name.c_str(),
                              status));
        }
        // A silent burn shows nothing; what the tool said goes to the log, so
        // that a failed burn can be told why. A tool that never started said
        // nothing.
        if (silent && (status != platform::START_FAILED || burnt.guardian_lost)) {
            write_log_with_tool_lines(output, tag,
                                      compose("Flash tool output of the burn of %s:", device->c_str()),
                                      burn_output_for_log(burnt.output));
        }
    };
    const platform::BurnResult burn = tools.burn(
        *command, silent ? platform::BurnOutput::Kept : platform::BurnOutput::Console, *device, log_outcome);
    if (burn.interrupted) {
        write_log(output, LOG_TAG_ERROR, "Interrupted: the run stops after this burn\n");
        outcome.interrupted = true;
    }
    if (burn.status == 0) {
        outcome.burn_succeeded = true;
    }
}
