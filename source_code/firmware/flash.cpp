#include "firmware/flash.h"

#include <array>
#include <cstdio>
#include <optional>

#include "inventory/device_name.h"
#include "inventory/vendor_tools.h"
#include "output.h"
#include "platform/process.h"
#include "program_state.h"

namespace {

// The burn as a command line would spell it must fit a TEXT_BUFFER_SIZE
// buffer, as it always had to.
constexpr std::size_t burn_command_length(std::size_t device, std::size_t image, bool silent) {
    return std::string_view("ravuvido.exe -d ").size() + device +
           (silent ? std::string_view(" -s -y -i ").size() : std::string_view(" -y -i ").size()) + image +
           (silent ? std::string_view(" b").size() : std::string_view(" b 2>&1").size());
}

bool must_ask() {
    if (program_state.opt_silent == 1 || program_state.opt_force == 1) {
        return false;
    }
    if (program_state.same_version_found == 1) {
        return true;
    }
    return program_state.newer_available == 0;
}

// Reads the operator's answer: nothing at the end of input.
std::optional<std::string> ask_operator() {
    print_message("Would you like to flash the firmware? y/n ");
    std::array<char, TEXT_BUFFER_SIZE> buffer{};
    if (std::fgets(buffer.data(), static_cast<int>(buffer.size()), stdin) == nullptr) {
        write_log(program_state.log_file, LOG_TAG_DEBUG, "(null)");
        return std::nullopt;
    }
    std::string answer(buffer.data());
    write_log(program_state.log_file, LOG_TAG_DEBUG, answer);
    return answer;
}

}  // namespace


int flash_firmware(int adapter_index, const std::string& image_name) {
    std::string answer = "y";
    if (must_ask()) {
        std::optional<std::string> typed = ask_operator();
        if (!typed) {
            print_message("Unknown input problem!\nQuit...\n");
            return 0;
        }
        answer = std::move(*typed);
        if (!answer.empty() && answer.back() == '\n') {
            answer.pop_back();
        }
    }
    if (answer != "y" && answer != "Y" && answer != "n" && answer != "N") {
        print_message("Wrong User Input\n");
        return 0;
    }
    if (answer == "n" || answer == "N") {
        print_message("Quiting as per User Input...........\n");
        return 0;
    }

    if (adapter_index < 0 || adapter_index >= MAX_ADAPTERS) {
        return 0;
    }
    const std::optional<std::string> device =
        device_name_for_command(program_state.adapter_names[static_cast<std::size_t>(adapter_index)]);
    if (!device) {
        return 0;
    }
    const bool silent = program_state.opt_silent == 1;
    if (burn_command_length(device->size(), image_name.size(), silent) > MAX_TEXT_LENGTH) {
        print_message(compose("Burn refused: the command for adapter %.60s would be too long\n", device->c_str()));
        return 0;
    }

    const platform::CommandWords command = burn_command(*device, image_name, silent);
    const int status = silent ? platform::run_hidden(command)
                              : platform::run_console(command, platform::ErrorOutput::MergedIntoOutput);
    return status == 0 ? 1 : 0;
}
