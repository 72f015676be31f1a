#include "inventory/device_name.h"

#include "output.h"
#include "safe_text.h"

namespace {

constexpr std::string_view BLANKS = " \t";

bool allowed_in_name(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '/' || c == '\\' || c == '-';
}

}  // namespace

std::optional<std::string> checked_device_name(std::string_view raw_name) {
    const std::size_t first = raw_name.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t last = raw_name.find_last_not_of(BLANKS);
    const std::string_view name = raw_name.substr(first, last - first + 1);
    // A leading "-" would reach the tool as an option of its own.
    if (name.front() == '-') {
        return std::nullopt;
    }
    for (const char c : name) {
        if (!allowed_in_name(c)) {
            return std::nullopt;
        }
    }
    return std::string(name);
}

std::optional<std::string> device_name_for_command(const MessageSink& output, std::string_view raw_name) {
    std::optional<std::string> name = checked_device_name(raw_name);
    if (!name) {
        // Shown safe, so the message itself stays one readable line.
        const std::string shown = safe_text(raw_name.substr(0, 200));
        print_message(output, compose("Adapter name refused: \"%s\" is empty, begins with \"-\" or holds a character "
                              "other than A-Z a-z 0-9 _ . : / \\ -; nothing was run for it\n",
                              shown.c_str()));
    }
    return name;
}
