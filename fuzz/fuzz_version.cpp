// Two version texts, as installed and available: split_version,
// version_composite and choose_fw_action against references computed apart
// from the code (strtoll for a field, 64-bit arithmetic for what printing
// "%d%04d%04d" and reading it back gives). Also: versions with non-negative
// fields and a major number below 22 order like their composites.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>

#include <fuzzer/FuzzedDataProvider.h>

#include "firmware/version.h"

namespace {

constexpr std::int32_t LAST_ORDERED_MAJOR = 21;
constexpr std::int64_t MINOR_SCALE = 10000;
constexpr std::int64_t MAJOR_SCALE = MINOR_SCALE * MINOR_SCALE;

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

std::int32_t clamp32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

std::string up_to_nul(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

// strtoll saturates at the int64 range, which lies beyond the int32 one on
// the same side, so clamping its result gives the int32 reading.
std::int32_t parse_reference(std::string_view text) {
    const std::string c_text = up_to_nul(text);
    return clamp32(std::strtoll(c_text.c_str(), nullptr, 10));
}

struct Fields {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t sub = 0;
    bool operator==(const Fields&) const = default;
};

Fields split_reference(std::string_view text) {
    const std::string c_text = up_to_nul(text);
    std::string field[3];
    const std::size_t rooms[3] = {MAJOR_FIELD_ROOM, MINOR_FIELD_ROOM, SUB_FIELD_ROOM};
    std::size_t index = 0;
    std::size_t begin = 0;
    while (index < 3) {
        const std::size_t dot = c_text.find('.', begin);
        const std::string whole = c_text.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
        field[index] = whole.substr(0, rooms[index]);
        ++index;
        if (dot == std::string::npos) {
            break;
        }
        begin = dot + 1;
    }
    return {parse_reference(field[0]), parse_reference(field[1]), parse_reference(field[2])};
}

// Printing stops being a number at the first negative field after the
// major: "%04d" of -5 is "-005", and reading stops at its '-'.
std::int32_t composite_reference(const Fields& f) {
    const std::int64_t sign = f.major < 0 ? -1 : 1;
    if (f.minor < 0) {
        return clamp32(f.major);
    }
    if (f.sub < 0) {
        return clamp32(std::int64_t{f.major} * MINOR_SCALE + sign * f.minor);
    }
    return clamp32(std::int64_t{f.major} * MAJOR_SCALE + sign * (std::int64_t{f.minor} * MINOR_SCALE + f.sub));
}

Fields checked_split(std::string_view text) {
    Fields f;
    require(split_version(text, f.major, f.minor, f.sub) == 0, "split_version returns 0");
    require(f == split_reference(text), "fields match the reference");
    // Three characters hold at most "999" or "-99", four "9999" or "-999".
    require(f.major >= -99 && f.major <= 999 && f.minor >= -99 && f.minor <= 999 && f.sub >= -999 && f.sub <= 9999,
            "fields within what their room can spell");
    require(parse_int32_clamped(text) == parse_reference(text), "parse_int32_clamped reads like strtol");
    return f;
}

bool is_plain(const Fields& f) { return f.major >= 0 && f.minor >= 0 && f.sub >= 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const std::string installed = provider.ConsumeRandomLengthString();
    const std::string available = provider.ConsumeRemainingBytesAsString();

    const Fields installed_fields = checked_split(installed);
    const Fields available_fields = checked_split(available);
    const std::int32_t installed_composite = version_composite(installed);
    const std::int32_t available_composite = version_composite(available);
    require(installed_composite == composite_reference(installed_fields), "composite matches the reference");
    require(available_composite == composite_reference(available_fields), "composite matches the reference");
    require(version_composite(installed) == installed_composite, "composite is deterministic");

    const std::string_view action = choose_fw_action(installed, available);
    if (available_composite == 0) {
        require(action == ACTION_NOTHING, "no usable image version: nothing");
    } else if (available_composite > installed_composite) {
        require(action == ACTION_UPGRADE, "newer: upgrade");
    } else if (available_composite == installed_composite) {
        require(action == ACTION_REWRITE, "same: rewrite");
    } else {
        require(action == ACTION_DOWNGRADE, "older: downgrade");
    }

    if (is_plain(installed_fields) && is_plain(available_fields) && installed_fields.major <= LAST_ORDERED_MAJOR &&
        available_fields.major <= LAST_ORDERED_MAJOR) {
        const auto as_tuple = [](const Fields& f) { return std::tuple(f.major, f.minor, f.sub); };
        require((as_tuple(installed_fields) < as_tuple(available_fields)) == (installed_composite < available_composite),
                "composites order like the versions");
        require((installed_fields == available_fields) == (installed_composite == available_composite),
                "equal versions, equal composites");
    }
    if (is_plain(available_fields) && available_fields.major > LAST_ORDERED_MAJOR) {
        require(available_composite == std::numeric_limits<std::int32_t>::max(), "major 22 or more caps");
    }
    return 0;
}
