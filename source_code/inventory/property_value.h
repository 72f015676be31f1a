#pragma once
// Reading one "Key:   value" line of the flash tool's query output.

#include <cstddef>
#include <string>
#include <string_view>

struct ExtractedValue {
    std::size_t characters_taken = 0;  // characters appended, a closing line feed included
    std::string value;                 // the value, at most MAX_VALUE_LENGTH characters
};

// Extracts the value from `line`, the first output line holding `key`. The
// value starts key.size() + 1 characters into the line (counted from the
// line's start, wherever the key was found: that skips "Key:" when the line
// begins with it). From there every character except a blank (space) is
// taken, tabs, NUL bytes and the line feed included; a line feed taken last
// is then dropped from the value, and the value is cut to its first
// MAX_VALUE_LENGTH characters. characters_taken counts what was taken before
// either cut. A line no longer than key.size() + 1 gives an empty value and
// 0 taken.
ExtractedValue extract_property_value(std::string_view line, std::string_view key);

// True when `key` occurs in `line` (case-sensitive; NUL bytes in the line are
// ordinary characters).
bool line_has_key(std::string_view line, std::string_view key);
