// The parts of the file layer that are the same on every platform.

#include "platform/files.h"

#include <cstdint>
#include <random>

namespace platform {

bool is_temporary_name_of(std::string_view name, std::string_view target_name) {
    constexpr std::string_view MARK = ".tmp";
    constexpr std::size_t SUFFIX_LENGTH = 16;
    if (name.size() != target_name.size() + MARK.size() + SUFFIX_LENGTH || !name.starts_with(target_name) ||
        name.substr(target_name.size(), MARK.size()) != MARK) {
        return false;
    }
    for (const char c : name.substr(target_name.size() + MARK.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string unpredictable_suffix() {
    std::random_device entropy;
    const std::uint64_t value = (static_cast<std::uint64_t>(entropy()) << 32) | entropy();
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (int shift = 60; shift >= 0; shift -= 4) {
        text.push_back(DIGITS[(value >> shift) & 0xf]);
    }
    return text;
}

}  // namespace platform
