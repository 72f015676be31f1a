// The parts of the file layer that are the same on every platform.

#include "platform/files.h"

#include <cstdint>
#include <random>

namespace platform {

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
