#pragma once
// Firmware version texts ("MAJOR.MINOR.SUB") turned into numbers that order
// like the versions, and the action that follows from comparing two of them.

#include <cstddef>
#include <cstdint>
#include <string_view>

// How many characters of each dotted field count; the rest of a longer field
// is ignored, so "2.32.51009" reads as 2.32.5100.
inline constexpr std::size_t MAJOR_FIELD_ROOM = 3;
inline constexpr std::size_t MINOR_FIELD_ROOM = 3;
inline constexpr std::size_t SUB_FIELD_ROOM = 4;

inline constexpr std::string_view ACTION_NOTHING = "nothing";
inline constexpr std::string_view ACTION_UPGRADE = "upgrade";
inline constexpr std::string_view ACTION_REWRITE = "rewrite";
inline constexpr std::string_view ACTION_DOWNGRADE = "downgrade";

// Reads `text` like C strtol in base 10, but into signed 32 bits: leading
// white space (" \t\n\v\f\r") skipped, one optional sign, then the decimal
// digits up to the first other character. No digits gives 0; a value beyond
// the int32 range gives INT32_MAX, or INT32_MIN when negative. A NUL byte
// ends the text.
std::int32_t parse_int32_clamped(std::string_view text);

// Splits "MAJOR.MINOR.SUB" at its dots into three numbers. Each field keeps
// its first MAJOR/MINOR/SUB_FIELD_ROOM characters and is read with
// parse_int32_clamped; a missing field reads 0, everything after a third dot
// is ignored, and the text ends at its first NUL byte. Always returns 0.
int split_version(std::string_view text, std::int32_t& major, std::int32_t& minor, std::int32_t& sub);

// The three numbers of split_version joined as "%d%04d%04d" and read back
// with parse_int32_clamped, so 2.32.5100 gives 200325100. A major number of
// 22 or more caps at INT32_MAX, which makes all such versions equal.
std::int32_t version_composite(std::string_view text);

// ACTION_NOTHING when the available version's composite is 0 (no usable
// image version), else ACTION_UPGRADE, ACTION_REWRITE or ACTION_DOWNGRADE as
// the available composite is above, equal to or below the installed one.
std::string_view choose_fw_action(std::string_view installed_version, std::string_view available_version);

