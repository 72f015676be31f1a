// The parts of the file layer that are the same on every platform.

#include "platform/files.h"

#include <array>
#include <cstdint>
#include <random>

#include "platform/bounded_read.h"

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

ReadResult read_bounded(std::uint64_t size, std::size_t max_bytes, const ReadPiece& read_piece, std::string& bytes) {
    bytes.clear();
    if (size > max_bytes) {
        return ReadResult::too_large;
    }
    bytes.reserve(static_cast<std::size_t>(size));
    std::array<char, 65536> buffer{};
    for (;;) {
        const std::optional<std::size_t> got = read_piece(buffer.data(), buffer.size());
        if (!got) {
            bytes.clear();
            return ReadResult::read_failed;
        }
        if (*got == 0) {
            return ReadResult::read;
        }
        // The file may grow while it is read.
        if (bytes.size() + *got > max_bytes) {
            bytes.clear();
            return ReadResult::too_large;
        }
        bytes.append(buffer.data(), *got);
    }
}

}  // namespace platform
