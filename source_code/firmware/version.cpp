#include "firmware/version.h"

#include <array>
#include <cstdio>
#include <limits>

#include "bounds.h"

namespace {

// Room for three int32 values printed by "%d%04d%04d" and the terminator.
constexpr std::size_t INT32_TEXT_LENGTH = 11;  // "-2147483648"
constexpr std::size_t COMPOSITE_BUFFER_SIZE = 3 * INT32_TEXT_LENGTH + 1;

constexpr std::size_t VERSION_FIELD_COUNT = 3;

std::string_view up_to_nul(std::string_view text) {
    const std::size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::int32_t parse_int32_clamped(std::string_view text) {
    text = up_to_nul(text);
    std::size_t pos = 0;
    while (pos < text.size() && is_c_space(text[pos])) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // Accumulate the magnitude in 64 bits and stop growing it once it is past
    // the int32 range, so any number of digits is safe.
    constexpr std::int64_t magnitude_cap = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        if (magnitude <= magnitude_cap) {
            magnitude = magnitude * 10 + (text[pos] - '0');
        }
    }
    if (negative) {
        return magnitude >= magnitude_cap ? std::numeric_limits<std::int32_t>::min()
                                          : static_cast<std::int32_t>(-magnitude);
    }
    return magnitude >= magnitude_cap ? std::numeric_limits<std::int32_t>::max()
                                      : static_cast<std::int32_t>(magnitude);
}

int split_version(std::string_view text, std::int32_t& major, std::int32_t& minor, std::int32_t& sub) {
    constexpr std::array<std::size_t, VERSION_FIELD_COUNT> rooms = {MAJOR_FIELD_ROOM, MINOR_FIELD_ROOM,
                                                                   SUB_FIELD_ROOM};
    std::array<std::string, VERSION_FIELD_COUNT> fields;
    std::size_t dots = 0;
    std::size_t position = 0;
    for (const char c : up_to_nul(text)) {
        if (c == '.') {
            ++dots;
            position = 0;
            continue;
        }
        if (dots < VERSION_FIELD_COUNT && position < rooms[dots]) {
            fields[dots].push_back(c);
        }
        ++position;
    }
    major = parse_int32_clamped(fields[0]);
    minor = parse_int32_clamped(fields[1]);
    sub = parse_int32_clamped(fields[2]);
    return 0;
}

std::int32_t version_composite(std::string_view text) {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t sub = 0;
    split_version(text, major, minor, sub);
    std::array<char, COMPOSITE_BUFFER_SIZE> buffer{};
    const int length = std::snprintf(buffer.data(), buffer.size(), "%d%04d%04d", static_cast<int>(major),
                                     static_cast<int>(minor), static_cast<int>(sub));
    if (length < 0) {
        return 0;
    }
    return parse_int32_clamped(std::string_view(buffer.data()));
}

std::string_view choose_fw_action(std::string_view installed_version, std::string_view available_version) {
    const std::int32_t available = version_composite(available_version);
    if (available == 0) {
        return ACTION_NOTHING;
    }
    const std::int32_t installed = version_composite(installed_version);
    if (available > installed) {
        return ACTION_UPGRADE;
    }
    if (available == installed) {
        return ACTION_REWRITE;
    }
    return ACTION_DOWNGRADE;
}
